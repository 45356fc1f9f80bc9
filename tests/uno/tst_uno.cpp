// The simulated board as an Arduino Uno: Optiboot in its boot section, the
// reset when a program opens the port, a line that only carries bytes when
// both ends agree on the speed, and flashing through the bootloader.
#include "../support/rig.h"
#include "uartline.h"
#include "uno.h"

#include <QProcess>
#include <QSerialPort>
#include <QTemporaryDir>

#include <vector>

namespace {

// Turns the simulator's cycle counts into seconds and a baud rate into cycles per bit: 16e6 /
// 38400 is about 416.7 cycles.
constexpr double cpuHz = 16e6;
// Each frame here is a command letter and three bytes. Break, identify and load carry the same
// three; the two play frames carry N in that place, high byte first.
const QByteArray breakFrame = QByteArrayLiteral("B\x03\x70\xDC");
const QByteArray identifyFrame = QByteArrayLiteral("I\x03\x70\xDC");
const QByteArray loadFrame = QByteArrayLiteral("L\x03\x70\xDC");
// Sine and arbitrary table at 1000 Hz: N = 45000 = 0x00AFC8.
const QByteArray sine1000 = QByteArrayLiteral("S\x00\xAF\xC8");
// QByteArrayLiteral takes its size from the literal, so the zero byte after the letter is kept
// here and in sine1000. A QByteArray built from a plain C string would end at that zero and send
// the letter alone.
const QByteArray arb1000 = QByteArrayLiteral("A\x00\xAF\xC8");

// One line of the DAC log: the CPU cycle of the change and the value from then on. Between two
// entries the output holds its value.
struct DacChange {
    quint64 cycle;
    int value;
};

// ddssim started as an Uno, its event lines collected with their arrival time.
class Uno
{
public:
    bool start(const QStringList &args, const QString &dacPath)
    {
        dac = dacPath;
        // The simulator's error output goes straight to the test's own, so lines holds nothing but
        // standard output and the prefix searches can't trip over a message.
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral(DDSSIM), args + QStringList{QStringLiteral("--dac"), dacPath});
        clock.start();
        // The start succeeds only when the "pty " line has come, so pty() has a path from here on.
        // The test is >= 0 because index 0 is a valid hit.
        return process.waitForStarted(5000) && waitFor(QStringLiteral("pty "), 5000) >= 0;
    }
    ~Uno()
    {
        // A polite end comes first, with 5 s to follow it; kill() is for a simulator that doesn't
        // react.
        process.terminate();
        if (!process.waitForFinished(5000))
            process.kill();
    }

    // Index of the first event line from `from` on that starts with prefix, -1 if none came.
    int waitFor(const QString &prefix, int timeoutMs, int from = 0)
    {
        QElapsedTimer t;
        t.start();
        for (;;) {
            // Collecting and searching come before the checks for time and a dead process, so a
            // line printed just before the simulator ended is still found, and even a timeout of 0
            // searches once.
            collect();
            for (int i = from; i < lines.size(); ++i)
                if (lines[i].startsWith(prefix))
                    return i;
            if (t.elapsed() > timeoutMs || process.state() != QProcess::Running)
                return -1;
            // Short waits let QProcess take in output without an event loop, and bound how late
            // the timeout is noticed.
            process.waitForReadyRead(20);
        }
    }
    int count(const QString &prefix)
    {
        // Counts over the whole run since start(), not since the last call. It doesn't wait for
        // lines still to come, so callers first wait for the event they count.
        collect();
        return int(std::count_if(lines.begin(), lines.end(),
                                 [&](const QString &l) { return l.startsWith(prefix); }));
    }
    // The board's time of an event line "what MS".
    double msOf(int line) const { return lines[line].section(QLatin1Char(' '), -1).toDouble(); }
    QString pty() const
    {
        // Looks through the lines collected so far and cuts off the four characters of "pty "; an
        // empty string means start() has not seen the line.
        for (const QString &l : lines)
            if (l.startsWith(QLatin1String("pty ")))
                return l.mid(4);
        return QString();
    }

    // Changes logged from a byte offset on, normally one taken earlier with dacSize(). That limits
    // a measurement to what the board put out after a given moment. A log that can't be opened
    // gives an empty list.
    std::vector<DacChange> dacSince(qint64 offset) const
    {
        std::vector<DacChange> changes;
        QFile file(dac);
        if (!file.open(QIODevice::ReadOnly) || !file.seek(offset))
            return changes;
        // The end is fixed before reading, since the simulator goes on writing and the loop might
        // otherwise chase the growing file.
        const qint64 end = file.size();
        while (file.pos() < end) {
            const QByteArray line = file.readLine();
            // A last line without its line end is still being written. Its number may be cut
            // short, so it is left for a later call.
            if (!line.endsWith('\n'))
                break;
            const QList<QByteArray> parts = line.trimmed().split(' ');
            if (parts.size() == 2)
                changes.push_back({parts[0].toULongLong(), parts[1].toInt()});
        }
        return changes;
    }
    // A fresh QFileInfo for each call, because an existing one may keep returning the size it has
    // cached.
    qint64 dacSize() const { return QFileInfo(dac).size(); }

    QProcess process;
    // Lines are appended and never removed, so an index from waitFor() stays valid and can serve
    // as the start of a later search.
    QStringList lines;
    QElapsedTimer clock;
    QString dac;

private:
    void collect()
    {
        // Takes whole lines only; the beginning of an unfinished one stays in the process buffer
        // until its rest arrives.
        while (process.canReadLine())
            lines << QString::fromUtf8(process.readLine()).trimmed();
    }
};

// The host end of the line, as a script would drive it.
class Host
{
public:
    // The port closes when the Host is destroyed. Tests that open the line twice therefore put the
    // first Host in its own block, so that the second open finds the line closed.
    bool open(const QString &pty, qint32 baud)
    {
        port.setPortName(pty);
        return port.open(QIODevice::ReadWrite) && port.setBaudRate(baud);
    }
    void send(const QByteArray &bytes)
    {
        // The wait covers handing the bytes to the system, not their reception by the chip, which
        // is why callers pause after sending.
        port.write(bytes);
        port.waitForBytesWritten(100);
    }
    QByteArray readFor(int ms)
    {
        QElapsedTimer t;
        t.start();
        QByteArray got;
        // Always takes the full time: the wait returns at the first bytes, and the loop then goes
        // on gathering a reply that comes in pieces.
        while (t.elapsed() < ms) {
            port.waitForReadyRead(int(ms - t.elapsed()));
            got += port.readAll();
        }
        return got;
    }
    // The window's identify pass: break, its pause, identify, the reply.
    QByteArray identifyPass()
    {
        // Drops input left from earlier, so an old reply can't pass for the answer to this
        // identify. The pass lasts about 250 + 500 = 750 ms, a length the reset tests rely on.
        port.clear(QSerialPort::Input);
        send(breakFrame);
        QTest::qSleep(250);
        send(identifyFrame);
        return readFor(500);
    }
    QSerialPort port;
};

// Frequency of the DAC's signal from its upward crossings of mid-scale.
double dacFrequency(const std::vector<DacChange> &changes)
{
    // A crossing is a change from below 128 to 128 or above, so a waveform with one rise through
    // the middle gives one entry per period, whatever the number of steps in between.
    std::vector<quint64> rising;
    for (size_t i = 1; i < changes.size(); ++i)
        if (changes[i - 1].value < 128 && changes[i].value >= 128)
            rising.push_back(changes[i].cycle);
    // One crossing bounds no period. The 0 returned here also stands for silence, which
    // speedMismatchGarbles() checks for.
    if (rising.size() < 2)
        return 0;
    // n crossings enclose n - 1 periods: 301 of them over 4,800,000 cycles give 300 * 16e6 / 4.8e6
    // = 1000 Hz.
    return (rising.size() - 1) * cpuHz / double(rising.back() - rising.front());
}

bool isIdent(const QByteArray &reply)
{
    // Searches within the reply, since other bytes may surround the identification.
    return reply.contains(DDS_IDENT_TEXT);
}

} // namespace

Q_DECLARE_METATYPE(std::vector<ddssim::UartFrame>)

class TestUno : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void lineAtTwoSpeeds_data();
    void lineAtTwoSpeeds();
    void bootSection_data();
    void bootSection();
    void hexRecords_data();
    void hexRecords();
    void refusesBootloaderOutsideBootSection();
    void refusesBadOptions_data();
    void refusesBadOptions();
    void bootsFromBootloaderIntoFirmware();
    void resetOnEveryOpen();
    void autoResetCutKeepsPlaying();
    void speedMismatchGarbles_data();
    void speedMismatchGarbles();
    void windowConnectsOnFirstTry();
    void flashEmptyBoardThenRun();

private:
    QString dacPath() const
    {
        // Named after the test function, so the rows of a data-driven test use the same path one
        // after another. Those tests measure from an offset taken while their own simulator runs.
        return dir.filePath(QStringLiteral("%1.log").arg(QTest::currentTestFunction()));
    }
    QTemporaryDir dir;
};

// Qt Test runs this slot first and skips the other tests if it fails, so an unbuilt firmware or
// bootloader is reported once and not as a timeout in each of them.
void TestUno::initTestCase()
{
    QVERIFY(QFileInfo::exists(QStringLiteral(FIRMWARE_ELF)));
    QVERIFY2(QFileInfo::exists(QStringLiteral(UNO_BOOTLOADER_HEX)), "the Uno's bootloader was not built");
}

// Expected frames worked out by hand, bit by bit: the receiver samples each bit
// in its middle, 1.5 + i of its own bit times after the start bit's fall.
void TestUno::lineAtTwoSpeeds_data()
{
    QTest::addColumn<double>("senderBaud");
    QTest::addColumn<double>("receiverBaud");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<QByteArray>("framingErrors"); // '1' for a frame with a low stop bit

    // With U2X set a bit lasts 8 * (UBRR + 1) cycles: 8 * 52 = 416 gives 38462 baud, and 8 * 17 =
    // 136 gives 117647. The chip's speeds are therefore a little off the nominal ones the host
    // uses.
    const double chip38400 = cpuHz / ddssim::avrBitCycles(51, true);  // 38462
    const double chip115200 = cpuHz / ddssim::avrBitCycles(16, true); // 117647
    QTest::newRow("same speed, bytes unchanged") << 38400.0 << chip38400 << QByteArray("\x55\xAA\x00\xFF", 4)
                                                 << QByteArray("\x55\xAA\x00\xFF", 4) << QByteArray("0000");
    // A host bit lasts 1 / 0.98 = 1.02 chip bits, so the stop bit begins at 9 * 1.02 = 9.18, still
    // before its sample at 9.5.
    QTest::newRow("host 2 % slow, still clean") << 38400 * 0.98 << chip38400 << QByteArray("\x00\xFF", 2)
                                                << QByteArray("\x00\xFF", 2) << QByteArray("00");
    // Here the stop bit begins at 9 * 1.06 = 9.54, just after the sample at 9.5. The receiver
    // still sees the low bit 7 and reports a framing error.
    QTest::newRow("host 6 % slow, stop bit sampled in bit 7")
        << chip38400 / 1.06 << chip38400 << QByteArray(1, '\0') << QByteArray(1, '\0') << QByteArray("1");
    // The stop bit begins at 9 * 0.94 = 8.46, before bit 7 is sampled at 8.5, so the zero byte
    // reads as 0x80. At 9.5 the line is idle and high, which passes for a good stop bit.
    QTest::newRow("host 6 % fast, stop bit read as bit 7")
        << chip38400 / 0.94 << chip38400 << QByteArray(1, '\0') << QByteArray("\x80") << QByteArray("0");
    // 'I' = 0x49 at a third of the speed: every host bit spans three chip bits.
    QTest::newRow("38400 into the bootloader's 115200")
        << 38400.0 << chip115200 << QByteArray("I") << QByteArray("\x1C\xE0") << QByteArray("11");
    // 0xFF at 115200 is one short low bit: gone again when a 9600 receiver checks it.
    QTest::newRow("a start bit too short to be one")
        << 115200.0 << 9600.0 << QByteArray("\xFF") << QByteArray() << QByteArray();
    // avrdude's sync 0x30 0x20 into the firmware's 38400: one byte, no framing error.
    QTest::newRow("115200 into the firmware's 38400")
        << 115200.0 << chip38400 << QByteArray("\x30\x20") << QByteArray("\xF0") << QByteArray("0");
}

void TestUno::lineAtTwoSpeeds()
{
    QFETCH(double, senderBaud);
    QFETCH(double, receiverBaud);
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, received);
    QFETCH(QByteArray, framingErrors);

    // The line is driven without a simulator. Every byte is handed over at time 0, so the expected
    // frames also require the line to queue them one behind the other.
    ddssim::UartLine line;
    for (char c : sent)
        line.send(uint8_t(c), cpuHz / senderBaud, 0);
    QByteArray bytes, errors;
    ddssim::UartFrame frame;
    // Runs until the line has no further frame. Each frame adds one entry to both arrays, so
    // position i in errors belongs to byte i.
    while (line.receive(cpuHz / receiverBaud, 1e12, &frame)) {
        bytes.append(char(frame.byte));
        errors.append(frame.framingError ? '1' : '0');
    }
    QCOMPARE(bytes.toHex(' '), received.toHex(' '));
    QCOMPARE(errors, framingErrors);
}

// The ATmega328P datasheet's boot size table, in bytes.
void TestUno::bootSection_data()
{
    QTest::addColumn<int>("highFuse");
    QTest::addColumn<int>("resetAddress");
    // A fuse bit is programmed when it is 0. In 0xDE bits 2 and 1 (BOOTSZ) are 11 and bit 0
    // (BOOTRST) is 0: 256 words are 0x200 bytes, and 0x8000 - 0x200 = 0x7E00.
    QTest::newRow("the Uno's 0xDE: 256 words, reset into them") << 0xDE << 0x7E00;
    QTest::newRow("BOOTSZ 10: 512 words") << 0xDC << 0x7C00;
    QTest::newRow("BOOTSZ 01: 1024 words") << 0xDA << 0x7800;
    QTest::newRow("BOOTSZ 00: 2048 words") << 0xD8 << 0x7000;
    // 0xDF differs from the Uno's fuse in bit 0 alone. The boot section keeps its size, but the
    // reset no longer goes there.
    QTest::newRow("BOOTRST unprogrammed: reset at 0") << 0xDF << 0;
}

void TestUno::bootSection()
{
    QFETCH(int, highFuse);
    QFETCH(int, resetAddress);
    QCOMPARE(int(ddssim::resetAddress(uint8_t(highFuse))), resetAddress);
}

void TestUno::hexRecords_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("address"); // of the last data record
    QTest::addColumn<QByteArray>("bytes");
    // The checksum makes the record's bytes add up to zero in the low byte: 02 + 11 + 24 = 0x37,
    // and 0x100 - 0x37 = 0xC9.
    QTest::newRow("data, CR LF, end")
        << QByteArray(":020000001124C9\r\n:00000001FF\r\n") << true << 0 << QByteArray("\x11\x24");
    QTest::newRow("start address record skipped")
        << QByteArray(":0400000300007E007B\n:027E0000FFCFB2\n") << true << 0x7E00 << QByteArray("\xFF\xCF");
    // A type 02 record sets a segment that counts sixteenfold: 0x1000 * 16 = 0x10000, to which the
    // next record's address 0 is added.
    QTest::newRow("extended segment address")
        << QByteArray(":020000021000EC\n:0100000055AA\n") << true << 0x10000 << QByteArray("\x55");
    QTest::newRow("bad checksum") << QByteArray(":020000001124C8\n") << false << 0 << QByteArray();
    // The checksum fits the bytes that are there (04 + 11 + 24 + C7 = 0x100), so the length of 4
    // with two data bytes present is the one thing wrong.
    QTest::newRow("length beyond the record")
        << QByteArray(":040000001124C7\n") << false << 0 << QByteArray();
    QTest::newRow("not a record") << QByteArray("hello\n") << false << 0 << QByteArray();
}

void TestUno::hexRecords()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, valid);
    QFETCH(int, address);
    QFETCH(QByteArray, bytes);
    std::vector<ddssim::HexChunk> chunks;
    std::string error;
    QCOMPARE(ddssim::parseIntelHex(text.toStdString(), &chunks, &error), valid);
    // For refused text the address and bytes columns are mere fillers; what counts is that a
    // reason was given.
    if (!valid) {
        QVERIFY(!error.empty());
        return;
    }
    QVERIFY(!chunks.empty());
    QCOMPARE(int(chunks.back().address), address);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(chunks.back().bytes.data()),
                        int(chunks.back().bytes.size())),
             bytes);
}

void TestUno::refusesBootloaderOutsideBootSection()
{
    // Debian's prebuilt image runs 20 bytes past the end of the flash.
    const QString debian =
        QStringLiteral("/usr/share/arduino/hardware/arduino/avr/bootloaders/optiboot/optiboot_atmega328.hex");
    // The image belongs to a system package, so a machine without it skips this test and doesn't
    // fail it.
    if (!QFileInfo::exists(debian))
        QSKIP("arduino-core-avr's prebuilt Optiboot is not installed");
    QProcess sim;
    sim.start(QStringLiteral(DDSSIM), {QStringLiteral("--empty"), QStringLiteral("--bootloader"), debian});
    // A simulator that took the image and went on running would fail here after 5 s, before its
    // exit code is looked at.
    QVERIFY(sim.waitForFinished(5000));
    QCOMPARE(sim.exitCode(), 1);
    QVERIFY(sim.readAllStandardError().contains("outside 0x7E00..0x7FFF"));
}

void TestUno::refusesBadOptions_data()
{
    QTest::addColumn<int>("eepromBytes"); // an EEPROM file of that size, -1 for none
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("says");
    QTest::newRow("an EEPROM image of 2000 bytes")
        << 2000 << QStringList() << 1 << QByteArray("2000 bytes, not a 1024-byte EEPROM image");
    QTest::newRow("an EEPROM image of 1023 bytes")
        << 1023 << QStringList() << 1 << QByteArray("1023 bytes, not a 1024-byte EEPROM image");
    QTest::newRow("an empty EEPROM image")
        << 0 << QStringList() << 1 << QByteArray("0 bytes, not a 1024-byte EEPROM image");
    QTest::newRow("a power cut after 0 EEPROM writes")
        << -1 << QStringList{"--power-cut-after", "0"} << 2 << QByteArray("usage: ddssim");
    QTest::newRow("a power cut after -3 EEPROM writes")
        << -1 << QStringList{"--power-cut-after", "-3"} << 2 << QByteArray("usage: ddssim");
    QTest::newRow("a power cut after x EEPROM writes")
        << -1 << QStringList{"--power-cut-after", "x"} << 2 << QByteArray("usage: ddssim");
}

// ddssim refuses what no board is, saying why, and leaves the EEPROM file
// it was given as it was.
void TestUno::refusesBadOptions()
{
    QFETCH(int, eepromBytes);
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, says);
    // A valid firmware comes first in each row, so the refusal must come from the option or the
    // EEPROM file under test.
    QStringList all{QStringLiteral(FIRMWARE_ELF)};
    const QString eeprom = dir.filePath(QStringLiteral("eeprom-%1.bin").arg(eepromBytes));
    // The size is clamped because -1 stands for no file. The fill 0x5A differs from erased
    // EEPROM's 0xFF, so a file blanked by the simulator would show in the comparison at the end.
    const QByteArray image(qMax(eepromBytes, 0), char(0x5A));
    if (eepromBytes >= 0) {
        // The file object ends with this block, which flushes and closes it before the simulator
        // is started on it.
        QFile file(eeprom);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(image), qint64(image.size()));
        all << QStringLiteral("--eeprom") << eeprom;
    }
    QProcess sim;
    sim.start(QStringLiteral(DDSSIM), all + args);
    QVERIFY(sim.waitForFinished(5000));
    QCOMPARE(sim.exitCode(), exitCode);
    const QByteArray error = sim.readAllStandardError();
    QVERIFY2(error.contains(says), error.constData());
    if (eepromBytes >= 0) {
        QVERIFY2(error.contains(eeprom.toUtf8()), "the file is not named");
        QFile file(eeprom);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), image);
    }
}

void TestUno::bootsFromBootloaderIntoFirmware()
{
    // Goes through both ways into the firmware, first at power-on and then after a reset by
    // opening the port, and tells the stages apart by the UART settings in the event lines.
    Uno uno;
    QVERIFY(uno.start({QStringLiteral(FIRMWARE_ELF), QStringLiteral("--bootloader")}, dacPath()));
    // Power-on: Optiboot sees no external reset and starts the firmware at once.
    QVERIFY(uno.waitFor(QStringLiteral("application"), 2000) >= 0);
    QVERIFY(uno.waitFor(QStringLiteral("uart UBRR0=51 U2X0=1"), 2000) >= 0);

    // Opening resets it: Optiboot at 115200 (UBRR 16 with U2X), then, the
    // host being quiet, its watchdog starts the firmware.
    Host host;
    QVERIFY(host.open(uno.pty(), 38400));
    // The later searches start at this index. From 0 they would find the "application" and uart
    // lines of the power-on and prove nothing about the reset.
    const int reset = uno.waitFor(QStringLiteral("reset port-opened"), 2000);
    QVERIFY(reset >= 0);
    QVERIFY(uno.waitFor(QStringLiteral("uart UBRR0=16 U2X0=1"), 2000, reset) >= 0);
    const int app = uno.waitFor(QStringLiteral("application"), 4000, reset);
    QVERIFY(app >= 0);
    QVERIFY(uno.waitFor(QStringLiteral("uart UBRR0=51 U2X0=1"), 2000, app) >= 0);
    // Both times are the board's own, so a slow host doesn't distort the difference.
    const double bootMs = uno.msOf(app) - uno.msOf(reset);
    qInfo("quiet host: the firmware starts %.1f ms after the open", bootMs);
    // The reset delay, three LED flashes and Optiboot's 1 s watchdog.
    QVERIFY2(bootMs > 1000, qPrintable(QString::number(bootMs)));
    // The firmware already runs by now, so the very first pass must be answered.
    QVERIFY(isIdent(host.identifyPass()));
}

void TestUno::resetOnEveryOpen()
{
    Uno uno;
    QVERIFY(uno.start({QStringLiteral(FIRMWARE_ELF), QStringLiteral("--bootloader")}, dacPath()));
    QVERIFY(uno.waitFor(QStringLiteral("application"), 2000) >= 0);

    QByteArray table;
    // 40 and 220 lie on either side of mid-scale and serve as a mark: seeing either of them after
    // the second reset would mean that the old table survived.
    for (int i = 0; i < 128; ++i)
        table.append(char(i < 64 ? 40 : 220)); // a square wave
    {
        Host host;
        QVERIFY(host.open(uno.pty(), 38400));
        QVERIFY(uno.waitFor(QStringLiteral("reset port-opened"), 2000) >= 0);
        QVERIFY(!isIdent(host.identifyPass())); // taken by the bootloader
        QVERIFY(isIdent(host.identifyPass()));
        host.send(breakFrame);
        host.send(loadFrame + table);
        // Loading sends 4 + 128 = 132 bytes, at 10 bits each about 34 ms at 38400 baud, so the
        // whole table is across before the next frame follows.
        QTest::qSleep(100);
        host.send(arb1000);
        host.readFor(200);
        const std::vector<DacChange> playing = uno.dacSince(0);
        QVERIFY(playing.size() > 100);
        QCOMPARE(playing.back().value == 40 || playing.back().value == 220, true);
    }
    QCOMPARE(uno.count(QStringLiteral("reset port-opened")), 1);

    Host again;
    QVERIFY(again.open(uno.pty(), 38400));
    // Searching from the current end of lines skips the first open's reset. The new one can't have
    // been passed over, because nothing has been collected since the count above.
    const int reset = uno.waitFor(QStringLiteral("reset port-opened"), 2000, uno.lines.size());
    QVERIFY2(reset >= 0, "the second open did not reset the board");
    QCOMPARE(uno.count(QStringLiteral("reset port-opened")), 2);
    // The first 100 ms give the reset time to reach the log; the 200 ms after that must then bring
    // no change at all.
    QTest::qWait(100);
    const qint64 afterReset = uno.dacSize();
    QTest::qWait(200);
    QVERIFY2(uno.dacSince(afterReset).empty(), "the output went on through the reset");
    QCOMPARE(uno.dacSince(0).back().value, 0); // the pins let go of the ladder

    // The firmware starts afresh: the table it had is gone.
    bool identified = false;
    // How many passes the bootloader swallows depends on where it stands in its timeout, so up to
    // three are allowed and the first answer ends the loop.
    for (int pass = 0; pass < 3 && !identified; ++pass)
        identified = isIdent(again.identifyPass());
    QVERIFY(identified);
    // Taken before the new run, so the old table's own output, logged before the reset, isn't held
    // against it.
    const qint64 beforeRun = uno.dacSize();
    again.send(breakFrame);
    QTest::qSleep(250);
    again.send(arb1000);
    QCOMPARE(again.readFor(200).trimmed(), QByteArray("Arb 1000.00 Hz"));
    for (const DacChange &c : uno.dacSince(beforeRun))
        QVERIFY2(c.value != 40 && c.value != 220, "the old table played after the reset");
}

void TestUno::autoResetCutKeepsPlaying()
{
    Uno uno;
    QVERIFY(uno.start(
        {QStringLiteral(FIRMWARE_ELF), QStringLiteral("--bootloader"), QStringLiteral("--no-auto-reset")},
        dacPath()));
    QVERIFY(uno.waitFor(QStringLiteral("uart UBRR0=51"), 2000) >= 0);
    {
        Host host;
        QVERIFY(host.open(uno.pty(), 38400));
        // With the reset cut off there is no bootloader in the way, so one pass is enough here,
        // unlike in resetOnEveryOpen().
        QVERIFY(isIdent(host.identifyPass())); // the firmware was there at once
        host.send(breakFrame);
        QTest::qSleep(250);
        host.send(sine1000);
        QCOMPARE(host.readFor(200).trimmed(), QByteArray("Sine 1000.00 Hz"));
    }
    Host again;
    QVERIFY(again.open(uno.pty(), 38400));
    QTest::qWait(100);
    // The offset is taken after the second open, so the tone measured comes from after it: 300 ms
    // hold about 300 periods of 1000 Hz.
    const qint64 offset = uno.dacSize();
    QTest::qWait(300);
    QVERIFY2(qAbs(dacFrequency(uno.dacSince(offset)) - 1000) < 0.1, "the tone stopped when the port opened");
    // The bare prefix matches a reset of whatever cause, and the count covers both opens.
    QCOMPARE(uno.count(QStringLiteral("reset")), 0);
}

void TestUno::speedMismatchGarbles_data()
{
    QTest::addColumn<qint32>("hostBaud");
    QTest::addColumn<bool>("understood");
    QTest::newRow("38400: the firmware's speed") << qint32(38400) << true;
    QTest::newRow("9600") << qint32(9600) << false;
    QTest::newRow("19200") << qint32(19200) << false;
    QTest::newRow("57600") << qint32(57600) << false;
    QTest::newRow("115200") << qint32(115200) << false;
}

void TestUno::speedMismatchGarbles()
{
    QFETCH(qint32, hostBaud);
    QFETCH(bool, understood);
    Uno uno;
    // Without the auto reset the firmware is listening from the start, so a missing answer is due
    // to the speed and not to the bootloader.
    QVERIFY(uno.start(
        {QStringLiteral(FIRMWARE_ELF), QStringLiteral("--bootloader"), QStringLiteral("--no-auto-reset")},
        dacPath()));
    QVERIFY(uno.waitFor(QStringLiteral("uart UBRR0=51"), 2000) >= 0);
    Host host;
    QVERIFY(host.open(uno.pty(), hostBaud));
    const QByteArray reply = host.identifyPass();
    QCOMPARE(isIdent(reply), understood);

    // Measures from just before the sine command, so changes logged earlier, also by a previous
    // row under the same path, stay out.
    const qint64 offset = uno.dacSize();
    host.send(breakFrame);
    QTest::qSleep(250);
    host.send(sine1000);
    const QByteArray runReply = host.readFor(300);
    const double hz = dacFrequency(uno.dacSince(offset));
    if (understood) {
        QCOMPARE(runReply.trimmed(), QByteArray("Sine 1000.00 Hz"));
        QVERIFY2(qAbs(hz - 1000) < 0.1, qPrintable(QString::number(hz)));
    } else {
        // The frames the chip made of it were no sine frame: nothing plays.
        QVERIFY2(!runReply.contains("Sine"), runReply.toHex(' ').constData());
        // dacFrequency() returns exactly 0 for fewer than two crossings, so no tolerance is
        // needed.
        QCOMPARE(hz, 0.0);
    }
}

void TestUno::windowConnectsOnFirstTry()
{
    Uno uno;
    QVERIFY(uno.start({QStringLiteral(FIRMWARE_ELF), QStringLiteral("--bootloader")}, dacPath()));
    QVERIFY(uno.waitFor(QStringLiteral("application"), 2000) >= 0);
    // Set before the window exists and before its port list is fetched by the click below, so that
    // the simulator's pty can be picked from the box.
    qputenv("QOFONWEX_EXTRA_PORTS", uno.pty().toUtf8());
    MainWindow window;
    window.show();
    QTest::mouseClick(window.findChild<QPushButton *>("getComPortsBtn"), Qt::LeftButton);
    QElapsedTimer t;
    t.start();
    QVERIFY(Rig::pick(window.findChild<QComboBox *>("comport"), uno.pty()));
    // Taken as soon as pick() returns. The status label is read next without a further wait, so
    // the connection must be complete by then.
    const qint64 connectMs = t.elapsed();
    // The first pass's identify lands in the bootloader, whose reply to the
    // stray bytes is to start the firmware; the second pass is answered.
    QCOMPARE(window.findChild<QLabel *>("statusLabel")->text(), QStringLiteral("Fon_Wex_Connected"));
    const int reset = uno.waitFor(QStringLiteral("reset port-opened"), 1000);
    QVERIFY(reset >= 0);
    // bootsFromBootloaderIntoFirmware() shows that a quiet host waits more than 1000 ms for this
    // line. The limit below 1000 ms at the end thus proves that the stray identify made the
    // bootloader leave early.
    const int app = uno.waitFor(QStringLiteral("application"), 1000, reset);
    QVERIFY(app >= 0);
    QCOMPARE(uno.count(QStringLiteral("reset port-opened")), 1);
    qInfo("window: firmware started %.1f ms after the open, connected after %lld ms",
          uno.msOf(app) - uno.msOf(reset), connectMs);
    // Started before the second pass's identify (750 + 250 ms after the open).
    QVERIFY(uno.msOf(app) - uno.msOf(reset) < 1000);
}

void TestUno::flashEmptyBoardThenRun()
{
    Uno uno;
    QVERIFY(uno.start({QStringLiteral("--empty")}, dacPath()));
    QProcess avrdude;
    // Progress and errors land in one log, which is searched below and printed when a check fails.
    avrdude.setProcessChannelMode(QProcess::MergedChannels);
    // The arguments of `make flash`.
    avrdude.start(QStringLiteral(AVRDUDE),
                  {"-p", "m328p", "-c", "arduino", "-P", uno.pty(), "-b", "115200", "-U",
                   QStringLiteral("flash:w:%1:i").arg(QStringLiteral(FIRMWARE_HEX))});
    // avrdude must have ended before the window opens the same pty, and its exit code means
    // nothing earlier.
    QVERIFY(avrdude.waitForFinished(60000));
    const QByteArray log = avrdude.readAll();
    QVERIFY2(avrdude.exitCode() == 0, log.constData());
    QVERIFY2(log.contains("bytes of flash verified"), log.constData());
    // Optiboot leaves through its watchdog into what was written.
    QVERIFY(uno.waitFor(QStringLiteral("uart UBRR0=51 U2X0=1"), 3000) >= 0);

    qputenv("QOFONWEX_EXTRA_PORTS", uno.pty().toUtf8());
    MainWindow window;
    window.show();
    QTest::mouseClick(window.findChild<QPushButton *>("getComPortsBtn"), Qt::LeftButton);
    QVERIFY(Rig::pick(window.findChild<QComboBox *>("comport"), uno.pty()));
    QCOMPARE(window.findChild<QLabel *>("statusLabel")->text(), QStringLiteral("Fon_Wex_Connected"));
    window.findChild<QLineEdit *>("setFreq")->setText(QStringLiteral("1000"));
    // Taken before the click, so the frequency is measured on the run it starts and nothing
    // before.
    const qint64 offset = uno.dacSize();
    QTest::mouseClick(window.findChild<QPushButton *>("pushButtonRun"), Qt::LeftButton);
    // qWait() keeps the event loop running, so the window can receive the reply and update its
    // label while the tone plays for about 500 periods.
    QTest::qWait(500);
    QCOMPARE(window.findChild<QLabel *>("statusLabel")->text(), QStringLiteral("Sine 1000.00 Hz"));
    const double hz = dacFrequency(uno.dacSince(offset));
    QVERIFY2(qAbs(hz - 1000) < 0.1, qPrintable(QString::number(hz)));
}

// The window tests need a QApplication, which QTEST_MAIN creates when the test is built with Qt
// Widgets.
QTEST_MAIN(TestUno)
#include "tst_uno.moc"
