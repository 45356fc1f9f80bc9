/*
 * Turns traffic with the board and with serve into readable lines on stderr. Once installWireLog()
 * has run, each wire event goes through wireText() for its wording and logLine() for the time
 * stamp and the write. logServed() joins at logLine() and shares the same clock.
 */
#include "wirelog.h"

#include "frames.h"
#include "tablefile.h"

#include <QElapsedTimer>

#include <unistd.h>

namespace ddsctl {

namespace {

// The bytes as a C string literal: what a terminal would hide shows.
QString quoted(const QByteArray &bytes)
{
    QString text = QStringLiteral("\"");
    for (char c : bytes) {
        switch (c) {
        case '\r': text += QStringLiteral("\\r"); break;
        case '\n': text += QStringLiteral("\\n"); break;
        case '\t': text += QStringLiteral("\\t"); break;
        case '"': text += QStringLiteral("\\\""); break;
        case '\\': text += QStringLiteral("\\\\"); break;
        default:
            // Bytes from 0x80 up fail this test whether char is signed (negative) or unsigned
            // (above 0x7E); uchar then keeps the escape to two digits, 0xFF giving \xff.
            if (c >= 0x20 && c < 0x7F)
                text += QLatin1Char(c);
            else
                text += QStringLiteral("\\x%1").arg(uchar(c), 2, 16, QLatin1Char('0'));
        }
    }
    return text + QLatin1Char('"');
}

QString hex(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex(' ').toUpper());
}

} // namespace

QString wireText(ddslink::WireEvent event, const QByteArray &bytes)
{
    switch (event) {
    case ddslink::WireEvent::Received: return QStringLiteral("< ") + quoted(bytes);
    case ddslink::WireEvent::Dropped:
        return QStringLiteral("< ") + quoted(bytes) + QStringLiteral(" dropped, unread");
    case ddslink::WireEvent::Sent: break;
    }
    const QString meaning = ddslink::frameMeaning(bytes);
    if (!meaning.isEmpty())
        return QStringLiteral("> %1  %2").arg(hex(bytes), meaning);
    // Only bytes without a frame meaning get here; any other length falls through to bare hex.
    if (bytes.size() == ddslink::tableSize)
        return QStringLiteral("> %1 table bytes: %2").arg(bytes.size()).arg(hex(bytes));
    return QStringLiteral("> ") + hex(bytes);
}

namespace {

// Invalid until installWireLog() starts it, which is how logServed() knows whether to write.
QElapsedTimer logClock;

void logLine(const QString &where, const QString &text)
{
    // 251034000 ns becomes "   251.034". Passing where and text in one arg() call keeps a "%1"
    // inside either from being substituted.
    const QByteArray line = QStringLiteral("ddsctl: %1 %2 %3\n")
                                .arg(logClock.nsecsElapsed() / 1e6, 10, 'f', 3)
                                .arg(where, text)
                                .toUtf8();
    // One write a line: lines from probes on several threads do not mix.
    (void)!::write(STDERR_FILENO, line.constData(), size_t(line.size()));
}

} // namespace

void installWireLog()
{
    // Started before the callback is set, since elapsed time on an unstarted timer is undefined.
    logClock.start();
    ddslink::setWireLog([](const QString &port, ddslink::WireEvent event, const QByteArray &bytes) {
        logLine(port, wireText(event, bytes));
    });
}

void logServed(const QString &where, bool sent, const QByteArray &line)
{
    if (logClock.isValid())
        logLine(where, (sent ? QStringLiteral("> ") : QStringLiteral("< ")) + quoted(line));
}

} // namespace ddsctl
