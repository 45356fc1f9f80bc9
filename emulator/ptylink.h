// The pseudo-terminal an emulated device sits on, and the symlink that names
// it (--link PATH), for dds-emulator and the simulated board alike. Plain
// POSIX, no Qt.
#ifndef DDS_PTYLINK_H
#define DDS_PTYLINK_H

#include <string>

namespace dds {

// The device's side of a pty (master: raw, 38400 baud, non-blocking) and the
// program's side, held open so that programs can open and close the port
// without the device seeing a hang-up.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string path; // what programs open
};

// False with *error when no pty can be had.
bool openPty(Pty *pty, std::string *error);
void closePty(Pty *pty);

// A symlink to a pty, removed again when this goes. Only a symlink that points
// to a pty or to nothing (what a killed run leaves) is replaced: anything else
// at the path is someone's file and stays as it is.
class PtyLink
{
public:
    PtyLink() = default;
    ~PtyLink() { remove(); }
    PtyLink(const PtyLink &) = delete;
    PtyLink &operator=(const PtyLink &) = delete;

    // False with *error naming the path when it holds something else or the
    // link cannot be made.
    bool make(const std::string &path, const std::string &pty, std::string *error);
    // Removes the link if it still points to our pty.
    void remove();

private:
    std::string path_;
    std::string pty_;
};

} // namespace dds

#endif
