// How close each operation comes to its floor: the protocol's pauses, the
// device's reply time and the bytes' time on a 38400 baud line. Prints one
// table, median and spread over repeated runs.
#include "../tests/support/daclog.h"
#include "../tests/support/measure.h"
#include "../tests/support/rig.h"
#include "../tests/support/sineanalysis.h"
#include "table.h"

#include "render.h"
#include "wavrecorder.h"

#include <sndfile.h>

#include <QProcess>
#include <QSerialPort>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <functional>
#include <numeric>
#include <set>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace bench;
// A byte on the line is ten bit times, a start bit, eight data bits and a stop bit, so 16 bytes
// take about 4.2 ms.
constexpr double byteMs = 10.0 / 38400 * 1000; // 0.26 ms

// How long the device took from the end of each frame with the given opcode
// to its last reply byte: its reply time, the reply's own line time included.
double deviceReplyMs(const dds::PtyDevice &device, char opcode)
{
    // Both lists hold what passed since the last clearRecords, so the result covers one operation
    // only if the caller cleared the records or the device is new.
    const auto in = device.received();
    const auto out = device.sent();
    double total = 0;
    // Steps through the input in four-byte frames, with the opcode first. A 128-byte table passes
    // as 32 such groups and keeps the frames after it aligned. The bench fills its table with
    // 0x40, so no group is mistaken for an 'A' frame (0x41).
    for (size_t i = 0; i + 3 < in.size(); i += 4) {
        if (char(in[i].byte) != opcode)
            continue;
        // A frame that gets no reply leaves last at end and adds nothing to the total.
        const auto end = in[i + 3].at;
        Clock::time_point last = end;
        // The 200 ms window is shorter than the protocol's 250 ms pause, so a reply to a frame
        // sent after the next pause is not counted here.
        for (const auto &s : out)
            if (s.at >= end && (s.at - end) < std::chrono::milliseconds(200))
                last = std::max(last, s.at);
        total += ms(last - end);
    }
    return total;
}

// The three vectors run in parallel, one entry per run, and report() pairs them by index, so add()
// must be the only way in. With 500 ms of pauses, 2 ms of replies and 16 bytes, the pty floor is
// 502 ms and the line floor about 506.2 ms.
struct Operation {
    QString name;
    std::vector<double> wall, floorLine, floorPty;

    // One run: its wall time, the protocol's pauses, the device's reply time and
    // the bytes the program sent.
    void add(double wallMs, double pausesMs, double deviceMs, int bytesSent)
    {
        wall.push_back(wallMs);
        floorPty.push_back(pausesMs + deviceMs);
        floorLine.push_back(pausesMs + deviceMs + bytesSent * byteMs);
    }
};

// Presses RUN and records it against its floor.
void timedRun(Rig &rig, Operation &op, char opcode, double pausesMs, int bytesSent)
{
    // Without this, frames of the same opcode from an earlier run would be summed into this run's
    // floor and make the overhead look smaller.
    rig.device.clearRecords();
    const auto t0 = Clock::now();
    rig.run(QStringLiteral("1000"));
    op.add(ms(Clock::now() - t0), pausesMs, deviceReplyMs(rig.device, opcode), bytesSent);
}

// Subtracts each run's own floor before taking the median, so a run with a slow device reply is
// not charged to the program. The printed overhead is against the pty floor, since the emulated
// line passes outgoing bytes without their line time.
void report(const Operation &op)
{
    std::vector<double> overLine, overPty;
    for (size_t i = 0; i < op.wall.size(); ++i) {
        overLine.push_back(op.wall[i] - op.floorLine[i]);
        overPty.push_back(op.wall[i] - op.floorPty[i]);
    }
    row(op.name, spread(stats(op.wall)) + " ms",
        QStringLiteral("%1 / %2 ms")
            .arg(stats(op.floorLine).median, 0, 'f', 1)
            .arg(stats(op.floorPty).median, 0, 'f', 1),
        spread(stats(overPty)) + QStringLiteral(" ms"), QStringLiteral("overhead <= 5 ms"));
}

// Picks the port from the open popup and times from the Enter key to the
// handshake's end, leaving out the popup's own drawing.
double timedPick(Rig &rig)
{
    QComboBox *box = rig.comport();
    box->showPopup();
    // Only moves the popup's highlight to the rig's port; the Enter key below makes the choice,
    // and the clock starts just before it.
    box->view()->setCurrentIndex(box->model()->index(box->findText(rig.portName()), 0));
    const auto t0 = Clock::now();
    QTest::keyClick(box->view(), Qt::Key_Return);
    return ms(Clock::now() - t0);
}

// One pass of everything the window does against an emulated generator.
void windowOperations(int runs)
{
    // The braces start the three vectors empty; these objects outlive the loop and gather one
    // entry per pass.
    Operation connect{QStringLiteral("connect (Fon_Wex_Connected)"), {}, {}, {}};
    Operation timeout{QStringLiteral("connect (Time Out)"), {}, {}, {}};
    Operation sine{QStringLiteral("RUN sine 1000 Hz"), {}, {}, {}};
    Operation arb{QStringLiteral("RUN arbitrary (128-byte upload)"), {}, {}, {}};
    for (int r = 0; r < runs; ++r) {
        {
            // Each pass gets a new Rig, so connecting is timed from an unconnected window. The
            // sine and arbitrary runs then use that connection and must come after timedPick.
            Rig rig;
            rig.listPorts();
            const double wall = timedPick(rig);
            // The floor is two 250 ms pauses plus the device's replies to its 'I' frames; 16 bytes
            // are four frames.
            connect.add(wall, 2 * 250, deviceReplyMs(rig.device, 'I'), 16);
            timedRun(rig, sine, 'S', 250, 8);
            // myByteArray and myCommand live outside the Rig and must be set before RUN is
            // pressed.
            myByteArray = QByteArray(128, '\x40');
            myCommand = "A";
            // 144 bytes are the 128 of the table and 16 more for four frames; the three pauses
            // alone make a floor of 750 ms.
            timedRun(rig, arb, 'A', 3 * 250, 144);
            // Put back because the value outlives this Rig, and the next pass times a sine first.
            myCommand = "S";
        }
        {
            dds::DeviceOptions silent;
            silent.silent = true;
            Rig rig(silent);
            rig.listPorts();
            // A silent device has no reply time, so the floor is all waiting: two passes of a 250
            // ms pause and a 500 ms wait for an answer, 1500 ms in total.
            timeout.add(timedPick(rig), 2 * (250 + 500), 0, 16);
        }
    }
    for (const Operation *op : {&connect, &timeout, &sine, &arb})
        report(*op);
}

// wallMs runs from before the fork until the child is reaped, so it includes any stopAfterMs.
// maxRssKb is in kilobytes, as Linux reports it.
struct ProcessRun {
    double wallMs;
    long maxRssKb;
    double cpuMs;
};

// Runs a program to its end: wall time, peak RSS and CPU time from wait4.
ProcessRun runProcess(const QString &program, const QStringList &args, int stopAfterMs = -1)
{
    // Owns the argument bytes that argv points into, so it is filled completely before any pointer
    // is taken; growing it later could leave argv dangling.
    std::vector<QByteArray> storage{QFile::encodeName(program)};
    for (const QString &a : args)
        storage.push_back(a.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &s : storage)
        argv.push_back(s.data());
    // execv finds the end of the list by this null pointer.
    argv.push_back(nullptr);
    const auto t0 = Clock::now();
    const pid_t pid = ::fork();
    // The child leaves by _exit when execv fails, so it neither flushes the parent's copied stdio
    // buffers nor runs its exit handlers.
    if (pid == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // A negative stopAfterMs waits for the program to end by itself; otherwise it gets SIGTERM
    // after that many milliseconds, and its shutdown still counts in the wall time.
    if (stopAfterMs >= 0) {
        QThread::msleep(stopAfterMs);
        ::kill(pid, SIGTERM);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    // User and system time together, in milliseconds: 0 s and 150000 us give 150 ms.
    const double cpu = usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3
                       + usage.ru_stime.tv_sec * 1e3 + usage.ru_stime.tv_usec / 1e3;
    return {ms(Clock::now() - t0), usage.ru_maxrss, cpu};
}

// Index 0 is the window, 1 the empty baseline and 2 the baseline with a label; compare() relies on
// that order. The three programs take turns within each run, so a slow change in the machine's
// load falls on all of them.
void startup(const QString &dir, int runs)
{
    std::vector<double> wall[3], rss[3];
    const QStringList args[3] = {{}, {}, {QStringLiteral("--label")}};
    const QString programs[3] = {dir + "/bench_startup_window", dir + "/bench_startup_baseline",
                                 dir + "/bench_startup_baseline"};
    for (int i = 0; i < runs; ++i)
        for (int p = 0; p < 3; ++p) {
            const ProcessRun r = runProcess(programs[p], args[p]);
            wall[p].push_back(r.wallMs);
            rss[p].push_back(r.maxRssKb / 1024.0);
        }
    // The window against both baselines, as a ratio of medians.
    const auto compare = [](const char *what, const char *unit, const std::vector<double>(&v)[3]) {
        // Ratios are taken between medians, not run by run: 120 ms against 100 ms prints x1.20.
        const Stats w = stats(v[0]), empty = stats(v[1]), label = stats(v[2]);
        row(what, spread(w) + " " + unit,
            QStringLiteral("empty %1, label %2 %3")
                .arg(empty.median, 0, 'f', 1)
                .arg(label.median, 0, 'f', 1)
                .arg(unit),
            QStringLiteral("x%1 (x%2 of label)")
                .arg(w.median / empty.median, 0, 'f', 2)
                .arg(w.median / label.median, 0, 'f', 2),
            "<= x1.2");
    };
    compare("start-up to exposed window", "ms", wall);
    compare("peak RSS", "MB", rss);
}

// The caller owns the returned port, which is already open; a port that does not open is deleted
// and gives null, so callers must test for it.
QSerialPort *openLine(const QString &name)
{
    auto *port = new QSerialPort(name);
    port->setBaudRate(38400);
    if (!port->open(QIODevice::ReadWrite)) {
        delete port;
        return nullptr;
    }
    return port;
}

// Records lengthMs of a sine at tuning n as the emulator does, all at once.
void recordSine(const QString &path, unsigned rate, uint32_t n, int lengthMs)
{
    dds::Output out;
    out.wave = dds::Wave::Sine;
    out.tuning = n;
    // The recorder's time is a made-up start plus lengthMs, not the real clock, so rendering goes
    // as fast as the CPU allows. The speed figure in emulatorFigures depends on this.
    const dds::WavRecorder::Clock::time_point start{};
    dds::WavRecorder recorder;
    recorder.open(path.toStdString(), rate, 16, start);
    recorder.renderUntil(start + std::chrono::milliseconds(lengthMs), {{start, out}});
    recorder.close();
}

// Returns an empty vector when the file cannot be opened, so callers check the length. Sizing by
// frames while reading single items fits a mono file.
std::vector<double> readWav(const QString &path)
{
    SF_INFO info{};
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
    std::vector<double> samples(file ? size_t(info.frames) : 0);
    if (file) {
        // Cuts the vector to what was really read, so a short file does not end in zeros that
        // would pass for signal.
        samples.resize(size_t(sf_read_double(file, samples.data(), sf_count_t(samples.size()))));
        sf_close(file);
    }
    return samples;
}

// The WAV's sine SINAD against the board's DAC steps analysed over the same band.
void wavSinad()
{
    // Both signals are analysed only up to half the WAV's rate, 24 kHz for a 48 kHz file. The
    // board's steps have content above that which the file cannot hold, and counting it would make
    // the comparison unfair.
    for (unsigned rate : {48000u, 96000u})
        for (uint32_t hz : {1000u, 10000u, 20000u}) {
            const QString what =
                QStringLiteral("emulator WAV %1 kHz, sine %2 kHz SINAD").arg(rate / 1000).arg(hz / 1000);
            dds::Output out;
            out.wave = dds::Wave::Sine;
            out.tuning = hz * ddsproto::tuningPerHz;
            std::vector<uint8_t> dac(size_t(1) << 21);
            dds::renderUpdates(out, 0, dac.data(), dac.size());
            const SineSpectrum board =
                measureSine(std::vector<double>(dac.begin(), dac.end()), dds::updatesPerSecond, rate / 2.0);
            QTemporaryDir tmp;
            recordSine(tmp.filePath("sine.wav"), rate, out.tuning, 3000);
            const std::vector<double> wav = readWav(tmp.filePath("sine.wav"));
            // Leaves out the first 0.1 s and analyses 131072 samples. At 48 kHz that needs 4800 +
            // 131072 = 135872 of the 144000 samples in 3 s, so a shorter recording or a longer
            // block would fail the check below.
            const size_t skip = rate / 10, length = size_t(1) << 17;
            // Ends the whole bench at once, unlike failedRow, which lets the remaining figures
            // run.
            if (wav.size() < skip + length) {
                row(what, "no data", "", "", "");
                std::exit(1);
            }
            const SineSpectrum file =
                measureSine(std::vector<double>(wav.begin() + long(skip), wav.begin() + long(skip + length)),
                            rate, rate / 2.0);
            row(what, QStringLiteral("%1 dB").arg(file.sinadDb, 0, 'f', 2),
                QStringLiteral("board %1 dB in band").arg(board.sinadDb, 0, 'f', 2),
                QStringLiteral("%1 dB").arg(file.sinadDb - board.sinadDb, 0, 'f', 2), "within 1 dB of board");
        }
}

void emulatorFigures(const QString &dir, int runs)
{
    std::vector<double> cpu;
    // Each round takes over 5 s, so only a third of the runs are made, but at least three: 9 runs
    // give 3, 30 give 10.
    for (int i = 0; i < std::max(3, runs / 3); ++i) {
        QTemporaryDir tmp;
        const QString link = tmp.filePath("tty");
        // Start the emulator, start 50 kHz, let it record for 5 s.
        const pid_t starter = ::fork();
        // This child plays the client while the parent runs the emulator. It first waits 300 ms
        // for the link to appear. Leaving by _exit keeps its copy of tmp from deleting the
        // directory the emulator is still using.
        if (starter == 0) {
            QThread::msleep(300);
            QScopedPointer<QSerialPort> port(openLine(link));
            if (port) {
                port->write(QByteArray::fromHex("420370DC"));
                port->waitForBytesWritten(100);
                port->write(QByteArray::fromHex("53225510"));
                port->waitForBytesWritten(100);
                port->waitForReadyRead(200);
            }
            ::_exit(0);
        }
        // 5300 ms is the client's 300 ms delay plus the 5 s of recording. The client is reaped
        // afterwards so that no zombie is left.
        const ProcessRun run =
            runProcess(dir + "/dds-emulator", {"--link", link, "--wav", tmp.filePath("out.wav")}, 5300);
        ::waitpid(starter, nullptr, 0);
        // Share of one core over the whole run: 265 ms of CPU time in 5300 ms is 5 %.
        cpu.push_back(run.cpuMs / run.wallMs * 100);
    }
    row("emulator CPU, 50 kHz + WAV 48 kHz", spread(stats(cpu), 2) + " %", "", "", "< 5 % of a core");

    for (unsigned rate : {48000u, 96000u}) {
        std::vector<double> speed;
        QTemporaryDir tmp;
        for (int i = 0; i < runs; ++i) {
            const auto t0 = Clock::now();
            recordSine(tmp.filePath("speed.wav"), rate, 2250000, 10000);
            // Milliseconds of sound per millisecond of work, so 10 s rendered in 100 ms is 100 x.
            speed.push_back(10000.0 / ms(Clock::now() - t0));
        }
        row(QStringLiteral("emulator WAV render, %1 kHz").arg(rate / 1000),
            spread(stats(speed), 0) + " x real time", "", "", ">= 100 x");
    }
    wavSinad();
}

// Set by a row that got no data: the bench then fails.
bool noData = false;

// Prints the reason where the figure would stand and lets the bench go on; main turns noData into
// exit status 1 at the end.
void failedRow(const QString &what, const QString &why)
{
    row(what, QStringLiteral("FAILED: ") + why, "", "", "");
    noData = true;
}

// The firmware on the simulated board, driven straight on its serial line.
struct SimulatedBoard {
    QProcess sim;
    QString log;
    QScopedPointer<QSerialPort> port;

    // Returns true only once the firmware has answered an identify. On false, port may be null, so
    // send() must not be called.
    bool start(const QString &dir, const QString &logPath)
    {
        log = logPath;
        sim.start(dir + "/ddssim", {dir + "/firmware/dds-firmware.elf", "--dac", log});
        sim.waitForStarted();
        QString pty;
        // Reads the simulator's output until a line such as "pty /dev/pts/3" names the serial
        // line. If 3 s pass without output, or the simulator ends, pty stays empty and start()
        // fails.
        while (pty.isEmpty() && sim.waitForReadyRead(3000))
            while (sim.canReadLine()) {
                const QString line = QString::fromUtf8(sim.readLine()).trimmed();
                if (line.startsWith("pty "))
                    pty = line.mid(4);
            }
        port.reset(pty.isEmpty() ? nullptr : openLine(pty));
        if (!port)
            return false;
        // Opening the port resets the board: wait until it answers.
        for (int i = 0; i < 20; ++i) {
            port->write(QByteArray::fromHex("490370DC"));
            port->waitForBytesWritten(100);
            QThread::msleep(100);
            if (port->readAll().contains(DDS_IDENT_TEXT))
                return true;
        }
        return false;
    }
    ~SimulatedBoard()
    {
        // Waits for the simulator to end before the QProcess member is destroyed, which would
        // otherwise happen while it still runs.
        sim.terminate();
        sim.waitForFinished();
    }
    // Read before a send, this is the offset that lets changesSince return only the DAC changes
    // logged from then on.
    long logSize() const { return long(QFileInfo(log).size()); }
    void send(const QByteArray &bytes, int waitMs)
    {
        // The wait also decides how much output is logged, as the board plays on meanwhile.
        // Replies are read and dropped so that they do not pile up for a later read.
        port->write(bytes);
        port->waitForBytesWritten(100);
        QThread::msleep(ulong(waitMs));
        port->readAll();
    }
    std::vector<DacChange> changesSince(long offset) const { return readDacLog(log.toStdString(), offset); }
};

QByteArray frame(char opcode, quint32 tuning)
{
    return ddslink::waveformFrame(opcode, tuning);
}

const QByteArray breakBytes = ddslink::breakFrame();

// One tone after a break: its DAC samples on the loop's grid, from 10 ms in
// (past the loop's stop to answer the frame), and the grid's step.
struct Tone {
    std::vector<uint8_t> samples;
    uint64_t grid = 0;
};

// Sends a break and lets it settle before noting the log's size, so the changes read back belong
// to the new tone alone.
Tone playTone(SimulatedBoard &board, quint32 tuning, int ms)
{
    board.send(breakBytes, 30);
    const long offset = board.logSize();
    board.send(frame('S', tuning), ms);
    const std::vector<DacChange> changes = board.changesSince(offset);
    Tone tone;
    size_t first = 0;
    // 160000 cycles are 10 ms at the board's 16 cycles per microsecond. With no changes the first
    // test fails and front() is not reached.
    while (first < changes.size() && changes[first].cycle < changes.front().cycle + 160000)
        ++first;
    // The greatest common divisor of the intervals is the step on which they all lie: 400 and 600
    // cycles give 200. Starting from 0 works because gcd(0, x) is x.
    for (size_t i = first + 1; i < changes.size(); ++i)
        tone.grid = std::gcd(tone.grid, changes[i].cycle - changes[i - 1].cycle);
    tone.samples = gridSamples(changes, first, SIZE_MAX);
    return tone;
}

void firmwareFigures(const QString &dir)
{
    QTemporaryDir tmp;
    SimulatedBoard board;
    if (!QFileInfo::exists(dir + "/firmware/dds-firmware.elf") || !QFileInfo::exists(dir + "/ddssim")) {
        failedRow("firmware", "not built");
        return;
    }
    if (!board.start(dir, tmp.filePath("dac.log"))) {
        failedRow("firmware", "the simulated board did not start");
        return;
    }
    const double rates[] = {1, 10, 100, 440.5, 1000, 5000, 10000, 20000, 50000};
    double worstError = 0;
    std::set<uint64_t> grids;
    for (double hz : rates) {
        // The tuning is 45 units per hertz, rounded: 440.5 Hz gives 19822.5, so 19823. The error
        // below is therefore taken against n / 45, about 440.51 Hz, and the rounding is not blamed
        // on the firmware.
        const quint32 n = quint32(std::lround(hz * 45));
        // 1 Hz needs the longer time to show two full periods after the first 10 ms are dropped.
        const Tone tone = playTone(board, n, hz < 5 ? 2300 : 400);
        const double measured = measureFrequency(tone.samples, dds::sampleRate);
        // Zero means no frequency was found; skipping the tone keeps it out of the worst error and
        // the grids.
        if (measured == 0) {
            failedRow(QStringLiteral("firmware at %1 Hz").arg(hz), "no output");
            continue;
        }
        // A set, so a firmware with the same sample period at each tone prints a single number.
        grids.insert(tone.grid);
        worstError = std::max(worstError, std::abs(measured - n / 45.0) / (n / 45.0) * 100);
        if (hz == 100 || hz == 1000 || hz == 10000 || hz == 20000) {
            const std::vector<uint8_t> record(tone.samples.begin(),
                                              tone.samples.begin()
                                                  + long(std::min<size_t>(tone.samples.size(), 1 << 16)));
            const SineSpectrum s = analyseSine(record, dds::sampleRate);
            row(QStringLiteral("board sine %1 Hz: SINAD, spur").arg(hz),
                QStringLiteral("%1 dB, %2 dBc").arg(s.sinadDb, 0, 'f', 2).arg(s.spurDbc, 0, 'f', 1),
                QStringLiteral("8-bit limit %1 dB").arg(quantisationLimitDb(127), 0, 'f', 2), "",
                ">= 49.5 dB, <= -60 dBc");
        }
    }
    // With no tone measured, worstError would still be 0 and read as a perfect result, so the
    // frequency row is printed only in the other branch.
    if (grids.empty()) {
        failedRow("firmware cycles per sample", "no tone played");
    } else {
        QStringList seen;
        for (uint64_t g : grids)
            seen << QString::number(g);
        row("firmware cycles per sample", seen.join(", "), "", "",
            QStringLiteral("%1, constant").arg(dds::cyclesPerSample));
        row("firmware frequency error, 1..50000 Hz", QStringLiteral("worst %1 %").arg(worstError, 0, 'f', 4),
            "", "", "<= 0.01 %");
    }

    // A 20 kHz ramp changes the DAC at every sample, so any hold shows as a
    // longer interval between changes: through retunes, an identify, a table
    // load and a calibration read, the longest such interval.
    board.send(breakBytes, 30);
    const long offset = board.logSize();
    board.send(frame('U', 900000), 40);
    // Retunes in steps of 4500 units, 100 Hz, from 20000 to 21900 Hz while the ramp plays on.
    for (int point = 0; point < 20; ++point)
        board.send(frame('U', quint32(900000 + 4500 * point)), 20);
    board.send(ddslink::identifyFrame(), 40);
    // The table follows its load frame in one send. Its 128 bytes alone take 33 ms at 38400 baud,
    // hence the longer 80 ms wait.
    QByteArray table = ddslink::loadFrame();
    for (int i = 0; i < 128; ++i)
        table.append(char(i * 2));
    board.send(table, 80);
    board.send(ddslink::readCalibrationFrame(), 40);
    const std::vector<DacChange> changes = board.changesSince(offset);
    // One change alone has no interval to measure.
    if (changes.size() < 2) {
        failedRow("board longest hold (retune, identify, load, cal)", "no output");
    } else {
        // Turns cycles into microseconds at 16 cycles each.
        const double us = longestHold(changes, 1, changes.size() - 1) / 16.0;
        row("board longest hold (retune, identify, load, cal)", QStringLiteral("%1 us").arg(us, 0, 'f', 2),
            QStringLiteral("sample period %1 us").arg(1e6 / dds::sampleRate, 0, 'f', 2),
            QStringLiteral("%1 samples a second").arg(dds::sampleRate, 0, 'f', 0), "one sample period");
    }
}

} // namespace

// Runs the groups in turn, each printing its rows under the common heading. BENCH_RUNS unset or 0
// means 9 runs, and anything below 3 is raised to 3. The start-up programs lie beside this one,
// while the emulator, simulator and firmware are looked up from the directory above.
int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const int runs =
        qMax(3, qEnvironmentVariableIntValue("BENCH_RUNS") ? qEnvironmentVariableIntValue("BENCH_RUNS") : 9);
    const QString dir = QCoreApplication::applicationDirPath() + "/..";
    std::printf("%d runs each; median (min..max). Floors: line (38400 baud both ways) / pty (outgoing bytes "
                "instant).\n\n",
                runs);
    row("operation", "wall", "floor line / pty", "overhead above pty floor", "target");
    windowOperations(runs);
    startup(QCoreApplication::applicationDirPath(), runs * 2);
    emulatorFigures(dir, runs);
    firmwareFigures(dir);
    return noData ? 1 : 0;
}
