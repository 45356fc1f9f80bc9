// The dds-emulator program as a user runs it: a pty to open, a log of frames,
// a WAV file of the output, a clean end on SIGTERM.
#include "../support/measure.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSerialPort>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <vector>

class TestEmulator : public QObject
{
    Q_OBJECT

private slots:
    void endToEnd();
    void repliesArePaced();
    void badOption_data();
    void badOption();

private:
    bool startEmulator(QProcess &process, const QStringList &args);
    static QByteArray exchange(QSerialPort &port, const QByteArray &frame, int waitMs = 300);
};

bool TestEmulator::startEmulator(QProcess &process, const QStringList &args)
{
    process.start(QStringLiteral(EMULATOR), args);
    if (!process.waitForStarted(5000))
        return false;
    return process.waitForReadyRead(5000) && process.canReadLine();
}

QByteArray TestEmulator::exchange(QSerialPort &port, const QByteArray &frame, int waitMs)
{
    port.write(frame);
    port.waitForBytesWritten(1000);
    QByteArray reply;
    QElapsedTimer t;
    t.start();
    while (!reply.endsWith('\n') && t.elapsed() < waitMs) {
        port.waitForReadyRead(20);
        reply += port.readAll();
    }
    return reply;
}

static QSerialPort *openPort(const QString &name)
{
    auto *port = new QSerialPort(name);
    port->setBaudRate(38400);
    port->setDataBits(QSerialPort::Data8);
    port->setParity(QSerialPort::NoParity);
    port->setStopBits(QSerialPort::OneStop);
    port->setFlowControl(QSerialPort::NoFlowControl);
    if (!port->open(QIODevice::ReadWrite)) {
        delete port;
        return nullptr;
    }
    return port;
}

void TestEmulator::endToEnd()
{
    QTemporaryDir dir;
    const QString link = dir.filePath("ttyDDS0");
    const QString wav = dir.filePath("out.wav");
    QProcess emulator;
    QVERIFY(startEmulator(emulator, {"--link", link, "--wav", wav}));
    const QByteArray banner = emulator.readLine();
    QVERIFY2(banner.startsWith("DDS emulator on /dev/pts/"), banner.constData());
    QVERIFY(banner.contains(link.toUtf8()));
    QCOMPARE(QFile::symLinkTarget(link), QString::fromUtf8(banner.mid(16, banner.indexOf(' ', 16) - 16)));

    QScopedPointer<QSerialPort> port(openPort(link));
    QVERIFY(port);
    QVERIFY(exchange(*port, QByteArray::fromHex("420370DC"), 100).isEmpty());
    QCOMPARE(exchange(*port, QByteArray::fromHex("490370DC")), QByteArray("DDS-AUDIO emulator 1.0\r\n"));
    QCOMPARE(exchange(*port, QByteArray::fromHex("5300AFC8")), QByteArray("Sine 1000.00 Hz\r\n"));
    QTest::qWait(600); // let the tone play into the recording
    port->close();

    ::kill(emulator.processId(), SIGTERM);
    QVERIFY(emulator.waitForFinished(5000));
    QCOMPARE(emulator.exitStatus(), QProcess::NormalExit);
    QCOMPARE(emulator.exitCode(), 0);
    QVERIFY2(!QFileInfo::exists(link) && !QFileInfo(link).isSymLink(), "link left behind");

    const QByteArray log = emulator.readAllStandardOutput();
    QVERIFY2(log.contains("B 03 70 DC  break\n"), log.constData());
    QVERIFY(log.contains("I 03 70 DC  identify\n"));
    QVERIFY(log.contains("S 00 AF C8  Sine 1000.00 Hz\n"));

    QFile file(wav);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray data = file.readAll();
    QVERIFY(data.size() > 44);
    QCOMPARE(data.left(4), QByteArray("RIFF"));
    QCOMPARE(data.mid(8, 8), QByteArray("WAVEfmt "));
    const auto le32 = [&data](int at) {
        return quint32(uchar(data[at])) | quint32(uchar(data[at + 1])) << 8
               | quint32(uchar(data[at + 2])) << 16 | quint32(uchar(data[at + 3])) << 24;
    };
    const auto le16 = [&data](int at) {
        return quint16(uchar(data[at])) | quint16(uchar(data[at + 1])) << 8;
    };
    QCOMPARE(le16(22), quint16(1)); // mono
    QCOMPARE(le32(24), 48000u);
    QCOMPARE(le16(34), quint16(16)); // bits per sample
    QCOMPARE(le32(40), quint32(data.size() - 44));
    QCOMPARE(le32(4), quint32(data.size() - 8));
    // The last half second holds the tone.
    std::vector<uint8_t> samples;
    for (int at = data.size() - 48000; at < data.size(); at += 2)
        samples.push_back(uint8_t((qint16(le16(at)) + 32768) >> 8));
    const double hz = measureFrequency(samples, 48000);
    QVERIFY2(qAbs(hz - 1000) < 0.5, qPrintable(QString::number(hz)));
}

void TestEmulator::repliesArePaced()
{
    QTemporaryDir dir;
    QProcess emulator;
    QVERIFY(startEmulator(emulator, {"--link", dir.filePath("tty")}));
    QScopedPointer<QSerialPort> port(openPort(dir.filePath("tty")));
    QVERIFY(port);
    QElapsedTimer t;
    t.start();
    port->write(QByteArray::fromHex("490370DC"));
    port->waitForBytesWritten(1000);
    QByteArray reply;
    while (!reply.endsWith('\n') && t.elapsed() < 500) {
        port->waitForReadyRead(20);
        reply += port->readAll();
    }
    // 24 bytes at 260 us each: the last cannot arrive sooner than 23 byte times
    // after the frame went out (a busy machine only makes it later).
    QCOMPARE(reply, QByteArray("DDS-AUDIO emulator 1.0\r\n"));
    QVERIFY2(t.nsecsElapsed() >= 23 * 260000, qPrintable(QString::number(t.nsecsElapsed())));
    emulator.terminate();
    QVERIFY(emulator.waitForFinished(5000));
}

void TestEmulator::badOption_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("named");
    QTest::newRow("rate not a number") << QStringList{"--rate", "12x"} << QByteArray("--rate");
    QTest::newRow("rate too high") << QStringList{"--rate", "400000"} << QByteArray("--rate");
    QTest::newRow("bits neither 8 nor 16") << QStringList{"--bits", "24"} << QByteArray("--bits");
}

void TestEmulator::badOption()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, named);
    QProcess emulator;
    emulator.start(QStringLiteral(EMULATOR), args);
    QVERIFY(emulator.waitForFinished(5000));
    QCOMPARE(emulator.exitCode(), 2);
    QVERIFY(emulator.readAllStandardError().contains(named));
}

QTEST_MAIN(TestEmulator)
#include "tst_emulator.moc"
