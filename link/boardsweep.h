// A sweep the board runs by itself (firmware that knows the sweep frames):
// linear or logarithmic, timed by the board's own clock, answered when it
// starts and when it ends. ddsctl's continuous sweep and the SCPI server's use it.
#ifndef DDSLINK_BOARDSWEEP_H
#define DDSLINK_BOARDSWEEP_H

#include <QByteArray>
#include <QString>

#include <functional>

namespace ddslink {

class GeneratorLink;

struct BoardSweepPlan {
    double startHz = 0;
    double stopHz = 0;
    double seconds = 1;  // 0.001 to 3600, to the millisecond
    bool log = false;    // exponential; start and stop above 0 Hz then
    bool repeat = false; // from the start again at each end, until stopped
    char opcode = 'S';   // the waveform
};

// What the board is asked for: the tuning values and milliseconds the frames carry.
quint32 boardSweepMs(const BoardSweepPlan &plan);
// Empty when the plan can be played, else why not.
QString boardSweepProblem(const BoardSweepPlan &plan);
// The frequency the sweep's curve reaches at t seconds (the stop one after its end).
double boardSweepHz(const BoardSweepPlan &plan, double seconds);

enum class BoardSweepEnd {
    Ended,   // it ran its course: "Sweep end" came
    Stopped, // stop() said so, or a repeated sweep: a break went out
    Refused, // the board cannot sweep by itself (ERR, or no answer to the frames)
    Silent,  // no end came within the sweep's time and 2 s more
    Lost,    // the device vanished or a frame did not go out (the link says why)
};

struct BoardSweepOutcome {
    BoardSweepEnd end = BoardSweepEnd::Lost;
    QByteArray reply; // the frame's answer that refused it
};

// The sweep's course: started(startReply) when the board answers its start,
// waiting(secondsSinceStart) about every 100 ms, stop() asked meanwhile (true
// ends it with a break), ended(endReply, secondsSinceStart) at its end.
struct BoardSweepCallbacks {
    std::function<void(const QByteArray &reply)> started;
    std::function<void(double seconds)> waiting;
    std::function<bool()> stop;
    std::function<void(const QByteArray &reply, double seconds)> ended;
    // false: stop() ends the wait and sends nothing, for a caller whose next
    // frame (a retune, a break) stops the sweep itself.
    bool breakOnStop = true;
};

// A break and its pause first (unless fromBreak is false: a sweep that
// follows one just ended, its phase carried on), so that the sweep starts
// from phase 0 at its start frequency; then the frames, each answer checked;
// then the wait for the end. A repeated sweep is waited for until stop()
// says so.
BoardSweepOutcome playBoardSweep(GeneratorLink &link, const BoardSweepPlan &plan,
                                 const BoardSweepCallbacks &callbacks, bool fromBreak = true);

} // namespace ddslink

#endif
