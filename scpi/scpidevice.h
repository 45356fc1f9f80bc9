// The device side of the SCPI server: the one generator, driven from a
// worker thread because every conversation with it blocks (break pauses of
// 250 ms). Jobs run one at a time; a device that is lost, or that `auto`
// did not find, is looked for again by the next job that needs it.
#ifndef DDSCTL_SCPIDEVICE_H
#define DDSCTL_SCPIDEVICE_H

#include "boardsweep.h"
#include "session.h"
#include "sweep.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace ddsctl {

// The board's clock correction, as last read from it. Read once the board is
// identified, and answered by every set: a firmware that cannot keep one
// (silence, or ERR) is Missing until a board is identified again.
struct BoardCalibration {
    enum Support { Unknown, Kept, Missing };
    Support support = Unknown; // Unknown: no board has been identified yet
    std::optional<double> ppm; // Kept: the correction stored, empty for none
    bool operator==(const BoardCalibration &o) const { return support == o.support && ppm == o.ppm; }
    bool operator!=(const BoardCalibration &o) const { return !(*this == o); }
};

struct DeviceJob {
    enum Kind { Run, Retune, Stop, Upload, Sweep, BoardSweep, Test, Calibrate };
    Kind kind = Stop;
    char opcode = 'S';
    quint32 tuning = 0;
    qint32 centiPpm = 0;  // Calibrate: the correction, ddsproto::noCalibration clears it
    QByteArray table;     // Upload
    bool restart = false; // Upload, Test: run the function afterwards
    ddslink::SweepPlan plan;
    QVector<double> frequencies;
    ddslink::BoardSweepPlan boardPlan; // BoardSweep, played `passes` times (repeated by the board: 0)
    int passes = 1;
    quint64 generation = 0; // Sweep: plays while the stop generation is this
};

struct DeviceResult {
    // Every frame of the job went out: the device has it. False with -240
    // when the device was lost or is not back, or a write timed out; the
    // instrument then takes nothing of the job into what the device plays.
    bool done = false;
    int error = 0; // -240 when not done; -241 for what the board cannot do (keep a calibration, sweep)
    bool identified = false; // Test: the device identified
    bool connected = false;  // the device answers after this job
    QString port;            // where it was found, empty while none was
    QByteArray ident;
    BoardCalibration calibration; // as read last, by this job or before
    QByteArray reply;             // the device's last reply line, when it gave one
    // BoardSweep: the board plays something else than its end's stop tuning
    // (stopped before, it sweeps on until a frame; refused, its break left the
    // output off): the return to the frequency set must go out.
    bool unsettled = false;
};

class ScpiDevice
{
public:
    ScpiDevice();
    ~ScpiDevice();

    // Finds, opens and identifies the generator. With `auto` a failure is
    // not final: the next job looks again.
    ddslink::ConnectResult connect(const ddslink::ConnectSettings &settings);
    QString port() const;
    QByteArray ident() const;
    bool connected() const { return identified_; }
    const BoardCalibration &calibration() const { return calibration_; }

    // reached(tuning) is told, from this thread, each sweep point as it plays.
    DeviceResult perform(const DeviceJob &job, const std::function<void(quint32 tuning)> &reached = {});
    // A break if the port is open, then the port closed.
    void finish();

    // Shared with the network thread: a sweep stops when this moves on, and
    // jobs are skipped once closing is set.
    std::atomic<quint64> stopGeneration{0};
    std::atomic<bool> closing{false};

private:
    bool ensureIdentified();
    bool searchAgain();
    bool reopen();
    void readCalibration();
    ddslink::CalibrationAnswer calibrate(qint32 centiPpm);
    DeviceResult outcome(DeviceResult result) const;

    ddslink::ConnectSettings settings_;
    std::unique_ptr<ddslink::Session> session_; // null while `auto` has found nothing
    bool identified_ = false;
    BoardCalibration calibration_;
};

} // namespace ddsctl

#endif
