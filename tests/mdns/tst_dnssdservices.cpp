// What ddsctl serve announces: which services, on which ports, with which
// TXT records, and the instance name fitted to one DNS label.
#include "dnssdservices.h"

#include <QtTest>

using namespace ddsctl;

// Qt Test pairs the slots by name: services_data() fills a table of rows, and services() then runs
// once for each row and reads the columns with QFETCH. A column's name and type must be the same
// on both sides.
class TestDnssdServices : public QObject
{
    Q_OBJECT

private slots:
    void services_data();
    void services();
    void instanceNames_data();
    void instanceNames();
};

// Compared as a whole list, so the order counts too. The serial number, port and firmware entries
// repeat the values that services() puts into its InstrumentIdentity; change both together.
const QByteArrayList deviceTxt = {"txtvers=1",
                                  "Manufacturer=Qofonwex",
                                  "Model=DDS audio generator",
                                  "SerialNumber=75833353035351F0A1C1",
                                  "SerialPort=ttyACM0",
                                  "FirmwareVersion=1.0"};

void TestDnssdServices::services_data()
{
    QTest::addColumn<quint16>("scpiPort");
    QTest::addColumn<bool>("vxi11");
    QTest::addColumn<quint16>("webPort");
    QTest::addColumn<QStringList>("announced"); // "type port"
    QTest::addColumn<QByteArrayList>("webTxt");

    QTest::newRow("raw socket alone")
        << quint16(5025) << false << quint16(0) << QStringList{QStringLiteral("_scpi-raw._tcp 5025")}
        << QByteArrayList();
    // vxi11 is a plain flag with no port of its own: the row sets SCPI port 5025 and still expects
    // 111 for this service.
    QTest::newRow("VXI-11 through the portmapper's port")
        << quint16(5025) << true << quint16(0)
        << QStringList{QStringLiteral("_scpi-raw._tcp 5025"), QStringLiteral("_vxi-11._tcp 111")}
        << QByteArrayList();
    QTest::newRow("web panel as HTTP and LXI, with its path")
        << quint16(5026) << true << quint16(8080)
        << QStringList{QStringLiteral("_scpi-raw._tcp 5026"), QStringLiteral("_vxi-11._tcp 111"),
                       QStringLiteral("_http._tcp 8080"), QStringLiteral("_lxi._tcp 8080")}
        << (deviceTxt + QByteArrayList{"path=/"});
    // Port 0 stands for a service that is not offered. With no service returned the loop in
    // services() has no passes, and the final comparison with an empty list is what checks this
    // row.
    QTest::newRow("nothing served, nothing announced")
        << quint16(0) << false << quint16(0) << QStringList() << QByteArrayList();
}

void TestDnssdServices::services()
{
    QFETCH(quint16, scpiPort);
    QFETCH(bool, vxi11);
    QFETCH(quint16, webPort);
    QFETCH(QStringList, announced);
    QFETCH(QByteArrayList, webTxt);

    InstrumentIdentity identity;
    identity.portName = QStringLiteral("ttyACM0");
    identity.serialNumber = QStringLiteral("75833353035351F0A1C1");
    identity.firmwareRevision = QStringLiteral("1.0");
    identity.scpiPort = scpiPort;
    identity.vxi11 = vxi11;
    identity.webPort = webPort;
    QStringList got;
    for (const DnssdService &service : instrumentServices(identity)) {
        got.append(QStringLiteral("%1 %2").arg(QString::fromLatin1(service.type)).arg(service.port));
        // The two web types share the list that ends in "path=/"; the raw socket and VXI-11 must
        // carry the device's entries without it.
        const bool web = service.type == "_http._tcp" || service.type == "_lxi._tcp";
        QCOMPARE(service.txt, web ? webTxt : deviceTxt);
    }
    QCOMPARE(got, announced);
}

void TestDnssdServices::instanceNames_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("name");

    QTest::newRow("short names as they are") << QStringLiteral("bench-pi") << QStringLiteral("ttyUSB0")
                                             << QStringLiteral("DDS audio generator on bench-pi (ttyUSB0)");
    // 23 bytes before the host, 10 after it: 30 are left for the host.
    QTest::newRow("a long host is shortened to 63 bytes")
        << QString(60, QLatin1Char('h')) << QStringLiteral("ttyUSB0")
        << QStringLiteral("DDS audio generator on ") + QString(30, QLatin1Char('h'))
               + QStringLiteral(" (ttyUSB0)");
    // 40 characters take 80 bytes; the 30 bytes left for the host hold 15 of them.
    QTest::newRow("two-byte characters are not split")
        << QString(40, QChar(0x00FC)) << QStringLiteral("ttyUSB0")
        << QStringLiteral("DDS audio generator on ") + QString(15, QChar(0x00FC))
               + QStringLiteral(" (ttyUSB0)");
    const QString clef = QString::fromUcs4(U"\U0001D11E"); // 4 bytes, two UTF-16 units
    // Seven clefs take 28 of the 30 bytes and an eighth would need 32, so the name ends up 61
    // bytes long, not 63.
    QTest::newRow("surrogate pairs are not split")
        << clef.repeated(10) << QStringLiteral("ttyUSB0")
        << QStringLiteral("DDS audio generator on ") + clef.repeated(7) + QStringLiteral(" (ttyUSB0)");
    // The host is dropped entirely, which leaves two spaces in a row. 23 bytes and " (" make 25,
    // so 38 letters of the port fill the 63 and the closing bracket is lost.
    QTest::newRow("a port name alone too long is cut")
        << QStringLiteral("pi") << QString(70, QLatin1Char('p'))
        << QStringLiteral("DDS audio generator on  (") + QString(38, QLatin1Char('p'));
}

void TestDnssdServices::instanceNames()
{
    QFETCH(QString, host);
    QFETCH(QString, port);
    QFETCH(QString, name);
    const QString got = instanceName(host, port);
    QCOMPARE(got, name);
    // Counted in UTF-8 bytes, since the limit of a DNS label is in bytes and not in characters.
    QVERIFY(got.toUtf8().size() <= 63);
}

QTEST_GUILESS_MAIN(TestDnssdServices)
#include "tst_dnssdservices.moc"
