// What ddsctl prints: one line per result on stdout (plain text, or one JSON
// object per line with --json), messages and errors on stderr as "ddsctl: ...".
#ifndef DDSCTL_CONSOLE_H
#define DDSCTL_CONSOLE_H

#include <QJsonObject>
#include <QString>

namespace ddsctl {

// Exit codes, the same for every command.
enum Exit : int {
    ExitOk = 0,
    ExitDevice = 1, // did not identify, answered ERR, or did not answer
    ExitUsage = 2,  // usage or bad input
    ExitPort = 3,   // the port cannot be opened or was lost
    ExitInterrupted = 130,
};

class Console
{
public:
    // quiet: no messages (a search repeated in the background).
    explicit Console(bool json = false, bool quiet = false)
        : json_(json)
        , quiet_(quiet)
    {}

    bool json() const { return json_; }
    // One result: the plain line, or the JSON object as one line.
    void result(const QString &plain, const QJsonObject &object) const;
    // A message or an error on stderr, prefixed "ddsctl: ".
    void message(const QString &text) const;
    // Returns code after saying why: for `return console.fail(ExitUsage, "...")`.
    int fail(int code, const QString &text) const;
    // A progress line that rewrites itself; shown only on a terminal without --json.
    bool showsProgress() const;
    void progress(const QString &text) const;
    void endProgress() const;
    // Raw bytes to stdout (a table file, an image).
    static void write(const QByteArray &bytes);

private:
    bool json_;
    bool quiet_;
};

} // namespace ddsctl

#endif
