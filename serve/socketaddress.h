// A QHostAddress and port as the sockaddr the C libraries under the
// transports (libtirpc, libmicrohttpd) take.
#ifndef DDSCTL_SOCKETADDRESS_H
#define DDSCTL_SOCKETADDRESS_H

#include <QHostAddress>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace ddsctl {

// False for an address that is neither IPv4 nor IPv6.
inline bool fillSocketAddress(const QHostAddress &address, quint16 port, sockaddr_storage *storage,
                              socklen_t *length)
{
    std::memset(storage, 0, sizeof *storage);
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        auto *in = reinterpret_cast<sockaddr_in *>(storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(address.toIPv4Address());
        *length = sizeof *in;
        return true;
    }
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, bytes.c, sizeof bytes.c);
        *length = sizeof *in6;
        return true;
    }
    return false;
}

} // namespace ddsctl

#endif
