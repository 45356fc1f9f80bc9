/*
 * Finds a generator on a serial port and holds the connection to it. A search narrows the
 * candidate ports to the remembered one when its path exists, then probes what is left in
 * parallel, one thread per port; a single port that identified stays open and passes to the
 * session. A named port is checked, opened and identified in the calling thread instead. Both ways
 * ask portHolder first and keep its descriptor until their own open has been tried. A successful
 * connect then updates the remembered generator.
 */
#include "session.h"

#include "frames.h"
#include "portaccess.h"
#include "ttyfacts.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <QThread>

#include <unistd.h>

namespace ddslink {

namespace {

// Strips every trailing CR and LF, not just one pair, so "\r\n" and "\n\r" both vanish; a line of
// nothing else becomes empty.
QByteArray withoutLineEnd(QByteArray line)
{
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    return line;
}

// The variable is a colon-separated list: "/tmp/a:/tmp/b" gives two paths, a doubled or trailing
// colon adds none, and an unset variable gives an empty list. A path that itself contains a colon
// cannot be listed.
QStringList extraPorts()
{
    return qEnvironmentVariable("QOFONWEX_EXTRA_PORTS").split(QLatin1Char(':'), Qt::SkipEmptyParts);
}

// Must describe a device the same way as the overload below: connect() remembers what that one
// returns, and the next search compares it with what this one returns. Without both USB
// identifiers the serial number stays empty too, and the device is then matched by path.
PortDescription describe(const QSerialPortInfo &info)
{
    PortDescription port;
    port.path = info.systemLocation();
    if (info.hasVendorIdentifier() && info.hasProductIdentifier()) {
        port.vendor = info.vendorIdentifier();
        port.product = info.productIdentifier();
        port.serialNumber = info.serialNumber();
    }
    return port;
}

// The port opened, with its USB identity: its own sysfs facts alone (listing
// every port, as QSerialPortInfo does, walks all of /sys/class/tty).
PortDescription describe(const QString &path)
{
    const TtyFacts facts = ttyFacts(path);
    PortDescription port;
    // Using the name from the facts turns a port given as "ttyUSB0" into "/dev/ttyUSB0", the form
    // a later search compares with. With no name there, the path is kept as it was given.
    port.path = facts.name.isEmpty() ? path : QStringLiteral("/dev/") + facts.name;
    if (facts.vendor && facts.product) {
        port.vendor = facts.vendor;
        port.product = facts.product;
        port.serialNumber = facts.usbSerial;
    }
    return port;
}

// The path counts as well as the USB identity, so a generator remembered by path that now has a
// serial number, or the reverse, is seen as a change.
bool sameGenerator(const RememberedGenerator &a, const RememberedGenerator &b)
{
    return a.vendor == b.vendor && a.product == b.product && a.serialNumber == b.serialNumber
           && a.path == b.path;
}

// Identify passes until the device answers, for at least the window's two
// passes and then as long as waitMs allows another to start (a board that
// resets when its port opens answers only once its program runs).
QByteArray identifyWithin(GeneratorLink &link, int waitMs, const std::function<bool()> &stop, bool *lost)
{
    QElapsedTimer timer;
    timer.start();
    QByteArray line;
    // With waitMs 0 this runs exactly two passes unless one ends it early; with 3000, a pass that
    // starts at 2900 ms still runs to its end. The time is checked between passes only, so the
    // total can exceed waitMs.
    for (int pass = 0; pass < 2 || timer.elapsed() < waitMs; ++pass) {
        // Asked before each pass. A stop before the first one returns an empty line and leaves
        // *lost untouched, so callers set it to false beforehand.
        if (stop && stop())
            break;
        line = link.identifyPass();
        *lost = link.lost();
        if (*lost || isIdentified(line))
            break;
    }
    return line;
}

// Qt says a port another program holds is a "permission error while locking
// the device", which sends people to the dialout group: name the holder.
QString openError(const QString &port, const QSerialPort &serial)
{
    if (serial.error() == QSerialPort::PermissionError) {
        // No descriptor is asked for here, so portHolder closes its own one before it returns.
        const QString holder = portHolder(port);
        if (!holder.isEmpty())
            return QStringLiteral("busy: ") + holder;
    }
    return serial.errorString();
}

// A named port that did not open: Qt's reason, and for a permission error
// that no other program's lock explains, what the user can do about it.
QString openFailure(const QString &port, const QSerialPort &serial)
{
    QString text = QStringLiteral("cannot open %1: %2").arg(port, openError(port, serial));
    // A holder is already named in the text by openError, and advice about groups would then
    // mislead; it is added only when none is found.
    if (serial.error() == QSerialPort::PermissionError && portHolder(port).isEmpty())
        text += QStringLiteral(". ") + permissionAdvice(portAccess(port));
    return text;
}

// Closes the busy check's read-only descriptor once the port is open.
struct CheckDescriptor {
    int fd = -1;
    ~CheckDescriptor() { release(); }
    void release()
    {
        if (fd >= 0)
            ::close(fd);
        // Forgetting the number keeps the destructor from closing it a second time after an
        // explicit release. By then another probe thread could have been given the same number for
        // its own port.
        fd = -1;
    }
};

// One port's probe; the port stays open in *keep when it identified.
ProbeResult probeOne(const QString &name, int waitMs, const std::function<bool()> &stop,
                     std::unique_ptr<QSerialPort> *keep, QThread *home)
{
    // Runs in a worker thread and reports through the result alone: busy, error, or opened with an
    // ident when the device answered as a generator. A port that is not kept closes when serial
    // goes out of scope.
    ProbeResult result;
    result.port = name;
    CheckDescriptor check;
    result.busy = portHolder(name, &check.fd, &result.note);
    if (!result.busy.isEmpty())
        return result;
    auto serial = std::make_unique<QSerialPort>();
    GeneratorLink link(serial.get());
    const bool opened = link.open(name);
    // Released only after the open attempt, whether or not it worked, so the device file has no
    // moment without an open descriptor in between.
    check.release();
    if (!opened) {
        result.error = openError(name, *serial);
        return result;
    }
    result.opened = true;
    bool lost = false;
    const QByteArray line = identifyWithin(link, waitMs, stop, &lost);
    result.lost = lost;
    if (!lost && isIdentified(line)) {
        result.ident = withoutLineEnd(line);
        if (keep) {
            // A QObject can be pushed to another thread only from the one it lives in, so this has
            // to happen here, before the worker ends. The caller could not pull the port over
            // afterwards.
            serial->moveToThread(home);
            *keep = std::move(serial);
        }
    }
    return result;
}

// Probes all ports at once, so the wait is about that of the slowest port, not the sum. The stop
// function is called from several threads at the same time and must allow that. Results and kept
// ports have the same indexes as the port list; a port that did not identify leaves a null entry
// in *keep.
QVector<ProbeResult> probeAll(const QStringList &ports, int waitMs, const std::function<bool()> &stop,
                              std::vector<std::unique_ptr<QSerialPort>> *keep)
{
    // Both containers get their full size before any thread starts: each thread writes only its
    // own element, and growing them later would move elements under a running thread.
    QVector<ProbeResult> results(ports.size());
    if (keep)
        keep->resize(size_t(ports.size()));
    QThread *home = QThread::currentThread();
    // QThreads, not std::threads: the serial port's notifiers need one.
    std::vector<std::unique_ptr<QThread>> threads;
    for (int i = 0; i < ports.size(); ++i)
        threads.emplace_back(QThread::create([&, i] {
            // The index is captured by value because the loop goes on changing it; the rest is
            // captured by reference and stays valid since the function waits for every thread.
            results[i] = probeOne(ports.at(i), waitMs, stop, keep ? &(*keep)[size_t(i)] : nullptr, home);
        }));
    for (auto &t : threads)
        t->start();
    for (auto &t : threads)
        t->wait();
    return results;
}

QString notFound(const ProbeResult &r)
{
    // Busy is tested first because such a port was never opened by the probe and carries no error
    // text.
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
    // Extra ports carry a path only, so one that is chosen in a search is compared by path with
    // what was remembered.
    for (const QString &path : extraPorts()) {
        PortDescription port;
        port.path = path;
        ports << port;
    }
    return ports;
}

QStringList allPorts()
{
    QStringList ports;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts())
        ports << info.systemLocation();
    return ports + extraPorts();
}

// With nothing to keep, each port is closed again by the time its probe ends.
QVector<ProbeResult> probe(const QStringList &ports, int waitMs, const std::function<bool()> &stop)
{
    return probeAll(ports, waitMs, stop, nullptr);
}

Session::Session() = default;
Session::~Session() = default;

// The notes are copied after either way of connecting, so a failed attempt reports them too.
ConnectResult Session::connect(const ConnectSettings &settings)
{
    notes_.clear();
    ConnectResult result =
        settings.port == QLatin1String("auto") ? connectAuto(settings) : connectNamed(settings);
    result.notes = notes_;
    // Written only when it changes: the same generator again costs no write.
    if (result.connected()) {
        const RememberedGenerator generator = rememberedFor(describe(port_));
        if (!sameGenerator(generator, loadRemembered()))
            saveRemembered(generator);
    }
    return result;
}

namespace {

ConnectResult failure(ConnectResult::Outcome outcome, const QString &message)
{
    ConnectResult result;
    result.outcome = outcome;
    result.message = message;
    return result;
}

} // namespace

ConnectResult Session::connectAuto(const ConnectSettings &settings)
{
    const QVector<PortDescription> candidates = autoCandidates();
    if (candidates.isEmpty())
        return failure(ConnectResult::NotFound,
                       QStringLiteral("no generator found: no USB serial port (ttyUSB*, ttyACM*) "
                                      "and no QOFONWEX_EXTRA_PORTS; name one with --port"));
    // The generator remembered is the one port opened while it is there.
    int remembered = rememberedAmong(loadRemembered(), candidates);
    if (remembered >= 0 && !QFileInfo::exists(candidates.at(remembered).path))
        remembered = -1; // an extra port listed, its emulator not running

    // One entry when a remembered generator is present, otherwise every candidate. From here on
    // indexes refer to this list: with three candidates and the third remembered, its result is at
    // 0, not 2.
    QStringList ports;
    for (int i = 0; i < candidates.size(); ++i)
        if (remembered < 0 || i == remembered)
            ports << candidates.at(i).path;
    std::vector<std::unique_ptr<QSerialPort>> open;
    const QVector<ProbeResult> results = probeAll(ports, settings.waitMs, settings.stop, &open);
    for (const ProbeResult &r : results)
        if (!r.note.isEmpty())
            notes_ << r.note;
    // Checked before the results are judged, since a stopped probe looks like a port that gave no
    // answer. Ports that did identify are closed as the local list is destroyed.
    if (settings.stop && settings.stop())
        return failure(ConnectResult::SearchInterrupted, QStringLiteral("interrupted"));
    QStringList found, others;
    int chosen = -1;
    for (int i = 0; i < results.size(); ++i) {
        const ProbeResult &r = results.at(i);
        if (!r.ident.isEmpty()) {
            found << QStringLiteral("%1 (%2)").arg(r.port, QString::fromUtf8(r.ident));
            // Holds the last match, which is used only after the check below has ruled out a
            // second one.
            chosen = i;
        } else {
            others << notFound(r);
        }
    }
    if (found.size() > 1)
        return failure(ConnectResult::Ambiguous,
                       QStringLiteral("more than one generator found, name one with --port: %1")
                           .arg(found.join(QStringLiteral(", "))));
    // The search is not widened to the other candidates, as that would open ports the remembered
    // generator is meant to spare. The list has exactly one entry here, so first() is the
    // remembered port.
    if (chosen < 0 && remembered >= 0)
        return failure(results.first().busy.isEmpty() ? ConnectResult::NotFound
                                                      : ConnectResult::PortUnavailable,
                       QStringLiteral("the generator remembered in %1 is on %2, which did not identify "
                                      "it: %3; name a port with --port")
                           .arg(rememberedFile(), ports.first(), notFound(results.first())));
    if (chosen < 0)
        return failure(ConnectResult::NotFound,
                       QStringLiteral("no generator found among %1").arg(others.join(QStringLiteral(", "))));
    // The port is taken over still open, so the device does not go through a second open; only the
    // link around it is new.
    serial_ = std::move(open[size_t(chosen)]);
    link_ = std::make_unique<GeneratorLink>(serial_.get());
    port_ = results.at(chosen).port;
    ident_ = results.at(chosen).ident;
    return ConnectResult{ConnectResult::Connected, QString(), {}};
}

ConnectResult Session::connectNamed(const ConnectSettings &settings)
{
    // Set up before the busy check, since openFailure reads the reason from serial_ and
    // lostMessage the one from link_.
    serial_ = std::make_unique<QSerialPort>();
    link_ = std::make_unique<GeneratorLink>(serial_.get());
    port_ = settings.port;
    CheckDescriptor check;
    QString note;
    const QString holder = portHolder(port_, &check.fd, &note);
    if (!note.isEmpty())
        notes_ << note;
    if (!holder.isEmpty())
        return failure(ConnectResult::PortUnavailable,
                       QStringLiteral("cannot open %1: busy: %2").arg(port_, holder));
    const bool opened = link_->open(port_);
    check.release();
    if (!opened)
        return failure(ConnectResult::PortUnavailable, openFailure(port_, *serial_));
    bool lost = false;
    const QByteArray line = identifyWithin(*link_, settings.waitMs, settings.stop, &lost);
    // Tested before lost and before the answer, so a user's stop is reported as an interruption
    // whatever else the last pass met.
    if (settings.stop && settings.stop()) {
        stopAndClose();
        return failure(ConnectResult::Interrupted, QString());
    }
    if (lost)
        return failure(ConnectResult::Lost, lostMessage());
    if (!ddslink::isIdentified(line)) {
        const QByteArray got = withoutLineEnd(line);
        // Silence and a wrong answer are told apart: a bare line end counts as silence, while any
        // other text is quoted to show what is on the port.
        return got.isEmpty()
                   ? failure(ConnectResult::NotFound, QStringLiteral("%1: no generator answered").arg(port_))
                   : failure(
                       ConnectResult::NotAGenerator,
                       QStringLiteral("%1: not a generator: \"%2\"").arg(port_, QString::fromUtf8(got)));
    }
    ident_ = withoutLineEnd(line);
    return ConnectResult{ConnectResult::Connected, QString(), {}};
}

// Stops the device first, because the stop needs the open port. A call without a port, or a second
// call, does nothing.
void Session::stopAndClose()
{
    if (serial_ && serial_->isOpen()) {
        // The port closes either way; nothing more can be done for a break that did not go out.
        (void)link_->stop();
        serial_->close();
    }
}

QString Session::lostMessage(const QString &reached)
{
    // The error text is fetched before the port is closed, so that closing cannot affect it. The
    // port is closed even when no progress is given in reached.
    const QString error = link_ ? link_->errorString() : QString();
    if (serial_)
        serial_->close();
    return reached.isEmpty() ? QStringLiteral("%1: device lost (%2)").arg(port_, error)
                             : QStringLiteral("%1: device lost %2 (%3)").arg(port_, reached, error);
}

} // namespace ddslink
