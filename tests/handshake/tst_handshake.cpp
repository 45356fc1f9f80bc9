// Finding the generator: the port list and the identification handshake,
// against the emulated generator on a pty.
#include "../support/rig.h"

#include <QTemporaryDir>

using ddslink::isIdentified;

// Lets DeviceOptions travel in a QVariant, which the "options" column of timeOut_data and its
// QFETCH need. The macro belongs at global scope.
Q_DECLARE_METATYPE(dds::DeviceOptions)

namespace {

// The bytes of one pass: four for the break, then four for the identify command. The pause
// therefore falls between bytes 3 and 4, counted from zero, and in the second pass between 8 + 3 =
// 11 and 12.
const QByteArray handshake = QByteArray::fromHex("420370DC490370DC");

} // namespace

// Most tests pick a port in the combo box and read the status label, the recorded wire bytes and
// the globals portSelected and myTestReadString straight afterwards. They rely on the pick
// returning with the handshake finished. QOFONWEX_EXTRA_PORTS belongs to the whole process, so a
// value set in one test lasts until something sets or removes it.
class TestHandshake : public QObject
{
    Q_OBJECT

private slots:
    void connects_data();
    void connects();
    void staleLineDoesNotCount();
    void timeOut_data();
    void timeOut();
    void firstPassOnlyIsNotConnected();
    void reconnectRunsBothPassesAgain();
    void openFailureSaysWhy();
    void ownListChangesStartNoHandshake();
    void extraPorts();
};

void TestHandshake::connects_data()
{
    QTest::addColumn<bool>("paced");
    QTest::newRow("bytes at the line's pace") << true;
    QTest::newRow("bytes all at once") << false;
}

void TestHandshake::connects()
{
    QFETCH(bool, paced);
    dds::DeviceOptions options;
    options.paced = paced;
    Rig rig(options);
    QVERIFY(rig.started);

    QVERIFY(rig.connectToDevice());
    QCOMPARE(rig.status(), QStringLiteral("Fon_Wex_Connected"));
    QCOMPARE(rig.comportEntries(), QStringList{rig.portName()});
    QCOMPARE(portSelected, rig.portName());
    QVERIFY(isIdentified(myTestReadString));

    // Twice: break, a pause of 250 ms, identify.
    QCOMPARE(rig.wire().toHex(' '), (handshake + handshake).toHex(' '));
    VERIFY_PAUSE(rig, 3, 4);
    VERIFY_PAUSE(rig, 11, 12);

    // Once connected the list shows only this port, without enumerating.
    qputenv("QOFONWEX_EXTRA_PORTS", "/dev/not-listed-now");
    // Had this press enumerated, /dev/not-listed-now would join the list and the comparison would
    // fail.
    rig.listPorts();
    QCOMPARE(rig.comportEntries(), QStringList{rig.portName()});
}

void TestHandshake::staleLineDoesNotCount()
{
    dds::DeviceOptions silent;
    silent.silent = true;
    Rig rig(silent);
    // An identification line waiting in the port from before is discarded.
    rig.device.inject("DDS-AUDIO stale\r\n");
    // Gives the injected line time to reach the port's input before it is opened. The device is
    // silent, so this line is the only identification the handshake could find.
    QTest::qWait(50);
    rig.listPorts();
    QVERIFY(Rig::pick(rig.comport(), rig.portName()));
    QCOMPARE(rig.status(), QStringLiteral("Time Out"));
    QVERIFY(myTestReadString.isEmpty());
}

void TestHandshake::timeOut_data()
{
    QTest::addColumn<dds::DeviceOptions>("options");
    dds::DeviceOptions o;
    o.silent = true;
    QTest::newRow("silent device") << o;
    // Starting again from the defaults keeps each row different from a working device in one
    // setting alone.
    o = dds::DeviceOptions();
    o.replyDelayMs = 1300; // after both passes' waits
    QTest::newRow("answer after the wait") << o;
    o = dds::DeviceOptions();
    o.lowercase = true;
    QTest::newRow("text in other letter case") << o;
    o = dds::DeviceOptions();
    o.identLine = "DDS-AUD";
    QTest::newRow("text cut short") << o;
}

void TestHandshake::timeOut()
{
    QFETCH(dds::DeviceOptions, options);
    Rig rig(options);
    rig.listPorts();
    // Counted after the listing and before the pick, so that a time-out that trimmed the list to
    // one entry would show.
    const int entries = rig.comport()->count();
    QElapsedTimer timer;
    timer.start();
    QVERIFY(Rig::pick(rig.comport(), rig.portName()));
    QVERIFY2(timer.elapsed() < handshakeMs, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(rig.status(), QStringLiteral("Time Out"));
    QCOMPARE(rig.comport()->count(), entries); // the list stays as it was
    QCOMPARE(portSelected, rig.portName());
    QCOMPARE(rig.wire(), handshake + handshake);
}

void TestHandshake::firstPassOnlyIsNotConnected()
{
    dds::DeviceOptions options;
    // The device answers the first identify and ignores the second, so the two passes end
    // differently.
    options.identReplies = 1;
    Rig rig(options);
    rig.listPorts();
    QVERIFY(Rig::pick(rig.comport(), rig.portName()));
    // The first pass connected and left the single entry; the second decides.
    QCOMPARE(rig.status(), QStringLiteral("Time Out"));
    QCOMPARE(rig.comportEntries(), QStringList{rig.portName()});
    QVERIFY(!isIdentified(myTestReadString));

    // Not connected, so the next list press enumerates again.
    qputenv("QOFONWEX_EXTRA_PORTS", QByteArray(rig.device.path().c_str()) + ":/dev/another");
    // The variable now names two ports, and the stale single entry must give way to both. Only the
    // last two entries are compared, because the machine's own ports may stand before them.
    rig.listPorts();
    QCOMPARE(rig.comportEntries().mid(rig.comport()->count() - 2),
             QStringList({rig.portName(), "/dev/another"}));
}

void TestHandshake::reconnectRunsBothPassesAgain()
{
    Rig rig;
    QVERIFY(rig.connectToDevice());
    // Without this the record would still hold the 16 bytes of the first connection, and the
    // comparison below would see 32.
    rig.device.clearRecords();
    // The index does not change here, so the handshake has to follow from the pick itself and not
    // from a change of the current entry.
    QVERIFY(Rig::pick(rig.comport(), rig.portName())); // the entry that is already current
    QCOMPARE(rig.status(), QStringLiteral("Fon_Wex_Connected"));
    QCOMPARE(rig.wire(), handshake + handshake);
}

void TestHandshake::openFailureSaysWhy()
{
    QTemporaryDir dir;
    const QString missing = dir.filePath("no-such-tty");
    qputenv("QOFONWEX_EXTRA_PORTS", missing.toUtf8());
    // No Rig here: the port must not exist, so the window is built and its widgets are found by
    // object name.
    MainWindow window;
    window.show();
    auto *comport = window.findChild<QComboBox *>("comport");
    QTest::mouseClick(window.findChild<QPushButton *>("getComPortsBtn"), Qt::LeftButton);
    QElapsedTimer timer;
    timer.start();
    QVERIFY(Rig::pick(comport, missing));
    QVERIFY2(timer.elapsed() < 100 + slackMs, "an unopenable port must not wait for a reply");

    auto *status = window.findChild<QLabel *>("statusLabel");
    QCOMPARE(status->text(), QStringLiteral("No such file or directory"));
    QCOMPARE(status->toolTip(), QStringLiteral("Cannot open %1: No such file or directory").arg(missing));
    // The chosen name is kept even though the port did not open.
    QCOMPARE(portSelected, missing);
    QVERIFY(!isIdentified(myTestReadString));
}

void TestHandshake::ownListChangesStartNoHandshake()
{
    Rig rig;
    rig.listPorts();
    rig.listPorts(); // clears and fills again
    // Bytes sent by mistake need time to arrive before an empty record means anything.
    QTest::qWait(100);
    QVERIFY(rig.wire().isEmpty());
    QCOMPARE(rig.status(), QStringLiteral("Status Message"));

    QVERIFY(rig.connectToDevice());
    rig.device.clearRecords();
    rig.listPorts(); // connected: clear and append the single entry
    QTest::qWait(100);
    QVERIFY(rig.wire().isEmpty());
}

void TestHandshake::extraPorts()
{
    // Split at the colons this gives "/tmp/a", "", "/tmp/b c" and "". The empty pieces are
    // dropped, and the blank inside a path is kept.
    qputenv("QOFONWEX_EXTRA_PORTS", "/tmp/a::/tmp/b c:");
    MainWindow window;
    QTest::mouseClick(window.findChild<QPushButton *>("getComPortsBtn"), Qt::LeftButton);
    auto *comport = window.findChild<QComboBox *>("comport");
    QStringList entries;
    for (int i = 0; i < comport->count(); ++i)
        entries << comport->itemText(i);
    QCOMPARE(entries.mid(entries.size() - 2), QStringList({"/tmp/a", "/tmp/b c"}));
    const int enumerated = QSerialPortInfo::availablePorts().size();
    QCOMPARE(entries.size(), enumerated + 2);

    qunsetenv("QOFONWEX_EXTRA_PORTS");
    QTest::mouseClick(window.findChild<QPushButton *>("getComPortsBtn"), Qt::LeftButton);
    // The same window drops both extra entries, so the variable is read at each press and not once
    // at the start.
    QCOMPARE(comport->count(), enumerated);
}

QTEST_MAIN(TestHandshake)
#include "tst_handshake.moc"
