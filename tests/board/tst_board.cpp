// The whole chain on a simulated board: the real window, the serial line, the
// firmware on a simulated ATmega328P, and what its DAC puts out.
#include "../support/daclog.h"
#include "../support/measure.h"
#include "../support/rig.h"
#include "../support/sineanalysis.h"

#include "oscillator.h"
#include "render.h"
#include "sinefit.h"
#include "wavrecorder.h"

#include <sndfile.h>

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

bool sameOutput(const dds::Output &a, const dds::Output &b)
{
    return a.wave == b.wave && a.tuning == b.tuning && a.stepPerTuning == b.stepPerTuning
           && (a.wave != dds::Wave::Arbitrary || std::equal(a.table, a.table + 128, b.table));
}

// Checks that the DAC's samples from change index start on (the first change
// after a break and a frame) are the model's, sample for sample: outputs[0]
// from phase 0, each later output from a sample on with the phase carried on,
// nothing lost or held in between. Returns what went wrong, or nothing.
QString carriesOn(const std::vector<DacChange> &changes, size_t start, std::vector<dds::Output> outputs)
{
    if (start + 1000 > changes.size())
        return QStringLiteral("only %1 changes").arg(changes.size() - start);
    for (size_t i = start + 1; i < changes.size(); ++i)
        if ((changes[i].cycle - changes[start].cycle) % cyclesPerSample != 0)
            return QStringLiteral("the DAC changed off its sample grid at cycle %1").arg(changes[i].cycle);
    // What plays only changes where an output differs from the one before.
    outputs.erase(std::unique(outputs.begin(), outputs.end(), sameOutput), outputs.end());

    // The first change is the first sample off mid-scale.
    dds::Oscillator osc;
    osc.follow(outputs[0]);
    std::vector<uint8_t> model;
    while (model.empty() || model.back() == 0x80) {
        model.push_back(osc.next(outputs[0]));
        if (model.size() > 100000)
            return QStringLiteral("the first output never leaves mid-scale");
    }
    std::vector<uint8_t> board(model.begin(), model.end() - 1);
    const std::vector<uint8_t> played = gridSamples(changes, start, size_t(1) << 24);
    board.insert(board.end(), played.begin(), played.end());

    // Where each later output took over: the first sample the model with the
    // old output gets wrong, or up to a few thousand before it (where both
    // give the same codes), the one from which on the new output gives them all.
    std::vector<uint32_t> phases{0};
    phases.reserve(board.size());
    dds::Output now = outputs[0];
    uint32_t step = dds::stepFor(now.tuning, now.stepPerTuning);
    size_t from = 0;
    for (size_t next = 1;; ++next) {
        size_t wrong = from;
        while (wrong < board.size()) {
            const uint32_t phase = phases.back() + step;
            if (now.sample(phase) != board[wrong])
                break;
            phases.push_back(phase);
            ++wrong;
        }
        if (wrong == board.size())
            return next == outputs.size()
                       ? QString()
                       : QStringLiteral("%1 of %2 outputs played").arg(next).arg(outputs.size());
        if (next == outputs.size())
            return QStringLiteral("sample %1 is %2, the last output gives %3")
                .arg(wrong)
                .arg(board[wrong])
                .arg(now.sample(phases.back() + step));
        const dds::Output &after = outputs[next];
        const uint32_t stepAfter = dds::stepFor(after.tuning, after.stepPerTuning);
        const size_t check = std::min<size_t>(board.size(), wrong + 4000);
        bool found = false;
        for (size_t at = wrong + 1; at-- > from + 1 && at + 4000 > wrong && !found;) {
            uint32_t phase = phases[at];
            size_t k = at;
            while (k < check && after.sample(phase + stepAfter) == board[k]) {
                phase += stepAfter;
                ++k;
            }
            if (k == check) {
                phases.resize(at + 1);
                from = at;
                found = true;
            }
        }
        if (!found)
            return QStringLiteral("after sample %1 no carried-on phase of output %2 gives the samples")
                .arg(wrong)
                .arg(next);
        now = after;
        step = stepAfter;
    }
}

// The first change that ends the rest after a break.
size_t firstAfterRest(const std::vector<DacChange> &changes)
{
    for (size_t i = 1; i < changes.size(); ++i)
        if (changes[i - 1].value == 0x80 && changes[i].cycle - changes[i - 1].cycle > 16000)
            return i;
    return changes.size();
}

// The frames of a sweep the board runs: where it starts and stops, then the
// start with its waveform, duration and kind.
struct BoardSweep {
    quint32 from, to, ms;
    bool log, repeat;
    char wave; // the waveform's opcode

    QByteArray settings() const
    {
        return frame(ddsproto::opSweepFrom, from) + frame(ddsproto::opSweepTo, to);
    }
    QByteArray start() const
    {
        const quint32 bytes = ms | (log ? ddsproto::sweepLog : 0) | (repeat ? ddsproto::sweepRepeat : 0);
        return frame(char(wave - 'A' + 'a'), bytes);
    }
    // What the generator core makes of the frames: the output the emulator's model plays.
    dds::Output output() const
    {
        dds::Generator model;
        for (char c : settings() + start())
            model.take(uint8_t(c), 0);
        return model.output();
    }
    // The curve in cycles per sample at x samples from the start, and its
    // integral, the phase in cycles, for a sweep of n samples, worked out
    // from the formulas; past the end it holds the stop frequency.
    double perSample(quint32 tuning) const { return tuning * double(cyclesPerSample) / (45.0 * cpuHz); }
    long double idealPhase(long double x, long double n) const
    {
        const long double a = perSample(from), b = perSample(to);
        const long double within = std::min(x, n);
        long double phase;
        if (!log || from == to)
            phase = a * within + (b - a) * within * within / (2 * n);
        else
            phase = a * n / std::log(b / a) * (std::pow(b / a, within / n) - 1);
        return phase + b * std::max<long double>(0, x - n);
    }
};

// The samples the DAC played from the first one off mid-scale after a rest,
// against the emulator's model of the sweep from phase 0: the index of the
// first that differs, or the count when none does. *lead: the model's
// samples that stay at mid-scale, the rest's share of the sweep.
size_t modelAgreesUpTo(const std::vector<uint8_t> &board, const dds::Output &output, size_t *lead)
{
    dds::DacModel model;
    model.follow(output);
    uint8_t sample = 0x80;
    *lead = 0;
    while (sample == 0x80 && *lead < 100000) {
        model.render(&sample, 1);
        ++*lead;
    }
    --*lead; // the first sample off mid-scale is the board's first
    size_t i = 0;
    while (i < board.size() && board[i] == sample) {
        ++i;
        model.render(&sample, 1);
    }
    return i;
}

} // namespace

Q_DECLARE_METATYPE(BoardSweep)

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
    void boardSweep_data();
    void boardSweep();
    void boardSweepStops_data();
    void boardSweepStops();
    void emulatorWavIsTheBoards();
    void calibration_data();
    void calibration();
    void calibrationKept();
    void calibrationPowerCut_data();
    void calibrationPowerCut();
    void calibrationAtPowerOn_data();
    void calibrationAtPowerOn();
    void neverHolds_data();
    void neverHolds();
    void streamedFrames();

private:
    std::vector<DacChange> dacSince(qint64 offset) { return readDacLog(dacPath.toStdString(), long(offset)); }
    void startBoard(const QStringList &options);
    double playedHz(char opcode, quint32 tuning, double clockPpm);
    bool openLine();
    QByteArray send(const QByteArray &bytes, int waitMs);
    qint64 dacSize() const { return QFileInfo(dacPath).size(); }
    void connectWindow();
    void runAndWait(const QString &hz, int ms);
    std::vector<DacChange> segment(const QString &hz, int ms);
    bool simSays(const QString &prefix, int ms);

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
    // A board with its auto-reset cut: these tests are about the firmware, not the reset.
    startBoard({"--no-auto-reset"});
}

// (Re)starts the simulated board with these options, and a window that lists its port.
void TestBoard::startBoard(const QStringList &options)
{
    line.reset();
    window.reset();
    if (sim.state() != QProcess::NotRunning) {
        sim.terminate();
        sim.waitForFinished(5000);
    }
    sim.setProcessChannelMode(QProcess::SeparateChannels);
    sim.start(QStringLiteral(DDSSIM), QStringList{QStringLiteral(FIRMWARE_ELF), "--dac", dacPath} + options);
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

    // Every DAC change falls on the sample grid, while the frame is carried
    // out and answered too.
    for (size_t i = 0; i < changes.size(); ++i)
        if ((changes[i].cycle - changes.front().cycle) % cyclesPerSample != 0)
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
    // Every value for as many samples as the model's, the reply going out meanwhile.
    for (size_t i = 0; i < n; ++i) {
        QCOMPARE(board.values[i], model.values[i + skip]);
        if (i + 1 < n)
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
    QTest::newRow("ramp down 600 Hz: every code") << ddsproto::opRampDown << 600.0;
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
    QVERIFY(!send(frame(opcode, tuning), 900).isEmpty());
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
// break, then a frame, starts from phase 0), and the DAC plays the model's
// samples, none lost or held, while the frame arrives and is answered.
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
}

void TestBoard::boardSweep_data()
{
    QTest::addColumn<BoardSweep>("sweep");
    QTest::addColumn<QByteArray>("started");
    QTest::addColumn<int>("codes"); // how far a sample may be from the ideal curve's
    QTest::newRow("linear 1 to 10 kHz in 200 ms, sine")
        << BoardSweep{45000, 450000, 200, false, false, 'S'} << QByteArray("Sweep Sine 200 ms lin\r\n") << 1;
    QTest::newRow("logarithmic 20 Hz to 20 kHz in 1 s, sine")
        << BoardSweep{900, 900000, 1000, true, false, 'S'} << QByteArray("Sweep Sine 1000 ms log\r\n") << 3;
    QTest::newRow("logarithmic down 12 kHz to 150 Hz in 300 ms, triangle")
        << BoardSweep{540000, 6750, 300, true, false, 'T'} << QByteArray("Sweep Tri 300 ms log\r\n") << 3;
    // Three steps in all: the curve's phase bends up to 0.11 turns off the
    // chord of a 64-sample segment (28 codes of a ramp).
    QTest::newRow("linear down 5 kHz to 500 Hz in 1 ms, ramp up")
        << BoardSweep{225000, 22500, 1, false, false, 'U'} << QByteArray("Sweep RampUp 1 ms lin\r\n") << 30;
}

// A sweep the board runs by itself: its replies, then every sample the DAC
// plays against the emulator's model, sample for sample, and against the
// curve worked out here: the phase follows the ideal one's (so the frequency
// does, and never jumps), the sweep lasts its duration to the sample and plays
// on at the stop frequency.
void TestBoard::boardSweep()
{
    QFETCH(BoardSweep, sweep);
    QFETCH(QByteArray, started);
    QFETCH(int, codes);
    QVERIFY(openLine());
    send(breakBytes, 30);
    char fromLine[64], toLine[64];
    const QByteArray settingsReply =
        QByteArray(fromLine, int(dds::formatTuningLine("From", sweep.from, fromLine))) + "\r\n"
        + QByteArray(toLine, int(dds::formatTuningLine("To", sweep.to, toLine))) + "\r\n";
    QCOMPARE(send(sweep.settings(), 40), settingsReply);
    const qint64 offset = dacSize();
    QCOMPARE(send(sweep.start(), int(sweep.ms) + 150), started + "Sweep end\r\n");
    // The DAC rested since the break: the log's first change is the sweep's first sample.
    const std::vector<DacChange> changes = dacSince(offset);
    const size_t start = 0;
    QVERIFY2(!changes.empty() && changes.front().value != 0x80, "the DAC never left its rest");
    for (size_t i = start + 1; i < changes.size(); ++i)
        if ((changes[i].cycle - changes[start].cycle) % cyclesPerSample != 0)
            QFAIL(qPrintable(
                QStringLiteral("the DAC changed off its sample grid at cycle %1").arg(changes[i].cycle)));

    // The duration in samples of the board's clock, 16 MHz / 101 of them a second.
    const size_t samples = size_t(std::llround(sweep.ms * 1e-3 * cpuHz / cyclesPerSample));
    const std::vector<uint8_t> board = gridSamples(changes, start, samples + 8000);
    QVERIFY2(board.size() == samples + 8000, qPrintable(QString::number(board.size())));

    size_t lead = 0;
    const size_t agreed = modelAgreesUpTo(board, sweep.output(), &lead);
    QVERIFY2(agreed == board.size(),
             qPrintable(QStringLiteral("the emulator's model differs from sample %1 of %2")
                            .arg(agreed)
                            .arg(board.size())));

    const dds::Output out = sweep.output();
    int worst = 0;
    size_t worstAt = 0;
    for (size_t i = 0; i < board.size(); ++i) {
        // The sample after x steps plays the phase they made.
        const long double cycles = sweep.idealPhase((long double)(lead + i + 1), (long double)samples);
        const long double turn = cycles - std::floor(cycles);
        const int ideal = out.sample(uint32_t(std::llround(turn * 4294967296.0L) & 0xFFFFFFFF));
        // A ramp's codes wrap from one end to the other: the distance around.
        const int apart = std::abs(ideal - int(board[i]));
        const bool ramp = out.wave == dds::Wave::RampUp || out.wave == dds::Wave::RampDown;
        const int off = ramp ? std::min(apart, 256 - apart) : apart;
        if (off > worst) {
            worst = off;
            worstAt = i;
        }
    }
    qInfo("%zu samples, the farthest %d codes from the ideal curve's, at sample %zu", board.size(), worst,
          worstAt);
    QVERIFY2(
        worst <= codes,
        qPrintable(
            QStringLiteral("sample %1 is %2 codes off the ideal curve's").arg(lead + worstAt).arg(worst)));
}

void TestBoard::boardSweepStops_data()
{
    QTest::addColumn<QByteArray>("stop");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("rests");
    QTest::newRow("by a break: a rest at mid-scale, no line") << breakBytes << QByteArray() << true;
    QTest::newRow("by a waveform frame: its tone, the phase carried on")
        << frame('S', 45000) << QByteArray("Sine 1000.00 Hz\r\n") << false;
}

// A repeated sweep plays pass after pass, each sample as the model's, an
// identify answered meanwhile, until a break or a frame stops it at once:
// no end line, and after a frame its tone from the sweep's phase on.
void TestBoard::boardSweepStops()
{
    QFETCH(QByteArray, stop);
    QFETCH(QByteArray, reply);
    QFETCH(bool, rests);
    const BoardSweep sweep{22500, 360000, 40, false, true, 'S'};
    QVERIFY(openLine());
    send(breakBytes, 30);
    send(sweep.settings(), 40);
    const qint64 offset = dacSize();
    QCOMPARE(send(sweep.start(), 150), QByteArray("Sweep Sine 40 ms lin repeat\r\n"));
    QCOMPARE(send(identifyBytes, 40), QByteArray(DDS_IDENT_TEXT " board 1.0\r\n"));
    QCOMPARE(send(stop, 100), reply);
    std::vector<DacChange> changes = dacSince(offset);
    const size_t start = 0;
    QVERIFY(!changes.empty() && changes.front().value != 0x80);
    if (rests) {
        QCOMPARE(changes.back().value, 0x80);
        changes.pop_back();
    }
    const std::vector<uint8_t> board = gridSamples(changes, start, size_t(1) << 24);
    const dds::Output out = sweep.output();
    size_t lead = 0;
    const size_t agreed = modelAgreesUpTo(board, out, &lead);
    // Four passes of 6337 samples or more.
    QVERIFY2(lead + agreed > 4 * 6337,
             qPrintable(QStringLiteral("only %1 samples as the model's").arg(agreed)));
    // The model before each sample, up to the first it gets wrong.
    dds::DacModel model;
    model.follow(out);
    std::vector<dds::DacModel> states;
    for (size_t i = 0; i <= lead + agreed; ++i) {
        states.push_back(model);
        uint8_t sample;
        model.render(&sample, 1);
    }
    const size_t end = lead + board.size(), first = lead + agreed;
    // How many of the board's samples from `from` on the oscillator plays, at most `most`.
    const auto plays = [&](dds::Oscillator &o, const dds::Output &wave, size_t from, size_t most) {
        size_t i = from;
        while (i < end && i - from < most && o.next(wave) == board[i - lead])
            ++i;
        return i - from;
    };
    // A frame whose loop work ran past a segment's end holds the segment's
    // step (phase and all) until the frame takes effect, the next step gone
    // with the sweep: up to 200 samples of it from where it began.
    constexpr size_t mostHeld = 200;
    const auto heldFrom = [&](size_t at) {
        dds::Oscillator o;
        o.phase = states[at].phase();
        o.step = states[at].step();
        return o;
    };
    if (rests) {
        // The sweep up to the break, nothing after it.
        if (agreed == board.size())
            return;
        for (size_t at = first; at + mostHeld > first && at > lead; --at) {
            dds::Oscillator held = heldFrom(at);
            if (plays(held, out, at, mostHeld) == end - at) {
                qInfo("the step held from sample %zu to the break, %zu samples", at, end - at);
                return;
            }
        }
        QFAIL("the sweep did not play up to the break");
    }
    // The frame's tone takes over from the sweep's phase at the first sample
    // the sweep's model gets wrong, or up to a few thousand before it (where
    // both give the same codes), or after a held step.
    dds::Output tone;
    tone.wave = dds::Wave::Sine;
    tone.tuning = 45000;
    for (size_t at = first; at + 4000 > first && at > lead; --at) {
        dds::Oscillator after;
        after.follow(tone);
        after.phase = states[at].phase();
        if (plays(after, tone, at, end) == end - at)
            return;
    }
    for (size_t at = first; at + mostHeld > first && at > lead; --at) {
        dds::Oscillator held = heldFrom(at);
        for (size_t h = 0; h <= mostHeld; ++h) {
            if (h > 0 && plays(held, out, at + h - 1, 1) != 1)
                break;
            dds::Oscillator after;
            after.follow(tone);
            after.phase = held.phase;
            if (plays(after, tone, at + h, end) == end - at - h) {
                qInfo("the step held from sample %zu for %zu samples, then the tone", at, h);
                return;
            }
        }
    }
    QFAIL("the tone after the stop does not carry on the sweep's phase");
}

namespace {

std::vector<short> wavSamples(const QString &path)
{
    SF_INFO info{};
    SNDFILE *file = sf_open(path.toLocal8Bit().constData(), SFM_READ, &info);
    if (!file)
        return {};
    std::vector<short> pcm(size_t(info.frames) * size_t(info.channels));
    pcm.resize(size_t(sf_read_short(file, pcm.data(), sf_count_t(pcm.size()))));
    sf_close(file);
    return pcm;
}

// The board's DAC samples as dds-emulator records its own: offset samples at
// mid-scale first, then these.
std::vector<short> recordedAsTheEmulator(const QString &path, size_t offset, const std::vector<uint8_t> &dac)
{
    dds::WavRecorder recorder;
    if (!recorder.open(path.toStdString(), 48000, 16, dds::WavRecorder::Clock::time_point()))
        return {};
    const std::vector<uint8_t> rest(offset, 0x80);
    recorder.appendUpdates(rest.data(), rest.size());
    recorder.appendUpdates(dac.data(), dac.size());
    recorder.close();
    return wavSamples(path);
}

} // namespace

// The same sweep on the board and on dds-emulator --wav: the WAV holds the
// board's DAC samples, as the emulator's recorder makes a WAV of its own,
// sample for sample from before the sweep to after its end.
void TestBoard::emulatorWavIsTheBoards()
{
    const BoardSweep sweep{4500, 450000, 500, true, false, 'S'};
    QVERIFY(openLine());
    send(breakBytes, 30);
    send(sweep.settings(), 40);
    qint64 offset = dacSize();
    QCOMPARE(send(sweep.start(), int(sweep.ms) + 300), QByteArray("Sweep Sine 500 ms log\r\nSweep end\r\n"));
    const std::vector<DacChange> changes = dacSince(offset);
    QVERIFY(!changes.empty() && changes.front().value != 0x80);
    const std::vector<uint8_t> board = gridSamples(changes, 0, size_t(1) << 24);
    size_t lead = 0;
    QCOMPARE(modelAgreesUpTo(board, sweep.output(), &lead), board.size());

    const QString wav = dir.filePath(QStringLiteral("emulator.wav"));
    QProcess emulator;
    emulator.start(QStringLiteral(EMULATOR), {"--wav", wav, "--rate", "48000"});
    QVERIFY(emulator.waitForReadyRead(5000));
    const QString port = QString::fromUtf8(emulator.readLine()).section(QLatin1Char(' '), 3, 3).trimmed();
    QSerialPort line(port);
    line.setBaudRate(ddsproto::baudRate);
    QVERIFY(line.open(QIODevice::ReadWrite));
    QByteArray replies;
    line.write(sweep.settings() + sweep.start());
    QElapsedTimer t;
    t.start();
    while (!replies.endsWith("Sweep end\r\n") && t.elapsed() < 10000) {
        line.waitForReadyRead(20);
        replies += line.readAll();
    }
    QCOMPARE(replies,
             QByteArray("From 100.00 Hz\r\nTo 10000.00 Hz\r\nSweep Sine 500 ms log\r\nSweep end\r\n"));
    QTest::qWait(400);
    emulator.terminate();
    QVERIFY(emulator.waitForFinished(5000));
    // The start frame's time on the emulator's log: where the sweep starts in its WAV, near enough.
    double startMs = -1;
    for (const QByteArray &logged : emulator.readAllStandardOutput().split('\n'))
        if (logged.contains("sweep sine"))
            startMs = logged.trimmed().split(' ').front().toDouble();
    QVERIFY(startMs > 0);
    const std::vector<short> recorded = wavSamples(wav);

    // The exact start, up to 3 ms before the logged one (the log counts from
    // before the pty was opened, the WAV from after): the one offset whose
    // first 100 ms are the emulator's to the sample.
    const auto logged = size_t(std::llround(startMs * 1e-3 * dds::updatesPerSecond)) + lead;
    const std::vector<uint8_t> head(board.begin(), board.begin() + 16000);
    size_t found = 0, longest = 0;
    for (size_t at = logged + 32; at + 500 > logged && at > 0 && !found; --at) {
        const std::vector<short> ours = recordedAsTheEmulator(dir.filePath("head.wav"), at, head);
        // Short of the resampler's last samples, which the end of the head changes.
        const size_t n = size_t((at + head.size() / 2) * 48000 / dds::updatesPerSecond);
        size_t same = 0;
        while (same < n && same < ours.size() && same < recorded.size() && ours[same] == recorded[same])
            ++same;
        longest = std::max(longest, same);
        if (same == n)
            found = at;
    }
    QVERIFY2(
        found,
        qPrintable(QStringLiteral("no start gives the emulator's WAV: %1 samples at most").arg(longest)));
    // Up to 0.1 s before the board's samples end: the resampler's filter
    // reaches that far back from where its input stops.
    const std::vector<short> ours = recordedAsTheEmulator(dir.filePath("board.wav"), found, board);
    const size_t n =
        std::min<size_t>(recorded.size(), size_t((found + board.size()) * 48000 / dds::updatesPerSecond))
        - 4800;
    QVERIFY2(n * dds::updatesPerSecond / 48000 > found + sweep.output().sweep.samples() + 8000,
             qPrintable(QStringLiteral("%1 samples compared").arg(n)));
    for (size_t i = 0; i < n; ++i)
        if (ours[i] != recorded[i])
            QFAIL(qPrintable(QStringLiteral("WAV sample %1: %2 from the board, %3 from the emulator")
                                 .arg(i)
                                 .arg(ours[i])
                                 .arg(recorded[i])));
    qInfo("%zu WAV samples as the board's DAC made them, the sweep from update %zu", n, found);
}

namespace {

const QByteArray readCalibrationBytes = QByteArray::fromHex("510370DC");

// The frame that sets ppm; NaN clears the correction.
QByteArray calibrationFrame(double ppm)
{
    QByteArray f(1, ddsproto::opSetCalibration);
    uint8_t bytes[3];
    ddsproto::packCalibration(std::isnan(ppm) ? ddsproto::noCalibration : int32_t(std::lround(ppm * 100)),
                              bytes);
    return f.append(reinterpret_cast<const char *>(bytes), 3);
}

// A 1024-byte EEPROM image, erased but for these bytes from address 0.
bool writeEeprom(const QString &path, const QByteArray &from0)
{
    QFile file(path);
    QByteArray image(1024, char(0xFF));
    image.replace(0, from0.size(), from0);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(image) == image.size();
}

// The frequency of a sine in DAC samples, per sample, by a least-squares fit
// refined from the nominal one.
double fittedCyclesPerSample(const std::vector<uint8_t> &samples, double nominal)
{
    std::vector<float> y(samples.begin(), samples.end());
    const size_t first = std::min<size_t>(y.size(), 20000);
    const double omega = 2 * M_PI * nominal;
    double found = response::searchFrequency(y.data(), first, 1, omega * 0.99, omega * 1.01);
    found = response::fitSineAndFrequency(y.data(), first, 1, found).omega;
    return response::fitSineAndFrequency(y.data(), y.size(), 1, found, 12).omega / (2 * M_PI);
}

} // namespace

// What a frequency counter reads off the DAC of a board whose crystal runs
// clockPpm fast: the tone's frequency in the board's samples, over the true
// time they took.
double TestBoard::playedHz(char opcode, quint32 tuning, double clockPpm)
{
    send(breakBytes, 20);
    const qint64 offset = dacSize();
    send(frame(opcode, tuning), 450);
    const std::vector<DacChange> changes = dacSince(offset);
    const std::vector<uint8_t> samples = gridSamples(changes, 0, size_t(1) << 16);
    if (samples.size() < 30000)
        return 0;
    const double nominal = tuning / 45.0 / dds::sampleRate;
    return fittedCyclesPerSample(samples, nominal) * dds::sampleRate * (1 + clockPpm * 1e-6);
}

void TestBoard::calibration_data()
{
    QTest::addColumn<double>("clockPpm");
    QTest::newRow("a resonator 0.5 % slow") << -5000.0;
    QTest::newRow("300 ppm slow") << -300.0;
    QTest::newRow("80 ppm fast, a crystal's error") << 80.0;
    QTest::newRow("3000 ppm fast") << 3000.0;
}

// A board whose crystal is off plays every tone off by as much; with the
// correction stored it plays them within 2 ppm, at 100 Hz to 20 kHz.
void TestBoard::calibration()
{
    QFETCH(double, clockPpm);
    startBoard({"--no-auto-reset", "--clock-ppm", QString::number(clockPpm)});
    QVERIFY(openLine());
    const double tones[] = {100, 1000, 10000, 20000};
    QString figures;
    for (double hz : tones) {
        const double before = (playedHz('S', quint32(hz * 45), clockPpm) / hz - 1) * 1e6;
        figures += QStringLiteral(" %1 Hz %2 ppm").arg(hz).arg(before, 0, 'f', 2);
        QVERIFY2(std::fabs(before - clockPpm) <= 2, qPrintable(figures));
    }
    QCOMPARE(
        send(calibrationFrame(clockPpm), 60),
        QStringLiteral("CAL %1%2 ppm\r\n").arg(clockPpm < 0 ? "" : "+").arg(clockPpm, 0, 'f', 2).toLatin1());
    for (double hz : tones) {
        const double after = (playedHz('S', quint32(hz * 45), clockPpm) / hz - 1) * 1e6;
        figures += QStringLiteral(", calibrated %1 Hz %2 ppm").arg(hz).arg(after, 0, 'f', 2);
        QVERIFY2(std::fabs(after) <= 2, qPrintable(figures));
    }
    qInfo("%s", qPrintable(figures));
}

// The correction lives in the board's EEPROM: it survives the reset of an
// opened port and a power cycle (ddssim started again on the same EEPROM), and
// the window's handshake and RUN go on as before, at the corrected frequency.
void TestBoard::calibrationKept()
{
    const QString eeprom = dir.filePath(QStringLiteral("eeprom.bin"));
    const QStringList board{"--eeprom", eeprom, "--clock-ppm", "-300"};
    startBoard(board);
    QVERIFY(openLine());
    QCOMPARE(send(readCalibrationBytes, 60), QByteArray("CAL none\r\n"));
    QCOMPARE(send(calibrationFrame(-300), 60), QByteArray("CAL -300.00 ppm\r\n"));
    send(QByteArray(), 60); // the EEPROM takes 3.4 ms a byte
    QVERIFY(openLine());    // opened again: reset
    QCOMPARE(send(readCalibrationBytes, 60), QByteArray("CAL -300.00 ppm\r\n"));
    startBoard(board);
    QVERIFY(openLine());
    QCOMPARE(send(readCalibrationBytes, 60), QByteArray("CAL -300.00 ppm\r\n"));
    line.reset();

    connectWindow();
    const std::vector<DacChange> changes = segment("1000", 700);
    QCOMPARE(window->findChild<QLabel *>("statusLabel")->text(), QStringLiteral("Sine 1000.00 Hz"));
    const std::vector<uint8_t> samples = gridSamples(changes, 0, size_t(1) << 16);
    QVERIFY(samples.size() > 60000);
    const double hz = fittedCyclesPerSample(samples, 1000 / dds::sampleRate) * dds::sampleRate * (1 - 300e-6);
    QVERIFY2(std::fabs(hz / 1000 - 1) <= 2e-6, qPrintable(QString::number(hz, 'f', 5)));
}

// Whether ddssim printed a line starting with prefix within ms (lines before
// it are read past).
bool TestBoard::simSays(const QString &prefix, int ms)
{
    QElapsedTimer t;
    t.start();
    do {
        while (sim.canReadLine())
            if (QString::fromUtf8(sim.readLine()).startsWith(prefix))
                return true;
        sim.waitForReadyRead(10);
    } while (t.elapsed() < ms);
    return false;
}

void TestBoard::calibrationPowerCut_data()
{
    QTest::addColumn<QByteArray>("image"); // from address 0 of an erased EEPROM
    QTest::addColumn<QList<double>>("earlier");
    QTest::addColumn<double>("next");
    QTest::addColumn<QByteArray>("old");
    QTest::addColumn<QByteArray>("stored");
    const double clear = std::nan("");
    QTest::newRow("the first correction") << QByteArray() << QList<double>{} << 30.0
                                          << QByteArray("CAL none\r\n") << QByteArray("CAL +30.00 ppm\r\n");
    QTest::newRow("+30.00 to +680.96 ppm")
        << QByteArray() << QList<double>{30.0} << 680.96 << QByteArray("CAL +30.00 ppm\r\n")
        << QByteArray("CAL +680.96 ppm\r\n");
    QTest::newRow("cleared, in the slot of an older one")
        << QByteArray() << QList<double>{30.0, 680.96} << clear << QByteArray("CAL +680.96 ppm\r\n")
        << QByteArray("CAL none\r\n");
    // +30.00 ppm as the firmware before kept it: 00 0B B8, then 0xA5 xor the three.
    QTest::newRow("over the record of the firmware before")
        << QByteArray::fromHex("000BB816") << QList<double>{} << 680.96 << QByteArray("CAL +30.00 ppm\r\n")
        << QByteArray("CAL +680.96 ppm\r\n");
}

// Power lost after each byte of a correction's write, one run per byte: the
// board comes back with the correction before, up to the byte that completes
// the new one, then with the new one; never a third.
void TestBoard::calibrationPowerCut()
{
    QFETCH(QByteArray, image);
    QFETCH(QList<double>, earlier);
    QFETCH(double, next);
    QFETCH(QByteArray, old);
    QFETCH(QByteArray, stored);
    const QString base = dir.filePath(QStringLiteral("eeprom-before.bin"));
    QVERIFY(writeEeprom(base, image));
    if (!earlier.isEmpty()) {
        startBoard({"--no-auto-reset", "--eeprom", base});
        QVERIFY(openLine());
        send(frame('S', 45000), 20); // the waits then count the board's time
        for (double ppm : earlier)
            send(calibrationFrame(ppm), 60); // the EEPROM takes 3.4 ms a byte
        cleanup();
    }

    QStringList reads;
    bool newYet = false;
    for (int cut = 1; cut <= 20; ++cut) {
        const QString eeprom = dir.filePath(QStringLiteral("eeprom-cut-%1.bin").arg(cut));
        QFile::remove(eeprom);
        QVERIFY(QFile::copy(base, eeprom));
        startBoard({"--no-auto-reset", "--eeprom", eeprom, "--power-cut-after", QString::number(cut)});
        QVERIFY(openLine());
        QCOMPARE(send(readCalibrationBytes, 60), old);
        // A tone, so that the wait below counts the board's time (the DAC log
        // moves): 200 ms, where the whole write takes under 30.
        send(frame('S', 45000), 20);
        send(calibrationFrame(next), 200);
        const bool cutOff = simSays(QStringLiteral("power-cut "), 500);
        QVERIFY(openLine()); // back from power-on, or never gone
        const QByteArray read = send(readCalibrationBytes, 60);
        reads << QStringLiteral("%1%2: %3")
                     .arg(cut)
                     .arg(cutOff ? "" : " (no cut)")
                     .arg(QString::fromLatin1(read.trimmed()));
        const QString what = reads.join(QStringLiteral(", "));
        if (!cutOff) {
            QVERIFY2(read == stored, qPrintable(what));
            startBoard({"--no-auto-reset", "--eeprom", eeprom}); // and once more from power-on
            QVERIFY(openLine());
            QCOMPARE(send(readCalibrationBytes, 60), stored);
            QVERIFY2(cut > 4, qPrintable(what)); // the slot's bytes at least
            qInfo("%s", qPrintable(what));
            return;
        }
        QVERIFY2(read == (newYet ? stored : old) || read == stored, qPrintable(what));
        newYet = read == stored;
    }
    QFAIL(qPrintable(QStringLiteral("the write never ended: %1").arg(reads.join(QStringLiteral(", ")))));
}

void TestBoard::calibrationAtPowerOn_data()
{
    // Laid out as firmware/README.md has it: 0..3 the single record of the
    // firmware before, 4..8 slot 0 (sequence number, value, CRC-8/SAE-J1850).
    // +30.00 ppm is 000BB8, +50000.01 ppm (beyond 5 %) 4C4B41.
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("a slot of +30.00 ppm")
        << QByteArray::fromHex("FFFFFFFF00000BB853") << QByteArray("CAL +30.00 ppm\r\n");
    QTest::newRow("a slot beyond 5 %: none")
        << QByteArray::fromHex("FFFFFFFF004C4B4159") << QByteArray("CAL none\r\n");
    QTest::newRow("the firmware before's record")
        << QByteArray::fromHex("000BB816") << QByteArray("CAL +30.00 ppm\r\n");
    QTest::newRow("the firmware before's record beyond 5 %: none")
        << QByteArray::fromHex("4C4B41E3") << QByteArray("CAL none\r\n");
}

// What the board makes of an EEPROM image at power-on.
void TestBoard::calibrationAtPowerOn()
{
    QFETCH(QByteArray, image);
    QFETCH(QByteArray, reply);
    const QString eeprom = dir.filePath(QStringLiteral("eeprom-planted.bin"));
    QVERIFY(writeEeprom(eeprom, image));
    startBoard({"--no-auto-reset", "--eeprom", eeprom});
    QVERIFY(openLine());
    QCOMPARE(send(readCalibrationBytes, 60), reply);
}

void TestBoard::neverHolds_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("rests");
    QTest::newRow("a retune") << frame('U', 945000) << QByteArray("RampUp 21000.00 Hz\r\n") << false;
    QTest::newRow("an identify") << identifyBytes << QByteArray(DDS_IDENT_TEXT " board 1.0\r\n") << false;
    QByteArray table;
    for (int i = 0; i < 128; ++i)
        table.append(char(i * 2));
    QTest::newRow("a table load") << loadBytes + table << QByteArray() << false;
    QTest::newRow("a calibration written to the EEPROM")
        << calibrationFrame(1234.56) << QByteArray("CAL +1234.56 ppm\r\n") << false;
    QTest::newRow("a break: then a rest at mid-scale") << breakBytes << QByteArray() << true;
}

// A 20 kHz ramp changes the DAC at every sample: while a frame arrives, is
// carried out and answered, a table loads or the EEPROM is written, every
// interval between changes is one sample period, never more.
void TestBoard::neverHolds()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, reply);
    QFETCH(bool, rests);
    QVERIFY(openLine());
    send(breakBytes, 20);
    const qint64 offset = dacSize();
    QCOMPARE(send(frame('U', 900000), 80), QByteArray("RampUp 20000.00 Hz\r\n"));
    QCOMPARE(send(bytes, 80), reply);
    std::vector<DacChange> changes = dacSince(offset);
    if (rests) {
        QCOMPARE(changes.back().value, 0x80);
        changes.pop_back();
    }
    QVERIFY(changes.size() > 10000);
    uint64_t longest = 0, shortest = UINT64_MAX;
    for (size_t i = 1; i < changes.size(); ++i) {
        longest = std::max(longest, changes[i].cycle - changes[i - 1].cycle);
        shortest = std::min(shortest, changes[i].cycle - changes[i - 1].cycle);
    }
    qInfo("%zu changes, %llu to %llu cycles apart", changes.size(), (unsigned long long)shortest,
          (unsigned long long)longest);
    QCOMPARE(longest, quint64(cyclesPerSample));
    QCOMPARE(shortest, quint64(cyclesPerSample));
}

// 1000 frames streamed without waiting for each reply, as many unanswered as
// the board keeps notes of: every reply comes, in order, and the DAC keeps
// its grid throughout.
void TestBoard::streamedFrames()
{
    QVERIFY(openLine());
    send(breakBytes, 20);
    const qint64 offset = dacSize();
    QByteArray expected, received;
    const int frames = 1000, window = 100;
    int sent = 0;
    QElapsedTimer t;
    t.start();
    while (received.size() < expected.size() || sent < frames) {
        const int answered = int(received.count('\n'));
        while (sent < frames && sent - answered < window) {
            const quint32 tuning = quint32((1000 + 7 * sent) * 45);
            line->write(frame(sent % 2 ? 'S' : 'T', tuning));
            char text[64];
            const unsigned n =
                dds::formatFrequencyLine(sent % 2 ? dds::Wave::Sine : dds::Wave::Triangle, tuning, text);
            expected += QByteArray(text, int(n)) + "\r\n";
            ++sent;
        }
        line->waitForBytesWritten(5);
        line->waitForReadyRead(5);
        received += line->readAll();
        if (t.elapsed() > 60000)
            break;
    }
    QCOMPARE(received.count('\n'), expected.count('\n'));
    QCOMPARE(received, expected);
    const std::vector<DacChange> changes = dacSince(offset);
    QVERIFY(changes.size() > 1000);
    for (size_t i = 1; i < changes.size(); ++i)
        if ((changes[i].cycle - changes[0].cycle) % cyclesPerSample != 0)
            QFAIL(qPrintable(QStringLiteral("change off the sample grid at cycle %1").arg(changes[i].cycle)));
}

QTEST_MAIN(TestBoard)
#include "tst_board.moc"
