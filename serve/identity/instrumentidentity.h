// Who the instrument is and where it answers: what lab software learns from
// the DNS-SD announcements, the LXI identification document and *IDN?.
// The device facts come from the link (port, identification line); the
// network facts from the interface that holds the address a client reached.
#ifndef DDSCTL_INSTRUMENTIDENTITY_H
#define DDSCTL_INSTRUMENTIDENTITY_H

#include "instrumentmaker.h"

#include <QHostAddress>
#include <QString>

namespace ddsctl {

struct InstrumentIdentity {
    // The device.
    QString portName;         // "ttyUSB0": the port's name, without its directory
    QString serialNumber;     // the USB serial number of the port's adapter, else "0", as *IDN? says
    QString firmwareRevision; // from the identification line
    // How it is served; a port of 0 is not served.
    quint16 scpiPort = 0; // the raw socket
    bool vxi11 = false;   // TCPIP::HOST::inst0::INSTR through the portmapper
    quint16 webPort = 0;  // the web panel, which also serves /lxi/identification
    // The network interface, as networkFacts() finds it.
    QString hostname;
    QString interfaceName;
    QHostAddress address;
    QHostAddress subnetMask;
    QString macAddress; // "02:00:0A:00:00:07"
    QHostAddress gateway;
    bool dhcp = false;
    bool autoIp = false;
};

// The device facts of port (a name or a path) and the identification line it
// answered with.
InstrumentIdentity deviceIdentity(const QString &port, const QByteArray &identLine);

// The firmware's version in an identification line: its last word that holds
// a digit ("DDS-AUDIO board 1.0" -> "1.0"), else the whole line.
QString firmwareRevision(const QByteArray &identLine);

// The network facts for a client that reached the instrument at local: the
// interface holding that address (for a wildcard, the first interface that is
// up, not loopback and has an IPv4 address).
InstrumentIdentity withNetworkFacts(InstrumentIdentity identity, const QHostAddress &local);

// The IPv4 default gateway through interface in /proc/net/route's text; null
// when there is none.
QHostAddress defaultGateway(const QByteArray &routeTable, const QString &interfaceName);

// "DDS audio generator on HOST (PORTNAME)": the name lab software lists.
QString instrumentDescription(const QString &host, const QString &portName);

// VISA resource strings, "TCPIP::10.0.0.7::inst0::INSTR", "TCPIP::10.0.0.7::5025::SOCKET".
QString instrResource(const QHostAddress &address);
QString socketResource(const QHostAddress &address, quint16 port);
// The addresses a client can open an instrument listening on listen at: listen
// itself, or for a wildcard each of hostAddresses (the up interfaces') that the
// wildcard takes in (0.0.0.0 IPv4, :: IPv6, Any both). IPv6 link-local ones are
// left out: their zone means nothing on the client's side.
QList<QHostAddress> reachableAddresses(const QHostAddress &listen, const QList<QHostAddress> &hostAddresses);
// "10.0.0.7", "[fe80::1]": a host in a URL or a resource string.
QString hostInUrl(const QHostAddress &address);

} // namespace ddsctl

#endif
