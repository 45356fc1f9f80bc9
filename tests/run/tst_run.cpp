// RUN against the emulated generator: the frequency as typed and as sent, the
// frames and pauses on the wire, the reply shown, and the tone that results.
#include "../support/measure.h"
#include "../support/rig.h"

#include "render.h"

#include <vector>

// Drives the RUN action through a Rig joined to an emulated generator, then checks what went over
// the wire, what the status shows and what the emulated device would play. Qt Test runs the slots
// in the order declared and calls a slot once per row of its _data partner. Each test builds its
// own Rig, and where bytes are compared the device's records are cleared after connecting, so that
// the handshake is not counted. Tests that check pauses keep the default options; several others
// switch pacing off.
class TestRun : public QObject
{
    Q_OBJECT

private slots:
    void frequency_data();
    void frequency();
    void sineOnTheWire();
    void arbitraryOnTheWire();
    void reply_data();
    void reply();
    void twoLineReplyWhole();
    void unreadBytesShowInFront();
    void noOpenPort();
    void timedOutPortStillRuns();
    void toneMeasured_data();
    void toneMeasured();
};

// The last three bytes of a frame hold the frequency times 45, fraction dropped, high byte first:
// 1000 Hz gives 45000, which is 00 af c8, and the 50000 limit gives 2250000, which is 22 55 10.
void TestRun::frequency_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QByteArray>("frame");

    QTest::newRow("1000") << "1000"
                          << "1000.00" << QByteArray("53 00 af c8");
    QTest::newRow("upper limit") << "50000"
                                 << "50000.00" << QByteArray("53 22 55 10");
    QTest::newRow("above limit is the limit") << "60000"
                                              << "50000.00" << QByteArray("53 22 55 10");
    QTest::newRow("just above") << "50001"
                                << "50000.00" << QByteArray("53 22 55 10");
    QTest::newRow("negative") << "-5"
                              << "0.00" << QByteArray("53 00 00 00");
    QTest::newRow("not a number") << "abc"
                                  << "0.00" << QByteArray("53 00 00 00");
    // Unlike "abc", Qt parses "nan" as a number, and one that fails every ordered comparison, so a
    // plain range check would let it through.
    QTest::newRow("NaN") << "nan"
                         << "0.00" << QByteArray("53 00 00 00");
    // 1000.0249 x 45 is 45001.12, sent as 45001 (af c9). Tuning from the rounded text 1000.02
    // would give 45000.9 and so af c8.
    QTest::newRow("tuning from the exact value") << "1000.0249"
                                                 << "1000.02" << QByteArray("53 00 af c9");
    QTest::newRow("comma is no decimal point") << "1000,5"
                                               << "0.00" << QByteArray("53 00 00 00");
}

void TestRun::frequency()
{
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    QFETCH(QByteArray, frame);

    dds::DeviceOptions fast;
    fast.paced = false;
    Rig rig(fast);
    QVERIFY(rig.connectToDevice());
    rig.device.clearRecords();
    rig.run(typed);
    QCOMPARE(rig.widget<QLineEdit>("setFreq")->text(), shown);
    QCOMPARE(rig.wire().toHex(' '), "42 03 70 dc " + frame);
}

void TestRun::sineOnTheWire()
{
    Rig rig;
    QVERIFY(rig.connectToDevice());
    rig.device.clearRecords();
    rig.run("1000");
    QCOMPARE(rig.wire().toHex(' '), QByteArray("42 03 70 dc 53 00 af c8"));
    // Arguments are byte positions on the wire: 0 to 3 are the break frame, 4 to 7 the sine frame,
    // so the pause belongs between 3 and 4.
    VERIFY_PAUSE(rig, 3, 4);
    QVERIFY2(rig.gapMs(0, 3) < 5, "a frame leaves in one piece");
}

void TestRun::arbitraryOnTheWire()
{
    Rig rig;
    QVERIFY(rig.connectToDevice());
    QByteArray table;
    // Falls from 255 to 1 in steps of 2, so no value repeats and a shifted, reversed or cut table
    // cannot match.
    for (int i = 0; i < 128; ++i)
        table.append(char(255 - 2 * i));
    // Both must be set before run(), which takes the waveform choice and the table from them
    // rather than from the rig.
    myByteArray = table;
    myCommand = "A";
    rig.device.clearRecords();
    rig.run("10");

    // Positions used below: break 0 to 3, load 4 to 7, table 8 to 135, second break 136 to 139,
    // waveform frame 140 to 143. Its 01 C2 is 450, or 10 Hz x 45.
    const QByteArray expected =
        QByteArray::fromHex("420370DC4C0370DC") + table + QByteArray::fromHex("420370DC410001C2");
    QCOMPARE(rig.wire().toHex(' '), expected.toHex(' '));
    VERIFY_PAUSE(rig, 3, 4);         // break .. load
    VERIFY_PAUSE(rig, 7, 8);         // load .. table
    QVERIFY(rig.gapMs(8, 135) < 20); // the table in one go
    VERIFY_PAUSE(rig, 139, 140);     // break .. waveform frame
    QCOMPARE(rig.status(), QStringLiteral("Arb 10.00 Hz"));

    const dds::Output out = rig.device.output();
    QCOMPARE(out.wave, dds::Wave::Arbitrary);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(out.table), 128), table);
}

void TestRun::reply_data()
{
    QTest::addColumn<bool>("paced");
    QTest::newRow("bytes at the line's pace") << true;
    QTest::newRow("bytes all at once") << false;
}

void TestRun::reply()
{
    QFETCH(bool, paced);
    dds::DeviceOptions options;
    options.paced = paced;
    Rig rig(options);
    QVERIFY(rig.connectToDevice());
    rig.run("1000");
    QCOMPARE(rig.status(), QStringLiteral("Sine 1000.00 Hz"));
    rig.run("440.5");
    // 440.5 x 45 is 19822.5, cut to 19822; divided by 45 again that is 440.488, hence 440.49 and
    // not the typed value.
    QCOMPARE(rig.status(), QStringLiteral("Sine 440.49 Hz")); // no leftovers of the first reply
}

void TestRun::twoLineReplyWhole()
{
    // A second line follows at the line's pace: the reply does not end at the first line end.
    Rig rig;
    QVERIFY(rig.connectToDevice());
    dds::DeviceOptions options;
    options.afterReply = "line two\r\n";
    // Changed only after connecting, so the handshake runs with the default options.
    rig.device.setOptions(options);
    rig.run("1000");
    QCOMPARE(rig.status(), QStringLiteral("Sine 1000.00 Hzline two"));
}

void TestRun::unreadBytesShowInFront()
{
    dds::DeviceOptions fast;
    fast.paced = false;
    Rig rig(fast);
    QVERIFY(rig.connectToDevice());
    // Left in the port since the handshake: CR LF pairs go, a lone CR or LF stays.
    rig.device.inject("old\r\nnews\rx\n");
    // Runs the event loop so the injected bytes reach the port before RUN starts.
    QTest::qWait(50);
    rig.run("1000");
    QCOMPARE(rig.status(), QStringLiteral("oldnews\rx\nSine 1000.00 Hz"));
}

void TestRun::noOpenPort()
{
    Rig rig;
    rig.run("60000");
    // The typed value is limited and rewritten even when nothing can be sent.
    QCOMPARE(rig.widget<QLineEdit>("setFreq")->text(), QStringLiteral("50000.00"));
    QCOMPARE(rig.status(), QStringLiteral("Port Not Open"));

    // A picked port that failed to open is no open port either.
    qputenv("QOFONWEX_EXTRA_PORTS", "/nonexistent/tty");
    rig.listPorts();
    QVERIFY(Rig::pick(rig.comport(), "/nonexistent/tty"));
    rig.run("1000");
    QCOMPARE(rig.status(), QStringLiteral("Port Not Open"));
    QVERIFY(rig.wire().isEmpty());
}

void TestRun::timedOutPortStillRuns()
{
    dds::DeviceOptions silent;
    silent.silent = true;
    Rig rig(silent);
    rig.listPorts();
    // Picked directly because the silent device never answers the handshake; the port stays usable
    // after the time-out.
    QVERIFY(Rig::pick(rig.comport(), rig.portName()));
    QCOMPARE(rig.status(), QStringLiteral("Time Out"));
    rig.device.clearRecords();
    rig.run("1000");
    QCOMPARE(rig.wire().toHex(' '), QByteArray("42 03 70 dc 53 00 af c8"));
    QCOMPARE(rig.status(), QString()); // no reply, nothing to show
}

void TestRun::toneMeasured_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<double>("hz");
    QTest::newRow("1000 Hz") << "1000" << 1000.0;
    QTest::newRow("440.5 Hz") << "440.5" << 440.5;
}

void TestRun::toneMeasured()
{
    QFETCH(QString, typed);
    QFETCH(double, hz);
    Rig rig;
    QVERIFY(rig.connectToDevice());
    rig.run(typed);
    // The whole chain: what the emulated DAC plays for a second after RUN.
    const dds::Output out = rig.device.output();
    QCOMPARE(out.wave, dds::Wave::Sine);
    std::vector<uint8_t> samples(48000);
    dds::render(out, 48000, 0, samples.data(), samples.size());
    const double measured = measureFrequency(samples, 48000);
    // The tolerance of 0.05 % is 0.5 Hz at 1000 Hz and 0.22 Hz at 440.5 Hz, wider than the tuning
    // step of 1/45 Hz, so the dropped fraction does not fail the row.
    QVERIFY2(qAbs(measured - hz) <= hz * 0.0005, qPrintable(QString::number(measured, 'f', 3)));
}

QTEST_MAIN(TestRun)
#include "tst_run.moc"
