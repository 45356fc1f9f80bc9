// The session with one generator as ddsctl's commands use it: found and
// opened as the global options say, its outcomes told as messages and exit
// codes.
#ifndef DDSCTL_DEVICESESSION_H
#define DDSCTL_DEVICESESSION_H

#include "console.h"
#include "options.h"
#include "signals.h"

#include "servedlink.h"
#include "session.h"

#include <memory>

namespace ddsctl {

// --port and --wait as the search takes them; a signal ends the search.
ddslink::ConnectSettings connectSettings(const GlobalOptions &options);
// The exit code for what a search found, after its message on failure
// (1 no answer, 2 more than one, 3 cannot open, busy or lost, 128 + a signal);
// its notes are said first, whatever it found.
int connectExit(const ddslink::ConnectResult &result, const Console &console);

// The generator a command drives: through a running serve that holds its
// port (unless --direct), else the port itself.
class Session : public ddslink::Session
{
public:
    // Finds (for `auto`), opens and identifies the generator; returns an
    // exit code after a message on failure (see connectExit). A port that
    // a serve holds is reached through its socket: no port opened, no
    // handshake (the instrument identified the generator).
    int connect(const GlobalOptions &options, const Console &console);

    bool served() const { return served_ != nullptr; }
    ddslink::GeneratorLink &link() { return served_ ? *served_ : ddslink::Session::link(); }
    const QString &port() const { return served_ ? servedPort_ : ddslink::Session::port(); }
    const QByteArray &ident() const { return served_ ? served_->ident() : ddslink::Session::ident(); }

    // A break so the output stops (OUTP OFF through serve), then the port
    // or the socket closed.
    void stopAndClose();
    // After a signal: a break so the output stops, the port closed; returns
    // 128 + the signal's number.
    int interruptExit(const Console &console);
    // The device vanished: says so (with what was reached) and returns 3.
    // Through serve also: the instrument went away (3), or refused what
    // was asked (its error, 2).
    int lostExit(const Console &console, const QString &reached = QString());

private:
    int connectServed(const ServedPort &served, const QString &port, const Console &console);

    std::unique_ptr<ServedLink> served_;
    QString servedPort_;
};

} // namespace ddsctl

#endif
