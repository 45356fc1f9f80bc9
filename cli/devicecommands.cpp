// ports, identify, run, load and stop: a few steps each over a Session.
#include "commands.h"
#include "session.h"

#include "frames.h"
#include "tablefile.h"

#include <QCommandLineParser>
#include <QJsonObject>
#include <QSerialPort>

namespace ddsctl {

namespace {

// Parses a command's own arguments; false with the exit code in *code.
bool parseArguments(QCommandLineParser &parser, const QString &usage, const QStringList &arguments,
                    const Console &console, int *code)
{
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("This help."));
    parser.addOption(help);
    if (!parser.parse(QStringList(QStringLiteral("ddsctl")) + arguments)) {
        *code = console.fail(ExitUsage, parser.errorText() + QStringLiteral("\nusage: ddsctl ") + usage);
        return false;
    }
    if (parser.isSet(help)) {
        Console::write((QStringLiteral("usage: ddsctl ") + usage + QLatin1Char('\n')).toUtf8());
        *code = ExitOk;
        return false;
    }
    return true;
}

bool expectCount(const QCommandLineParser &parser, int count, const QString &usage, const Console &console,
                 int *code)
{
    if (parser.positionalArguments().size() == count)
        return true;
    *code = console.fail(ExitUsage, QStringLiteral("usage: ddsctl ") + usage);
    return false;
}

QString replyText(const QByteArray &reply)
{
    return ddslink::cleanReply(reply).trimmed();
}

// Exit code for a reply: no answer and ERR are the device's failures.
int replyCode(const QString &reply, const Console &console, const QString &port)
{
    if (reply.isEmpty())
        return console.fail(ExitDevice, QStringLiteral("%1: no reply").arg(port));
    if (reply.startsWith(QLatin1String("ERR")))
        return console.fail(ExitDevice, QStringLiteral("%1: device answered %2").arg(port, reply));
    return ExitOk;
}

bool readTable(const QString &path, QByteArray *table, const Console &console, int *code)
{
    QString error;
    if (ddslink::readTableFile(path, table, &error))
        return true;
    *code = console.fail(ExitUsage, QStringLiteral("cannot read table %1: %2").arg(path, error));
    return false;
}

} // namespace

int portsCommand(const GlobalOptions &options, const Console &console, const QStringList &arguments)
{
    const QString usage = QStringLiteral("ports [--probe]");
    QCommandLineParser parser;
    const QCommandLineOption probeOption(QStringLiteral("probe"),
                                         QStringLiteral("Identify every port at once."));
    parser.addOption(probeOption);
    int code = ExitOk;
    if (!parseArguments(parser, usage, arguments, console, &code)
        || !expectCount(parser, 0, usage, console, &code))
        return code;

    const QStringList ports = allPorts();
    if (!parser.isSet(probeOption)) {
        for (const QString &port : ports)
            console.result(port, QJsonObject{{QStringLiteral("port"), port}});
        return ExitOk;
    }
    // A probe is the handshake alone: two passes, not the --wait for a resetting board.
    Q_UNUSED(options)
    for (const ProbeResult &r : probe(ports, 0)) {
        QJsonObject object{{QStringLiteral("port"), r.port}};
        QString plain;
        if (!r.ident.isEmpty()) {
            object.insert(QStringLiteral("ident"), QString::fromUtf8(r.ident));
            plain = QStringLiteral("%1\tgenerator: %2").arg(r.port, QString::fromUtf8(r.ident));
        } else {
            object.insert(QStringLiteral("ident"), QJsonValue::Null);
            const QString why = r.opened ? (r.lost ? QStringLiteral("lost") : QStringLiteral("no answer"))
                                         : QStringLiteral("cannot open: ") + r.error;
            if (!r.opened)
                object.insert(QStringLiteral("error"), r.error);
            plain = QStringLiteral("%1\t%2").arg(r.port, why);
        }
        console.result(plain, object);
    }
    return interrupted() ? ExitInterrupted : ExitOk;
}

int identifyCommand(const GlobalOptions &options, const Console &console, const QStringList &arguments)
{
    const QString usage = QStringLiteral("identify");
    QCommandLineParser parser;
    int code = ExitOk;
    if (!parseArguments(parser, usage, arguments, console, &code)
        || !expectCount(parser, 0, usage, console, &code))
        return code;
    Session session;
    if ((code = session.connect(options, console)) != ExitOk)
        return code;
    const QString ident = QString::fromUtf8(session.ident());
    console.result(ident,
                   QJsonObject{{QStringLiteral("port"), session.port()}, {QStringLiteral("ident"), ident}});
    return ExitOk;
}

int runCommand(const GlobalOptions &options, const Console &console, const QStringList &arguments)
{
    const QString usage = QStringLiteral("run WAVE FREQ [--table FILE]");
    QCommandLineParser parser;
    const QCommandLineOption tableOption(QStringLiteral("table"), QStringLiteral("Table file for arb."),
                                         QStringLiteral("FILE"));
    parser.addOption(tableOption);
    int code = ExitOk;
    if (!parseArguments(parser, usage, arguments, console, &code)
        || !expectCount(parser, 2, usage, console, &code))
        return code;

    ddsproto::Wave wave;
    const QString waveText = parser.positionalArguments().at(0);
    if (!parseWave(waveText, &wave))
        return console.fail(
            ExitUsage,
            QStringLiteral("unknown wave \"%1\" (sine, triangle, ramp-up, ramp-down, arb)").arg(waveText));
    double hz = 0;
    QString error;
    if (!parseFrequency(parser.positionalArguments().at(1), &hz, &error))
        return console.fail(ExitUsage, error);
    QByteArray table;
    if (wave == ddsproto::Wave::Arbitrary) {
        if (!parser.isSet(tableOption))
            return console.fail(ExitUsage, QStringLiteral("arb needs --table FILE"));
        if (!readTable(parser.value(tableOption), &table, console, &code))
            return code;
    } else if (parser.isSet(tableOption)) {
        return console.fail(ExitUsage, QStringLiteral("--table goes with arb only"));
    }

    Session session;
    if ((code = session.connect(options, console)) != ExitOk)
        return code;
    ddslink::GeneratorLink &link = session.link();
    if (!table.isEmpty())
        link.upload(table);
    if (interrupted())
        return session.interruptExit(console);
    const quint32 tuning = ddslink::tuningValue(hz);
    const QString reply = replyText(link.run(ddslink::waveformFrame(ddsproto::opcodeOfWave(wave), tuning)));
    if (link.lost())
        return session.lostExit(console);
    if (interrupted())
        return session.interruptExit(console);
    if ((code = replyCode(reply, console, session.port())) != ExitOk)
        return code;
    console.result(reply, QJsonObject{{QStringLiteral("port"), session.port()},
                                      {QStringLiteral("wave"), waveKey(wave)},
                                      {QStringLiteral("hz"), hz},
                                      {QStringLiteral("tuning"), qint64(tuning)},
                                      {QStringLiteral("reply"), reply}});
    return ExitOk;
}

int loadCommand(const GlobalOptions &options, const Console &console, const QStringList &arguments)
{
    const QString usage = QStringLiteral("load FILE");
    QCommandLineParser parser;
    int code = ExitOk;
    if (!parseArguments(parser, usage, arguments, console, &code)
        || !expectCount(parser, 1, usage, console, &code))
        return code;
    QByteArray table;
    if (!readTable(parser.positionalArguments().at(0), &table, console, &code))
        return code;
    Session session;
    if ((code = session.connect(options, console)) != ExitOk)
        return code;
    session.link().upload(table);
    if (session.link().lost())
        return session.lostExit(console);
    if (interrupted())
        return session.interruptExit(console);
    console.result(QStringLiteral("loaded %1 values").arg(table.size()),
                   QJsonObject{{QStringLiteral("port"), session.port()}});
    return ExitOk;
}

int stopCommand(const GlobalOptions &options, const Console &console, const QStringList &arguments)
{
    const QString usage = QStringLiteral("stop");
    QCommandLineParser parser;
    int code = ExitOk;
    if (!parseArguments(parser, usage, arguments, console, &code)
        || !expectCount(parser, 0, usage, console, &code))
        return code;
    Session session;
    if ((code = session.connect(options, console)) != ExitOk)
        return code;
    session.link().stop();
    if (session.link().lost())
        return session.lostExit(console);
    console.result(QStringLiteral("stopped"), QJsonObject{{QStringLiteral("port"), session.port()}});
    return ExitOk;
}

} // namespace ddsctl
