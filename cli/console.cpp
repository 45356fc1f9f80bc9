/*
 * Sends results to stdout, and messages, errors and progress to stderr, with direct write() calls.
 * Console::result and Console::write both go through writeStdout, which keeps the first stdout
 * failure in stdoutErrno, shared by every Console; from then on nothing more is written there. A
 * reader that closed its end is also noted as SIGPIPE, so a command learns of it by asking
 * interrupted() after printing.
 */
#include "console.h"

#include "namebytes.h"
#include "signals.h"

#include <QJsonDocument>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace ddsctl {

namespace {

int stdoutErrno = 0;

// Writes all of bytes to a descriptor, through interrupted and short writes.
bool writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        // A return of 0 counts as a failure too, since retrying it could loop for ever.
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

bool writeStdout(const QByteArray &bytes)
{
    if (stdoutErrno != 0)
        return false;
    std::fflush(stdout); // nothing goes through stdio's buffer, but keep the order if it ever does
    if (writeAll(STDOUT_FILENO, bytes.constData(), size_t(bytes.size())))
        return true;
    if (errno == EPIPE)
        noteInterrupt(SIGPIPE);
    // stdoutErrno has to end up nonzero, as 0 means stdout still works; a write that returned 0
    // may leave errno at 0, hence EIO.
    stdoutErrno = errno == 0 ? EIO : errno;
    return false;
}

void writeStderr(const QByteArray &line)
{
    (void)writeAll(STDERR_FILENO, line.constData(), size_t(line.size()));
}

QByteArray jsonLine(const QJsonObject &object)
{
    // Newlines inside strings are escaped and the compact form adds none, so an object stays on
    // one line.
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

} // namespace

void Console::result(const QString &plain, const QJsonObject &object) const
{
    writeStdout(json_ ? jsonLine(object) : plain.toUtf8() + '\n');
}

void Console::message(const QString &text) const
{
    if (silent_)
        return;
    // Erases a progress line first, or the text would be appended to it.
    endProgress();
    writeStderr(json_ ? jsonLine(QJsonObject{{QStringLiteral("message"), text}})
                      : "ddsctl: " + shownBytes(text).toUtf8() + '\n');
}

int Console::fail(int code, const QString &text) const
{
    if (silent_)
        return code;
    endProgress();
    writeStderr(json_ ? jsonLine(QJsonObject{{QStringLiteral("error"), text}, {QStringLiteral("exit"), code}})
                      : "ddsctl: " + shownBytes(text).toUtf8() + '\n');
    return code;
}

bool Console::showsProgress() const
{
    return progress_ && !silent_ && ::isatty(STDERR_FILENO);
}

void Console::progress(const QString &text) const
{
    if (showsProgress())
        writeStderr("\r\033[K" + text.toUtf8());
}

void Console::endProgress() const
{
    if (showsProgress())
        writeStderr("\r\033[K");
}

bool Console::write(const QByteArray &bytes)
{
    return writeStdout(bytes);
}

QString Console::stdoutError()
{
    return stdoutErrno == 0 || stdoutErrno == EPIPE ? QString()
                                                    : QString::fromLocal8Bit(std::strerror(stdoutErrno));
}

} // namespace ddsctl
