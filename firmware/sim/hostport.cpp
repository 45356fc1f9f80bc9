/*
 * Reads the line speed set on a pty and turns inotify events into a single port-opened signal.
 * OpenWatch::start() sets up the watch; portOpened() is then polled, draining the queued events
 * and keeping the count of opens in opens_ between calls.
 */
#include "hostport.h"

// termios2 carries the speed as a number, also for speeds without a Bnnn constant;
// glibc's <termios.h> would clash with these kernel definitions.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

extern "C" int ioctl(int fd, unsigned long request, ...);

namespace ddssim {

unsigned hostBaud(int ptyFd)
{
    struct termios2 tio {
    };
    if (ioctl(ptyFd, TCGETS2, &tio) != 0)
        return 0;
    return tio.c_ospeed;
}

bool OpenWatch::start(const std::string &slavePath)
{
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0)
        return false;
    return inotify_add_watch(fd_, slavePath.c_str(), IN_OPEN | IN_CLOSE) >= 0;
}

OpenWatch::~OpenWatch()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool OpenWatch::portOpened()
{
    if (fd_ < 0)
        return false;
    alignas(inotify_event) char buffer[4096];
    bool opened = false;
    ssize_t n;
    // The descriptor is non-blocking, so read() fails once the queue is empty and ends the loop
    // instead of stalling the caller.
    while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) {
        for (ssize_t at = 0; at < n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            if (event->mask & IN_OPEN) {
                if (opens_ == 0)
                    opened = true;
                ++opens_;
            } else if ((event->mask & IN_CLOSE) && opens_ > 0) {
                // The guard above keeps the count from going below 0 when a program that opened
                // the port before the watch began closes it.
                --opens_;
            }
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
    }
    return opened;
}

} // namespace ddssim
