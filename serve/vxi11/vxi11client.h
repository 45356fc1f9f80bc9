// One query to a VXI-11 instrument, as ddsctl discover asks *IDN?: a link
// to inst0 on the core channel, the message, its reply, the link destroyed.
// Blocking, every step bounded by timeoutMs (the connection included): call
// it from a worker thread.
#ifndef DDSCTL_VXI11_VXI11CLIENT_H
#define DDSCTL_VXI11_VXI11CLIENT_H

#include <QByteArray>
#include <QHostAddress>
#include <QString>

namespace ddsctl {

// The longest reply taken: an identification is a line of tens of bytes, so
// more is an instrument that babbles, not one that identifies.
constexpr int maxQueryReply = 4096;
// Why such a reply is refused.
QString replyTooLong();

// The reply without its line end; false with *error when any step fails.
bool vxi11Query(const QHostAddress &address, quint16 corePort, const QByteArray &message, int timeoutMs,
                QByteArray *reply, QString *error);

} // namespace ddsctl

#endif
