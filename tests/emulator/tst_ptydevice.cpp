// The emulated device in process: options changed while it runs, and records
// that stay bounded however much it receives.
#include "ptydevice.h"

#include <QElapsedTimer>
#include <QSerialPort>
#include <QtTest>

namespace {

// Runs the emulated device in the test's own process and talks to it as a serial client through
// its pty. Requests are an opcode with three packed tuning bytes; replies are text lines ending in
// CR LF. One test changes the options between two identify requests on one open port. The other
// overfills the records, takes the reply to the last frame as the sign that everything was
// processed, and then reads the records from the device object.
QByteArray frame(char opcode, uint32_t tuning)
{
    uint8_t bytes[3];
    ddsproto::packTuning(tuning, bytes);
    return QByteArray(1, opcode) + QByteArray(reinterpret_cast<const char *>(bytes), 3);
}

const QByteArray identify = frame(ddsproto::opIdentify, 0x0370DC);

// Writes bytes and reads until `lines` lines have come back.
QByteArray exchange(QSerialPort &port, const QByteArray &bytes, int lines = 1)
{
    port.write(bytes);
    port.waitForBytesWritten(1000);
    QByteArray reply;
    QElapsedTimer t;
    t.start();
    // A silent device cannot hang the test: after a second, whatever has arrived is returned and
    // the caller's comparison fails on it.
    while (reply.count('\n') < lines && t.elapsed() < 1000) {
        port.waitForReadyRead(20);
        reply += port.readAll();
    }
    return reply;
}

} // namespace

class TestPtyDevice : public QObject
{
    Q_OBJECT

private slots:
    void identLineFromOptions_data();
    void identLineFromOptions();
    void recordsAreBounded();
};

void TestPtyDevice::identLineFromOptions_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("another version") << QByteArray("DDS-AUDIO 2.5") << QByteArray("DDS-AUDIO 2.5\r\n");
    QTest::newRow("none") << QByteArray() << QByteArray("\r\n");
    // 70 characters go in and 38 are kept, so with CR LF the reply is 40 bytes.
    const QByteArray longLine = "DDS-AUDIO " + QByteArray(60, 'x');
    QTest::newRow("longer than a reply holds: cut to 38") << longLine << longLine.left(38) + "\r\n";
}

void TestPtyDevice::identLineFromOptions()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, reply);
    dds::PtyDevice device(dds::DeviceOptions{});
    QVERIFY(device.start());
    QSerialPort port(QString::fromStdString(device.path()));
    QVERIFY(port.open(QIODevice::ReadWrite));
    // The default line is seen first, which shows that the next reply comes from options set on a
    // running device.
    QCOMPARE(exchange(port, identify), QByteArray("DDS-AUDIO emulator 1.0\r\n"));
    dds::DeviceOptions options;
    options.identLine = line.toStdString();
    options.paced = false;
    device.setOptions(options);
    QCOMPARE(exchange(port, identify), reply);
}

void TestPtyDevice::recordsAreBounded()
{
    dds::DeviceOptions options;
    options.paced = false;
    dds::PtyDevice device(options);
    QVERIFY(device.start());
    QSerialPort port(QString::fromStdString(device.path()));
    QVERIFY(port.open(QIODevice::ReadWrite));
    // Twice the record of bytes, every frame a change of the output.
    const size_t frames = 2 * dds::PtyDevice::recordLimit / ddsproto::frameSize;
    QByteArray bytes;
    // Even i starts a sine and odd i breaks it: i = 0 is a sine at 100 Hz (45 tuning units per
    // hertz), i = 1 a break.
    for (size_t i = 0; i < frames; ++i)
        bytes += frame(i % 2 ? ddsproto::opBreak : ddsproto::opSine, uint32_t(45 * (100 + i)));
    const QByteArray last = frame(ddsproto::opTriangle, 45 * 1234);
    bytes += last;
    port.write(bytes);
    QVERIFY(port.waitForBytesWritten(5000));
    QByteArray replies;
    QElapsedTimer t;
    t.start();
    while (!replies.endsWith("Tri 1234.00 Hz\r\n") && t.elapsed() < 10000) {
        port.waitForReadyRead(20);
        replies += port.readAll();
    }
    QVERIFY(replies.endsWith("Tri 1234.00 Hz\r\n"));
    // Only the sines and the closing triangle answer; a break sends nothing back.
    QCOMPARE(replies.count('\n'), int(frames / 2 + 1));

    const auto received = device.received();
    QCOMPARE(received.size(), dds::PtyDevice::recordLimit);
    QByteArray tail;
    for (const auto &r : received)
        tail.append(char(r.byte));
    // The newest bytes are kept and the oldest dropped.
    QCOMPARE(tail, bytes.right(int(dds::PtyDevice::recordLimit)));
    const auto sent = device.sent();
    QCOMPARE(sent.size(), dds::PtyDevice::recordLimit);
    QCOMPARE(char(sent.back().byte), '\n');

    auto changes = device.takeChanges();
    QCOMPARE(changes.size(), dds::PtyDevice::changeLimit);
    QCOMPARE(changes.back().output.wave, dds::Wave::Triangle);
    QCOMPARE(changes.back().output.tuning, 45u * 1234);
    QCOMPARE(changes[changes.size() - 2].output.wave, dds::Wave::Off);
    QVERIFY(device.takeChanges().empty()); // taken once

    // What does not change the output is no change: identify, and a break when
    // stopped. The identify reply also shows that the breaks were taken.
    const QByteArray stop = frame(ddsproto::opBreak, 0x0370DC);
    // The triangle is still running here, so the first stop switches it off and counts as the one
    // change; the second finds it already off.
    QCOMPARE(exchange(port, identify + stop + stop + identify, 2),
             QByteArray("DDS-AUDIO emulator 1.0\r\nDDS-AUDIO emulator 1.0\r\n"));
    changes = device.takeChanges();
    QCOMPARE(changes.size(), size_t(1));
    QCOMPARE(changes[0].output.wave, dds::Wave::Off);
}

QTEST_MAIN(TestPtyDevice)
#include "tst_ptydevice.moc"
