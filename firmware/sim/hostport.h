// What the host does with the board's pty that a real USB serial bridge would
// see on its lines: the speed the host set, and its opening of the port
// (which raises DTR and, through the Uno's auto-reset capacitor, resets the chip).
#ifndef DDSSIM_HOSTPORT_H
#define DDSSIM_HOSTPORT_H

#include <string>

namespace ddssim {

// The line speed in baud the host set on the pty (either end's descriptor).
unsigned hostBaud(int ptyFd);

// Watches the pty's slave device for programs opening and closing it.
class OpenWatch
{
public:
    // false when the system cannot watch the path (no inotify).
    bool start(const std::string &slavePath);
    ~OpenWatch();

    // True once each time the first program opens the port, as DTR rises
    // only then; later opens while it is open change nothing.
    bool portOpened();

private:
    int fd_ = -1;
    int opens_ = 0;
};

} // namespace ddssim

#endif
