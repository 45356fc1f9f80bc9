// sweep: points on absolute deadlines, each a retune after the first.
#include "commands.h"
#include "session.h"

#include "frames.h"
#include "sweep.h"

#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QThread>

#include <climits>

namespace ddsctl {

namespace {

const QString usage =
    QStringLiteral("sweep START STOP [--steps N | --step HZ] [--log] [--dwell MS] [--wave WAVE] "
                   "[--up-down] [--repeat N] [--stop]");

QString duration(double ms)
{
    const qint64 s = qint64(ms / 1000 + 0.5);
    return s >= 3600 ? QStringLiteral("%1:%2:%3")
                           .arg(s / 3600)
                           .arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
                           .arg(s % 60, 2, 10, QLatin1Char('0'))
                     : QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

} // namespace

int sweepCommand(const GlobalOptions &options, const Console &console, const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("This help."));
    const QCommandLineOption steps(QStringLiteral("steps"),
                                   QStringLiteral("Points, START and STOP included."), QStringLiteral("N"));
    const QCommandLineOption step(QStringLiteral("step"), QStringLiteral("Spacing in Hz."),
                                  QStringLiteral("HZ"));
    const QCommandLineOption log(QStringLiteral("log"), QStringLiteral("Geometric spacing."));
    const QCommandLineOption dwell(QStringLiteral("dwell"), QStringLiteral("Time per point."),
                                   QStringLiteral("MS"));
    const QCommandLineOption wave(QStringLiteral("wave"), QStringLiteral("Waveform."),
                                  QStringLiteral("WAVE"));
    const QCommandLineOption upDown(QStringLiteral("up-down"), QStringLiteral("Return to START."));
    const QCommandLineOption repeat(QStringLiteral("repeat"), QStringLiteral("Passes, 0 until interrupted."),
                                    QStringLiteral("N"));
    const QCommandLineOption stopAtEnd(QStringLiteral("stop"), QStringLiteral("Break at the end."));
    parser.addOptions({help, steps, step, log, dwell, wave, upDown, repeat, stopAtEnd});
    if (!parser.parse(QStringList(QStringLiteral("ddsctl")) + arguments))
        return console.fail(ExitUsage, parser.errorText() + QStringLiteral("\nusage: ddsctl ") + usage);
    if (parser.isSet(help)) {
        Console::write((QStringLiteral("usage: ddsctl ") + usage + QLatin1Char('\n')).toUtf8());
        return ExitOk;
    }
    if (parser.positionalArguments().size() != 2)
        return console.fail(ExitUsage, QStringLiteral("usage: ddsctl ") + usage);

    ddslink::SweepPlan plan;
    QString error;
    if (!parseFrequency(parser.positionalArguments().at(0), &plan.startHz, &error)
        || !parseFrequency(parser.positionalArguments().at(1), &plan.stopHz, &error))
        return console.fail(ExitUsage, error);
    if (parser.isSet(steps) && parser.isSet(step))
        return console.fail(ExitUsage, QStringLiteral("--steps and --step exclude each other"));
    if (parser.isSet(steps) && !parseInt(parser.value(steps), 1, INT_MAX, &plan.steps))
        return console.fail(
            ExitUsage, QStringLiteral("--steps takes a count of 1 or more: %1").arg(parser.value(steps)));
    if (parser.isSet(step)) {
        double hz = 0;
        if (!parseFrequency(parser.value(step), &hz, &error) || hz <= 0)
            return console.fail(
                ExitUsage, QStringLiteral("--step takes a spacing above 0 Hz: %1").arg(parser.value(step)));
        plan.stepHz = hz;
    }
    if (parser.isSet(dwell) && !parseInt(parser.value(dwell), 1, INT_MAX, &plan.dwellMs))
        return console.fail(
            ExitUsage, QStringLiteral("--dwell takes milliseconds, 1 or more: %1").arg(parser.value(dwell)));
    if (parser.isSet(repeat) && !parseInt(parser.value(repeat), 0, INT_MAX, &plan.repeat))
        return console.fail(
            ExitUsage, QStringLiteral("--repeat takes a count, 0 for endless: %1").arg(parser.value(repeat)));
    ddsproto::Wave shape = ddsproto::Wave::Sine;
    if (parser.isSet(wave) && !parseWave(parser.value(wave), &shape))
        return console.fail(ExitUsage, QStringLiteral("unknown wave \"%1\"").arg(parser.value(wave)));
    plan.opcode = ddsproto::opcodeOfWave(shape);
    plan.log = parser.isSet(log);
    plan.upDown = parser.isSet(upDown);
    const QVector<double> frequencies = ddslink::sweepFrequencies(plan, &error);
    if (frequencies.isEmpty())
        return console.fail(ExitUsage, error);

    Session session;
    int code = session.connect(options, console);
    if (code != ExitOk)
        return code;

    // A header first, so that a log read back later knows the plan.
    if (console.json())
        console.result(QString(), QJsonObject{{QStringLiteral("sweep"),
                                               QJsonObject{{QStringLiteral("start"), plan.startHz},
                                                           {QStringLiteral("stop"), plan.stopHz},
                                                           {QStringLiteral("steps"), frequencies.size()},
                                                           {QStringLiteral("log"), plan.log},
                                                           {QStringLiteral("dwell_ms"), plan.dwellMs},
                                                           {QStringLiteral("wave"), waveKey(shape)},
                                                           {QStringLiteral("up_down"), plan.upDown},
                                                           {QStringLiteral("repeat"), plan.repeat}}}});

    const qint64 total = ddslink::SweepSchedule(plan, frequencies).pointCount();
    QString reached;
    int failures = 0;
    ddslink::SweepCallbacks callbacks;
    callbacks.stop = [] { return interrupted(); };
    callbacks.done = [&](const ddslink::SweepPoint &point, const QByteArray &bytes, double tMs) {
        const QString reply = ddslink::cleanReply(bytes).trimmed();
        if (reply.isEmpty() || reply.startsWith(QLatin1String("ERR")))
            ++failures;
        reached = QStringLiteral("at point %1 (%2 Hz)").arg(point.index).arg(point.hz);
        console.result(QStringLiteral("%1\t%2 Hz\t%3").arg(point.index).arg(point.hz).arg(reply),
                       QJsonObject{{QStringLiteral("port"), session.port()},
                                   {QStringLiteral("wave"), waveKey(shape)},
                                   {QStringLiteral("hz"), point.hz},
                                   {QStringLiteral("tuning"), qint64(point.tuning)},
                                   {QStringLiteral("reply"), reply},
                                   {QStringLiteral("t_ms"), tMs},
                                   {QStringLiteral("step"), point.index}});
        if (console.showsProgress()) {
            const QString of = total < 0 ? QStringLiteral("%1").arg(point.index + 1)
                                         : QStringLiteral("%1 of %2").arg(point.index + 1).arg(total);
            const QString left =
                total < 0
                    ? QString()
                    : QStringLiteral(", %1 left").arg(duration(double(total - point.index) * plan.dwellMs));
            console.progress(QStringLiteral("point %1, %2 Hz%3").arg(of).arg(point.hz).arg(left));
        }
    };
    const bool kept = ddslink::playSweep(session.link(), plan, frequencies, callbacks);
    console.endProgress();
    if (!kept)
        return session.lostExit(console,
                                reached.isEmpty() ? QStringLiteral("before the first point") : reached);
    if (interrupted())
        return session.interruptExit(console);
    if (parser.isSet(stopAtEnd)) {
        // The last point plays its dwell out before the output stops.
        QElapsedTimer dwellTimer;
        dwellTimer.start();
        while (dwellTimer.elapsed() < plan.dwellMs && !interrupted())
            QThread::msleep(5);
        session.link().stop();
        if (interrupted())
            return session.interruptExit(console);
    }
    if (failures > 0)
        return console.fail(ExitDevice, QStringLiteral("%1 point(s) without a valid reply").arg(failures));
    return ExitOk;
}

} // namespace ddsctl
