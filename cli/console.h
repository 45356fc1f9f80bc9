// What ddsctl prints: one line per result on stdout (plain text, or one JSON
// object per line with --json), messages and errors on stderr as "ddsctl: ..."
// (with --json one JSON object a line there too).
#ifndef DDSCTL_CONSOLE_H
#define DDSCTL_CONSOLE_H

#include <QJsonObject>
#include <QString>

namespace ddsctl {

// Exit codes, the same for every command; a signal ends with 128 + its number
// (130 SIGINT, 131 SIGQUIT, 129 SIGHUP, 141 SIGPIPE, 143 SIGTERM).
enum Exit : int {
    ExitOk = 0,
    ExitDevice = 1, // did not identify, answered ERR or did not answer, an incomplete reply
    ExitUsage = 2,  // usage or bad input
    ExitPort = 3,   // the port cannot be opened or was lost (a write timed out too)
    ExitIo = 3,     // an output could not be written
};

class Console
{
public:
    // silent: no messages at all (a search repeated in the background);
    // progress false: no progress line (-q).
    explicit Console(bool json = false, bool silent = false, bool progress = true)
        : json_(json)
        , silent_(silent)
        , progress_(progress)
    {}

    bool json() const { return json_; }
    // One result: the plain line, or the JSON object as one line. A reader
    // that has gone (EPIPE) counts as SIGPIPE; see stdoutError().
    void result(const QString &plain, const QJsonObject &object) const;
    // A note or a warning on stderr: "ddsctl: text", or {"message": text}.
    void message(const QString &text) const;
    // The error that ends a command: "ddsctl: text", or {"error": text,
    // "exit": code}. Returns code, for `return console.fail(ExitUsage, "...")`.
    int fail(int code, const QString &text) const;
    // A progress line that rewrites itself: on stderr when it is a terminal,
    // --json or not, unless --quiet (progress false) or silent.
    bool showsProgress() const;
    void progress(const QString &text) const;
    void endProgress() const;
    // Raw bytes to stdout (a table file, a picture); false when they could
    // not all be written.
    static bool write(const QByteArray &bytes);
    // Why stdout could not be written (other than a reader that went away),
    // empty while it could.
    static QString stdoutError();

private:
    bool json_;
    bool silent_;
    bool progress_;
};

} // namespace ddsctl

#endif
