// A stepped frequency sweep: its points, their deadlines, and the loop that
// plays them on a generator. ddsctl's sweeps and the SCPI server's use it.
#ifndef DDSLINK_SWEEP_H
#define DDSLINK_SWEEP_H

#include <QByteArray>
#include <QString>
#include <QVector>

#include <functional>

namespace ddslink {

class GeneratorLink;

struct SweepPlan {
    double startHz = 0;
    double stopHz = 0;
    int steps = 50;      // points from start to stop inclusive
    double stepHz = 0;   // when > 0, the spacing instead of steps (linear only)
    bool log = false;    // geometric spacing; start > 0 then
    int dwellMs = 500;   // time per point
    char opcode = 'S';   // the waveform
    bool upDown = false; // back down to start after stop
    int repeat = 1;      // passes; 0 goes on until stopped
};

struct SweepPoint {
    qint64 index = 0; // counted over all passes from 0
    int pass = 0;
    int step = 0;          // within the pass
    double hz = 0;         // as asked for
    quint32 tuning = 0;    // what is sent; the device plays tuning / 45 Hz
    double deadlineMs = 0; // from the first point's frame, later points' stalls included
    double lateMs = 0;     // how long after its deadline the frame left, when it was late
};

// A frame takes about 1 ms on the line (4 bytes at 38400 baud): a point that
// leaves within that of its deadline is on time.
constexpr double lateAfterMs = 1.0;

// The frequencies of one pass, up-down included; empty with *error when the
// plan cannot be played (range, count, log from 0).
QVector<double> sweepFrequencies(const SweepPlan &plan, QString *error);

// Points one after another; false after the last (never when repeat is 0).
class SweepSchedule
{
public:
    explicit SweepSchedule(const SweepPlan &plan, const QVector<double> &frequencies);
    bool next(SweepPoint *point);
    qint64 pointCount() const; // -1 when endless

private:
    SweepPlan plan_;
    QVector<double> frequencies_;
    qint64 index_ = 0;
};

// Plays a sweep: the first point as a start does (a break and its pause
// unless the output is stopped already, then the frame; see
// GeneratorLink::prepareStart), every
// later one as a retune (the frame alone) at its deadline, on an absolute
// clock from the first frame so that the sweep does not drift. A point that
// leaves late (a reply that took its time) moves every later deadline by its
// delay, so that no point plays shorter than its dwell. After each
// point played, done(point, reply, msSinceFirstFrame) is called; stop() is
// asked while waiting and a true answer ends the sweep. Returns false when
// the device was lost or a frame did not go out (the link's errorString()
// says why; the last point passed to done() is the one reached).
struct SweepCallbacks {
    std::function<void(const SweepPoint &, const QByteArray &reply, double tMs)> done;
    std::function<bool()> stop;
};
bool playSweep(GeneratorLink &link, const SweepPlan &plan, const QVector<double> &frequencies,
               const SweepCallbacks &callbacks);

} // namespace ddslink

#endif
