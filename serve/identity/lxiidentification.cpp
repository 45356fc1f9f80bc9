/*
 * Writes an identity out as an XML document in one pass, from the device's facts through its
 * network interface to the LXI version. Everything comes from the identity and a few constants, so
 * facts that were not found show up as empty elements or defaults. URLs and resource strings are
 * built from the identity's address, which therefore has to be filled in before the call.
 */
#include "lxiidentification.h"

#include <QXmlStreamWriter>

namespace ddsctl {

namespace {

// Bound to the prefix xsi below; XML Schema processors look for schemaLocation and type in this
// namespace.
const QString xsiNamespace = QStringLiteral("http://www.w3.org/2001/XMLSchema-instance");
// The LXI version whose identification schema the document follows.
const QString lxiVersion = QStringLiteral("1.5");

QString boolean(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// A null address, as when no gateway was found, becomes empty text, so its element is still
// written.
QString addressText(const QHostAddress &address)
{
    return address.isNull() ? QString() : address.toString();
}

} // namespace

QByteArray lxiIdentificationXml(const InstrumentIdentity &identity)
{
    const QString host = hostInUrl(identity.address);
    const QString webRoot =
        identity.webPort ? QStringLiteral("http://%1:%2/").arg(host).arg(identity.webPort) : QString();
    QByteArray xml;
    // The writer appends to xml as it goes, so the order of the calls is the order of the
    // document.
    QXmlStreamWriter out(&xml);
    out.setAutoFormatting(true);
    out.writeStartDocument();
    // Declared before the first start element, both namespaces attach to the root, and the
    // elements in the default one need no prefix.
    out.writeDefaultNamespace(lxiIdentificationNamespace);
    out.writeNamespace(xsiNamespace, QStringLiteral("xsi"));
    out.writeStartElement(lxiIdentificationNamespace, QStringLiteral("LXIDevice"));
    // The value is a pair split by a space: the namespace, then the place of its schema.
    // Attributes have to be written right after their start element, before any child or text.
    out.writeAttribute(xsiNamespace, QStringLiteral("schemaLocation"),
                       lxiIdentificationNamespace + QLatin1Char(' ') + lxiIdentificationNamespace
                           + QStringLiteral("/LXIIdentification.xsd"));
    // writeTextElement() escapes markup characters, so a host name or serial number holding & or <
    // cannot break the document.
    const auto element = [&out](const QString &name, const QString &text) {
        out.writeTextElement(lxiIdentificationNamespace, name, text);
    };
    element(QStringLiteral("Manufacturer"), instrumentManufacturer);
    element(QStringLiteral("Model"), instrumentModel);
    element(QStringLiteral("SerialNumber"), identity.serialNumber);
    element(QStringLiteral("FirmwareRevision"), identity.firmwareRevision);
    element(QStringLiteral("ManufacturerDescription"),
            QStringLiteral("DDS audio signal generator, 0 to 50000 Hz: sine, triangle, ramps and a "
                           "128-sample arbitrary waveform"));
    // The program has no site of its own: its home is the instrument's panel.
    element(QStringLiteral("HomepageURL"), webRoot);
    // SCPI over a socket or VXI-11 needs no instrument driver.
    out.writeEmptyElement(lxiIdentificationNamespace, QStringLiteral("DriverURL"));
    element(QStringLiteral("UserDescription"), instrumentDescription(identity.hostname, identity.portName));
    element(QStringLiteral("IdentificationURL"),
            identity.webPort
                ? QStringLiteral("http://%1:%2%3").arg(host).arg(identity.webPort).arg(lxiIdentificationPath)
                : QString());

    out.writeStartElement(lxiIdentificationNamespace, QStringLiteral("Interface"));
    out.writeAttribute(xsiNamespace, QStringLiteral("type"), QStringLiteral("NetworkInformation"));
    out.writeAttribute(QStringLiteral("InterfaceType"), QStringLiteral("LXI"));
    // Anything but IPv6 is given as IPv4, a null address included.
    out.writeAttribute(QStringLiteral("IPType"), identity.address.protocol() == QAbstractSocket::IPv6Protocol
                                                     ? QStringLiteral("IPv6")
                                                     : QStringLiteral("IPv4"));
    if (!identity.interfaceName.isEmpty())
        out.writeAttribute(QStringLiteral("InterfaceName"), identity.interfaceName);
    // InstrumentAddressString appears once for each way in: with vxi11 set and scpiPort 5025 there
    // are two, the INSTR resource before the SOCKET one, and with neither there is none.
    if (identity.vxi11)
        element(QStringLiteral("InstrumentAddressString"), instrResource(identity.address));
    if (identity.scpiPort)
        element(QStringLiteral("InstrumentAddressString"),
                socketResource(identity.address, identity.scpiPort));
    element(QStringLiteral("Hostname"), identity.hostname);
    element(QStringLiteral("IPAddress"), addressText(identity.address));
    element(QStringLiteral("SubnetMask"), addressText(identity.subnetMask));
    element(QStringLiteral("MACAddress"), identity.macAddress);
    element(QStringLiteral("Gateway"), addressText(identity.gateway));
    element(QStringLiteral("DHCPEnabled"), boolean(identity.dhcp));
    element(QStringLiteral("AutoIPEnabled"), boolean(identity.autoIp));
    // Closes Interface, so that Domain and LXIVersion become children of LXIDevice.
    out.writeEndElement();

    element(QStringLiteral("Domain"), QStringLiteral("0"));
    element(QStringLiteral("LXIVersion"), lxiVersion);
    out.writeEndElement();
    out.writeEndDocument();
    return xml;
}

} // namespace ddsctl
