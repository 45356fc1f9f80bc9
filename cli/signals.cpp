/*
 * Remembers the first signal that asks the program to end, in one atomic that the handler and
 * noteInterrupt() set by an exchange from 0, so later signals do not replace it. Ordinary code
 * polls interrupted() and winds down by itself. While an ExitOnSignal lives, its count makes the
 * handler leave through exitNow() instead.
 */
#include "signals.h"

#include <atomic>
#include <csignal>
#include <initializer_list>
#include <unistd.h>

namespace ddsctl {

namespace {

std::atomic<int> takenSignal{0};
std::atomic<int> exitAtOnce{0};
std::atomic<bool> jsonMessage{false};

// Only async-signal-safe calls: the text is put together by hand.
void exitNow(int signal)
{
    // Either text fits: the longer, the JSON one, takes 30 characters, 3 digits and 2 more, 35 in
    // all.
    char text[64];
    const int code = 128 + signal;
    const char *head = jsonMessage ? "{\"error\":\"interrupted\",\"exit\":" : "ddsctl: interrupted (exit ";
    size_t n = 0;
    for (const char *p = head; *p; ++p)
        text[n++] = *p;
    text[n++] = char('0' + code / 100);
    text[n++] = char('0' + code / 10 % 10);
    text[n++] = char('0' + code % 10);
    for (const char *p = jsonMessage ? "}\n" : ")\n"; *p; ++p)
        text[n++] = *p;
    (void)!::write(STDERR_FILENO, text, n);
    ::_exit(code);
}

void onSignal(int signal)
{
    int none = 0;
    takenSignal.compare_exchange_strong(none, signal);
    if (exitAtOnce > 0)
        exitNow(takenSignal);
}

} // namespace

bool keptIgnored(int signal)
{
    struct sigaction now = {};
    return signal == SIGHUP && sigaction(signal, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
}

void installInterruptHandlers()
{
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT})
        if (!keptIgnored(signal))
            sigaction(signal, &action, nullptr);
    // A file-size limit (ulimit -f) is an error on the write, not the end.
    std::signal(SIGXFSZ, SIG_IGN);
}

bool interrupted()
{
    return takenSignal != 0;
}

int interruptSignal()
{
    return takenSignal;
}

int interruptExitCode()
{
    return 128 + (takenSignal != 0 ? int(takenSignal) : SIGINT);
}

void noteInterrupt(int signal)
{
    int none = 0;
    takenSignal.compare_exchange_strong(none, signal);
}

void setInterruptMessageJson(bool json)
{
    jsonMessage = json;
}

ExitOnSignal::ExitOnSignal()
{
    // The count goes up before the test: a signal taken earlier is found here, a later one ends
    // the program in the handler, so none slips between.
    if (exitAtOnce++ == 0 && takenSignal != 0)
        exitNow(takenSignal);
}

ExitOnSignal::~ExitOnSignal()
{
    --exitAtOnce;
}

} // namespace ddsctl
