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

// The notifier or timer whose callback runs now. Avahi may free a watch or a
// timeout from its own callback: that Qt object goes through deleteLater,
// any other at once (a deleteLater after the event loop ended would never run).
QObject *dispatching = nullptr;

void dispose(QObject *object)
{
    if (object == dispatching)
        object->deleteLater();
    else
        delete object;
}

template <typename Callback> void dispatch(QObject *source, Callback callback)
{
    QObject *outer = dispatching;
    dispatching = source;
    callback();
    dispatching = outer;
}

// A disabled notifier is one whose watch no longer exists, or no longer
// wants that event.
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
        // The callback may free the watch: nothing of it is touched after.
        dispatch(n, [watch, event] { watch->callback(watch, watch->fd, event, watch->userdata); });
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
        dispose(n);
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
    QObject::connect(timeout->timer, &QTimer::timeout, timeout->timer, [timeout] {
        // The callback may free the timeout: nothing of it is touched after.
        dispatch(timeout->timer, [timeout] { timeout->callback(timeout, timeout->userdata); });
    });
    timeoutUpdate(timeout, when);
    return timeout;
}

void timeoutFree(AvahiTimeout *timeout)
{
    timeout->timer->stop();
    dispose(timeout->timer);
    delete timeout;
}

} // namespace

QtAvahiPoll::QtAvahiPoll()
    : api_{nullptr, watchNew, watchUpdate, watchGetEvents, watchFree, timeoutNew, timeoutUpdate, timeoutFree}
{}

} // namespace ddsctl
