// How ddsctl ends on a signal. SIGINT, SIGQUIT (Ctrl-\), SIGTERM, SIGHUP and
// SIGPIPE (and EPIPE on stdout, which is SIGPIPE when it is handled) are all
// taken as Ctrl-C is: the first one is remembered, a command stops what it
// plays, sends its break, writes what it measured and exits with 128 + the
// signal's number. No core dump for Ctrl-\: the tone would play on.
#ifndef DDSCTL_SIGNALS_H
#define DDSCTL_SIGNALS_H

namespace ddsctl {

void installInterruptHandlers();
// SIGHUP ignored when ddsctl started (nohup) stays ignored: the session's end
// is then not the command's.
bool keptIgnored(int signal);
bool interrupted();
int interruptSignal();   // the first signal taken, 0 for none
int interruptExitCode(); // 128 + that signal
// A write to stdout failed with EPIPE: the reader is gone, as SIGPIPE says.
void noteInterrupt(int signal);
// How the message of an exit at once is written (see ExitOnSignal).
void setInterruptMessageJson(bool json);

// While one lives, a signal ends the program at once with 128 + its number:
// for waits that no flag can end (opening a FIFO without a writer, reading a
// pipe that stays quiet), and only where nothing needs undoing.
class ExitOnSignal
{
public:
    ExitOnSignal();
    ~ExitOnSignal();
    ExitOnSignal(const ExitOnSignal &) = delete;
    ExitOnSignal &operator=(const ExitOnSignal &) = delete;
};

} // namespace ddsctl

#endif
