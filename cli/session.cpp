/*
 * Finds, opens and identifies a generator on a serial port. connect() takes one of two ways: a
 * named port is opened directly, while `auto` gathers candidates, narrows them to a remembered one
 * if it is present, and probes them in parallel threads. Both ways check for another holder first,
 * then open the port, then repeat identification passes until a deadline. On success the session
 * owns the open port and a link that borrows it, and the port's identity is saved for the next
 * `auto`. The two exit helpers close the port and turn a signal or a lost device into an exit
 * code.
 */
#include "session.h"

#include "frames.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <QThread>

#include <csignal>
#include <unistd.h>

namespace ddsctl {

namespace {

// Takes off any mix and number of trailing CR and LF: "ID\r\n" loses both characters. An empty
// array ends the loop at once.
QByteArray withoutLineEnd(QByteArray line)
{
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    return line;
}

QStringList extraPorts()
{
    // Paths are separated by colons, and empty parts are dropped, so an unset variable gives an
    // empty list and "/tmp/a::/tmp/b" gives two paths.
    return qEnvironmentVariable("QOFONWEX_EXTRA_PORTS").split(QLatin1Char(':'), Qt::SkipEmptyParts);
}

PortDescription describe(const QSerialPortInfo &info)
{
    PortDescription port;
    port.path = info.systemLocation();
    // The USB identity is filled in only when both numbers are there; otherwise the description
    // carries the path alone.
    if (info.hasVendorIdentifier() && info.hasProductIdentifier()) {
        port.vendor = info.vendorIdentifier();
        port.product = info.productIdentifier();
        port.serialNumber = info.serialNumber();
    }
    return port;
}

// A port named with --port, with its USB identity when Qt lists it.
PortDescription describe(const QString &path)
{
    // Resolves symbolic links, so a link that points to /dev/ttyUSB0 still matches the entry Qt
    // lists under that name. The description returned then carries Qt's path, not the link's.
    const QString device = QFileInfo(path).canonicalFilePath();
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts())
        if (info.systemLocation() == path || info.systemLocation() == device)
            return describe(info);
    PortDescription port;
    port.path = path;
    return port;
}

// Identify passes until the device answers, for at least the window's two
// passes and then as long as waitMs allows another to start (a board that
// resets when its port opens answers only once its program runs).
QByteArray identifyWithin(ddslink::GeneratorLink &link, int waitMs, bool *lost)
{
    QElapsedTimer timer;
    timer.start();
    QByteArray line;
    // The deadline is checked only before a pass starts, so a pass begun just inside waitMs still
    // runs to its end. With waitMs 0 there are at most two passes.
    for (int pass = 0; pass < 2 || timer.elapsed() < waitMs; ++pass) {
        if (interrupted())
            break;
        // Each pass overwrites the line, so what is returned may be empty or some other text:
        // callers test it again with isIdentified(). An interrupt before the first pass leaves
        // *lost untouched, which is why callers set it to false first.
        line = link.identifyPass();
        *lost = link.lost();
        if (*lost || ddslink::isIdentified(line))
            break;
    }
    return line;
}

// Qt says a port another program holds is a "permission error while locking
// the device", which sends people to the dialout group: name the holder.
QString openError(const QString &port, const QSerialPort &serial)
{
    // Without a holder the permission error is a real one, and Qt's own text is kept.
    if (serial.error() == QSerialPort::PermissionError) {
        const QString holder = portHolder(port);
        if (!holder.isEmpty())
            return QStringLiteral("busy: ") + holder;
    }
    return serial.errorString();
}

// Closes the busy check's read-only descriptor once the port is open.
struct CheckDescriptor {
    // -1 means nothing to close. release() puts it back to -1 so that the destructor, which runs
    // after an explicit release too, does not close the same number twice; by then it could belong
    // to another file.
    int fd = -1;
    ~CheckDescriptor() { release(); }
    void release()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

// One port's probe; the port stays open in *keep when it identified.
ProbeResult probeOne(const QString &name, int waitMs, std::unique_ptr<QSerialPort> *keep, QThread *home)
{
    ProbeResult result;
    result.port = name;
    CheckDescriptor check;
    // The descriptor stays open until the port's own open has been tried. On the early return
    // below, the destructor closes it.
    result.busy = portHolder(name, &check.fd);
    if (!result.busy.isEmpty())
        return result;
    auto serial = std::make_unique<QSerialPort>();
    ddslink::GeneratorLink link(serial.get());
    const bool opened = link.open(name);
    check.release();
    if (!opened) {
        result.error = openError(name, *serial);
        return result;
    }
    // From here on an empty ident means "no answer" rather than an open error; notFound() tells
    // the two apart by this flag.
    result.opened = true;
    bool lost = false;
    const QByteArray line = identifyWithin(link, waitMs, &lost);
    result.lost = lost;
    if (!lost && ddslink::isIdentified(line)) {
        result.ident = withoutLineEnd(line);
        if (keep) {
            // A QObject can only be pushed to another thread from the one it lives in, and this
            // worker ends right after. The port must therefore move to the caller's thread here,
            // before it is handed over.
            serial->moveToThread(home);
            *keep = std::move(serial);
        }
    }
    return result;
}

QVector<ProbeResult> probeAll(const QStringList &ports, int waitMs,
                              std::vector<std::unique_ptr<QSerialPort>> *keep)
{
    // Both lists get their full size before a thread starts. Each thread then writes only the slot
    // of its own index, so no lock is needed and nothing is reallocated under a running probe.
    QVector<ProbeResult> results(ports.size());
    if (keep)
        keep->resize(size_t(ports.size()));
    QThread *home = QThread::currentThread();
    // QThreads, not std::threads: the serial port's notifiers need one.
    std::vector<std::unique_ptr<QThread>> threads;
    // The index is captured by value because the loop changes it. Everything else is captured by
    // reference, which holds because this function waits for all threads before it returns.
    for (int i = 0; i < ports.size(); ++i)
        threads.emplace_back(QThread::create([&, i] {
            results[i] = probeOne(ports.at(i), waitMs, keep ? &(*keep)[size_t(i)] : nullptr, home);
        }));
    for (auto &t : threads)
        t->start();
    // The probes overlap, so the whole wait is about that of the slowest port, not the sum.
    for (auto &t : threads)
        t->wait();
    return results;
}

// Busy is tested first: such a port was never opened and has no error text, so the later cases
// would give an empty reason.
QString notFound(const ProbeResult &r)
{
    const QString why = !r.busy.isEmpty() ? QStringLiteral("busy: ") + r.busy
                        : r.opened        ? QStringLiteral("no answer")
                                          : r.error;
    return QStringLiteral("%1 (%2)").arg(r.port, why);
}

} // namespace

QVector<PortDescription> autoCandidates()
{
    QVector<PortDescription> ports;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
        const QString name = info.portName();
        if (name.startsWith(QLatin1String("ttyUSB")) || name.startsWith(QLatin1String("ttyACM")))
            ports << describe(info);
    }
    for (const QString &path : extraPorts()) {
        // An extra port has a path only, with no USB identity to recognize it by.
        PortDescription port;
        port.path = path;
        ports << port;
    }
    return ports;
}

// No name filter here, unlike autoCandidates(), so built-in ports are listed too.
QStringList allPorts()
{
    QStringList ports;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts())
        ports << info.systemLocation();
    return ports + extraPorts();
}

// With no list to keep them in, the ports close again as each probe ends.
QVector<ProbeResult> probe(const QStringList &ports, int waitMs)
{
    return probeAll(ports, waitMs, nullptr);
}

// Defined here because the header only declares QSerialPort, and destroying the unique_ptr needs
// the complete type.
Session::Session() = default;
Session::~Session() = default;

int Session::connect(const GlobalOptions &options, const Console &console)
{
    const int code = options.port == QLatin1String("auto") ? connectAuto(options, console)
                                                           : connectNamed(options, console);
    // Only a generator that identified is remembered, whether it was named or found; a failed
    // connect leaves the earlier one in place.
    if (code == ExitOk)
        saveRemembered(rememberedFor(describe(port_)));
    return code;
}

int Session::connectAuto(const GlobalOptions &options, const Console &console)
{
    const QVector<PortDescription> candidates = autoCandidates();
    if (candidates.isEmpty())
        return console.fail(ExitDevice,
                            QStringLiteral("no generator found: no USB serial port (ttyUSB*, ttyACM*) "
                                           "and no QOFONWEX_EXTRA_PORTS; name one with --port"));
    // The generator remembered is the one port opened while it is there.
    int remembered = rememberedAmong(loadRemembered(), candidates);
    if (remembered >= 0 && !QFileInfo::exists(candidates.at(remembered).path))
        remembered = -1; // an extra port listed, its emulator not running

    // Holds either the remembered port alone or every candidate. results and open below run
    // parallel to this list, not to candidates.
    QStringList ports;
    for (int i = 0; i < candidates.size(); ++i)
        if (remembered < 0 || i == remembered)
            ports << candidates.at(i).path;
    std::vector<std::unique_ptr<QSerialPort>> open;
    const QVector<ProbeResult> results = probeAll(ports, options.waitMs, &open);
    // Tested before the results are read, since probes cut short by a signal would look like ports
    // without a generator.
    if (interrupted())
        return console.fail(interruptExitCode(), QStringLiteral("interrupted"));
    QStringList found, others;
    int chosen = -1;
    // chosen ends as the last port that identified; it is used only once the check below has ruled
    // out a second one.
    for (int i = 0; i < results.size(); ++i) {
        const ProbeResult &r = results.at(i);
        if (!r.ident.isEmpty()) {
            found << QStringLiteral("%1 (%2)").arg(r.port, QString::fromUtf8(r.ident));
            chosen = i;
        } else {
            others << notFound(r);
        }
    }
    if (found.size() > 1)
        return console.fail(ExitUsage,
                            QStringLiteral("more than one generator found, name one with --port: %1")
                                .arg(found.join(QStringLiteral(", "))));
    // A remembered generator means exactly one port was probed, so first() is that port. There is
    // no fallback to the other candidates: the user has to name one.
    if (chosen < 0 && remembered >= 0)
        return console.fail(results.first().busy.isEmpty() ? ExitDevice : ExitPort,
                            QStringLiteral("the generator remembered in %1 is on %2, which did not identify "
                                           "it: %3; name a port with --port")
                                .arg(rememberedFile(), ports.first(), notFound(results.first())));
    if (chosen < 0)
        return console.fail(
            ExitDevice, QStringLiteral("no generator found among %1").arg(others.join(QStringLiteral(", "))));
    // Takes over the port the probe left open, so it need not be opened a second time. The link is
    // new, as the probe's own ended with its thread.
    serial_ = std::move(open[size_t(chosen)]);
    link_ = std::make_unique<ddslink::GeneratorLink>(serial_.get());
    port_ = results.at(chosen).port;
    ident_ = results.at(chosen).ident;
    return ExitOk;
}

int Session::connectNamed(const GlobalOptions &options, const Console &console)
{
    serial_ = std::make_unique<QSerialPort>();
    link_ = std::make_unique<ddslink::GeneratorLink>(serial_.get());
    port_ = options.port;
    CheckDescriptor check;
    const QString holder = portHolder(port_, &check.fd);
    if (!holder.isEmpty())
        return console.fail(ExitPort, QStringLiteral("cannot open %1: busy: %2").arg(port_, holder));
    const bool opened = link_->open(port_);
    check.release();
    if (!opened)
        return console.fail(ExitPort,
                            QStringLiteral("cannot open %1: %2").arg(port_, openError(port_, *serial_)));
    bool lost = false;
    const QByteArray line = identifyWithin(*link_, options.waitMs, &lost);
    // An interrupt ends the passes early with an incomplete line, so it is tested before the line
    // is judged.
    if (interrupted())
        return interruptExit(console);
    if (lost)
        return lostExit(console);
    if (!ddslink::isIdentified(line)) {
        const QByteArray got = withoutLineEnd(line);
        return console.fail(
            ExitDevice,
            got.isEmpty() ? QStringLiteral("%1: no generator answered").arg(port_)
                          : QStringLiteral("%1: not a generator: \"%2\"").arg(port_, QString::fromUtf8(got)));
    }
    ident_ = withoutLineEnd(line);
    return ExitOk;
}

int Session::interruptExit(const Console &console)
{
    // The break needs an open port, so it goes out before close(). A session that has not opened
    // one only prints the message.
    if (serial_ && serial_->isOpen()) {
        link_->stop();
        serial_->close();
    }
    return console.fail(interruptExitCode(), interruptSignal() == SIGPIPE
                                                 ? QStringLiteral("stdout closed; output stopped")
                                                 : QStringLiteral("interrupted; output stopped"));
}

int Session::lostExit(const Console &console, const QString &reached)
{
    // Read before close(), which resets the error string.
    const QString error = serial_ ? serial_->errorString() : QString();
    if (serial_)
        serial_->close();
    return console.fail(ExitPort, reached.isEmpty()
                                      ? QStringLiteral("%1: device lost (%2)").arg(port_, error)
                                      : QStringLiteral("%1: device lost %2 (%3)").arg(port_, reached, error));
}

} // namespace ddsctl
