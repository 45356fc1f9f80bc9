// What the instrument announces by DNS-SD: its services, their ports and
// TXT records, and the instance name they share. Pure, so that the exact
// records are tested without a daemon.
#ifndef DDSCTL_DNSSDSERVICES_H
#define DDSCTL_DNSSDSERVICES_H

#include "instrumentidentity.h"

#include <QByteArray>
#include <QList>
#include <QVector>

namespace ddsctl {

struct DnssdService {
    QByteArray type; // "_scpi-raw._tcp"
    quint16 port = 0;
    QList<QByteArray> txt; // "key=value" each
};

inline const QByteArray scpiRawServiceType = QByteArrayLiteral("_scpi-raw._tcp");
inline const QByteArray lxiServiceType = QByteArrayLiteral("_lxi._tcp");
inline const QByteArray vxi11ServiceType = QByteArrayLiteral("_vxi-11._tcp");

// One service per way the instrument is served: the raw socket, VXI-11
// (through the portmapper's port 111), the web panel as HTTP and as LXI.
QVector<DnssdService> instrumentServices(const InstrumentIdentity &identity);

// "DDS audio generator on HOST (PORTNAME)", the host's name shortened so that
// the whole fits DNS-SD's 63 bytes of UTF-8.
QString instanceName(const QString &host, const QString &portName);

} // namespace ddsctl

#endif
