// ddsctl as a whole process against its floor: the protocol's pauses, the
// device's reply time and the bytes' time on a 38400 baud line, beside a
// pyserial script doing the same steps. Prints one table, median and spread
// over repeated runs, in the style of bench_qofonwex.
#include "ptydevice.h"

#include "table.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <numeric>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using namespace bench;
constexpr double byteMs = 10.0 / 38400 * 1000; // 0.26 ms
constexpr int frameBytes = 4;
constexpr double pauseMs = 250;
constexpr double identifyWaitMs = 500;

std::vector<double> minus(const std::vector<double> &a, const std::vector<double> &b)
{
    std::vector<double> d(a.size());
    std::transform(a.begin(), a.end(), b.begin(), d.begin(), std::minus<double>());
    return d;
}

// One frame the device received and the reply it sent to it: from the
// frame's last byte to the reply's last byte, the reply's line time included.
struct Exchange {
    char opcode;
    Clock::time_point first, last, replyEnd;
    double replyMs() const { return ms(replyEnd - last); }
};

// The frames in the device's records; a reply is what it sent after a frame
// and before the next one arrived (sweep steps follow each other closely).
std::vector<Exchange> exchanges(const dds::PtyDevice &device)
{
    const auto in = device.received();
    const auto out = device.sent();
    std::vector<Exchange> result;
    for (size_t i = 0; i + frameBytes <= in.size(); i += frameBytes)
        result.push_back({char(in[i].byte), in[i].at, in[i + frameBytes - 1].at, in[i + frameBytes - 1].at});
    for (size_t k = 0; k < result.size(); ++k) {
        const auto from = result[k].last;
        const auto to = k + 1 < result.size() ? result[k + 1].first : from + std::chrono::milliseconds(200);
        for (const auto &s : out)
            if (s.at >= from && s.at < to)
                result[k].replyEnd = std::max(result[k].replyEnd, s.at);
    }
    return result;
}

double replyMs(const dds::PtyDevice &device, char opcode)
{
    double total = 0;
    for (const Exchange &e : exchanges(device))
        if (e.opcode == opcode)
            total += e.replyMs();
    return total;
}

struct Outcome {
    double wallMs = 0;
    int code = -1;
    QByteArray out;
};

// Runs a program to its end with stdout to a file, as a script's caller
// would capture it; wall time from fork to wait4.
Outcome runProcess(const QString &program, const QStringList &args, const QTemporaryDir &tmp,
                   const QString &extraPorts = QString())
{
    std::vector<std::string> storage{QFile::encodeName(program).toStdString()};
    for (const QString &a : args)
        storage.push_back(a.toLocal8Bit().toStdString());
    std::vector<char *> argv;
    for (std::string &s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    // The environment is built before fork: the device threads run on.
    std::vector<std::string> envStorage;
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "QOFONWEX_EXTRA_PORTS=", 21) != 0 && std::strncmp(*e, "DDS_PORT=", 9) != 0)
            envStorage.emplace_back(*e);
    envStorage.push_back("QOFONWEX_EXTRA_PORTS=" + extraPorts.toStdString());
    std::vector<char *> envp;
    for (std::string &s : envStorage)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    const QByteArray outPath = QFile::encodeName(tmp.filePath(QStringLiteral("stdout")));
    const QByteArray errPath = QFile::encodeName(tmp.filePath(QStringLiteral("stderr")));

    Outcome outcome;
    const auto t0 = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(outPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    outcome.wallMs = ms(Clock::now() - t0);
    outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    QFile out(QString::fromLocal8Bit(outPath));
    if (out.open(QIODevice::ReadOnly))
        outcome.out = out.readAll();
    return outcome;
}

[[noreturn]] void giveUp(const QString &what, const Outcome &outcome, const QTemporaryDir &tmp)
{
    QFile err(tmp.filePath(QStringLiteral("stderr")));
    err.open(QIODevice::ReadOnly);
    std::fprintf(stderr, "bench_ddsctl: %s: exit %d\n%s%s", qPrintable(what), outcome.code,
                 outcome.out.constData(), err.readAll().constData());
    std::exit(1);
}

QString path(const dds::PtyDevice &device)
{
    return QString::fromStdString(device.path());
}

std::unique_ptr<dds::PtyDevice> startDevice(bool silent = false)
{
    dds::DeviceOptions options;
    options.silent = silent;
    auto device = std::make_unique<dds::PtyDevice>(options);
    std::string error;
    if (!device->start(&error)) {
        std::fprintf(stderr, "bench_ddsctl: no pty: %s\n", error.c_str());
        std::exit(1);
    }
    return device;
}

struct Timed {
    std::vector<double> wall, floorLine, floorPty;

    void add(double wallMs, double floorPtyMs, int bytesSent)
    {
        wall.push_back(wallMs);
        floorPty.push_back(floorPtyMs);
        floorLine.push_back(floorPtyMs + bytesSent * byteMs);
    }
    std::vector<double> overPty() const { return minus(wall, floorPty); }
    QString floors() const
    {
        return QStringLiteral("%1 / %2 ms")
            .arg(stats(floorLine).median, 0, 'f', 1)
            .arg(stats(floorPty).median, 0, 'f', 1);
    }
};

// `ddsctl run sine 1000` and the pyserial script, turn about against one
// device. The script: handshake (break, pause, identify, its reply) then
// RUN (break, pause, frame, its reply), 16 bytes sent. ddsctl: the same
// handshake, then the frame alone once its break's pause is over (the
// handshake stopped the output), 12 bytes.
void runRows(const QString &ddsctl, const QString &script, int runs, const QTemporaryDir &tmp)
{
    auto device = startDevice();
    const QString port = path(*device);
    Timed ctl, py;
    for (int r = 0; r < runs; ++r) {
        for (Timed *t : {&ctl, &py}) {
            device->clearRecords();
            const Outcome o = t == &ctl ? runProcess(ddsctl, {"--port", port, "run", "sine", "1000"}, tmp)
                                        : runProcess(QStringLiteral("/usr/bin/python3"), {script, port}, tmp);
            if (o.code != 0 || !o.out.startsWith("Sine"))
                giveUp(t == &ctl ? QStringLiteral("ddsctl run") : QStringLiteral("pyserial script"), o, tmp);
            const int pauses = t == &ctl ? 1 : 2;
            t->add(o.wallMs, pauses * pauseMs + replyMs(*device, 'I') + replyMs(*device, 'S'),
                   (pauses + 2) * frameBytes);
        }
    }
    row("ddsctl run sine 1000 (process)", spread(ctl.wall) + " ms", ctl.floors(),
        spread(ctl.overPty()) + " ms", "-");
    row("pyserial script, same steps", spread(py.wall) + " ms", py.floors(), spread(py.overPty()) + " ms",
        "-");
    const double ctlOver = stats(ctl.overPty()).median, pyOver = stats(py.overPty()).median;
    row("  ddsctl / pyserial",
        QStringLiteral("x%1 wall").arg(stats(ctl.wall).median / stats(py.wall).median, 0, 'f', 3), "",
        QString::asprintf("x%.2f (%+.1f ms)", ctlOver / pyOver, ctlOver - pyOver), "");
}

// `ddsctl run sine 1000` on a port a running `ddsctl serve` holds (its
// local socket: no handshake, no break), turn about with the pyserial
// script on a port of its own.
void servedRows(const QString &ddsctl, const QString &script, int runs, const QTemporaryDir &tmp)
{
    auto held = startDevice();
    auto own = startDevice();
    QProcess serve;
    serve.start(ddsctl, {"--port", path(*held), "serve", "--listen", "127.0.0.1:0", "--no-vxi11", "--no-mdns",
                         "--http", "off"});
    if (!serve.waitForReadyRead(10000) || !serve.readLine().startsWith("serving")) {
        std::fprintf(stderr, "bench_ddsctl: serve did not start: %s\n",
                     serve.readAllStandardError().constData());
        std::exit(1);
    }
    std::vector<double> served, script_;
    for (int r = 0; r < runs; ++r) {
        const Outcome a =
            runProcess(ddsctl, {"--port", path(*held), "run", "sine", r % 2 ? "1000" : "2000"}, tmp);
        if (a.code != 0 || !a.out.startsWith("Sine"))
            giveUp(QStringLiteral("ddsctl run through serve"), a, tmp);
        served.push_back(a.wallMs);
        const Outcome b = runProcess(QStringLiteral("/usr/bin/python3"), {script, path(*own)}, tmp);
        if (b.code != 0)
            giveUp(QStringLiteral("pyserial script"), b, tmp);
        script_.push_back(b.wallMs);
    }
    serve.terminate();
    serve.waitForFinished(10000);
    row("ddsctl run sine 1000 through serve", spread(served) + " ms", "-", "-", "<= 20 ms");
    row("  pyserial / served",
        QStringLiteral("x%1 faster").arg(stats(script_).median / stats(served).median, 0, 'f', 1), "", "",
        ">= x25");
}

// A sweep whose dwell is shorter than a step's line time, so that the points
// follow each other as fast as the program can play them. A step runs from
// one retune frame's arrival to the next's; its floor is its reply time plus,
// on a line, the frame's own bytes.
void sweepRow(const QString &ddsctl, int runs, const QTemporaryDir &tmp)
{
    constexpr int points = 201;
    auto device = startDevice();
    const QString port = path(*device);
    Timed step;
    for (int r = 0; r < runs; ++r) {
        device->clearRecords();
        const Outcome o = runProcess(ddsctl,
                                     {"--port", port, "--json", "sweep", "100", "20000", "--steps",
                                      QString::number(points), "--dwell", "1"},
                                     tmp);
        if (o.code != 0 || o.out.count('\n') != points + 1)
            giveUp(QStringLiteral("ddsctl sweep"), o, tmp);
        std::vector<Exchange> sweep = exchanges(*device);
        // The handshake's break and identify, then the points: the first needs no
        // break of its own (the handshake's stopped the output).
        sweep.erase(sweep.begin(), sweep.begin() + 2);
        if (sweep.size() != size_t(points))
            giveUp(QStringLiteral("ddsctl sweep: %1 frames on the wire").arg(sweep.size()), o, tmp);
        double stepMs = 0, floorMs = 0;
        for (size_t k = 1; k + 1 < sweep.size(); ++k) {
            stepMs += ms(sweep[k + 1].first - sweep[k].first);
            floorMs += sweep[k].replyMs();
        }
        const double n = double(sweep.size() - 2);
        step.add(stepMs / n, floorMs / n, frameBytes);
    }
    row(QStringLiteral("sweep step (%1 points, dwell 1 ms)").arg(points), spread(step.wall, 2) + " ms",
        QStringLiteral("%1 / %2 ms")
            .arg(stats(step.floorLine).median, 0, 'f', 2)
            .arg(stats(step.floorPty).median, 0, 'f', 2),
        spread(step.overPty(), 2) + " ms", "<= 1 ms above line floor");
}

// `ports --probe` over eight ptys, one generator among seven silent ones,
// against the one handshake a silent port costs (two identify passes).
void probeRows(const QString &ddsctl, int runs, const QTemporaryDir &tmp)
{
    std::vector<std::unique_ptr<dds::PtyDevice>> devices;
    devices.push_back(startDevice());
    for (int i = 0; i < 7; ++i)
        devices.push_back(startDevice(true));
    QStringList ports;
    for (const auto &d : devices)
        ports << path(*d);
    const QString extra = ports.join(QLatin1Char(':'));
    const QString silent = ports.at(1);
    std::vector<double> probe, handshake, ratio;
    int probed = 0;
    for (int r = 0; r < runs; ++r) {
        const Outcome p = runProcess(ddsctl, {"ports", "--probe"}, tmp, extra);
        if (p.code != 0 || !p.out.contains(ports.at(0).toUtf8() + "\tgenerator:"))
            giveUp(QStringLiteral("ddsctl ports --probe"), p, tmp);
        probed = p.out.count('\n');
        // No generator answers there: exit 1 after both passes.
        const Outcome h = runProcess(ddsctl, {"--port", silent, "--wait", "0", "identify"}, tmp);
        if (h.code != 1)
            giveUp(QStringLiteral("ddsctl identify on a silent pty"), h, tmp);
        probe.push_back(p.wallMs);
        handshake.push_back(h.wallMs);
        ratio.push_back(p.wallMs / h.wallMs);
    }
    // Two passes of break, pause, identify and the wait for a reply that never comes.
    const double floorMs = 2 * (pauseMs + identifyWaitMs);
    row("one handshake (silent pty, --wait 0)", spread(handshake) + " ms",
        QStringLiteral("%1 / %2 ms")
            .arg(floorMs + 4 * frameBytes * byteMs, 0, 'f', 1)
            .arg(floorMs, 0, 'f', 1),
        spread(minus(handshake, std::vector<double>(handshake.size(), floorMs))) + " ms", "-");
    row(QStringLiteral("ports --probe, %1 ports (8 ptys)").arg(probed), spread(probe) + " ms",
        QStringLiteral("one handshake"),
        QStringLiteral("x%1 (x%2..x%3)")
            .arg(stats(probe).median / stats(handshake).median, 0, 'f', 3)
            .arg(stats(ratio).low, 0, 'f', 3)
            .arg(stats(ratio).high, 0, 'f', 3),
        "<= x1.1");
}

// `ddsctl --version` from exec to exit beside a Qt Core program that does as
// little: what ddsctl's size and its libraries cost before any command runs.
void startupRow(const QString &ddsctl, int runs, const QTemporaryDir &tmp)
{
    std::vector<double> ctl, core;
    for (int r = 0; r < 3 * runs; ++r) {
        const Outcome a = runProcess(ddsctl, {QStringLiteral("--version")}, tmp);
        if (a.code != 0 || !a.out.startsWith("ddsctl "))
            giveUp(QStringLiteral("ddsctl --version"), a, tmp);
        ctl.push_back(a.wallMs);
        const Outcome b = runProcess(QStringLiteral(STARTUP_CORE), {QStringLiteral("--version")}, tmp);
        if (b.code != 0)
            giveUp(QStringLiteral("Qt Core start-up floor"), b, tmp);
        core.push_back(b.wallMs);
    }
    row("ddsctl --version (process)", spread(ctl, 2) + " ms", spread(core, 2) + " ms (Qt Core)",
        QString::asprintf("x%.2f (%+.2f ms)", stats(ctl).median / stats(core).median,
                          stats(ctl).median - stats(core).median),
        "-");
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int runs =
        qMax(3, qEnvironmentVariableIntValue("BENCH_RUNS") ? qEnvironmentVariableIntValue("BENCH_RUNS") : 9);
    const QString ddsctl = QStringLiteral(DDSCTL);
    const QString script = QStringLiteral(BENCH_SOURCE_DIR "/pyserial_run.py");
    QTemporaryDir tmp;
    std::printf(
        "\nddsctl: %d runs each; median (min..max). Floors: line (38400 baud both ways) / pty (outgoing "
        "bytes instant).\n\n",
        runs);
    row("operation", "wall", "floor line / pty", "overhead above pty floor", "target");
    startupRow(ddsctl, runs, tmp);
    runRows(ddsctl, script, runs, tmp);
    servedRows(ddsctl, script, runs, tmp);
    sweepRow(ddsctl, runs, tmp);
    probeRows(ddsctl, runs, tmp);
    return 0;
}
