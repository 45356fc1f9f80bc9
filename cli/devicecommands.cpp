// ports, identify, run, load and stop: a few steps each over a Session.
#include "commandline.h"
#include "commands.h"
#include "devicesession.h"
#include "servedport.h"
#include "signals.h"

#include "frames.h"
#include "generatorlink.h"
#include "tablefile.h"
#include "tablepresets.h"

#include <QFile>
#include <QJsonObject>
#include <QMap>
#include <QSerialPort>

#include <csignal>

namespace ddsctl {

namespace {

// Defined ahead of runSpec and loadSpec, which build their texts from it during static
// initialisation. Within one source file that runs in order of definition, so moved below them it
// would be read before it is constructed.
const QString tableFileForm =
    QStringLiteral("lines of integers 0..255 (taken modulo 256), blank lines and # comments allowed");

// The values follow CommandSpec's field order: name, usage, summary, arguments, options, examples.
// The two argument counts are left at their default of 0, so a positional argument is a usage
// error, as it is for identify and stop.
const CommandSpec portsSpec{
    QStringLiteral("ports"),
    QStringLiteral("[--probe]"),
    QStringLiteral("The serial ports Qt finds, then the paths in QOFONWEX_EXTRA_PORTS, one a line;\n"
                   "one a running serve holds shows \"served\", its pid and its socket.\n"
                   "With --probe every port is identified at once; a port held by another program\n"
                   "(a lock file or an exclusive open) is not opened and shows \"busy\"."),
    {},
    {{{QStringLiteral("probe")},
      QString(),
      QStringLiteral("identify every port listed (opening one resets an Arduino-class board on it)"),
      QString()}},
    {QStringLiteral("ddsctl ports --probe")}};

const CommandSpec identifySpec{
    QStringLiteral("identify"),
    QString(),
    QStringLiteral("Finds the generator (--port, else auto), identifies it with the window's two-pass\n"
                   "handshake and prints its identification line. A generator identified is\n"
                   "remembered for --port auto."),
    {},
    {},
    {QStringLiteral("ddsctl --port /dev/ttyUSB0 identify")}};

// The closing 2 and 2 are minArguments and maxArguments: WAVE and FREQ must both be given. This
// lets runCommand read positional(0) and positional(1) without a check of its own; a missing one
// would read as an empty string.
const CommandSpec runSpec{
    QStringLiteral("run"),
    QStringLiteral("WAVE FREQ [--table FILE]"),
    QStringLiteral("Starts WAVE at FREQ as the window's RUN does (break, 250 ms pause, frame; after\n"
                   "the handshake's break only the rest of its pause) and prints the device's reply\n"
                   "line; a reply that does not end within 250 ms is printed and said to be\n"
                   "incomplete (exit 1). Through a running serve: no handshake, no break where none\n"
                   "is needed."),
    {{QStringLiteral("WAVE"),
      QStringLiteral("sine, triangle, ramp-up, ramp-down or arb (also sin, tri, up, down)")},
     {QStringLiteral("FREQ"), QStringLiteral("1000, 440.5, 1k, 2.5kHz, 20Hz: 0..50000 Hz")}},
    {{{QStringLiteral("table")},
      QStringLiteral("FILE"),
      QStringLiteral("the table arb uploads first: ") + tableFileForm,
      QString()}},
    {QStringLiteral("ddsctl run sine 1k"), QStringLiteral("ddsctl run arb 200 --table pulse.table")},
    2,
    2};

const CommandSpec loadSpec{QStringLiteral("load"),
                           QStringLiteral("FILE"),
                           QStringLiteral("Uploads a table file without starting it (arb then plays it)."),
                           {{QStringLiteral("FILE"), QStringLiteral("the table: ") + tableFileForm}},
                           {},
                           {QStringLiteral("ddsctl load pulse.table")},
                           1,
                           1};

const CommandSpec stopSpec{
    QStringLiteral("stop"),         QString(), QStringLiteral("A break: the output stops."), {}, {},
    {QStringLiteral("ddsctl stop")}};

// Trimming also drops the line end, so this text cannot tell whether a reply was complete;
// runCommand looks at the raw bytes for that.
QString replyText(const QByteArray &reply)
{
    return ddslink::cleanReply(reply).trimmed();
}

// Exit code for a reply: no answer and ERR are the device's failures.
int replyCode(const QString &reply, const Console &console, const QString &port)
{
    // The reply was trimmed by replyText, so one made of nothing but white space counts as no
    // reply too.
    if (reply.isEmpty())
        return console.fail(ExitDevice, QStringLiteral("%1: no reply").arg(port));
    if (reply.startsWith(QLatin1String("ERR")))
        return console.fail(ExitDevice, QStringLiteral("%1: device answered %2").arg(port, reply));
    return ExitOk;
}

// Fills *table from a preset or a file. On false the error has gone through console.fail and *code
// holds the exit code to return; on true *code is left as it was.
bool readTable(const QString &path, const Console &console, QByteArray *table, int *code)
{
    QString error;
    const QString preset = presetName(path);
    // A path that presetName recognises is never opened as a file, even if a file of that name
    // exists.
    if (!preset.isEmpty()) {
        if (presetTable(preset, table, &error))
            return true;
        *code = console.fail(ExitUsage, error);
        return false;
    }
    int values = 0;
    // Declared outside the block so that the signal guard and the file are gone before the outcome
    // of the read is reported; only opening and reading need the guard.
    bool read;
    {
        const ExitOnSignal exitOnSignal; // a FIFO with no writer waits in its open
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            *code =
                console.fail(ExitUsage, QStringLiteral("cannot open %1: %2").arg(path, file.errorString()));
            return false;
        }
        read = ddslink::readTableStrict(file, table, &values, &error);
    }
    if (!read) {
        *code = console.fail(ExitUsage, QStringLiteral("cannot read table %1: %2").arg(path, error));
        return false;
    }
    // A long or a short table is not an error: the count only decides which note is given. Exactly
    // tableSize values pass without one, and a file of 10 values is told that the other tableSize
    // - 10 are 0.
    if (values > ddslink::tableSize)
        console.message(QStringLiteral("%1 holds %2 values: the first %3 are used")
                            .arg(path)
                            .arg(values)
                            .arg(ddslink::tableSize));
    else if (values < ddslink::tableSize)
        console.message(QStringLiteral("%1 holds %2 value(s): the other %3 are 0")
                            .arg(path)
                            .arg(values)
                            .arg(ddslink::tableSize - values));
    return true;
}

} // namespace

// Splits the ports into served and free, probes the free ones in one call if asked, then prints
// them all in their original order. A port that does not identify is just a line of output: the
// exit code stays 0 unless the command was interrupted.
int portsCommand(const GlobalOptions &options, const Console &console, const QStringList &arguments)
{
    ParsedArguments parsed;
    int code = ExitOk;
    if (!beginCommand(portsSpec, arguments, console, &parsed, &code))
        return code;

    const QStringList all = ddslink::allPorts();
    // A port a serve holds is its: listed as served, never probed.
    QMap<QString, ServedPort> served;
    QStringList free;
    for (const QString &port : all) {
        ServedPort by;
        if (findServed(port, &by))
            served.insert(port, by);
        else
            free << port;
    }
    const bool probing = parsed.isSet(QStringLiteral("probe"));
    // A probe is the handshake alone: two passes, not the --wait for a resetting board.
    Q_UNUSED(options)
    const QVector<ddslink::ProbeResult> probed =
        probing ? ddslink::probe(free, 0, interrupted) : QVector<ddslink::ProbeResult>();
    for (const QString &port : all) {
        if (served.contains(port)) {
            const ServedPort &by = served[port];
            console.result(
                QStringLiteral("%1\tserved: pid %2, %3").arg(port).arg(by.pid).arg(by.socket),
                QJsonObject{{QStringLiteral("port"), port},
                            {QStringLiteral("served"), QJsonObject{{QStringLiteral("pid"), by.pid},
                                                                   {QStringLiteral("socket"), by.socket},
                                                                   {QStringLiteral("listen"), by.listen}}}});
            continue;
        }
        if (!probing) {
            console.result(port, QJsonObject{{QStringLiteral("port"), port}});
            continue;
        }
        // probed runs parallel to free, not to all, so the port's place in free is the index. With
        // ports A, B, C and B served, free is A, C and the result for C is at 1. Served ports have
        // no entry and have already been skipped.
        const ddslink::ProbeResult &r = probed.at(int(free.indexOf(port)));
        if (!r.note.isEmpty())
            console.message(r.note);
        QJsonObject object{{QStringLiteral("port"), r.port}};
        QString plain;
        if (!r.ident.isEmpty()) {
            object.insert(QStringLiteral("ident"), QString::fromUtf8(r.ident));
            plain = QStringLiteral("%1\tgenerator: %2").arg(r.port, QString::fromUtf8(r.ident));
        } else {
            // The null keeps the ident key in the object of every probed port, which sets a port
            // that gave no identification apart from one merely listed, whose object has no such
            // key.
            object.insert(QStringLiteral("ident"), QJsonValue::Null);
            QString why = r.opened ? (r.lost ? QStringLiteral("lost") : QStringLiteral("no answer"))
                                   : QStringLiteral("cannot open: ") + r.error;
            // Busy replaces the reason chosen above, because a busy port is not opened either and
            // would otherwise be shown as one that cannot be opened. In the JSON object busy and
            // error therefore never appear together.
            if (!r.busy.isEmpty()) {
                why = QStringLiteral("busy: ") + r.busy;
                object.insert(QStringLiteral("busy"), r.busy);
            } else if (!r.opened) {
                object.insert(QStringLiteral("error"), r.error);
            }
            plain = QStringLiteral("%1\t%2").arg(r.port, why);
        }
        console.result(plain, object);
    }
    // Asked after the last line is printed, so that a stdout closed during the listing, noted as
    // SIGPIPE, ends in exit code 141, just as a signal during the probe gives its own code.
    return interrupted() ? interruptExitCode() : ExitOk;
}

int identifyCommand(const GlobalOptions &options, const Console &console, const QStringList &arguments)
{
    ParsedArguments parsed;
    int code = ExitOk;
    if (!beginCommand(identifySpec, arguments, console, &parsed, &code))
        return code;
    Session session;
    if ((code = session.connect(options, console)) != ExitOk)
        return code;
    const QString ident = QString::fromUtf8(session.ident());
    console.result(ident,
                   QJsonObject{{QStringLiteral("port"), session.port()}, {QStringLiteral("ident"), ident}});
    return interrupted() ? interruptExitCode() : ExitOk; // done: what plays now is what was asked for
}

// Checks the wave, the frequency and the table before connecting, so bad input never opens the
// port or disturbs a tone already playing. Then it uploads the table for arb, starts the wave and
// judges the reply: first a lost port, then a signal, then the device's answer, and last whether
// the line was complete.
int runCommand(const GlobalOptions &options, const Console &console, const QStringList &arguments)
{
    ParsedArguments parsed;
    int code = ExitOk;
    if (!beginCommand(runSpec, arguments, console, &parsed, &code))
        return code;

    ddsproto::Wave wave;
    const QString waveText = parsed.positional(0);
    if (!parseWave(waveText, &wave))
        return console.fail(
            ExitUsage,
            QStringLiteral("unknown wave \"%1\" (sine, triangle, ramp-up, ramp-down, arb)").arg(waveText));
    double hz = 0;
    QString error;
    if (!parseFrequency(parsed.positional(1), &hz, &error))
        return console.fail(ExitUsage, error);
    QByteArray table;
    const bool hasTable = parsed.isSet(QStringLiteral("table"));
    // Table and arb go together both ways: arb without --table is refused, even after a load, and
    // --table with another wave is refused rather than ignored. For the other waves table thus
    // stays empty, which skips the upload below.
    if (wave == ddsproto::Wave::Arbitrary) {
        if (!hasTable)
            return console.fail(ExitUsage, QStringLiteral("arb needs --table FILE"));
        if (!readTable(parsed.value(QStringLiteral("table")), console, &table, &code))
            return code;
    } else if (hasTable) {
        return console.fail(ExitUsage, QStringLiteral("--table goes with arb only"));
    }

    Session session;
    if ((code = session.connect(options, console)) != ExitOk)
        return code;
    ddslink::GeneratorLink &link = session.link();
    if (!table.isEmpty() && !link.upload(table))
        return session.lostExit(console);
    // A signal during the connection or the upload is handled before the start, so no new tone
    // begins.
    if (interrupted())
        return session.interruptExit(console);
    const quint32 tuning = ddslink::tuningValue(hz);
    const ddslink::Exchange exchange =
        link.start(ddslink::waveformFrame(ddsproto::opcodeOfWave(wave), tuning), ddslink::ReplyEnd::LineEnd);
    const QByteArray &bytes = exchange.reply;
    const QString reply = replyText(bytes);
    // Asked before the reply is judged: a lost port can leave the reply empty, and would then be
    // reported as a device that did not reply.
    if (!exchange.sent || link.lost())
        return session.lostExit(console);
    if (interrupted())
        return session.interruptExit(console);
    if ((code = replyCode(reply, console, session.port())) != ExitOk)
        return code;
    // Printed before the check for a line end, so a cut reply is shown as well as failed: the
    // bytes OK with no newline print OK and then exit with 1. tuning is cast to qint64 because
    // QJsonValue has no constructor for quint32.
    console.result(reply, QJsonObject{{QStringLiteral("port"), session.port()},
                                      {QStringLiteral("wave"), waveKey(wave)},
                                      {QStringLiteral("hz"), hz},
                                      {QStringLiteral("tuning"), qint64(tuning)},
                                      {QStringLiteral("reply"), reply}});
    if (!bytes.contains('\n'))
        return console.fail(ExitDevice,
                            QStringLiteral("%1: incomplete reply: the line did not end within %2 ms")
                                .arg(session.port())
                                .arg(ddslink::replyWaitMs));
    // Done: the tone is what was asked for, so a signal now leaves it on.
    if (interrupted())
        return console.fail(interruptExitCode(),
                            QStringLiteral("%1 once the device had confirmed: the tone plays on (ddsctl stop "
                                           "ends it)")
                                .arg(interruptSignal() == SIGPIPE ? QStringLiteral("stdout closed")
                                                                  : QStringLiteral("interrupted")));
    return ExitOk;
}

// Reads the table before connecting, so a file that cannot be read leaves the board untouched.
// There is no reply to judge here: success is upload() returning true on a link that is not lost.
int loadCommand(const GlobalOptions &options, const Console &console, const QStringList &arguments)
{
    ParsedArguments parsed;
    int code = ExitOk;
    if (!beginCommand(loadSpec, arguments, console, &parsed, &code))
        return code;
    QByteArray table;
    if (!readTable(parsed.positional(0), console, &table, &code))
        return code;
    Session session;
    if ((code = session.connect(options, console)) != ExitOk)
        return code;
    if (!session.link().upload(table) || session.link().lost())
        return session.lostExit(console);
    if (interrupted())
        return session.interruptExit(console);
    console.result(QStringLiteral("loaded %1 values").arg(table.size()),
                   QJsonObject{{QStringLiteral("port"), session.port()}});
    return interrupted() ? interruptExitCode() : ExitOk; // done: what plays now is what was asked for
}

int stopCommand(const GlobalOptions &options, const Console &console, const QStringList &arguments)
{
    ParsedArguments parsed;
    int code = ExitOk;
    if (!beginCommand(stopSpec, arguments, console, &parsed, &code))
        return code;
    Session session;
    if ((code = session.connect(options, console)) != ExitOk)
        return code;
    // The link is asked as well as stop() itself, so that "stopped" is not printed for a port that
    // was lost on the way.
    if (!session.link().stop() || session.link().lost())
        return session.lostExit(console);
    console.result(QStringLiteral("stopped"), QJsonObject{{QStringLiteral("port"), session.port()}});
    // No signal check comes before the result: the break has been sent by then, so an interrupt
    // changes only the exit code.
    return interrupted() ? interruptExitCode() : ExitOk;
}

} // namespace ddsctl
