/*
 * Gives a command its session with one generator, either straight on the serial port or through
 * the socket of a serve process that holds that port, and turns a failure into one message and one
 * exit code. connect() looks for a served port first, then searches the ports themselves, and for
 * `auto` comes back to a served candidate when the search found none free. connectServed() sets
 * served_, and from then on that pointer is the switch by which stopAndClose() and lostExit()
 * choose their path. It stays set even when that connection fails.
 */
#include "devicesession.h"

#include "signals.h"

#include "portchoice.h"
#include "ttyfacts.h"

#include <QFileInfo>

#include <csignal>

namespace ddsctl {

namespace {

// A reader that goes away, as in `ddsctl ... | head`, ends the command by a signal just as Ctrl-C
// does, so SIGPIPE gets words of its own.
QString interruptMessage()
{
    return interruptSignal() == SIGPIPE ? QStringLiteral("stdout closed; output stopped")
                                        : QStringLiteral("interrupted; output stopped");
}

// There is no default case, so a compiler that warns about enums can point at an outcome added
// later. Both interrupted outcomes leave the switch and take their code from the signal.
int exitFor(ddslink::ConnectResult::Outcome outcome)
{
    switch (outcome) {
    case ddslink::ConnectResult::Connected: return ExitOk;
    case ddslink::ConnectResult::NotFound:
    case ddslink::ConnectResult::NotAGenerator: return ExitDevice;
    case ddslink::ConnectResult::Ambiguous: return ExitUsage;
    case ddslink::ConnectResult::PortUnavailable:
    case ddslink::ConnectResult::Lost: return ExitPort;
    case ddslink::ConnectResult::SearchInterrupted:
    case ddslink::ConnectResult::Interrupted: break;
    }
    return interruptExitCode();
}

} // namespace

ddslink::ConnectSettings connectSettings(const GlobalOptions &options)
{
    ddslink::ConnectSettings settings;
    settings.port = options.port;
    settings.waitMs = options.waitMs;
    // The function itself, not its result, so that the search can ask it anew while it waits.
    settings.stop = interrupted;
    return settings;
}

int connectExit(const ddslink::ConnectResult &result, const Console &console)
{
    for (const QString &note : result.notes)
        console.message(note);
    if (result.connected())
        return ExitOk;
    // The named port's identification was cut short: its break is sent, and
    // the words say why the output stopped.
    const QString text =
        result.outcome == ddslink::ConnectResult::Interrupted ? interruptMessage() : result.message;
    return console.fail(exitFor(result.outcome), text);
}

namespace {

// The port `auto` would take when a serve holds it: the generator
// remembered, when its port is served.
bool rememberedServed(ServedPort *served)
{
    const ddslink::RememberedGenerator remembered = ddslink::loadRemembered();
    if (remembered.isEmpty())
        return false;
    for (const ServedPort &port : servedPorts()) {
        const ddslink::TtyFacts facts = ddslink::ttyFacts(port.device);
        // A serial number still matches when the generator has moved, say from ttyUSB0 to ttyUSB1.
        // Without one the path is all there is; it is resolved first, so that a remembered symlink
        // equals the device it points to.
        const bool same = remembered.serialNumber.isEmpty()
                              ? QFileInfo(remembered.path).canonicalFilePath() == port.device
                              : facts.usbSerial == remembered.serialNumber;
        if (same) {
            *served = port;
            return true;
        }
    }
    return false;
}

// The one candidate of `auto` that a serve holds; false for none or more.
bool servedCandidate(ServedPort *served)
{
    QStringList devices;
    for (const ddslink::PortDescription &candidate : ddslink::autoCandidates())
        devices << QFileInfo(candidate.path).canonicalFilePath();
    // Counting goes on past the first match, because a second one makes the choice ambiguous.
    // *served is filled by then, so callers must go by the return value.
    int found = 0;
    for (const ServedPort &port : servedPorts())
        if (devices.contains(port.device) && found++ == 0)
            *served = port;
    return found == 1;
}

} // namespace

int Session::connect(const GlobalOptions &options, const Console &console)
{
    ServedPort served;
    const bool automatic = options.port == QLatin1String("auto");
    if (!options.direct) {
        if (automatic ? rememberedServed(&served) : findServed(options.port, &served))
            return connectServed(served, automatic ? served.port : options.port, console);
    }
    const ddslink::ConnectResult result = ddslink::Session::connect(connectSettings(options));
    // `auto` that found no generator free: the one a serve holds among its
    // candidates, if one alone does.
    const bool noneFree = result.outcome == ddslink::ConnectResult::NotFound
                          || result.outcome == ddslink::ConnectResult::PortUnavailable;
    // Other outcomes, such as Ambiguous or an interruption, are reported as they stand.
    if (automatic && !options.direct && noneFree && servedCandidate(&served))
        return connectServed(served, served.port, console);
    return connectExit(result, console);
}

int Session::connectServed(const ServedPort &served, const QString &port, const Console &console)
{
    served_ = std::make_unique<ServedLink>();
    servedPort_ = port;
    if (!served_->connectTo(served))
        return console.fail(ExitPort, QStringLiteral("%1: %2").arg(port, served_->errorString()));
    // The socket works but there is no generator behind it, hence ExitDevice and not ExitPort.
    if (served_->ident().isEmpty())
        return console.fail(
            ExitDevice,
            QStringLiteral("%1: no generator answered ddsctl serve (pid %2)").arg(port).arg(served.pid));
    return ExitOk;
}

void Session::stopAndClose()
{
    if (!served_) {
        ddslink::Session::stopAndClose();
        return;
    }
    // A stop can travel only over an open socket; close() is called in both cases.
    if (served_->isOpen())
        (void)served_->stop(); // the socket closes either way
    served_->close();
}

int Session::interruptExit(const Console &console)
{
    // Stopped before anything is written, so that a slow stderr does not delay the break.
    stopAndClose();
    return console.fail(interruptExitCode(), interruptMessage());
}

int Session::lostExit(const Console &console, const QString &reached)
{
    if (!served_)
        return console.fail(ExitPort, lostMessage(reached));
    // The space belongs to the text, so that %2 leaves no gap when nothing was reached.
    const QString at = reached.isEmpty() ? QString() : QLatin1Char(' ') + reached;
    // arg() with all three texts replaces the markers in one pass, so a percent sign in an error
    // text is not taken for a marker.
    if (served_->gone())
        return console.fail(ExitPort, QStringLiteral("%1: the instrument went away%2 (%3)")
                                          .arg(servedPort_, at, served_->errorString()));
    if (!served_->refusal().isEmpty())
        return console.fail(
            ExitUsage, QStringLiteral("%1: refused%2 (%3)").arg(servedPort_, at, served_->errorString()));
    return console.fail(
        ExitPort, QStringLiteral("%1: device lost%2 (%3)").arg(servedPort_, at, served_->errorString()));
}

} // namespace ddsctl
