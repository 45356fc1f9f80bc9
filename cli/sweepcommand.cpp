// sweep: points on absolute deadlines, each a retune after the first.
#include "commandline.h"
#include "commands.h"
#include "devicesession.h"
#include "sweepoptions.h"

#include "boardsweep.h"
#include "frames.h"
#include "sweep.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QThread>

#include <climits>
#include <cmath>

namespace ddsctl {

namespace {

// The long option names given here are the strings readPlan() and readBoardPlan() look up with
// isSet() and value(), so a name changed here has to change there too.
const CommandSpec sweepSpec{
    QStringLiteral("sweep"),
    QStringLiteral("START STOP [--steps N | --step HZ | --time S] [--log] [--dwell MS] [--wave WAVE] "
                   "[--up-down] [--repeat N] [--stop]"),
    QStringLiteral("A stepped sweep from START to STOP. The first point is set as RUN does; every later\n"
                   "point sends only its waveform frame, a retune, at point i x dwell from the first\n"
                   "frame, so a long sweep does not drift; a point that leaves late (a slow reply) moves\n"
                   "the later ones by its delay, so none plays shorter than its dwell. One line a point;\n"
                   "with --json a header {\"sweep\": {...}} first, then port, wave, hz, tuning, reply,\n"
                   "t_ms and step a point. Progress on stderr when it is a terminal (-q: none).\n"
                   "With --time the board sweeps by itself, continuously, timed by its own clock:\n"
                   "a line when it starts and one when it ends (with --json: event, time, reply, t_s);\n"
                   "--repeat 0 has it start over at each end until interrupted. A board whose firmware\n"
                   "cannot (it answers ERR) is said so, exit 2."),
    sweepRangeArguments(QStringLiteral("the first frequency, 0..50000 Hz (1k, 2.5kHz ...)")),
    {stepsOption(QStringLiteral("points, START and STOP included, 1 to 1000000")),
     {{QStringLiteral("step")},
      QStringLiteral("HZ"),
      QStringLiteral("a point every HZ from START instead of --steps (linear only)"),
      QString()},
     {{QStringLiteral("time")},
      QStringLiteral("S"),
      QStringLiteral("a continuous sweep the board runs in S seconds, 0.001 to 3600"),
      QString()},
     logOption(),
     dwellOption(),
     waveOption(QStringLiteral("sine, triangle, ramp-up, ramp-down or arb (the table loaded before)")),
     {{QStringLiteral("up-down")}, QString(), QStringLiteral("back down to START after STOP"), QString()},
     {{QStringLiteral("repeat")},
      QStringLiteral("N"),
      QStringLiteral("passes; 0 goes on until interrupted"),
      QStringLiteral("1")},
     {{QStringLiteral("stop")},
      QString(),
      QStringLiteral("a break after the last point's dwell: the output stops"),
      QString()}},
    {QStringLiteral("ddsctl --json sweep 20 20k --steps 31 --log --dwell 300 --stop > sweep.jsonl"),
     QStringLiteral("ddsctl sweep 20 20k --time 5 --log")},
    2,
    2};

QString duration(double ms)
{
    // Rounds to the nearest second before splitting, so the parts always agree: 65400 ms gives
    // "1:05" and 3725000 ms gives "1:02:05". Hours appear only from 3600 s on.
    const qint64 s = qint64(ms / 1000 + 0.5);
    return s >= 3600 ? QStringLiteral("%1:%2:%3")
                           .arg(s / 3600)
                           .arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
                           .arg(s % 60, 2, 10, QLatin1Char('0'))
                     : QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

// The plan from the arguments; false with the exit code in *code.
bool readPlan(const ParsedArguments &parsed, const Console &console, ddslink::SweepPlan *plan,
              ddsproto::Wave *shape, int *code)
{
    // Each step reads one option into the plan and stops at the first that is wrong, so the user
    // sees one message and *code is set once. On false the plan may be half filled and is not to
    // be used.
    QString error;
    const auto fail = [&](const QString &text) {
        *code = console.fail(ExitUsage, text);
        return false;
    };
    if (!readSweepRange(parsed, plan, &error))
        return fail(error);
    if (parsed.isSet(QStringLiteral("steps")) && parsed.isSet(QStringLiteral("step")))
        return fail(QStringLiteral("--steps and --step exclude each other"));
    // Beyond the protocol's points the plan itself says why (sweepFrequencies).
    if (!readSteps(parsed, INT_MAX, plan, &error))
        return fail(error);
    if (parsed.isSet(QStringLiteral("step"))) {
        // stepHz is written only when --step was given and parsed. Zero is refused here on its
        // own, as a frequency of 0 Hz is a valid START but a spacing of 0 would never reach STOP.
        double hz = 0;
        if (!parseFrequency(parsed.value(QStringLiteral("step")), &hz, &error) || hz <= 0)
            return fail(QStringLiteral("--step takes a spacing above 0 Hz: %1")
                            .arg(parsed.value(QStringLiteral("step"))));
        plan->stepHz = hz;
    }
    if (!readDwell(parsed, INT_MAX, plan, &error))
        return fail(error);
    if (!parseInt(parsed.value(QStringLiteral("repeat")), 0, INT_MAX, &plan->repeat))
        return fail(QStringLiteral("--repeat takes a count, 0 for endless: %1")
                        .arg(parsed.value(QStringLiteral("repeat"))));
    if (!parseWave(parsed.value(QStringLiteral("wave")), shape))
        return fail(QStringLiteral("unknown wave \"%1\"").arg(parsed.value(QStringLiteral("wave"))));
    plan->opcode = ddsproto::opcodeOfWave(*shape);
    plan->log = parsed.isSet(QStringLiteral("log"));
    plan->upDown = parsed.isSet(QStringLiteral("up-down"));
    return true;
}

QJsonObject header(const ddslink::SweepPlan &plan, int points, ddsproto::Wave shape)
{
    // "steps" is the length of the frequency list, so it is a real count even when the user gave
    // --step. The number of points played, which progress lines show, comes from the schedule in
    // play() instead.
    return QJsonObject{{QStringLiteral("sweep"), QJsonObject{{QStringLiteral("start"), plan.startHz},
                                                             {QStringLiteral("stop"), plan.stopHz},
                                                             {QStringLiteral("steps"), points},
                                                             {QStringLiteral("log"), plan.log},
                                                             {QStringLiteral("dwell_ms"), plan.dwellMs},
                                                             {QStringLiteral("wave"), waveKey(shape)},
                                                             {QStringLiteral("up_down"), plan.upDown},
                                                             {QStringLiteral("repeat"), plan.repeat}}}};
}

QString progressLine(const ddslink::SweepPoint &point, qint64 total, double dwellMs)
{
    // A negative total means an endless sweep: the line then has neither "of N" nor a time left.
    // The index counts from 0 and is shown from 1.
    const QString of = total < 0 ? QString::number(point.index + 1)
                                 : QStringLiteral("%1 of %2").arg(point.index + 1).arg(total);
    QString line = QStringLiteral("point %1, %2 Hz").arg(of).arg(point.hz);
    if (total >= 0)
        line += QStringLiteral(", %1 left").arg(duration(double(total - point.index) * dwellMs));
    if (point.lateMs > 0)
        line += QStringLiteral(", late by %1 ms").arg(qRound(point.lateMs));
    return line;
}

// What a sweep played: how far it came and how many replies were no good.
struct Played {
    bool kept = false; // the link held to the end
    QString reached;   // the last point answered, for a lost link's message
    int failures = 0;
};

// The arguments to a plan and its frequencies; false with the exit code in *code.
bool planSweep(const ParsedArguments &parsed, const Console &console, ddslink::SweepPlan *plan,
               ddsproto::Wave *shape, QVector<double> *frequencies, int *code)
{
    if (!readPlan(parsed, console, plan, shape, code))
        return false;
    QString error;
    *frequencies = ddslink::sweepFrequencies(*plan, &error);
    // An empty list is how sweepFrequencies() reports a plan it cannot play, with the reason in
    // error. Past this point the list has at least one frequency.
    if (frequencies->isEmpty()) {
        *code = console.fail(ExitUsage, error);
        return false;
    }
    return true;
}

// A line a point as its reply comes, and the progress line.
Played play(Session &session, const Console &console, const ddslink::SweepPlan &plan, ddsproto::Wave shape,
            const QVector<double> &frequencies)
{
    const qint64 total = ddslink::SweepSchedule(plan, frequencies).pointCount();
    Played played;
    ddslink::SweepCallbacks callbacks;
    callbacks.stop = [] { return interrupted(); };
    // Runs once for each point answered. A bad reply is only counted and the sweep goes on;
    // sweepCommand() turns the count into an exit code at the end. The point is noted in reached
    // even when its reply is bad, since the device was still there to send it.
    callbacks.done = [&](const ddslink::SweepPoint &point, const QByteArray &bytes, double tMs) {
        const QString reply = ddslink::cleanReply(bytes).trimmed();
        // A reply cut short (no line end) is no answer to count on.
        if (reply.isEmpty() || reply.startsWith(QLatin1String("ERR")) || !bytes.contains('\n'))
            ++played.failures;
        // The index is given as it is, from 0, to match the "step" of the result lines; the
        // progress line shows the same point one higher.
        played.reached = QStringLiteral("at point %1 (%2 Hz)").arg(point.index).arg(point.hz);
        console.result(QStringLiteral("%1\t%2 Hz\t%3").arg(point.index).arg(point.hz).arg(reply),
                       QJsonObject{{QStringLiteral("port"), session.port()},
                                   {QStringLiteral("wave"), waveKey(shape)},
                                   {QStringLiteral("hz"), point.hz},
                                   {QStringLiteral("tuning"), qint64(point.tuning)},
                                   {QStringLiteral("reply"), reply},
                                   {QStringLiteral("t_ms"), tMs},
                                   {QStringLiteral("step"), point.index}});
        console.progress(progressLine(point, total, plan.dwellMs));
    };
    // The callbacks hold references to played and to this function's arguments, so they must not
    // be used after it returns.
    played.kept = ddslink::playSweep(session.link(), plan, frequencies, callbacks);
    console.endProgress();
    return played;
}

// --stop: the last point plays its dwell out before the output stops; false
// when the break did not go out.
bool stopAfterLastDwell(Session &session, int dwellMs)
{
    // The dwell is timed from here, after the last point was answered, so that point plays no
    // shorter than its dwell.
    QElapsedTimer dwellTimer;
    dwellTimer.start();
    // Sleeps in slices of 5 ms so that a signal ends a long dwell almost at once. The break below
    // is sent in either case.
    while (dwellTimer.elapsed() < dwellMs && !interrupted())
        QThread::msleep(5);
    return session.link().stop();
}

// --time: the board's own sweep from the arguments; false with the exit code in *code.
bool readBoardPlan(const ParsedArguments &parsed, const Console &console, ddslink::BoardSweepPlan *plan,
                   ddsproto::Wave *shape, int *code)
{
    const auto fail = [&](const QString &text) {
        *code = console.fail(ExitUsage, text);
        return false;
    };
    // These options describe separate points, which a continuous sweep does not have. They are
    // refused rather than ignored, so that nobody takes them to have had an effect.
    for (const char *stepped : {"steps", "step", "dwell", "up-down"})
        if (parsed.isSet(QLatin1String(stepped)))
            return fail(QStringLiteral("--time and --%1 exclude each other: the board sweeps continuously")
                            .arg(QLatin1String(stepped)));
    QString error;
    if (!readBoardSpan(parsed, QStringLiteral("time"), plan, &error))
        return fail(error);
    const QString repeat = parsed.value(QStringLiteral("repeat"));
    // Compared as text, so only exactly "0" or "1" passes and "01" is refused. The board's plan
    // holds a flag and not a count: "0" sets it, for starting over, and "1" leaves it off for a
    // single pass.
    if (repeat != QLatin1String("0") && repeat != QLatin1String("1"))
        return fail(QStringLiteral("--repeat with --time is 1, or 0 to start over until interrupted: %1")
                        .arg(repeat));
    plan->repeat = repeat == QLatin1String("0");
    if (!parseWave(parsed.value(QStringLiteral("wave")), shape))
        return fail(QStringLiteral("unknown wave \"%1\"").arg(parsed.value(QStringLiteral("wave"))));
    plan->opcode = ddsproto::opcodeOfWave(*shape);
    plan->log = parsed.isSet(QStringLiteral("log"));
    const QString problem = ddslink::boardSweepProblem(*plan);
    // fail() always returns false, so a problem sets *code and gives false, while an empty one
    // gives true and leaves *code alone.
    return problem.isEmpty() || fail(problem);
}

QString now()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

// The board sweeps by itself: a line at its start and at its end, progress
// meanwhile, a break on Ctrl-C.
int boardSweep(const GlobalOptions &options, const Console &console, const ParsedArguments &parsed)
{
    ddslink::BoardSweepPlan plan;
    ddsproto::Wave shape = ddsproto::Wave::Sine;
    int code = ExitOk;
    // The whole plan is checked before a session is opened, so a mistake in the arguments is
    // reported without touching the generator.
    if (!readBoardPlan(parsed, console, &plan, &shape, &code))
        return code;
    Session session;
    if ((code = session.connect(options, console)) != ExitOk)
        return code;
    // Whether the link goes through a serve is known only once it is connected. The test stands
    // before the JSON header so that a refused sweep leaves nothing on stdout.
    if (session.served())
        return console.fail(ExitUsage, boardSweepServedText());
    if (console.json())
        console.result(QString(), QJsonObject{{QStringLiteral("sweep"),
                                               QJsonObject{{QStringLiteral("start"), plan.startHz},
                                                           {QStringLiteral("stop"), plan.stopHz},
                                                           {QStringLiteral("time_s"), plan.seconds},
                                                           {QStringLiteral("log"), plan.log},
                                                           {QStringLiteral("wave"), waveKey(shape)},
                                                           {QStringLiteral("repeat"), plan.repeat},
                                                           {QStringLiteral("continuous"), true}}}});
    // Writes one event in both forms. The object is taken by value, so the fields added here join
    // the caller's own, such as t_s, in a copy. The plain line has room for one tail: plainTail
    // when given, else the reply. JSON carries the reply in either case.
    const auto event = [&](const QString &name, const QByteArray &reply, const QString &plainTail,
                           QJsonObject object) {
        const QString time = now(), text = ddslink::cleanReply(reply).trimmed();
        object.insert(QStringLiteral("port"), session.port());
        object.insert(QStringLiteral("event"), name);
        object.insert(QStringLiteral("time"), time);
        object.insert(QStringLiteral("reply"), text);
        console.result(QStringLiteral("%1\t%2\t%3").arg(name, time, plainTail.isEmpty() ? text : plainTail),
                       object);
    };
    ddslink::BoardSweepCallbacks callbacks;
    callbacks.started = [&](const QByteArray &reply) {
        event(QStringLiteral("started"), reply, QString(), {});
    };
    callbacks.waiting = [&](double seconds) {
        // With --repeat 0 the time runs on over all passes, so the place within the current one is
        // the remainder. For a 5 s sweep at 12.3 s, within is 2.3 and passes is 2.46, shown as
        // "2.3 of 5.0 s" and "pass 3". A single pass uses the time as it is.
        const double passes = seconds / plan.seconds;
        const double within = plan.repeat ? std::fmod(seconds, plan.seconds) : seconds;
        QString line = QStringLiteral("sweeping, %1 of %2 s, %3 Hz")
                           .arg(within, 0, 'f', 1)
                           .arg(plan.seconds, 0, 'f', 1)
                           .arg(qRound(ddslink::boardSweepHz(plan, within)));
        if (plan.repeat)
            line += QStringLiteral(", pass %1").arg(qint64(passes) + 1);
        console.progress(line);
    };
    callbacks.stop = [] { return interrupted(); };
    callbacks.ended = [&](const QByteArray &reply, double seconds) {
        // The progress line is closed before the result is written, so that the two do not run
        // together on a terminal.
        console.endProgress();
        event(QStringLiteral("ended"), reply, QStringLiteral("%1 s").arg(seconds, 0, 'f', 3),
              {{QStringLiteral("t_s"), seconds}});
    };
    const ddslink::BoardSweepOutcome outcome = ddslink::playBoardSweep(session.link(), plan, callbacks);
    // Closes the progress line for the ways out on which the ended callback did not run, before
    // any of the messages below.
    console.endProgress();
    // Only Ended goes on to --stop below; each other end returns its own exit code from here.
    // Stopped leaves through interruptExit(), which sends the break and gives 128 + the signal's
    // number.
    switch (outcome.end) {
    case ddslink::BoardSweepEnd::Ended: break;
    case ddslink::BoardSweepEnd::Stopped: return session.interruptExit(console);
    case ddslink::BoardSweepEnd::Lost: return session.lostExit(console, QStringLiteral("during the sweep"));
    case ddslink::BoardSweepEnd::Silent:
        return console.fail(ExitDevice, QStringLiteral("the board did not say the sweep ended"));
    case ddslink::BoardSweepEnd::Refused:
        return console.fail(
            ExitUsage,
            QStringLiteral("the board cannot sweep by itself (it answered %1): its firmware "
                           "predates the sweep frames; a stepped sweep (--steps) needs none")
                .arg(outcome.reply.trimmed().isEmpty()
                         ? QStringLiteral("nothing")
                         : QStringLiteral("\"%1\"").arg(ddslink::cleanReply(outcome.reply).trimmed())));
    }
    // There is no dwell to wait for, as the board has already reported the end of its sweep. A
    // break that does not go out is taken as a lost device.
    if (parsed.isSet(QStringLiteral("stop")) && !session.link().stop())
        return session.lostExit(console, QStringLiteral("after the sweep"));
    return ExitOk;
}

} // namespace

int sweepCommand(const GlobalOptions &options, const Console &console, const QStringList &arguments)
{
    ParsedArguments parsed;
    ddslink::SweepPlan plan;
    ddsproto::Wave shape = ddsproto::Wave::Sine;
    QVector<double> frequencies;
    int code = ExitOk;
    // False does not have to mean an error, so the code that beginCommand() set is returned as it
    // stands.
    if (!beginCommand(sweepSpec, arguments, console, &parsed, &code))
        return code;
    // Branches before planSweep(), because the two kinds of sweep take different options:
    // readBoardPlan() has to see --steps or --dwell itself to refuse them.
    if (parsed.isSet(QStringLiteral("time")))
        return boardSweep(options, console, parsed);
    // The frequencies are worked out before the port is opened, so a plan that cannot be played
    // never starts the output.
    if (!planSweep(parsed, console, &plan, &shape, &frequencies, &code))
        return code;
    Session session;
    if ((code = session.connect(options, console)) != ExitOk)
        return code;
    // A header first, so that a log read back later knows the plan.
    if (console.json())
        console.result(QString(), header(plan, frequencies.size(), shape));
    const Played played = play(session, console, plan, shape, frequencies);
    // A lost link is tested before a signal, since interruptExit() sends a break and a vanished
    // device could not take it. An empty reached means that no point was ever answered.
    if (!played.kept)
        return session.lostExit(console, played.reached.isEmpty() ? QStringLiteral("before the first point")
                                                                  : played.reached);
    if (interrupted())
        return session.interruptExit(console);
    if (parsed.isSet(QStringLiteral("stop"))) {
        // A break that failed counts as a lost device only when no signal came. After a signal the
        // exit below applies whether or not the break went out, so the code is 128 + the signal's
        // number.
        if (!stopAfterLastDwell(session, plan.dwellMs) && !interrupted())
            return session.lostExit(console, QStringLiteral("after the last point"));
        if (interrupted())
            return session.interruptExit(console);
    }
    // Comes after --stop, so a sweep with bad replies still ends its output before it reports
    // them. Each point was already written with the reply it got, and only the exit code and the
    // count are added here.
    if (played.failures > 0)
        return console.fail(ExitDevice,
                            QStringLiteral("%1 point(s) without a valid reply").arg(played.failures));
    return ExitOk;
}

} // namespace ddsctl
