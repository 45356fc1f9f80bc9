/*
 * Has the generator run a sweep on its own clock: three frames go out, each confirmed by a line,
 * and then the line that marks the end is waited for. Seconds and hertz are turned into the
 * milliseconds and tuning values of the frames by the same functions that boardSweepHz uses, so
 * the computed curve follows what was really sent. playBoardSweep does not check its plan, so
 * boardSweepProblem has to be asked first.
 */
#include "boardsweep.h"

#include "frames.h"
#include "generatorlink.h"

#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <cmath>

namespace ddslink {

namespace {

// How long past its time a sweep's end may take to come (a loaded machine
// slows an emulated or simulated board; a real one is off by its crystal).
constexpr double endGraceMs = 2000;
constexpr int pollMs = 100;

// The line end is required too, so a reply cut short counts as no answer.
bool answers(const QByteArray &reply, const char *word)
{
    return reply.startsWith(word) && reply.endsWith('\n');
}

} // namespace

quint32 boardSweepMs(const BoardSweepPlan &plan)
{
    return quint32(std::llround(plan.seconds * 1000));
}

QString boardSweepProblem(const BoardSweepPlan &plan)
{
    // Written as a negated range so that NaN, which fails every comparison, is refused as well.
    if (!(plan.seconds >= 0.001 && plan.seconds <= 3600))
        return QStringLiteral("a sweep's time is 0.001 to 3600 s: %1").arg(plan.seconds);
    if (!(plan.startHz >= 0 && plan.startHz <= maxFrequency && plan.stopHz >= 0
          && plan.stopHz <= maxFrequency))
        return QStringLiteral("the board sweeps within 0..%1 Hz").arg(maxFrequency);
    // Tested on tuning values, not hertz: 0.01 Hz gives 0.45, truncated to 0, and boardSweepHz
    // would then divide by zero.
    if (plan.log && (tuningValue(plan.startHz) == 0 || tuningValue(plan.stopHz) == 0))
        return QStringLiteral("a logarithmic sweep needs START and STOP above 0 Hz");
    return QString();
}

// Halfway from 100 to 10000 Hz, a logarithmic sweep is at 1000 Hz and a linear one at 5050 Hz.
double boardSweepHz(const BoardSweepPlan &plan, double seconds)
{
    const double f1 = playedFrequency(tuningValue(plan.startHz)),
                 f2 = playedFrequency(tuningValue(plan.stopHz));
    const double t = std::clamp(seconds / (boardSweepMs(plan) / 1000.0), 0.0, 1.0);
    return plan.log ? f1 * std::pow(f2 / f1, t) : f1 + (f2 - f1) * t;
}

BoardSweepOutcome playBoardSweep(GeneratorLink &link, const BoardSweepPlan &plan,
                                 const BoardSweepCallbacks &callbacks, bool fromBreak)
{
    // The outcome starts as Lost, which is what the early returns after a failed send rely on.
    BoardSweepOutcome outcome;
    if (fromBreak) {
        if (!link.send(breakFrame()))
            return outcome;
        QThread::msleep(breakPauseMs);
    }
    const QByteArray frames[] = {sweepFromFrame(tuningValue(plan.startHz)),
                                 sweepToFrame(tuningValue(plan.stopHz)),
                                 boardSweepFrame(plan.opcode, boardSweepMs(plan), plan.log, plan.repeat)};
    const char *answer[] = {"From ", "To ", "Sweep "};
    for (int i = 0; i < 3; ++i) {
        // Leftover input must go before each frame, or an old line would be taken for its answer.
        link.discardInput();
        if (!link.send(frames[i]))
            return outcome;
        const QByteArray reply = link.readReplyLine();
        if (!answers(reply, answer[i])) {
            outcome.end = link.lost() ? BoardSweepEnd::Lost : BoardSweepEnd::Refused;
            outcome.reply = reply;
            return outcome;
        }
        if (i == 2 && callbacks.started)
            callbacks.started(reply);
    }

    QElapsedTimer since;
    since.start();
    const double deadlineMs = boardSweepMs(plan) + endGraceMs;
    QByteArray line;
    for (;;) {
        // Asked before reading, so a stop wins over an end line that is already waiting.
        if (callbacks.stop && callbacks.stop()) {
            outcome.end =
                !callbacks.breakOnStop || link.stop() ? BoardSweepEnd::Stopped : BoardSweepEnd::Lost;
            return outcome;
        }
        // A line may arrive across two waits: its pieces are put together.
        line += link.readLine(pollMs);
        if (answers(line, "Sweep end")) {
            if (callbacks.ended)
                callbacks.ended(line, since.nsecsElapsed() / 1e9);
            outcome.end = BoardSweepEnd::Ended;
            return outcome;
        }
        // Other complete lines are dropped, and so is an unfinished one past 64 bytes, which keeps
        // the buffer bounded.
        if (line.endsWith('\n') || line.size() > 64)
            line.clear();
        if (link.lost())
            return outcome;
        // A repeated sweep has no deadline; a single one of 5 s is given up after 7 s.
        if (!plan.repeat && since.elapsed() > deadlineMs) {
            outcome.end = BoardSweepEnd::Silent;
            return outcome;
        }
        if (callbacks.waiting)
            callbacks.waiting(since.nsecsElapsed() / 1e9);
    }
}

} // namespace ddslink
