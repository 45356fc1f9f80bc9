/*
 * Checks a sweep plan, turns it into the frequencies of one pass, and plays such a list on a
 * generator link. The playing loop draws its points from a SweepSchedule, which knows only the
 * ideal deadlines; the loop adds the delay that late points have caused. A requested stop ends a
 * sweep as a success, and an empty list sends nothing.
 */
#include "sweep.h"

#include "frames.h"
#include "generatorlink.h"

#include <QElapsedTimer>
#include <QThread>

#include <cmath>

namespace ddslink {

QVector<double> sweepFrequencies(const SweepPlan &plan, QString *error)
{
    QVector<double> points;
    const auto inRange = [](double hz) { return hz >= 0 && hz <= maxFrequency; };
    if (!inRange(plan.startHz) || !inRange(plan.stopHz)) {
        *error = QStringLiteral("sweep limits must lie within 0..50000 Hz");
        return points;
    }
    if (plan.log && (plan.startHz <= 0 || plan.stopHz <= 0)) {
        *error = QStringLiteral("a logarithmic sweep needs START and STOP above 0 Hz");
        return points;
    }
    if (plan.dwellMs <= 0) {
        *error = QStringLiteral("the dwell must be at least 1 ms");
        return points;
    }
    int steps = plan.steps;
    // The 1e-9 below keeps a stop point that division leaves just short: 0.3 / 0.1 gives
    // 2.9999999999999996, which would floor to 2 and lose the 0.3 Hz point.
    if (plan.stepHz > 0) {
        if (plan.log) {
            *error = QStringLiteral("--step spaces points linearly; use --steps with --log");
            return points;
        }
        // Counted in doubles: a step of 1e-9 Hz gives more points than an int holds.
        const double count = std::floor(std::fabs(plan.stopHz - plan.startHz) / plan.stepHz + 1e-9) + 1;
        // A count too large for the limit becomes 0, so it is never converted to an int it may not
        // fit, and the range check below rejects it.
        steps = count <= double(ddsproto::maxSweepPoints) ? int(count) : 0;
    }
    if (steps < 1 || steps > ddsproto::maxSweepPoints) {
        *error = QStringLiteral("a sweep has 1 to 1000000 points");
        return points;
    }
    const double direction = plan.stopHz >= plan.startHz ? 1 : -1;
    // Log example: 20 to 20000 Hz in 4 points has a ratio of 1000, so i = 1 gives 20 * 1000^(1/3)
    // = 200 Hz. A single point is handled first, since steps - 1 would divide by zero.
    for (int i = 0; i < steps; ++i) {
        double hz;
        if (steps == 1)
            hz = plan.startHz;
        else if (plan.stepHz > 0)
            hz = plan.startHz + direction * plan.stepHz * i;
        else if (plan.log)
            hz = plan.startHz * std::pow(plan.stopHz / plan.startHz, double(i) / (steps - 1));
        else
            hz = plan.startHz + (plan.stopHz - plan.startHz) * i / (steps - 1);
        points.append(hz);
    }
    // Step spacing is left out because it may end short of the stop: 0 to 10 Hz by 3 ends at 9.
    if (plan.stepHz <= 0 && steps > 1)
        points.last() = plan.stopHz; // no rounding drift at the end
    // The turning point is not doubled: a, b, c becomes a, b, c, b, a.
    if (plan.upDown)
        for (int i = steps - 2; i >= 0; --i)
            points.append(points.at(i));
    return points;
}

SweepSchedule::SweepSchedule(const SweepPlan &plan, const QVector<double> &frequencies)
    : plan_(plan)
    , frequencies_(frequencies)
{}

qint64 SweepSchedule::pointCount() const
{
    return plan_.repeat == 0 ? -1 : qint64(plan_.repeat) * frequencies_.size();
}

bool SweepSchedule::next(SweepPoint *point)
{
    // The empty check also protects the divisions by the list's size below.
    if (frequencies_.isEmpty() || (plan_.repeat > 0 && index_ >= pointCount()))
        return false;
    point->index = index_;
    // With 3 frequencies, index 7 is pass 2, step 1; at a 500 ms dwell it is due at 3500 ms.
    point->pass = int(index_ / frequencies_.size());
    point->step = int(index_ % frequencies_.size());
    point->hz = frequencies_.at(point->step);
    point->tuning = tuningValue(point->hz);
    point->deadlineMs = double(index_) * plan_.dwellMs;
    point->lateMs = 0;
    ++index_;
    return true;
}

namespace {

// Waits until the clock reaches ms, asking stop() every few milliseconds;
// the last stretch is slept in short steps so the frame leaves on time.
bool waitUntil(const QElapsedTimer &clock, double ms, const std::function<bool()> &stop)
{
    for (;;) {
        // Asked before the time check, so a stop is noticed even when the deadline has already
        // passed.
        if (stop && stop())
            return false;
        const double left = ms - clock.nsecsElapsed() / 1e6;
        if (left <= 0)
            return true;
        if (left > 20)
            QThread::msleep(10);
        else if (left > 2)
            QThread::usleep(500);
        else
            QThread::usleep(50);
    }
}

} // namespace

bool playSweep(GeneratorLink &link, const SweepPlan &plan, const QVector<double> &frequencies,
               const SweepCallbacks &callbacks)
{
    SweepSchedule schedule(plan, frequencies);
    SweepPoint point;
    QElapsedTimer clock;
    double shiftMs = 0; // what late points have moved the schedule by
    while (schedule.next(&point)) {
        const QByteArray frame = waveformFrame(plan.opcode, point.tuning);
        QByteArray reply;
        point.deadlineMs += shiftMs;
        if (point.index == 0) {
            if (!link.prepareStart())
                return false;
            // The clock has not started yet, so the first point asks for a stop here instead of
            // through waitUntil.
            if (callbacks.stop && callbacks.stop())
                return true;
        } else {
            if (!waitUntil(clock, point.deadlineMs, callbacks.stop))
                return true;
            link.discardInput();
        }
        if (!link.send(frame))
            return false;
        // The clock runs from the first frame gone: a link through a running
        // instrument returns once the generator has it, its pause included.
        if (point.index == 0)
            clock.start();
        const double sentMs = clock.nsecsElapsed() / 1e6;
        // A point due at 1500 ms that leaves at 1620 is 120 ms late, so with a 500 ms dwell the
        // next is due at 2120. Smaller delays are not added, and the next deadline absorbs them.
        if (point.index > 0 && sentMs - point.deadlineMs > lateAfterMs) {
            point.lateMs = sentMs - point.deadlineMs;
            shiftMs += point.lateMs;
        }
        reply = point.index == 0 ? link.readReply() : link.readReplyLine();
        // Checked before done(), so a point during which the device vanished is not reported as
        // played.
        if (link.lost())
            return false;
        if (callbacks.done)
            callbacks.done(point, reply, sentMs);
    }
    return true;
}

} // namespace ddslink
