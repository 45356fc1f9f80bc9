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
#include <unistd.h>
#include <vector>

// Runs the built program as a child process and checks it from the outside: its standard output
// and error, the serial line behind its link, the recording it writes and its exit code. Most
// tests pass a link path in a temporary directory, wait until the program is ready, open the link
// as a serial port, send four-byte frames and end the program with SIGTERM. The recording is read
// after the process has ended. The methods share no state: a failing check returns from the test
// at once, and the local objects clean up.
class TestEmulator : public QObject
{
    Q_OBJECT

private slots:
    void endToEnd_data();
    void endToEnd();
    void repliesArePaced();
    void longRunStaysSmall();
    void linkKeepsOthersFiles_data();
    void linkKeepsOthersFiles();
    void badOption_data();
    void badOption();

private:
    bool startEmulator(QProcess &process, const QStringList &args);
    static QByteArray exchange(QSerialPort &port, const QByteArray &frame, int waitMs = 300);
};

// The first complete line on standard output is the sign of readiness. It stays unread in the
// process's buffer, so the caller can still fetch it with readLine.
bool TestEmulator::startEmulator(QProcess &process, const QStringList &args)
{
    process.start(QStringLiteral(EMULATOR), args);
    if (!process.waitForStarted(5000))
        return false;
    return process.waitForReadyRead(5000) && process.canReadLine();
}

// Collects bytes until the reply ends in a line feed or waitMs has passed since the frame was
// written. A frame that gets no answer costs the whole wait and returns an empty array, which is
// how endToEnd checks that a break stays silent.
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

// The caller owns the returned port; null means that it could not be opened.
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

void TestEmulator::endToEnd_data()
{
    QTest::addColumn<QStringList>("bitsOption");
    QTest::addColumn<int>("bits");
    QTest::addColumn<int>("channels");
    QTest::newRow("16-bit mono WAV by default") << QStringList() << 16 << 1;
    QTest::newRow("8-bit WAV") << QStringList{"--bits", "8"} << 8 << 1;
    QTest::newRow("stereo: the output on both channels") << QStringList{"--channels", "2"} << 16 << 2;
}

void TestEmulator::endToEnd()
{
    QFETCH(QStringList, bitsOption);
    QFETCH(int, bits);
    QFETCH(int, channels);
    // Declared before the process, so it is destroyed after it: when a check fails early, the
    // child is killed before its directory is removed.
    QTemporaryDir dir;
    const QString link = dir.filePath("ttyDDS0");
    const QString wav = dir.filePath("out.wav");
    QProcess emulator;
    QVERIFY(startEmulator(emulator, QStringList{"--link", link, "--wav", wav} + bitsOption));
    const QByteArray banner = emulator.readLine();
    QVERIFY2(banner.startsWith("DDS emulator on /dev/pts/"), banner.constData());
    QVERIFY(banner.contains(link.toUtf8()));
    // "DDS emulator on " is 16 characters long, so the device path starts at index 16 and runs to
    // the next space. With /dev/pts/5 that space is at 26, which gives a length of 10.
    QCOMPARE(QFile::symLinkTarget(link), QString::fromUtf8(banner.mid(16, banner.indexOf(' ', 16) - 16)));

    QScopedPointer<QSerialPort> port(openPort(link));
    QVERIFY(port);
    QVERIFY(exchange(*port, QByteArray::fromHex("420370DC"), 100).isEmpty());
    QCOMPARE(exchange(*port, QByteArray::fromHex("490370DC")), QByteArray("DDS-AUDIO emulator 1.0\r\n"));
    // 53 is the letter S and the other three bytes are the tuning, high byte first: 00 AF C8 is
    // 45000, at 45 units per hertz 1000 Hz.
    QCOMPARE(exchange(*port, QByteArray::fromHex("5300AFC8")), QByteArray("Sine 1000.00 Hz\r\n"));
    // The frequency check reads the last 24000 frames, half a second at 48 kHz. A wait shorter
    // than that would let the silence before the tone into the measurement.
    QTest::qWait(600); // let the tone play into the recording
    port->close();

    ::kill(emulator.processId(), SIGTERM);
    QVERIFY(emulator.waitForFinished(5000));
    QCOMPARE(emulator.exitStatus(), QProcess::NormalExit);
    QCOMPARE(emulator.exitCode(), 0);
    // exists() follows the link and is false for a dangling one, so isSymLink() is needed to
    // notice a link whose pty has gone.
    QVERIFY2(!QFileInfo::exists(link) && !QFileInfo(link).isSymLink(), "link left behind");

    const QByteArray log = emulator.readAllStandardOutput();
    QVERIFY2(log.contains("B 03 70 DC  break\n"), log.constData());
    QVERIFY(log.contains("I 03 70 DC  identify\n"));
    QVERIFY(log.contains("S 00 AF C8  sine 1000.00 Hz\n"));

    QFile file(wav);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray data = file.readAll();
    // The fixed offsets below reach into the 44-byte header, so the size has to be checked before
    // they are used.
    QVERIFY(data.size() > 44);
    QCOMPARE(data.left(4), QByteArray("RIFF"));
    QCOMPARE(data.mid(8, 8), QByteArray("WAVEfmt "));
    // The casts to uchar stop sign extension. The rate 48000 is stored as 80 BB 00 00, and a
    // signed 80 would set all the higher bits.
    const auto le32 = [&data](int at) {
        return quint32(uchar(data[at])) | quint32(uchar(data[at + 1])) << 8
               | quint32(uchar(data[at + 2])) << 16 | quint32(uchar(data[at + 3])) << 24;
    };
    const auto le16 = [&data](int at) {
        return quint16(uchar(data[at])) | quint16(uchar(data[at + 1])) << 8;
    };
    QCOMPARE(le16(22), quint16(channels));
    QCOMPARE(le32(24), 48000u);
    QCOMPARE(le16(34), quint16(bits)); // bits per sample
    // RIFF chunks keep an even length: an odd number of 8-bit samples is padded.
    const int end = 44 + int(le32(40));
    // The length at offset 40 leaves out the pad byte: 24001 bytes of samples give an end of 24045
    // and a file of 24046.
    QCOMPARE(end + (end & 1), data.size());
    // The RIFF length does not count its own eight-byte chunk header.
    QCOMPARE(le32(4), quint32(data.size() - 8));
    // The last half second holds the tone (8-bit samples are unsigned), on every channel.
    const int width = bits / 8, frame = width * channels;
    for (int channel = 0; channel < channels; ++channel) {
        // Both widths become unsigned bytes around 128: a 16-bit 0 gives 32768 >> 8 = 128, and the
        // extremes give 0 and 255.
        std::vector<uint8_t> samples;
        // Steps by whole frames and starts at the channel's own offset. In 16-bit stereo a frame
        // is 4 bytes, and the second channel starts 2 bytes in.
        for (int at = end - 24000 * frame + channel * width; at < end; at += frame)
            samples.push_back(bits == 8 ? uint8_t(data[at]) : uint8_t((qint16(le16(at)) + 32768) >> 8));
        const double hz = measureFrequency(samples, 48000);
        QVERIFY2(qAbs(hz - 1000) < 0.5,
                 qPrintable(QStringLiteral("channel %1: %2 Hz").arg(channel + 1).arg(hz)));
    }
}

void TestEmulator::repliesArePaced()
{
    QTemporaryDir dir;
    QProcess emulator;
    QVERIFY(startEmulator(emulator, {"--link", dir.filePath("tty")}));
    QScopedPointer<QSerialPort> port(openPort(dir.filePath("tty")));
    QVERIFY(port);
    QElapsedTimer t;
    // The clock starts before the write, unlike in exchange(), so the measured time cannot come
    // out shorter than the reply took.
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
    // The bound is 5.98 ms, so it is compared in nanoseconds; whole milliseconds would cut it to
    // 5.
    QVERIFY2(t.nsecsElapsed() >= 23 * 260000, qPrintable(QString::number(t.nsecsElapsed())));
    emulator.terminate();
    QVERIFY(emulator.waitForFinished(5000));
}

namespace {

// A process's resident memory and the CPU time it has used, from /proc.
long rssKb(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // A line such as "VmRSS:   5120 kB" gives 5120.
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

double cpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    // The command name may itself hold spaces or parentheses, so the split starts after the last
    // one. The process state then has index 0, utime 11 and stime 12.
    const QByteArray text = stat.readAll();
    // Fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // The sum is in clock ticks since the process started: at 100 ticks a second, 150 ticks are
    // 1.5 s. Callers need the difference of two readings.
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / double(::sysconf(_SC_CLK_TCK));
}

} // namespace

// Compares resident memory after a quarter of the frames with that at the end, then measures the
// CPU time used while no frames arrive.
void TestEmulator::longRunStaysSmall()
{
    QTemporaryDir dir;
    const QString link = dir.filePath("tty");
    QProcess emulator;
    emulator.setStandardOutputFile(QProcess::nullDevice()); // a line per frame
    emulator.start(QStringLiteral(EMULATOR),
                   {"--link", link, "--wav", dir.filePath("out.wav"), "--no-pacing"});
    QVERIFY(emulator.waitForStarted(5000));
    // Standard output is discarded, so startEmulator() cannot be used and the link serves as the
    // sign of readiness. Each poll builds a new QFileInfo, because an existing one may answer from
    // its cache.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(link).isSymLink(), 5000);
    QScopedPointer<QSerialPort> port(openPort(link));
    QVERIFY(port);

    // A sweep's worth of frames many times over: each one a new tone or a break.
    const int frames = 80000, batch = 200;
    long warmRssKb = 0;
    int lines = 0;
    // The batch size must be a multiple of 4, so that each batch holds exactly 150 sine frames,
    // and must divide frames / 4, or the warm memory reading is never taken.
    for (int sent = 0; sent < frames; sent += batch) {
        QByteArray bytes;
        for (int i = sent; i < sent + batch; ++i) {
            // Runs from 20 to 20019 Hz in steps of 1 Hz, which stays within the three bytes sent.
            // At i = 980 the value is 45000, the 1000 Hz of the frame in endToEnd().
            const uint32_t n = uint32_t(45 * (20 + i % 20000));
            const char op = i % 4 == 3 ? 'B' : 'S';
            bytes += op;
            bytes += char(n >> 16);
            bytes += char(n >> 8);
            bytes += char(n);
        }
        port->write(bytes);
        port->waitForBytesWritten(1000);
        // Every sine frame answers with one line.
        const int expected = (sent + batch) / 4 * 3;
        QElapsedTimer t;
        t.start();
        // The count runs over the whole test, and the next batch waits for it, so at most 200
        // frames are outstanding and a missing line shows up in its own batch.
        while (lines < expected && t.elapsed() < 5000) {
            port->waitForReadyRead(10);
            lines += port->readAll().count('\n');
        }
        QCOMPARE(lines, expected);
        // After 20000 frames the frequency range has been covered once; from here on the same
        // values repeat.
        if (sent + batch == frames / 4)
            warmRssKb = rssKb(emulator.processId());
    }
    const long endRssKb = rssKb(emulator.processId());

    QTest::qWait(300);
    const double cpuBefore = cpuSeconds(emulator.processId());
    QElapsedTimer idle;
    idle.start();
    QTest::qWait(1000);
    // CPU seconds per second of real time, as a fraction of one core: 0.02 s used in 1 s is 2 %.
    const double idleCpu = (cpuSeconds(emulator.processId()) - cpuBefore) / (idle.elapsed() / 1000.0);
    const QString figures = QStringLiteral("RSS %1 kB after %2 frames, %3 kB after %4; idle CPU %5 %")
                                .arg(warmRssKb)
                                .arg(frames / 4)
                                .arg(endRssKb)
                                .arg(frames)
                                .arg(idleCpu * 100, 0, 'f', 1);
    qInfo("%s", qPrintable(figures));
    // Also catches the -1 that rssKb() returns on failure, before the difference is judged.
    QVERIFY(warmRssKb > 0);
#if !defined(__SANITIZE_ADDRESS__) // its quarantine keeps freed memory resident
    // 4 MiB over the remaining 60000 frames is about 70 bytes a frame, so keeping even a small
    // record of each one would fail.
    QVERIFY2(endRssKb - warmRssKb < 4 * 1024, qPrintable(figures));
#endif
    // Recording the last tone in real time costs about 2 % of a core; copying
    // every change it ever saw every 20 ms cost 9 % after this run.
    QVERIFY2(idleCpu < 0.05, qPrintable(figures));

    ::kill(emulator.processId(), SIGTERM);
    QVERIFY(emulator.waitForFinished(5000));
    QCOMPARE(emulator.exitCode(), 0);
}

void TestEmulator::linkKeepsOthersFiles_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("args");
    QTest::newRow("dds-emulator") << QStringLiteral(EMULATOR) << QStringList();
#ifdef DDSSIM
    // This row exists only in builds that define DDSSIM. The firmware path comes first, ahead of
    // the --link option added by the test.
    QTest::newRow("ddssim") << QStringLiteral(DDSSIM) << QStringList{QStringLiteral(FIRMWARE_ELF)};
#endif
}

void TestEmulator::linkKeepsOthersFiles()
{
    QFETCH(QString, program);
    QFETCH(QStringList, args);
    QTemporaryDir dir;
    const QString path = dir.filePath("ttyDDS0");

    // Someone's file at the path: refused, named, untouched.
    {
        // The inner scope closes the file, so its contents are on disk before the program starts.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("measurements\n");
    }
    QProcess refused;
    refused.start(program, args + QStringList{"--link", path});
    QVERIFY(refused.waitForFinished(5000));
    QCOMPARE(refused.exitCode(), 2);
    QVERIFY2(refused.readAllStandardError().contains(path.toUtf8()), "the path is not named");
    QFile file(path);
    QVERIFY(!QFileInfo(path).isSymLink());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("measurements\n"));
    // The path must be free, since QFile::link does not replace an existing file.
    file.remove();

    // A link left by a killed run: replaced, and removed at the end.
    QVERIFY(QFile::link(QStringLiteral("/dev/pts/999999"), path));
    QProcess started;
    started.start(program, args + QStringList{"--link", path});
    QVERIFY(started.waitForStarted(5000));
    // The stale link already has a /dev/pts/ target. Only exists(), which follows the link, tells
    // when it leads to a live pty.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(path).symLinkTarget().startsWith(QLatin1String("/dev/pts/"))
                                 && QFileInfo::exists(path),
                             5000);
    ::kill(started.processId(), SIGTERM);
    QVERIFY(started.waitForFinished(5000));
    QCOMPARE(started.exitCode(), 0);
    QVERIFY(!QFileInfo(path).isSymLink());
}

void TestEmulator::badOption_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("named");
    // The leading 12 must not be accepted on its own.
    QTest::newRow("rate not a number") << QStringList{"--rate", "12x"} << QByteArray("--rate");
    QTest::newRow("rate too high") << QStringList{"--rate", "400000"} << QByteArray("--rate");
    QTest::newRow("bits neither 8 nor 16") << QStringList{"--bits", "24"} << QByteArray("--bits");
    QTest::newRow("channels neither 1 nor 2") << QStringList{"--channels", "3"} << QByteArray("--channels");
}

void TestEmulator::badOption()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, named);
    QProcess emulator;
    emulator.start(QStringLiteral(EMULATOR), args);
    // A program that accepted the value and kept running would fail here after five seconds.
    QVERIFY(emulator.waitForFinished(5000));
    QCOMPARE(emulator.exitCode(), 2);
    QVERIFY(emulator.readAllStandardError().contains(named));
}

QTEST_MAIN(TestEmulator)
#include "tst_emulator.moc"
