#include "qtavahipoll.h"

#include <QSocketNotifier>
#include <QTimer>

#include <avahi-common/timeval.h>

#include <algorithm>
#include <cmath>

// Avahi declares these opaque; their shape is the adapter's own.
struct AvahiWatch {
    int fd;
    AvahiWatchCallback callback;
    void *userdata;
    AvahiWatchEvent happened;
    QSocketNotifier *readable;
    QSocketNotifier *writable;
};

struct AvahiTimeout {
    AvahiTimeoutCallback callback;
    void *userdata;
    QTimer *timer;
};

namespace ddsctl {

namespace {

// Avahi may free a watch or a timeout from its own callback, so the Qt
// objects go through deleteLater; a disabled notifier is one whose watch no
// longer exists, or no longer wants that event.
void watchUpdate(AvahiWatch *watch, AvahiWatchEvent events)
{
    watch->readable->setEnabled(events & AVAHI_WATCH_IN);
    watch->writable->setEnabled(events & AVAHI_WATCH_OUT);
}

QSocketNotifier *notifier(AvahiWatch *watch, QSocketNotifier::Type type, AvahiWatchEvent event)
{
    auto *n = new QSocketNotifier(watch->fd, type);
    QObject::connect(n, &QSocketNotifier::activated, n, [n, watch, event] {
        if (!n->isEnabled())
            return;
        watch->happened = event;
        watch->callback(watch, watch->fd, event, watch->userdata); // may free watch
    });
    return n;
}

AvahiWatch *watchNew(const AvahiPoll *, int fd, AvahiWatchEvent events, AvahiWatchCallback callback,
                     void *userdata)
{
    auto *watch = new AvahiWatch{fd, callback, userdata, AvahiWatchEvent(0), nullptr, nullptr};
    watch->readable = notifier(watch, QSocketNotifier::Read, AVAHI_WATCH_IN);
    watch->writable = notifier(watch, QSocketNotifier::Write, AVAHI_WATCH_OUT);
    watchUpdate(watch, events);
    return watch;
}

AvahiWatchEvent watchGetEvents(AvahiWatch *watch)
{
    return watch->happened;
}

void watchFree(AvahiWatch *watch)
{
    for (QSocketNotifier *n : {watch->readable, watch->writable}) {
        n->setEnabled(false);
        n->deleteLater();
    }
    delete watch;
}

// Avahi's times are absolute, on gettimeofday()'s clock.
void timeoutUpdate(AvahiTimeout *timeout, const struct timeval *when)
{
    if (!when) {
        timeout->timer->stop();
        return;
    }
    const double ms = std::ceil(-double(avahi_age(when)) / 1000.0);
    timeout->timer->start(int(std::clamp(ms, 0.0, 86400e3)));
}

AvahiTimeout *timeoutNew(const AvahiPoll *, const struct timeval *when, AvahiTimeoutCallback callback,
                         void *userdata)
{
    auto *timeout = new AvahiTimeout{callback, userdata, new QTimer};
    timeout->timer->setSingleShot(true);
    QObject::connect(timeout->timer, &QTimer::timeout, timeout->timer,
                     [timeout] { timeout->callback(timeout, timeout->userdata); }); // may free timeout
    timeoutUpdate(timeout, when);
    return timeout;
}

void timeoutFree(AvahiTimeout *timeout)
{
    timeout->timer->stop();
    timeout->timer->deleteLater();
    delete timeout;
}

} // namespace

QtAvahiPoll::QtAvahiPoll()
    : api_{nullptr, watchNew, watchUpdate, watchGetEvents, watchFree, timeoutNew, timeoutUpdate, timeoutFree}
{}

} // namespace ddsctl
