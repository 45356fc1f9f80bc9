// The session with one generator as ddsctl's commands use it: found and
// opened as the global options say, its outcomes told as messages and exit
// codes.
#ifndef DDSCTL_DEVICESESSION_H
#define DDSCTL_DEVICESESSION_H

#include "console.h"
#include "options.h"
#include "signals.h"

#include "session.h"

namespace ddsctl {

// --port and --wait as the search takes them; a signal ends the search.
ddslink::ConnectSettings connectSettings(const GlobalOptions &options);
// The exit code for what a search found, after its message on failure
// (1 no answer, 2 more than one, 3 cannot open, busy or lost, 128 + a signal);
// its notes are said first, whatever it found.
int connectExit(const ddslink::ConnectResult &result, const Console &console);

class Session : public ddslink::Session
{
public:
    // Finds (for `auto`), opens and identifies the generator; returns an
    // exit code after a message on failure (see connectExit).
    int connect(const GlobalOptions &options, const Console &console);

    // After a signal: a break so the output stops, the port closed; returns
    // 128 + the signal's number.
    int interruptExit(const Console &console);
    // The device vanished: says so (with what was reached) and returns 3.
    int lostExit(const Console &console, const QString &reached = QString());
};

} // namespace ddsctl

#endif
