// The whole chain on a simulated board: the real window, the serial line, the
// firmware on a simulated ATmega328P, and what its DAC puts out.
#include "../support/daclog.h"
#include "../support/measure.h"
#include "../support/rig.h"
#include "../support/sineanalysis.h"

#include "oscillator.h"

#include <QFile>
#include <QFileDialog>
#include <QProcess>
#include <QSerialPort>
#include <QTemporaryDir>

#include <cmath>
#include <vector>

Q_DECLARE_METATYPE(dds::Wave)

namespace {

constexpr double cpuHz = dds::cpuHz;
constexpr quint64 cyclesPerSample = dds::cyclesPerSample;
// The longest the DAC may hold a value while a frame arrives and is answered.
constexpr quint64 holdLimitCycles = 100 * 16; // 100 us

QByteArray frame(char opcode, quint32 tuning)
{
    QByteArray f(1, opcode);
    uint8_t bytes[3];
    ddsproto::packTuning(tuning, bytes);
    return f.append(reinterpret_cast<const char *>(bytes), 3);
}

const QByteArray breakBytes = QByteArray::fromHex("420370DC");
const QByteArray identifyBytes = QByteArray::fromHex("490370DC");
const QByteArray loadBytes = QByteArray::fromHex("4C0370DC");

dds::Output outputOf(char opcode, quint32 tuning, const QByteArray &table = QByteArray())
{
    dds::Output out;
    out.wave = ddsproto::waveOfOpcode(opcode);
    out.tuning = tuning;
    for (int i = 0; i < table.size() && i < 128; ++i)
        out.table[i] = uint8_t(table[i]);
    return out;
}

// Run-length view of a sampled signal: the values in order, and how many
// samples each lasted.
struct Runs {
    std::vector<int> values;
    std::vector<quint64> lengths;
};

Runs modelRuns(const dds::Output &out, quint64 samples)
{
    Runs runs;
    dds::Oscillator osc;
    osc.follow(out);
    for (quint64 i = 0; i < samples; ++i) {
        const int v = osc.next(out);
        if (runs.values.empty() || runs.values.back() != v) {
            runs.values.push_back(v);
            runs.lengths.push_back(0);
        }
        ++runs.lengths.back();
    }
    return runs;
}

// Does the model, from this phase on, give the DAC's changes from index first
// on, for count changes: their values, and how many samples each lasted? A
// stop for a byte that took a whole number of samples is not seen as a stop,
// so one run may be longer than the model's.
bool modelGives(const dds::Output &out, uint32_t phase, const std::vector<DacChange> &changes, size_t first,
                size_t count)
{
    dds::Oscillator osc;
    osc.follow(out);
    osc.phase = phase;
    int value = out.sample(phase);
    if (first >= changes.size() || value != changes[first].value)
        return false;
    bool longerSeen = false;
    for (size_t i = first + 1; i < first + count && i < changes.size(); ++i) {
        uint64_t run = 0;
        for (; value == changes[i - 1].value && run < 1 << 20; ++run)
            value = osc.next(out);
        if (value != changes[i].value)
            return false;
        const uint64_t boardRun = (changes[i].cycle - changes[i - 1].cycle) / cyclesPerSample;
        if (boardRun != run && (boardRun < run || longerSeen))
            return false;
        longerSeen |= boardRun != run;
    }
    return true;
}

// The phase at a change: the model's phase at `from` carried on over n samples
// at its step and m at the next output's, searched over the samples the stops
// may have taken. Returns false when no carried-on phase gives the changes.
bool findCarriedPhase(const dds::Output &before, uint32_t phaseBefore, uint64_t cycleBefore,
                      const dds::Output &after, const std::vector<DacChange> &changes, size_t at,
                      size_t stopsFrom, size_t until, uint32_t *phaseAt)
{
    const uint32_t stepBefore = dds::stepFor(before.tuning), stepAfter = dds::stepFor(after.tuning);
    const int64_t most = int64_t(changes[at].cycle - cycleBefore) / int64_t(cyclesPerSample);
    // The stops took at most the time from the first to the last of them.
    const int64_t stopped =
        int64_t(changes[at].cycle - changes[stopsFrom - 1].cycle) / int64_t(cyclesPerSample) + 2;
    // All the changes up to the next stops, so that a nearly equal phase cannot pass.
    const size_t count = std::min<size_t>(5000, until - at);
    for (int64_t m = 0; m <= 60; ++m)
        for (int64_t n = most - m; n >= 0 && n >= most - m - stopped; --n) {
            const uint32_t phase = phaseBefore + uint32_t(n) * stepBefore + uint32_t(m) * stepAfter;
            if (modelGives(after, phase, changes, at, count)) {
                *phaseAt = phase;
                return true;
            }
        }
    return false;
}

} // namespace

class TestBoard : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void connects();
    void sineFrequency_data();
    void sineFrequency();
    void waveformsMatchModel_data();
    void waveformsMatchModel();
    void arbitraryTable();
    void breakStopsAndIdentifyAnswers();
    void outputAtTheDacLimit_data();
    void outputAtTheDacLimit();
    void retunes_data();
    void retunes();
    void sweep();

private:
    std::vector<DacChange> dacSince(qint64 offset) { return readDacLog(dacPath.toStdString(), long(offset)); }
    bool openLine();
    QByteArray send(const QByteArray &bytes, int waitMs);
    qint64 dacSize() const { return QFileInfo(dacPath).size(); }
    void connectWindow();
    void runAndWait(const QString &hz, int ms);
    std::vector<DacChange> segment(const QString &hz, int ms);

    QTemporaryDir dir;
    QString dacPath;
    QProcess sim;
    QString pty;
    QString uartLine;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<QSerialPort> line;
};

void TestBoard::initTestCase()
{
    QVERIFY(QFileInfo::exists(QStringLiteral(FIRMWARE_ELF)));
}

void TestBoard::init()
{
    dacPath = dir.filePath(QStringLiteral("dac-%1.log").arg(QTest::currentTestFunction()));
    sim.setProcessChannelMode(QProcess::SeparateChannels);
    // A board with its auto-reset cut: these tests are about the firmware, not the reset.
    sim.start(QStringLiteral(DDSSIM), {QStringLiteral(FIRMWARE_ELF), "--no-auto-reset", "--dac", dacPath});
    QVERIFY(sim.waitForStarted(5000));
    QElapsedTimer t;
    t.start();
    pty.clear();
    uartLine.clear();
    while ((pty.isEmpty() || uartLine.isEmpty()) && t.elapsed() < 5000) {
        sim.waitForReadyRead(100);
        while (sim.canReadLine()) {
            const QString line = QString::fromUtf8(sim.readLine()).trimmed();
            if (line.startsWith("pty "))
                pty = line.mid(4);
            else if (line.startsWith("uart "))
                uartLine = line;
        }
    }
    QVERIFY2(!pty.isEmpty(), "the simulated board printed no pty");
    qputenv("QOFONWEX_EXTRA_PORTS", pty.toUtf8());
    window.reset(new MainWindow);
    window->show();
}

void TestBoard::cleanup()
{
    line.reset();
    window.reset();
    sim.terminate();
    if (!sim.waitForFinished(5000))
        sim.kill();
}

// Time as the board lived it, read from its DAC log: a loaded machine or a
// sanitizer build slows the simulation, and what a test waits for is board
// time. While the DAC rests its log does not move, and wall time stands in.
class BoardClock
{
public:
    explicit BoardClock(std::string log)
        : log_(std::move(log))
        , last_(lastLoggedCycle(log_))
    {
        wall_.start();
        still_.start();
    }

    // True once ms have passed in wall time and, while the DAC moves, in the
    // board's, counted from its first change after this clock started (a
    // resting DAC's last change may lie long before now).
    bool passed(int ms)
    {
        const uint64_t now = lastLoggedCycle(log_);
        if (now != last_) {
            if (!moved_)
                from_ = now;
            moved_ = true;
            last_ = now;
            still_.restart();
        }
        if (wall_.elapsed() > 30000)
            return true;
        const bool boardTime = moved_ && now >= from_ + uint64_t(ms) * 16000;
        return wall_.elapsed() >= ms && (boardTime || still_.elapsed() >= 100);
    }

private:
    std::string log_;
    uint64_t last_;
    uint64_t from_ = 0;
    bool moved_ = false;
    QElapsedTimer wall_, still_;
};

// The board straight on its serial line, without the window, which always
// sends a break first.
bool TestBoard::openLine()
{
    line.reset(new QSerialPort(pty));
    line->setBaudRate(ddsproto::baudRate);
    if (!line->open(QIODevice::ReadWrite))
        return false;
    // Opening the port resets the board: wait until it answers.
    for (int i = 0; i < 20; ++i)
        if (send(identifyBytes, 100).contains(DDS_IDENT_TEXT))
            return true;
    return false;
}

// Sends bytes, then collects what comes back for waitMs, and until the board
// has run that long in its own time too: a loaded machine slows the
// simulation, and the bytes of two operations must not reach it together.
// (While the DAC rests its log does not move, and our time stands in.)
QByteArray TestBoard::send(const QByteArray &bytes, int waitMs)
{
    const std::string log = dacPath.toStdString();
    BoardClock clock(log);
    line->write(bytes);
    line->waitForBytesWritten(1000);
    QByteArray reply;
    do {
        line->waitForReadyRead(5);
        reply += line->readAll();
    } while (!clock.passed(waitMs));
    return reply + line->readAll();
}

void TestBoard::connectWindow()
{
    QTest::mouseClick(window->findChild<QPushButton *>("getComPortsBtn"), Qt::LeftButton);
    QVERIFY(Rig::pick(window->findChild<QComboBox *>("comport"), pty));
    QCOMPARE(window->findChild<QLabel *>("statusLabel")->text(), QStringLiteral("Fon_Wex_Connected"));
}

// RUN, then wait ms, and until the board has played that long in its own
// time too (a loaded machine, a sanitizer build, slow the simulation).
void TestBoard::runAndWait(const QString &hz, int ms)
{
    window->findChild<QLineEdit *>("setFreq")->setText(hz);
    QTest::mouseClick(window->findChild<QPushButton *>("pushButtonRun"), Qt::LeftButton);
    BoardClock clock(dacPath.toStdString());
    while (!clock.passed(ms))
        QTest::qWait(5);
}

// The DAC changes of one RUN: from after its break frame on.
std::vector<DacChange> TestBoard::segment(const QString &hz, int ms)
{
    const qint64 offset = dacSize();
    runAndWait(hz, ms);
    std::vector<DacChange> changes = dacSince(offset);
    // The break rests the DAC at mid-scale: drop that change.
    if (!changes.empty() && changes.front().value == 0x80)
        changes.erase(changes.begin());
    return changes;
}

void TestBoard::connects()
{
    QCOMPARE(uartLine, QStringLiteral("uart UBRR0=51 U2X0=1")); // 38400 baud at 16 MHz
    connectWindow();
    QCOMPARE(window->findChild<QComboBox *>("comport")->currentText(), pty);
}

void TestBoard::sineFrequency_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("waitMs");
    QTest::addColumn<int>("tuning"); // the typed decimal times 45, truncated
    QTest::newRow("1 Hz") << "1" << 2300 << 45;
    QTest::newRow("1.4 Hz") << "1.4" << 2300 << 63;
    QTest::newRow("440.5 Hz") << "440.5" << 700 << 19822;
    QTest::newRow("1000 Hz") << "1000" << 700 << 45000;
    QTest::newRow("10000 Hz") << "10000" << 700 << 450000;
    QTest::newRow("50000 Hz") << "50000" << 700 << 2250000;
}

void TestBoard::sineFrequency()
{
    QFETCH(QString, typed);
    QFETCH(int, waitMs);
    QFETCH(int, tuning);
    connectWindow();
    const std::vector<DacChange> changes = segment(typed, waitMs);
    QCOMPARE(window->findChild<QLabel *>("statusLabel")->text().left(5), QStringLiteral("Sine "));
    QVERIFY(changes.size() > 2);

    // The loop stops once, within 2 ms of the start, to answer the frame; from
    // then on every DAC change falls on its sample grid.
    // (At low frequencies the first samples stay at mid-scale, and the stop
    // falls before the first change.)
    const std::vector<Stops> stops = loopStops(changes, 0);
    QVERIFY(stops.size() <= 1);
    const size_t onGrid = stops.empty() ? 0 : stops[0].last;
    QVERIFY(changes[onGrid].cycle - changes.front().cycle < 32000);
    for (size_t i = onGrid; i < changes.size(); ++i)
        if ((changes[i].cycle - changes[onGrid].cycle) % cyclesPerSample != 0)
            QFAIL(qPrintable(QStringLiteral("change off the sample grid at cycle %1").arg(changes[i].cycle)));

    // Each period crosses mid-scale upward once, at the same phase.
    std::vector<quint64> rising;
    for (size_t i = 1; i < changes.size(); ++i)
        if (changes[i - 1].value < 128 && changes[i].value >= 128)
            rising.push_back(changes[i].cycle);
    QVERIFY2(rising.size() >= 2, qPrintable(QString::number(rising.size())));
    const double measured = (rising.size() - 1) * cpuHz / double(rising.back() - rising.front());
    const double asked = tuning / 45.0;
    QVERIFY2(qAbs(measured - asked) <= asked * 1e-4,
             qPrintable(QStringLiteral("%1 Hz for %2 Hz").arg(measured, 0, 'f', 5).arg(asked, 0, 'f', 5)));
}

void TestBoard::waveformsMatchModel_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<dds::Wave>("wave");
    QTest::newRow("sine") << "DDS Sin (0-50kHz)" << dds::Wave::Sine;
    QTest::newRow("triangle") << "DDS Tri (O-50kHz)" << dds::Wave::Triangle;
    QTest::newRow("ramp up") << "DDS RampUp (0-50kHz)" << dds::Wave::RampUp;
    QTest::newRow("ramp down") << "DDS RampDn (O-50kHz)" << dds::Wave::RampDown;
}

void TestBoard::waveformsMatchModel()
{
    QFETCH(QString, entry);
    QFETCH(dds::Wave, wave);
    connectWindow();
    QVERIFY(Rig::pick(window->findChild<QComboBox *>("comboBox"), entry));
    const std::vector<DacChange> changes = segment("100", 400);

    // The model played from phase 0 with the board's step, one and a half periods.
    dds::Output out;
    out.wave = wave;
    out.tuning = 4500;
    const Runs model = modelRuns(out, quint64(dds::sampleRate / 100 * 3 / 2));
    Runs board;
    for (size_t i = 0; i < changes.size(); ++i) {
        board.values.push_back(changes[i].value);
        if (i > 0)
            board.lengths.push_back((changes[i].cycle - changes[i - 1].cycle) / cyclesPerSample);
    }
    // The board's first run may have merged with the rest level after the break.
    const size_t skip = model.values.front() == 0x80 ? 1 : 0;
    const size_t n = model.values.size() - 2 - skip;
    QVERIFY2(board.values.size() > n, qPrintable(QString::number(board.values.size())));
    // Run lengths count from after the loop's one stop, to answer the frame.
    const std::vector<Stops> stops = loopStops(changes, 0);
    QVERIFY(!stops.empty());
    for (size_t i = 0; i < n; ++i) {
        QCOMPARE(board.values[i], model.values[i + skip]);
        if (i >= stops[0].last && i + 1 < n)
            QCOMPARE(board.lengths[i], model.lengths[i + skip]);
    }
}

void TestBoard::arbitraryTable()
{
    QByteArray contents, table;
    for (int i = 0; i < 128; ++i) {
        const int v = i % 2 ? 200 - i : 10 + i; // neighbours always differ
        contents += QByteArray::number(v) + "\n";
        table.append(char(v));
    }
    QFile file(dir.filePath("table.txt"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(contents);
    file.close();

    connectWindow();
    answerFileDialog(file.fileName());
    QVERIFY(Rig::pick(window->findChild<QComboBox *>("comboBox"), "DDS Arb (0-50kHz)"));
    QCOMPARE(myByteArray, table);

    const std::vector<DacChange> changes = segment("10", 300);
    QCOMPARE(window->findChild<QLabel *>("statusLabel")->text(), QStringLiteral("Arb 10.00 Hz"));
    QVERIFY(changes.size() >= 128);
    for (int i = 0; i < 128; ++i)
        QCOMPARE(changes[size_t(i)].value, int(uchar(table[i])));
}

void TestBoard::breakStopsAndIdentifyAnswers()
{
    connectWindow();
    runAndWait("1000", 200);
    QVERIFY(dacSince(0).size() > 100);
    // Picking the port again sends a break, then identify, while the tone plays.
    QElapsedTimer t;
    t.start();
    QVERIFY(Rig::pick(window->findChild<QComboBox *>("comport"), pty));
    QCOMPARE(window->findChild<QLabel *>("statusLabel")->text(), QStringLiteral("Fon_Wex_Connected"));
    QVERIFY2(t.elapsed() < 1000, "both passes answered at once");
    const qint64 offset = dacSize();
    QTest::qWait(100);
    QVERIFY(dacSince(offset).empty()); // stopped
    const std::vector<DacChange> all = dacSince(0);
    QCOMPARE(all.back().value, 0x80); // resting at mid-scale
}

void TestBoard::outputAtTheDacLimit_data()
{
    QTest::addColumn<char>("opcode");
    QTest::addColumn<double>("hz");
    QTest::newRow("sine 100 Hz") << ddsproto::opSine << 100.0;
    QTest::newRow("sine 1 kHz") << ddsproto::opSine << 1000.0;
    QTest::newRow("sine 10 kHz") << ddsproto::opSine << 10000.0;
    QTest::newRow("sine 20 kHz") << ddsproto::opSine << 20000.0;
    QTest::newRow("ramp up 100 Hz: every code") << ddsproto::opRampUp << 100.0;
    QTest::newRow("ramp down 1 kHz: every code") << ddsproto::opRampDown << 1000.0;
    QTest::newRow("triangle 100 Hz: every code") << ddsproto::opTriangle << 100.0;
}

// What an analyser sees on the DAC: a sine at the limit of 8 bits (49.9 dB
// SINAD, spurs below -60 dBc), the asked frequency, and ramps and triangles
// that pass through every code in order.
void TestBoard::outputAtTheDacLimit()
{
    QFETCH(char, opcode);
    QFETCH(double, hz);
    QVERIFY(openLine());
    const quint32 tuning = quint32(std::lround(hz * 45));
    send(breakBytes, 20);
    const qint64 offset = dacSize();
    QVERIFY(!send(frame(opcode, tuning), 520).isEmpty());
    const std::vector<DacChange> changes = dacSince(offset);
    QVERIFY(changes.size() > 1000);
    // From 10 ms in: well past the loop's stop to answer the frame.
    size_t first = 0;
    while (first < changes.size() && changes[first].cycle < changes.front().cycle + 160000)
        ++first;
    const std::vector<uint8_t> samples = gridSamples(changes, first, 1 << 17);
    QCOMPARE(samples.size(), size_t(1 << 17));

    const double measured = measureFrequency(samples, dds::sampleRate);
    QVERIFY2(std::abs(measured - hz) <= hz * 1e-4,
             qPrintable(QStringLiteral("%1 Hz").arg(measured, 0, 'f', 4)));
    if (opcode == ddsproto::opSine) {
        const SineSpectrum spectrum = analyseSine(samples, dds::sampleRate);
        const QString figures = QStringLiteral("SINAD %1 dB (8-bit limit %2 dB), largest spur %3 dBc")
                                    .arg(spectrum.sinadDb, 0, 'f', 2)
                                    .arg(quantisationLimitDb(127), 0, 'f', 2)
                                    .arg(spectrum.spurDbc, 0, 'f', 1);
        qInfo("%s", qPrintable(figures));
        QVERIFY2(spectrum.sinadDb >= 49.5, qPrintable(figures));
        QVERIFY2(spectrum.spurDbc <= -60, qPrintable(figures));
    } else {
        std::string fault;
        QVERIFY2(fullSlopes(samples, &fault) >= 2, fault.c_str());
        QVERIFY2(fault.empty(), fault.c_str());
    }
}

namespace {

// Near a sine's peaks consecutive samples repeat the same code for a while, and
// a stop of the loop there adds to that: the log cannot tell the two apart, so
// holds count only where the samples change from one to the next.
bool nearPeak(int value)
{
    return value <= 3 || value >= 252;
}

// Checks that from change index start on (the first change after a break and
// a frame) the DAC plays outputs[0] from phase 0, and each later output after
// the next group of stops with the phase carried on; and that no value is held
// longer than the limit. Returns what went wrong, or nothing.
QString carriesOn(const std::vector<DacChange> &changes, size_t start,
                  const std::vector<dds::Output> &outputs)
{
    if (start + 1000 > changes.size())
        return QStringLiteral("only %1 changes").arg(changes.size() - start);
    for (size_t i = start + 1; i < changes.size(); ++i)
        if (changes[i].cycle - changes[i - 1].cycle > holdLimitCycles && !nearPeak(changes[i - 1].value))
            return QStringLiteral("the DAC held %1 for %2 us from cycle %3")
                .arg(changes[i - 1].value)
                .arg((changes[i].cycle - changes[i - 1].cycle) / 16.0, 0, 'f', 1)
                .arg(changes[i - 1].cycle);

    // Where sample 0 was: the first change is the first sample off mid-scale.
    dds::Oscillator osc;
    osc.follow(outputs[0]);
    uint64_t firstSample = 1;
    while (osc.next(outputs[0]) == 0x80 && firstSample < 100000)
        ++firstSample;
    uint32_t phase = 0;
    uint64_t cycle = changes[start].cycle - firstSample * cyclesPerSample;

    std::vector<Stops> stops = loopStops(changes, start);
    size_t done = 0;
    dds::Output now = outputs[0];
    for (size_t g = 0; g < stops.size(); ++g) {
        // The stop to answer the first frame keeps its output.
        const bool answer = g == 0 && changes[stops[0].first].cycle - changes[start].cycle < 32000;
        if (!answer && ++done >= outputs.size())
            return QStringLiteral("%1 groups of stops for %2 outputs").arg(stops.size()).arg(outputs.size());
        const dds::Output &next = outputs[done];
        const size_t until = g + 1 < stops.size() ? stops[g + 1].first - 1 : changes.size();
        if (!findCarriedPhase(now, phase, cycle, next, changes, stops[g].last, stops[g].first, until, &phase))
            return QStringLiteral("after stop group %1 (cycle %2) the phase did not carry on")
                .arg(g)
                .arg(changes[stops[g].last].cycle);
        cycle = changes[stops[g].last].cycle;
        now = next;
    }
    if (done + 1 != outputs.size())
        return QStringLiteral("%1 groups of stops for %2 outputs").arg(stops.size()).arg(outputs.size());
    return QString();
}

// The first change from offset on that ends the rest after a break.
size_t firstAfterRest(const std::vector<DacChange> &changes)
{
    for (size_t i = 1; i < changes.size(); ++i)
        if (changes[i - 1].value == 0x80 && changes[i].cycle - changes[i - 1].cycle > 16000)
            return i;
    return changes.size();
}

} // namespace

void TestBoard::retunes_data()
{
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<bool>("breakBetween");
    QTest::addColumn<QByteArray>("second");
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("sine up, 10 to 12 kHz")
        << frame('S', 450000) << false << frame('S', 540000) << QByteArray("Sine 12000.00 Hz\r\n");
    QTest::newRow("sine down, 20 to 15.5 kHz")
        << frame('S', 900000) << false << frame('S', 697500) << QByteArray("Sine 15500.00 Hz\r\n");
    QTest::newRow("sine to triangle, 15 kHz")
        << frame('S', 675000) << false << frame('T', 675000) << QByteArray("Tri 15000.00 Hz\r\n");
    QTest::newRow("ramp up to sine, 10 kHz")
        << frame('U', 450000) << false << frame('S', 450000) << QByteArray("Sine 10000.00 Hz\r\n");
    QTest::newRow("longest reply, 99999.98 Hz")
        << frame('S', 450000) << false << frame('S', 4499999) << QByteArray("Sine 99999.98 Hz\r\n");
    QTest::newRow("right after a break: phase 0")
        << frame('S', 450000) << true << frame('S', 540000) << QByteArray("Sine 12000.00 Hz\r\n");
}

// A waveform frame while one plays: the phase carries on at the new step (a
// break, then a frame, starts from phase 0), and the DAC never holds a value
// longer than 100 us while the frame arrives and is answered.
void TestBoard::retunes()
{
    QFETCH(QByteArray, first);
    QFETCH(bool, breakBetween);
    QFETCH(QByteArray, second);
    QFETCH(QByteArray, reply);
    QVERIFY(openLine());
    send(breakBytes, 20);
    const qint64 offset = dacSize();
    QVERIFY(!send(first, 60).isEmpty());
    if (breakBetween)
        QVERIFY(send(breakBytes, 30).isEmpty());
    QCOMPARE(send(second, 60), reply);
    const std::vector<DacChange> changes = dacSince(offset);

    std::vector<dds::Output> outputs;
    size_t start = 0;
    if (breakBetween) {
        start = firstAfterRest(changes);
    } else {
        outputs.push_back(outputOf(first[0], ddsproto::tuningOf(first[1], first[2], first[3])));
        start = 0;
    }
    outputs.push_back(outputOf(second[0], ddsproto::tuningOf(second[1], second[2], second[3])));
    const QString fault = carriesOn(changes, start, outputs);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    qInfo("longest hold %.1f us", longestHold(changes, start, changes.size() - 1) / 16.0);
}

// A 20-point sweep from 1 kHz to 20 kHz, one frame a point and no break, as
// ddsctl sweep sends it; a table upload and an identify between two points.
// Every point answers, the phase carries on through all of them and the
// upload, and the uploaded table plays whole at the end.
void TestBoard::sweep()
{
    QVERIFY(openLine());
    send(breakBytes, 20);
    const qint64 offset = dacSize();
    std::vector<dds::Output> outputs;
    QByteArray table;
    for (int i = 0; i < 128; ++i)
        table.append(char(i % 2 ? 250 - i : 5 + i));
    for (int point = 0; point < 20; ++point) {
        const quint32 tuning = quint32(std::lround(1000 * std::pow(20.0, point / 19.0)) * 45);
        const QByteArray f = frame('S', tuning);
        QByteArray expected(64, '\0');
        dds::Generator model(DDS_IDENT_TEXT " board 1.0");
        uint32_t clock = 0;
        unsigned n = 0;
        for (char c : f)
            n = model.feed(uint8_t(c), clock, expected.data());
        QCOMPARE(send(f, 40), expected.left(int(n)));
        outputs.push_back(outputOf('S', tuning));
        if (point == 7) {
            QVERIFY(send(loadBytes + table, 60).isEmpty());
            outputs.push_back(outputs.back());
        }
        if (point == 13) {
            QCOMPARE(send(identifyBytes, 40), QByteArray(DDS_IDENT_TEXT " board 1.0\r\n"));
            outputs.push_back(outputs.back());
        }
    }
    QCOMPARE(send(frame('A', 45000), 40), QByteArray("Arb 1000.00 Hz\r\n"));
    outputs.push_back(outputOf('A', 45000, table));
    const std::vector<DacChange> changes = dacSince(offset);
    const QString fault = carriesOn(changes, 0, outputs);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    qInfo("longest hold %.1f us", longestHold(changes, 0, changes.size() - 1) / 16.0);
}

QTEST_MAIN(TestBoard)
#include "tst_board.moc"
