#include "devicesession.h"

#include "signals.h"

#include <csignal>

namespace ddsctl {

namespace {

QString interruptMessage()
{
    return interruptSignal() == SIGPIPE ? QStringLiteral("stdout closed; output stopped")
                                        : QStringLiteral("interrupted; output stopped");
}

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

int Session::connect(const GlobalOptions &options, const Console &console)
{
    return connectExit(ddslink::Session::connect(connectSettings(options)), console);
}

int Session::interruptExit(const Console &console)
{
    stopAndClose();
    return console.fail(interruptExitCode(), interruptMessage());
}

int Session::lostExit(const Console &console, const QString &reached)
{
    return console.fail(ExitPort, lostMessage(reached));
}

} // namespace ddsctl
