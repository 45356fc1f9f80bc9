/*
 * Builds an InstrumentIdentity in two steps and turns addresses into the strings clients use.
 * deviceIdentity() starts from the serial port and the identification line and leaves the network
 * fields and served ports at their defaults. withNetworkFacts() then takes an identity by value
 * and adds what the interface behind an address tells, with the gateway read through
 * defaultGateway(). instrResource() and socketResource() both take their host part from
 * hostInUrl(). No state is kept between calls, so the interfaces are looked up afresh each time.
 */
#include "instrumentidentity.h"

#include "ttyfacts.h"

#include <QFile>
#include <QFileInfo>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QtEndian>

#include <algorithm>

namespace ddsctl {

namespace {

bool holdsAddress(const QNetworkInterface &interface, const QHostAddress &address)
{
    for (const QNetworkAddressEntry &entry : interface.addressEntries())
        if (entry.ip().isEqual(address, QHostAddress::ConvertV4MappedToIPv4))
            return true;
    return false;
}

bool servesNetwork(const QNetworkInterface &interface)
{
    const auto flags = interface.flags();
    if (!(flags & QNetworkInterface::IsUp) || (flags & QNetworkInterface::IsLoopBack))
        return false;
    for (const QNetworkAddressEntry &entry : interface.addressEntries())
        if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol)
            return true;
    return false;
}

// The interface and its entry for local; for a wildcard address, the first
// interface that serves a network, and its IPv4 entry.
bool findInterface(const QHostAddress &local, QNetworkInterface *interface, QNetworkAddressEntry *entry)
{
    // A null address counts as a wildcard too, so an unset local still finds an interface that
    // serves a network.
    const bool wildcard = local == QHostAddress::AnyIPv4 || local == QHostAddress::AnyIPv6
                          || local == QHostAddress::Any || local.isNull();
    for (const QNetworkInterface &candidate : QNetworkInterface::allInterfaces()) {
        if (wildcard ? !servesNetwork(candidate) : !holdsAddress(candidate, local))
            continue;
        // A candidate that gets here has a matching entry, since the test above looked for the
        // same thing. The outputs are written on that match alone and stay untouched when the
        // result is false.
        for (const QNetworkAddressEntry &e : candidate.addressEntries()) {
            const bool wanted = wildcard ? e.ip().protocol() == QAbstractSocket::IPv4Protocol
                                         : e.ip().isEqual(local, QHostAddress::ConvertV4MappedToIPv4);
            if (wanted) {
                *interface = candidate;
                *entry = e;
                return true;
            }
        }
    }
    return false;
}

} // namespace

InstrumentIdentity deviceIdentity(const QString &port, const QByteArray &identLine)
{
    InstrumentIdentity identity;
    const ddslink::TtyFacts tty = ddslink::ttyFacts(port);
    // A pseudo-terminal is not in sysfs: the name of the link it was opened by.
    identity.portName = tty.name.isEmpty() ? QFileInfo(port).fileName() : tty.name;
    identity.serialNumber = tty.usbSerial.isEmpty() ? QStringLiteral("0") : tty.usbSerial;
    identity.firmwareRevision = firmwareRevision(identLine);
    return identity;
}

QString firmwareRevision(const QByteArray &identLine)
{
    // simplified() takes off a trailing CR LF and folds runs of blanks, so the fallback returns
    // one tidy line; empty input gives an empty revision.
    const QString line = QString::fromUtf8(identLine).simplified();
    const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // Searched from the end, because an earlier word may hold digits too: "DDS2 board 1.0" gives
    // "1.0", not "DDS2".
    for (auto word = words.crbegin(); word != words.crend(); ++word)
        if (std::any_of(word->cbegin(), word->cend(), [](QChar c) { return c.isDigit(); }))
            return *word;
    return line;
}

InstrumentIdentity withNetworkFacts(InstrumentIdentity identity, const QHostAddress &local)
{
    identity.hostname = QHostInfo::localHostName();
    QNetworkInterface interface;
    QNetworkAddressEntry entry;
    // Without a matching interface the mask, gateway and MAC address stay as they came in, and
    // address is local itself, even when that is a wildcard.
    if (!findInterface(local, &interface, &entry)) {
        identity.address = local;
        return identity;
    }
    identity.interfaceName = interface.name();
    // The entry's address instead of local: it turns a wildcard into a concrete address and a
    // mapped ::ffff: form into plain IPv4.
    identity.address = entry.ip();
    identity.subnetMask = entry.netmask();
    identity.macAddress = interface.hardwareAddress();
    QFile routes(QStringLiteral("/proc/net/route"));
    if (routes.open(QIODevice::ReadOnly))
        identity.gateway = defaultGateway(routes.readAll(), interface.name());
    // A lease gives an address a lifetime; one set by hand lives forever.
    identity.dhcp = entry.isLifetimeKnown() && !entry.isPermanent();
    // IPv4 link-local addresses (169.254/16) are what Auto-IP assigns.
    identity.autoIp = entry.ip().isInSubnet(QHostAddress(QStringLiteral("169.254.0.0")), 16);
    return identity;
}

QHostAddress defaultGateway(const QByteArray &routeTable, const QString &interfaceName)
{
    // Iface Destination Gateway Flags ...: hexadecimal words in the host's byte order.
    const QList<QByteArray> lines = routeTable.split('\n');
    for (int i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines.at(i).simplified().split(' ');
        if (fields.size() < 4 || QString::fromUtf8(fields.at(0)) != interfaceName)
            continue;
        bool destinationOk = false, gatewayOk = false, flagsOk = false;
        const quint32 destination = fields.at(1).toUInt(&destinationOk, 16);
        const quint32 gateway = fields.at(2).toUInt(&gatewayOk, 16);
        const quint32 flags = fields.at(3).toUInt(&flagsOk, 16);
        const quint32 up = 0x1, viaGateway = 0x2;
        if (destinationOk && gatewayOk && flagsOk && destination == 0 && (flags & up) && (flags & viaGateway))
            return QHostAddress(qFromBigEndian(gateway));
    }
    return QHostAddress();
}

QString instrumentDescription(const QString &host, const QString &portName)
{
    // One arg() call fills all three places, so a "%2" inside a host name stays text.
    return QStringLiteral("%1 on %2 (%3)").arg(instrumentModel, host, portName);
}

QList<QHostAddress> reachableAddresses(const QHostAddress &listen, const QList<QHostAddress> &hostAddresses)
{
    const bool anyV4 = listen == QHostAddress::AnyIPv4 || listen == QHostAddress::Any;
    const bool anyV6 = listen == QHostAddress::AnyIPv6 || listen == QHostAddress::Any;
    // A specific address is returned as it is, without a look at hostAddresses.
    if (!anyV4 && !anyV6)
        return {listen};
    QList<QHostAddress> reachable;
    for (const QHostAddress &address : hostAddresses) {
        const bool v4 = address.protocol() == QAbstractSocket::IPv4Protocol;
        const bool v6 = address.protocol() == QAbstractSocket::IPv6Protocol && !address.isLinkLocal();
        if ((anyV4 && v4) || (anyV6 && v6))
            reachable.append(address);
    }
    return reachable;
}

QString hostInUrl(const QHostAddress &address)
{
    // The brackets keep an IPv6 address's colons apart from the one before a port and from the ::
    // between a resource string's fields.
    return address.protocol() == QAbstractSocket::IPv6Protocol
               ? QStringLiteral("[%1]").arg(address.toString())
               : address.toString();
}

QString instrResource(const QHostAddress &address)
{
    return QStringLiteral("TCPIP::%1::inst0::INSTR").arg(hostInUrl(address));
}

QString socketResource(const QHostAddress &address, quint16 port)
{
    return QStringLiteral("TCPIP::%1::%2::SOCKET").arg(hostInUrl(address)).arg(port);
}

} // namespace ddsctl
