/*
 * Turns raw header bytes into yes-or-no answers, keeping no state between calls. The set of own
 * names is built once by the caller and handed to each host check, which parses the header before
 * comparing anything. Origin comparison relies on a Host that has passed that check, and the token
 * helpers return an empty array for absence, which the comparison refuses as an expected value.
 */
#include "webguard.h"

#include <QHostInfo>
#include <QNetworkInterface>
#include <QRandomGenerator>

#include <algorithm>
#include <cctype>

namespace ddsctl {

HostNames machineHostNames(const QHostAddress &listen, quint16 port)
{
    HostNames known;
    known.port = port;
    const QString host = QHostInfo::localHostName().toLower();
    const QString domain = QHostInfo::localDomainName().toLower();
    known.names << QStringLiteral("localhost");
    if (!host.isEmpty()) {
        // The .local name is what mDNS announces and a phone on the LAN resolves.
        known.names << host << host + QStringLiteral(".local");
        if (!domain.isEmpty())
            known.names << host + QLatin1Char('.') + domain;
    }
    // A snapshot: addresses the interfaces gain later are missing until this is called again.
    known.addresses << listen << QNetworkInterface::allAddresses();
    return known;
}

// Read the outputs only after true, since a failure can leave them untouched or partly set.
bool splitHost(const QByteArray &header, QString *host, int *port)
{
    QByteArray name = header.trimmed();
    bool hasPort = false;
    QByteArray portText;
    if (name.startsWith('[')) {
        const int close = name.indexOf(']');
        if (close < 0 || (close + 1 < name.size() && name.at(close + 1) != ':'))
            return false;
        // For "[::1]:80" the bracket closes at 4, so the port text starts at 6 and the name is the
        // 3 characters from 1.
        hasPort = close + 1 < name.size();
        portText = name.mid(close + 2);
        name = name.mid(1, close - 1);
    } else if (const int colon = name.indexOf(':'); colon >= 0) {
        if (name.indexOf(':', colon + 1) >= 0)
            return false; // an IPv6 address needs its brackets
        hasPort = true;
        portText = name.mid(colon + 1);
        name = name.left(colon);
    }
    // A name or an address is visible ASCII; anything else is no host.
    if (name.isEmpty() || std::any_of(name.begin(), name.end(), [](char c) { return c <= ' ' || c > '~'; }))
        return false;
    *port = -1;
    if (hasPort) {
        bool ok = false;
        const uint number = portText.toUInt(&ok);
        // toUInt also takes a leading sign or space, hence the digit test; empty text fails ok
        // first, so at(0) is never reached on it.
        if (!ok || number > 65535 || !std::isdigit(static_cast<unsigned char>(portText.at(0))))
            return false;
        *port = int(number);
    }
    *host = QString::fromLatin1(name).toLower();
    if (host->endsWith(QLatin1Char('.')))
        host->chop(1);
    // A lone "." is empty once its dot is gone.
    return !host->isEmpty();
}

bool hostAllowed(const QByteArray &header, const HostNames &known)
{
    QString host;
    int port = -1;
    if (!splitHost(header, &host, &port))
        return false;
    if (port >= 0 && port != known.port)
        return false;
    if (known.names.contains(host))
        return true;
    QHostAddress address;
    if (!address.setAddress(host))
        return false;
    for (const QHostAddress &own : known.addresses)
        if (!own.isNull() && address.isEqual(own, QHostAddress::TolerantConversion))
            return true;
    return false;
}

bool sameOrigin(const QByteArray &origin, const QByteArray &host)
{
    return origin.trimmed().toLower() == "http://" + host.trimmed().toLower();
}

QByteArray bearerToken(const QByteArray &authorization)
{
    const QByteArray value = authorization.trimmed();
    const int space = value.indexOf(' ');
    if (space < 0 || value.left(space).toLower() != "bearer")
        return QByteArray();
    return value.mid(space + 1).trimmed();
}

QByteArray cookieValue(const QByteArray &cookies, const QByteArray &name)
{
    for (const QByteArray &pair : cookies.split(';')) {
        const int equals = pair.indexOf('=');
        // The first match wins, and only the first '=' splits, so "a=b=c" gives "b=c".
        if (equals > 0 && pair.left(equals).trimmed() == name)
            return pair.mid(equals + 1).trimmed();
    }
    return QByteArray();
}

bool tokensEqual(const QByteArray &given, const QByteArray &expected)
{
    // Without this, a missing token would equal an unset one.
    if (expected.isEmpty())
        return false;
    // Every byte of the longer is looked at, whatever matched before.
    unsigned difference = unsigned(given.size() ^ expected.size());
    const int length = qMax(given.size(), expected.size());
    for (int i = 0; i < length; ++i) {
        // Missing bytes count as 0, so the size difference above is what rejects a token padded
        // with zero bytes.
        const char a = i < given.size() ? given.at(i) : 0;
        const char b = i < expected.size() ? expected.at(i) : 0;
        difference |= unsigned(quint8(a) ^ quint8(b));
    }
    return difference == 0;
}

QByteArray newToken()
{
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    return QByteArray(reinterpret_cast<const char *>(words), sizeof words).toHex();
}

} // namespace ddsctl
