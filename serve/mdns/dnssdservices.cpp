/*
 * Derives the DNS-SD records from an identity: a list of services that share one set of TXT
 * entries, and an instance name cut to fit a DNS label. An identity with nothing served gives an
 * empty list.
 */
#include "dnssdservices.h"

namespace ddsctl {

namespace {

constexpr int maxInstanceBytes = 63; // one DNS label
constexpr quint16 portmapperPort = 111;

QByteArray entry(const char *key, const QString &value)
{
    return QByteArray(key) + '=' + value.toUtf8();
}

} // namespace

QVector<DnssdService> instrumentServices(const InstrumentIdentity &identity)
{
    const QList<QByteArray> txt = {
        QByteArrayLiteral("txtvers=1"),         entry("Manufacturer", instrumentManufacturer),
        entry("Model", instrumentModel),        entry("SerialNumber", identity.serialNumber),
        entry("SerialPort", identity.portName), entry("FirmwareVersion", identity.firmwareRevision),
    };
    QVector<DnssdService> services;
    if (identity.scpiPort)
        services.append({scpiRawServiceType, identity.scpiPort, txt});
    // The port announced is the portmapper's, because a VXI-11 client asks there for the port of
    // the actual service.
    if (identity.vxi11)
        services.append({vxi11ServiceType, portmapperPort, txt});
    if (identity.webPort) {
        const QList<QByteArray> web = txt + QList<QByteArray>{QByteArrayLiteral("path=/")};
        services.append({QByteArrayLiteral("_http._tcp"), identity.webPort, web});
        services.append({lxiServiceType, identity.webPort, web});
    }
    return services;
}

QString instanceName(const QString &host, const QString &portName)
{
    QString shortHost = host;
    // Measured in UTF-8 bytes but cut by characters, a surrogate pair as one. "DDS audio generator
    // on  (ttyUSB0)" takes 33 bytes, which leaves 30 for the host. An empty host ends the loop.
    while (!shortHost.isEmpty()
           && instrumentDescription(shortHost, portName).toUtf8().size() > maxInstanceBytes)
        shortHost.chop(shortHost.size() >= 2 && shortHost.at(shortHost.size() - 1).isLowSurrogate() ? 2 : 1);
    QString name = instrumentDescription(shortHost, portName);
    // A port name alone too long for a label: the name is cut at a whole character.
    while (name.toUtf8().size() > maxInstanceBytes)
        name.chop(name.size() >= 2 && name.at(name.size() - 1).isLowSurrogate() ? 2 : 1);
    return name;
}

} // namespace ddsctl
