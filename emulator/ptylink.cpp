/*
 * Creates a pseudo-terminal with both ends held open, and gives it a chosen name through a
 * symlink. A caller opens the pty first and passes its path to make, which checks what already
 * sits at the link's path before putting the new link there. The link object records path and
 * target only once the link stands, so remove does nothing before that. Failed system calls come
 * back as false with errno's text.
 */
#include "ptylink.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace dds {

namespace {

bool fail(std::string *error, const std::string &what)
{
    if (error)
        *error = what + ": " + std::strerror(errno);
    return false;
}

// Where a symlink ends up, if anywhere: a pty's program side is a character
// device under /dev/pts.
bool pointsToPty(const std::string &link)
{
    char target[PATH_MAX];
    struct stat st;
    return ::realpath(link.c_str(), target) && std::strncmp(target, "/dev/pts/", 9) == 0
           && ::stat(target, &st) == 0 && S_ISCHR(st.st_mode);
}

// stat follows the link, so ENOENT means the target is gone; other errors count as no.
bool pointsNowhere(const std::string &link)
{
    struct stat st;
    return ::stat(link.c_str(), &st) != 0 && errno == ENOENT;
}

} // namespace

bool openPty(Pty *pty, std::string *error)
{
    pty->master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty->master < 0)
        return fail(error, "posix_openpt");
    if (::grantpt(pty->master) != 0 || ::unlockpt(pty->master) != 0)
        return fail(error, "unlockpt");
    pty->path = ::ptsname(pty->master);
    pty->slave = ::open(pty->path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty->slave < 0)
        return fail(error, "open " + pty->path);
    // Raw mode turns off echo and line editing, which would alter the bytes or send them back.
    termios tio{};
    ::tcgetattr(pty->slave, &tio);
    ::cfmakeraw(&tio);
    ::cfsetispeed(&tio, B38400);
    ::cfsetospeed(&tio, B38400);
    ::tcsetattr(pty->slave, TCSANOW, &tio);
    ::fcntl(pty->master, F_SETFL, ::fcntl(pty->master, F_GETFL) | O_NONBLOCK);
    return true;
}

void closePty(Pty *pty)
{
    // The -1 makes a second call do nothing.
    for (int *fd : {&pty->slave, &pty->master}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

bool PtyLink::make(const std::string &path, const std::string &pty, std::string *error)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode) || !(pointsNowhere(path) || pointsToPty(path))) {
            if (error)
                *error = path + ": exists and is not a link to a terminal; left as it is";
            return false;
        }
    } else if (errno != ENOENT) {
        return fail(error, path);
    }
    // A new link renamed over the old one: the path never goes missing.
    const std::string fresh = path + ".new" + std::to_string(::getpid());
    if (::symlink(pty.c_str(), fresh.c_str()) != 0)
        return fail(error, "cannot link " + path);
    if (::rename(fresh.c_str(), path.c_str()) != 0) {
        // unlink may change errno, which fail reads for its message.
        const int why = errno;
        ::unlink(fresh.c_str());
        errno = why;
        return fail(error, "cannot link " + path);
    }
    path_ = path;
    pty_ = pty;
    return true;
}

void PtyLink::remove()
{
    if (path_.empty())
        return;
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path_.c_str(), target, sizeof target - 1);
    // readlink adds no terminating zero, so n bounds the text. A link that now names another pty,
    // say /dev/pts/5 where ours was /dev/pts/3, stays.
    if (n >= 0 && std::string(target, size_t(n)) == pty_)
        ::unlink(path_.c_str());
    path_.clear();
}

} // namespace dds
