// The instrument's identity: the port's facts, the firmware version read
// from its line, the gateway read from the route table, and the LXI
// identification document.
#include "instrumentidentity.h"
#include "lxiidentification.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtTest>

#include <pty.h>
#include <unistd.h>

using namespace ddsctl;

using Elements = QMultiMap<QString, QString>; // element name -> text, in document order per name

// QTest keeps a table cell in a QVariant, so a type of our own needs this declaration before
// document_data and validates_data can use it in addColumn and document and validates can fetch
// it.
Q_DECLARE_METATYPE(InstrumentIdentity)

class TestIdentity : public QObject
{
    Q_OBJECT

private slots:
    // QTest finds these slots by name through the meta-object: X runs once for each row that
    // X_data adds, and X_data is not counted as a test itself. A renamed slot must take its _data
    // partner along, or it loses its rows and QFETCH fails.
    void pseudoTerminal();
    void firmware_data();
    void firmware();
    void gateway_data();
    void gateway();
    void loopbackFacts();
    void reachable_data();
    void reachable();
    void document_data();
    void document();
    void validates_data();
    void validates();
};

// The rows expect the word with a digit in it, wherever it stands in the line, with its letters
// kept: "DDS-AUDIO v2.1b (beta)" gives v2.1b, not 2.1 and not the last word.
void TestIdentity::firmware_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("version");

    QTest::newRow("emulator's line") << QByteArray("DDS-AUDIO emulator 1.0") << QStringLiteral("1.0");
    // The line ending goes in with the text but must not come out: 1.0 is expected, not 1.0
    // followed by CR LF.
    QTest::newRow("board's line, CR LF kept")
        << QByteArray("DDS-AUDIO board 1.0\r\n") << QStringLiteral("1.0");
    QTest::newRow("version not the last word")
        << QByteArray("DDS-AUDIO v2.1b (beta)") << QStringLiteral("v2.1b");
    QTest::newRow("runs of blanks") << QByteArray("  DDS-AUDIO \t 3.2  ") << QStringLiteral("3.2");
    // With no word to pick, the line comes back whole instead of an empty revision, so there is
    // still something to show.
    QTest::newRow("no digit: the whole line")
        << QByteArray("DDS-AUDIO board") << QStringLiteral("DDS-AUDIO board");
    // QString's equality does not tell null from empty, so either result satisfies this row.
    QTest::newRow("empty line") << QByteArray() << QString();
}

void TestIdentity::firmware()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, version);
    QCOMPARE(firmwareRevision(line), version);
}

// /proc/net/route as Linux writes it: addresses as hexadecimal words in the
// host's (here little-endian) order, flags 0001 up, 0002 gateway.
const QByteArray routeTable =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
    "eth0\t00000000\t0100000A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
    "eth0\t0000000A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
    "wlan0\t00000000\tFE01A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
    "wlan0\t0001A8C0\t00000000\t0001\t0\t0\t600\t00FFFFFF\t0\t0\t0\n"
    "tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"
    "usb0\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n";

void TestIdentity::gateway_data()
{
    QTest::addColumn<QByteArray>("table");
    QTest::addColumn<QString>("interface");
    QTest::addColumn<QString>("gateway");

    QTest::newRow("default route through eth0")
        << routeTable << QStringLiteral("eth0") << QStringLiteral("10.0.0.1");
    QTest::newRow("another interface's default")
        << routeTable << QStringLiteral("wlan0") << QStringLiteral("192.168.1.254");
    // The route is up and its destination is zero, but flags 0001 lack the gateway bit and the
    // gateway word is zero. The expected answer is no gateway, not 0.0.0.0.
    QTest::newRow("a default without a gateway") << routeTable << QStringLiteral("tun0") << QString();
    QTest::newRow("a default route that is down") << routeTable << QStringLiteral("usb0") << QString();
    QTest::newRow("an interface with no route") << routeTable << QStringLiteral("eth1") << QString();
    // The interface column has to be compared as a whole: a test for how the line starts would
    // match eth0 and return 10.0.0.1.
    QTest::newRow("a name that prefixes another") << routeTable << QStringLiteral("eth") << QString();
    // The + 1 keeps the header's own newline, so this is a complete table with no routes in it.
    QTest::newRow("header only") << routeTable.left(routeTable.indexOf('\n') + 1) << QStringLiteral("eth0")
                                 << QString();
    // The cut leaves the header and then eth0, a zero destination and the four characters 0100,
    // with no flags after them. Half an address must give none, not a wrong one.
    QTest::newRow("cut inside a line")
        << routeTable.left(routeTable.indexOf("0100000A") + 4) << QStringLiteral("eth0") << QString();
}

void TestIdentity::gateway()
{
    QFETCH(QByteArray, table);
    QFETCH(QString, interface);
    QFETCH(QString, gateway);
    const QHostAddress found = defaultGateway(table, interface);
    QCOMPARE(found.isNull() ? QString() : found.toString(), gateway);
}

// Every machine has a loopback interface: the facts come from the interface
// that holds the address.
// The emulator's case: no USB serial number, so 0 as in *IDN?, never the
// port (which the name keeps: the link's, as the user gave it).
void TestIdentity::pseudoTerminal()
{
    int master = -1, slave = -1;
    // The null arguments skip the name buffer and leave the terminal settings and window size at
    // their defaults. The name is asked for separately, from the slave's descriptor.
    QVERIFY(::openpty(&master, &slave, nullptr, nullptr, nullptr) == 0);
    // ttyname may return a static buffer that a later call overwrites, so the name is copied into
    // a QString at once.
    const QString pts = QString::fromLocal8Bit(::ttyname(slave));
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("ttyDDS0"));
    // The link lives in the temporary directory and goes with it, so no cleanup is needed when a
    // check below returns early.
    QVERIFY(QFile::link(pts, link));
    // Both ends are still open here, because the link's target under /dev/pts goes away once the
    // pair is closed. The identity holds its own values, so the checks can come after the close.
    const InstrumentIdentity identity = deviceIdentity(link, "DDS-AUDIO emulator 1.0");
    ::close(slave);
    ::close(master);
    // The expected name is the link's own file name. Resolving the link first would give the
    // number of the pts instead.
    QCOMPARE(identity.portName, QStringLiteral("ttyDDS0"));
    QCOMPARE(identity.serialNumber, QStringLiteral("0"));
    QCOMPARE(identity.firmwareRevision, QStringLiteral("1.0"));
}

void TestIdentity::loopbackFacts()
{
    const InstrumentIdentity facts = withNetworkFacts(InstrumentIdentity(), QHostAddress::LocalHost);
    QCOMPARE(facts.address, QHostAddress(QHostAddress::LocalHost));
    QCOMPARE(facts.subnetMask, QHostAddress(QStringLiteral("255.0.0.0")));
    QCOMPARE(facts.interfaceName, QStringLiteral("lo"));
    QVERIFY(!facts.autoIp);
    // The host's name differs from machine to machine, so the check asks for no more than that
    // there is one.
    QVERIFY(!facts.hostname.isEmpty());
}

// A host with loopback, a LAN address on each IP version and an IPv6
// link-local one, in the order the interfaces list them.
const QStringList hostAddresses = {QStringLiteral("127.0.0.1"), QStringLiteral("::1"),
                                   QStringLiteral("10.0.0.7"), QStringLiteral("fe80::2:aff:fe00:7"),
                                   QStringLiteral("2001:db8::7")};

void TestIdentity::reachable_data()
{
    QTest::addColumn<QString>("listen");
    QTest::addColumn<QStringList>("addresses");

    QTest::newRow("0.0.0.0: every IPv4 address")
        << QStringLiteral("0.0.0.0") << QStringList{QStringLiteral("127.0.0.1"), QStringLiteral("10.0.0.7")};
    // Of the three IPv6 addresses fe80::2:aff:fe00:7 is left out: a link-local address means
    // nothing to another host without the interface it belongs to.
    QTest::newRow(":: every IPv6 address but link-local")
        << QStringLiteral("::") << QStringList{QStringLiteral("::1"), QStringLiteral("2001:db8::7")};
    QTest::newRow("one address: itself")
        << QStringLiteral("10.0.0.7") << QStringList{QStringLiteral("10.0.0.7")};
    QTest::newRow("loopback: itself")
        << QStringLiteral("127.0.0.1") << QStringList{QStringLiteral("127.0.0.1")};
    QTest::newRow("an address the host lacks: itself, as listen failed already")
        << QStringLiteral("192.0.2.1") << QStringList{QStringLiteral("192.0.2.1")};
}

void TestIdentity::reachable()
{
    QFETCH(QString, listen);
    QFETCH(QStringList, addresses);
    QList<QHostAddress> host;
    for (const QString &address : hostAddresses)
        host.append(QHostAddress(address));
    QStringList found;
    // The results go back to text so that a failure prints readable addresses and the rows can be
    // written as plain strings.
    for (const QHostAddress &address : reachableAddresses(QHostAddress(listen), host))
        found.append(address.toString());
    QCOMPARE(found, addresses);
}

// An identity with every field set that the document tests rely on. The rows change copies of it,
// and document() spells out many of these values again in its expected map, so a change to the
// host name, addresses or firmware here must be made there too.
InstrumentIdentity benchIdentity()
{
    InstrumentIdentity identity;
    identity.portName = QStringLiteral("ttyACM0");
    identity.serialNumber = QStringLiteral("75833353035351F0A1C1");
    identity.firmwareRevision = QStringLiteral("1.0");
    identity.scpiPort = 5025;
    identity.vxi11 = true;
    identity.webPort = 8080;
    identity.hostname = QStringLiteral("bench-pi");
    identity.interfaceName = QStringLiteral("eth0");
    identity.address = QHostAddress(QStringLiteral("10.0.0.7"));
    identity.subnetMask = QHostAddress(QStringLiteral("255.255.255.0"));
    identity.macAddress = QStringLiteral("02:00:0A:00:00:07");
    identity.gateway = QHostAddress(QStringLiteral("10.0.0.1"));
    identity.dhcp = true;
    return identity;
}

// The document's leaf elements with their texts, the Interface element's
// attributes, and *foreign when an element lies outside the LXI namespace or
// the document does not parse.
Elements readDocument(const QByteArray &xml, QString *root, QMap<QString, QString> *interfaceAttributes,
                      bool *foreign)
{
    // A multimap, because InstrumentAddressString may occur more than once and document() has to
    // count how often the other elements occur.
    Elements elements;
    QXmlStreamReader reader(xml);
    *foreign = false;
    // atEnd() also turns true after a parse error, so broken XML ends the loop instead of spinning
    // in it. The error is looked at once the loop is over.
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (reader.namespaceUri() != lxiIdentificationNamespace)
            *foreign = true;
        // The name is copied because reader.name() is a view into the reader's buffer, and
        // readElementText() below moves the reader on before the name is stored.
        const QString name = reader.name().toString();
        // The first start element counts as the root, which works as long as the caller passes an
        // empty string. The root's text is not read, so the loop goes on into its children.
        if (root->isEmpty()) {
            *root = name;
        } else if (name == QLatin1String("Interface")) {
            // Attributes can be read while the reader stands on the start element. The qualified
            // name keeps the prefix, so the type is found under xsi:type. The children of
            // Interface are then met by the outer loop like other leaves.
            for (const QXmlStreamAttribute &attribute : reader.attributes())
                interfaceAttributes->insert(attribute.qualifiedName().toString(),
                                            attribute.value().toString());
        } else {
            // This also consumes the end tag. A container other than the root and Interface would
            // need its own branch above, as otherwise it sets the reader's error and the document
            // counts as foreign.
            elements.insert(name, reader.readElementText()); // an element with children is an error
        }
    }
    if (reader.hasError())
        *foreign = true;
    return elements;
}

void TestIdentity::document_data()
{
    QTest::addColumn<InstrumentIdentity>("identity");
    QTest::addColumn<QStringList>("addressStrings");
    QTest::addColumn<QString>("userDescription");
    QTest::addColumn<QString>("identificationUrl");

    QTest::newRow("VXI-11 and the raw socket") << benchIdentity()
                                               << QStringList{QStringLiteral("TCPIP::10.0.0.7::inst0::INSTR"),
                                                              QStringLiteral("TCPIP::10.0.0.7::5025::SOCKET")}
                                               << QStringLiteral("DDS audio generator on bench-pi (ttyACM0)")
                                               << QStringLiteral("http://10.0.0.7:8080/lxi/identification");
    // The port is 5026 here so that the address string must follow the identity; a fixed 5025
    // would pass the first row.
    InstrumentIdentity socketOnly = benchIdentity();
    socketOnly.vxi11 = false;
    socketOnly.scpiPort = 5026;
    QTest::newRow("no VXI-11: the socket alone")
        << socketOnly << QStringList{QStringLiteral("TCPIP::10.0.0.7::5026::SOCKET")}
        << QStringLiteral("DDS audio generator on bench-pi (ttyACM0)")
        << QStringLiteral("http://10.0.0.7:8080/lxi/identification");
    // The texts are expected back exactly as set, since the reader undoes the escaping. The string
    // ]]> matters on its own: it would end a CDATA section and may not stand unescaped in XML
    // text.
    InstrumentIdentity marked = benchIdentity();
    marked.portName = QStringLiteral("a&b<c>\"d\"");
    marked.serialNumber = QStringLiteral("]]>");
    QTest::newRow("markup in names is text")
        << marked
        << QStringList{QStringLiteral("TCPIP::10.0.0.7::inst0::INSTR"),
                       QStringLiteral("TCPIP::10.0.0.7::5025::SOCKET")}
        << QStringLiteral("DDS audio generator on bench-pi (a&b<c>\"d\")")
        << QStringLiteral("http://10.0.0.7:8080/lxi/identification");
}

void TestIdentity::document()
{
    QFETCH(InstrumentIdentity, identity);
    QFETCH(QStringList, addressStrings);
    QFETCH(QString, userDescription);
    QFETCH(QString, identificationUrl);

    const QByteArray xml = lxiIdentificationXml(identity);
    QString root;
    QMap<QString, QString> interfaceAttributes;
    bool foreign = true;
    const Elements elements = readDocument(xml, &root, &interfaceAttributes, &foreign);
    QCOMPARE(root, QStringLiteral("LXIDevice"));
    // The whole document is printed on failure, since the flag alone does not tell a wrong
    // namespace from a parse error.
    QVERIFY2(!foreign, xml.constData());

    // These elements must occur exactly once. The serial number comes from the identity because
    // the markup row changes it; the empty DriverURL still has to be present as an element.
    const QMap<QString, QString> expected = {
        {QStringLiteral("Manufacturer"), QStringLiteral("Qofonwex")},
        {QStringLiteral("Model"), QStringLiteral("DDS audio generator")},
        {QStringLiteral("SerialNumber"), identity.serialNumber},
        {QStringLiteral("FirmwareRevision"), QStringLiteral("1.0")},
        {QStringLiteral("HomepageURL"), QStringLiteral("http://10.0.0.7:8080/")},
        {QStringLiteral("DriverURL"), QString()},
        {QStringLiteral("UserDescription"), userDescription},
        {QStringLiteral("IdentificationURL"), identificationUrl},
        {QStringLiteral("Hostname"), QStringLiteral("bench-pi")},
        {QStringLiteral("IPAddress"), QStringLiteral("10.0.0.7")},
        {QStringLiteral("SubnetMask"), QStringLiteral("255.255.255.0")},
        {QStringLiteral("MACAddress"), QStringLiteral("02:00:0A:00:00:07")},
        {QStringLiteral("Gateway"), QStringLiteral("10.0.0.1")},
        {QStringLiteral("DHCPEnabled"), QStringLiteral("true")},
        {QStringLiteral("AutoIPEnabled"), QStringLiteral("false")},
        {QStringLiteral("Domain"), QStringLiteral("0")},
        {QStringLiteral("LXIVersion"), QStringLiteral("1.5")},
    };
    for (auto element = expected.cbegin(); element != expected.cend(); ++element) {
        // The count comes first because value() returns an empty string for a missing key, which
        // would let a missing DriverURL pass, and one value of several for a repeated key.
        QVERIFY2(elements.count(element.key()) == 1, qPrintable(element.key()));
        QCOMPARE(elements.value(element.key()), element.value());
    }
    QVERIFY(!elements.value(QStringLiteral("ManufacturerDescription")).isEmpty());
    QStringList strings = elements.values(QStringLiteral("InstrumentAddressString"));
    std::reverse(strings.begin(), strings.end()); // QMultiMap lists the last inserted first
    QCOMPARE(strings, addressStrings);
    QCOMPARE(interfaceAttributes.value(QStringLiteral("InterfaceType")), QStringLiteral("LXI"));
    QCOMPARE(interfaceAttributes.value(QStringLiteral("IPType")), QStringLiteral("IPv4"));
    QCOMPARE(interfaceAttributes.value(QStringLiteral("InterfaceName")), QStringLiteral("eth0"));
    QCOMPARE(interfaceAttributes.value(QStringLiteral("xsi:type")), QStringLiteral("NetworkInformation"));
}

// libxml2, as lab software is likely to use, validates it against the LXI
// Consortium's own schema: every element known and in its order, every URL
// and flag of its type, markup in names kept as text.
void TestIdentity::validates_data()
{
    QTest::addColumn<InstrumentIdentity>("identity");

    QTest::newRow("VXI-11, the raw socket and the panel") << benchIdentity();
    InstrumentIdentity marked = benchIdentity();
    marked.portName = QStringLiteral("a&b<c>");
    marked.serialNumber = QStringLiteral("]]>");
    QTest::newRow("markup in names") << marked;
    // This row leaves out what may be absent, to check that the document still fits the schema
    // when there are no URLs, interface name or gateway to write.
    InstrumentIdentity bare = benchIdentity();
    bare.webPort = 0; // no panel: no homepage, no identification URL
    bare.vxi11 = false;
    bare.interfaceName.clear();
    bare.gateway = QHostAddress();
    QTest::newRow("no panel, no VXI-11, no gateway") << bare;
    // An IPv6 address with a null mask: the schema has to accept the address as written and
    // whatever is done about the missing mask.
    InstrumentIdentity six = benchIdentity();
    six.address = QHostAddress(QStringLiteral("fd00::7"));
    six.subnetMask = QHostAddress();
    QTest::newRow("IPv6") << six;
}

void TestIdentity::validates()
{
    QFETCH(InstrumentIdentity, identity);
    // A missing schema or a missing xmllint skips the test instead of failing it, so the suite
    // still runs on a machine without them.
    if (!QFile::exists(QStringLiteral(LXI_SCHEMA)))
        QSKIP("the LXI identification schema is not beside the source tree (../shared/standards)");
    QProcess xmllint;
    // The final dash makes xmllint read the document from standard input, and --noout keeps it
    // from echoing the document back.
    xmllint.start(QStringLiteral("xmllint"), {QStringLiteral("--noout"), QStringLiteral("--schema"),
                                              QStringLiteral(LXI_SCHEMA), QStringLiteral("-")});
    if (!xmllint.waitForStarted())
        QSKIP("xmllint is not installed (libxml2-utils)");
    const QByteArray xml = lxiIdentificationXml(identity);
    xmllint.write(xml);
    // Closing the channel gives xmllint its end of input. Without it xmllint would go on waiting
    // for more and the wait below would run its full 30 seconds and fail.
    xmllint.closeWriteChannel();
    QVERIFY(xmllint.waitForFinished(30000));
    // xmllint exits with 0 when the document is valid. Its messages and the document are put
    // together so that a reported line can be looked up in the output.
    QVERIFY2(xmllint.exitCode() == 0, (xmllint.readAllStandardError() + xml).constData());
}

// No window system is needed: this main creates a QCoreApplication, so the test runs without a
// display.
QTEST_GUILESS_MAIN(TestIdentity)
#include "tst_identity.moc"
