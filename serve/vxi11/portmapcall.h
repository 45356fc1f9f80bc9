// The portmapper's GETPORT as one UDP datagram, for finding VXI-11
// instruments by broadcast: sent to a network's broadcast address on port
// 111, it is answered directly by every portmapper that knows the program
// (no remote-call forwarding, which Debian's rpcbind leaves off). Pure:
// encoded and decoded with libtirpc's XDR routines.
#ifndef DDSCTL_VXI11_PORTMAPCALL_H
#define DDSCTL_VXI11_PORTMAPCALL_H

#include <QByteArray>

namespace ddsctl {

// GETPORT (portmapper version 2) for program and version over TCP.
QByteArray getPortCall(quint32 xid, quint32 program, quint32 version);

// The port in an accepted reply to call xid: false for anything else (a
// reply to another call, a refusal, a truncated or foreign datagram). A port
// of 0 means the program is not registered there.
bool getPortReply(const QByteArray &datagram, quint32 xid, quint16 *port);

} // namespace ddsctl

#endif
