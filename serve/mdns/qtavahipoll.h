// Avahi's client library on Qt's event loop: its watches become
// QSocketNotifiers and its timeouts QTimers, so its callbacks run on the
// thread that created them, between Qt's own events, with no lock and no
// second thread. Use it from one thread and keep it until every AvahiClient
// made with it is freed.
#ifndef DDSCTL_QTAVAHIPOLL_H
#define DDSCTL_QTAVAHIPOLL_H

#include <avahi-common/watch.h>

namespace ddsctl {

class QtAvahiPoll
{
public:
    QtAvahiPoll();
    QtAvahiPoll(const QtAvahiPoll &) = delete;
    QtAvahiPoll &operator=(const QtAvahiPoll &) = delete;

    const AvahiPoll *api() const { return &api_; }

private:
    AvahiPoll api_;
};

} // namespace ddsctl

#endif
