// What the web panel's server checks before a request reaches the
// instrument: the Host it was sent to (a DNS-rebinding page names a host of
// its own), the Origin of a change (a cross-site form or fetch names
// another) and the token. Pure functions of header values, so that every
// rule is a row in a test.
#ifndef DDSCTL_WEBGUARD_H
#define DDSCTL_WEBGUARD_H

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QStringList>

namespace ddsctl {

// The names and addresses a browser may call this server by.
struct HostNames {
    quint16 port = 0;
    QStringList names;             // lower case, without a final dot
    QList<QHostAddress> addresses; // the listen address, the machine's own
};

// localhost, the machine's host name (also with .local and its domain),
// the listen address and every address of the machine's interfaces.
HostNames machineHostNames(const QHostAddress &listen, quint16 port);

// A Host header's parts: "gen:8080" -> gen, 8080; "[::1]" -> ::1, -1
// (no port). False for what is no host: empty, a bad port, "[::1" ...
bool splitHost(const QByteArray &header, QString *host, int *port);

// The Host header names this server: one of its names or addresses, and
// its port when the header has one.
bool hostAllowed(const QByteArray &header, const HostNames &known);

// An Origin header that is this server's own: http:// and the Host the
// request was sent to (already checked), compared without letter case.
bool sameOrigin(const QByteArray &origin, const QByteArray &host);

// The token of "Authorization: Bearer TOKEN", empty for any other scheme.
QByteArray bearerToken(const QByteArray &authorization);
// One cookie's value from a Cookie header ("a=1; b=2"), empty when absent.
QByteArray cookieValue(const QByteArray &cookies, const QByteArray &name);
// Equal tokens, in a time that does not depend on where they differ.
bool tokensEqual(const QByteArray &given, const QByteArray &expected);
// 128 random bits from the system's generator, as 32 hex digits.
QByteArray newToken();

} // namespace ddsctl

#endif
