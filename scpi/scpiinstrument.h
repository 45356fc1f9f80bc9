// The generator as one SCPI instrument: what it is set to, its error queue
// and its status registers (IEEE 488.2), shared by every connection, and the
// device work its commands cause. Transport-independent: a raw TCP socket,
// a VXI-11 link or an in-process client opens a ScpiConnection, feeds it
// bytes and writes out its replies; the connection keeps the order of its
// own commands and asks the instrument to carry out each one in its turn.
//
// Device work blocks (break pauses of 250 ms), so it runs in a worker
// thread, one job at a time, in the order the commands were carried out.
// Work is bounded: a connection has at most jobsPerConnection jobs waiting
// (a newer retune replaces its waiting one), and a connection that closes
// takes its waiting jobs with it; what reached the device stays, and the
// state then says what the device will play.
#ifndef DDSCTL_SCPIINSTRUMENT_H
#define DDSCTL_SCPIINSTRUMENT_H

#include "scpidevice.h"
#include "scpiparser.h"
#include "session.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

class QThread;

namespace ddsctl {

class ScpiConnection;

// How the device is reached and how many clients may talk to it.
struct InstrumentSettings {
    QString port = QStringLiteral("auto"); // as --port
    int waitMs = 2500;                     // as --wait, for the first identification
    std::function<bool()> stop;            // asked while identifying: true ends the search
    int maxClients = 16;
    // When all slots are taken, a newcomer gets the slot of the connection
    // idle longest if it has been idle this long; 0: never.
    int idleEvictS = 60;
};

// What the generator plays, or is set to play: the waveform's opcode, its
// tuning value, whether the output is on, the table loaded and the board's
// clock correction.
struct GeneratorState {
    char opcode = 'S';      // the function's waveform opcode
    quint32 tuning = 45000; // 1000 Hz
    bool output = false;
    QByteArray table; // the last table loaded, empty before
    // Kept in the board, not a setting: *RST leaves it.
    BoardCalibration calibration;
};

// The sweep's settings.
struct SweepSettings {
    double startHz = 100;
    double stopHz = 10000;
    bool logSpacing = false;
    int points = 50;
    double dwellS = 0.5;
    bool triangle = false;   // up, then down again
    int count = 1;           // 0: until stopped
    bool busTrigger = false; // TRIG:SOUR BUS: SWE:STAT ON arms it, a trigger starts it
    bool continuous = false; // the board sweeps by itself (SWE:GEN CONT), in timeS
    double timeS = 1;
};

// The instrument as every client sees it: one model of the generator.
// `set` is what the commands so far asked for, judged in their turn: the
// generator plays it once every job queued has run, and each new command is
// judged against it. `played` is what the device confirmed, job by job and
// sweep point by sweep point. When a job is dropped or fails, `set` gives way
// to what the device will really play.
struct InstrumentState {
    GeneratorState set;
    GeneratorState played;
    SweepSettings sweep;
    bool sweeping = false;
    bool armed = false;      // SWE:STAT ON with TRIG:SOUR BUS: waiting for its trigger
    quint32 sweepTuning = 0; // while sweeping, the point playing (the first until it does)
    bool connected = false;  // the device answered its last job (or the start)

    // The tuning the generator plays: while sweeping, the sweep's point, else
    // the frequency set, to which it returns when a sweep ends.
    quint32 playingTuning() const { return sweeping ? sweepTuning : set.tuning; }
};

// One of SCPI's status structures (OPERation, QUEStionable): a condition
// that follows the instrument, an event register that latches the
// transitions its filters pass, and an enable mask for its summary bit.
struct StatusRegister {
    quint16 condition = 0;
    quint16 event = 0;
    quint16 enable = 0;
    quint16 positive = 0x7FFF; // PTR: 0 to 1 latches
    quint16 negative = 0;      // NTR: 1 to 0 latches

    void follow(quint16 now)
    {
        const quint16 rising = now & ~condition;
        const quint16 falling = condition & ~now;
        event |= (rising & positive) | (falling & negative);
        condition = now;
    }
    bool summary() const { return (event & enable) != 0; }
    void preset()
    {
        enable = 0;
        positive = 0x7FFF;
        negative = 0;
    }
};

// The bits this instrument reports in them.
constexpr quint16 operationSweeping = 1 << 3;          // SCPI's SWEeping
constexpr quint16 operationWaitingForTrigger = 1 << 5; // SCPI's WTRG
constexpr quint16 questionableNoDevice = 1 << 9;       // the generator does not answer (a device-defined bit)

// Device jobs a connection may have waiting before its later commands wait.
constexpr int jobsPerConnection = 2;

class ScpiInstrument : public QObject
{
    Q_OBJECT

public:
    explicit ScpiInstrument(const InstrumentSettings &settings, QObject *parent = nullptr);
    ~ScpiInstrument() override;

    // Finds, opens and identifies the device in the worker thread (blocks
    // until then) and says what it found.
    ddslink::ConnectResult start();
    // A break (output off) after any sweep stops and queued jobs are
    // dropped; then the worker ends. Blocks for the job under way.
    void shutdown();

    // nullptr when --max-clients connections are open and none has been
    // idle long enough to give its slot (see InstrumentSettings).
    ScpiConnection *openConnection(QObject *parent);
    int connectionCount() const { return int(connections_.size()); }

    const InstrumentState &state() const { return state_; }
    // The device as last found; empty while `auto` has found none.
    const QString &portName() const { return port_; }
    const QByteArray &ident() const { return ident_; }
    int errorCount() const { return int(errors_.size()); }
    // The error queue as SYST:ERR? would read it, oldest first, left in place.
    QByteArrayList errors() const { return QByteArrayList(errors_.begin(), errors_.end()); }
    // The device's last reply line ("Sine 1000.00 Hz"), empty before one.
    const QByteArray &deviceReply() const { return reply_; }

    // For connections, each call in the command's turn. perform() carries
    // out a setting, or answers a query (the text, without ';' or LF) from
    // the state as it is now; `from` is the connection that asks.
    QByteArray perform(ScpiConnection *from, const ScpiCommand &command);
    // The error queue holds 20; when full, the newest becomes -350. A detail
    // follows the standard text after ';' ("Execution error;locked by another client").
    void pushError(int code, const QByteArray &detail = QByteArray());
    // *STB? as the connection would read it now (also VXI-11's device_readstb).
    quint8 statusByteFor(const ScpiConnection *connection) const { return statusByte(connection); }

    // VXI-11's device_lock: while a connection holds the lock, every other
    // one's settings are refused with -200 and change nothing; queries answer.
    // nullptr: nobody holds it. The lock goes with its connection.
    void setLockHolder(const ScpiConnection *holder);
    bool lockedAgainst(const ScpiConnection *connection) const;
    bool locked() const { return lockHolder_ != 0; }
    // Jobs of a connection: waiting ones, and whether any is waiting or running.
    int waitingJobs(const ScpiConnection *connection) const;
    bool busy(const ScpiConnection *connection) const;
    // *TST?: queues the identify job; jobFinished() tells its outcome.
    quint64 selfTest(ScpiConnection *connection);
    // *OPC: the operation-complete bit is set once the connection's jobs so far are done.
    void completeWhenDone(ScpiConnection *connection);
    // A device clear forgets the connection's *OPC, as *CLS does everyone's.
    void forgetCompletion(ScpiConnection *connection);
    // The connection is going: its waiting jobs and *OPC go with it. Called
    // by its destructor; once is enough.
    void releaseConnection(ScpiConnection *connection);

    // Only ScpiInstrument makes connections (they count against the slots).
    class Key
    {
        friend class ScpiInstrument;
        Key() = default;
    };

signals:
    // Something a client can see changed: function, frequency, output,
    // table, sweep settings or running, the board's calibration, the error
    // queue, the device found or lost. Changes made in one turn of the event loop are told once.
    void stateChanged();
    // A job ended (or was dropped before it started): connections waiting
    // on their jobs look again.
    void jobFinished(quint64 job, bool identified);

private:
    struct QueuedJob;
    static GeneratorState afterJob(GeneratorState state, const DeviceJob &job);
    GeneratorState afterQueue() const;
    void settle();

    void setCommand(ScpiConnection *from, const ScpiCommand &command);
    QByteArray query(ScpiConnection *from, const ScpiCommand &command);
    quint8 statusByte(const ScpiConnection *from) const;
    QByteArray popError();
    void reset();
    void clearStatus();
    quint64 enqueue(ScpiConnection *owner, const DeviceJob &job);
    void dispatch();
    void finished(quint64 job, const DeviceResult &result);
    void completeOperations();
    bool pendingUpTo(quint64 owner, quint64 job) const;
    void dropJobsOf(quint64 owner);
    bool evictIdlest();
    // returnToSet: the output goes back to the frequency set (SWE:STAT OFF);
    // otherwise what follows (a break, an upload, a retune) decides.
    void stopSweep(bool returnToSet);
    void startSweep(ScpiConnection *from);
    DeviceJob sweepJob() const; // its frequencies empty when the settings conflict
    bool boardSweepJob(DeviceJob *job) const;
    bool sweepPlayable() const;
    void trigger(ScpiConnection *from);
    void playSweepJob(ScpiConnection *from, DeviceJob job, quint32 firstTuning);
    void sweepReached(quint64 job, quint32 tuning);
    void retuneIfOn(ScpiConnection *from);
    void calibrate(ScpiConnection *from, const ScpiCommand &command);
    QByteArray calibrationReply();
    void changed();
    void followConditions();
    QByteArray statusQuery(const ScpiCommand &command);

    InstrumentSettings settings_;
    InstrumentState state_;
    QString port_; // copies, so that *IDN? never reads what the device thread owns
    QByteArray ident_;
    // The port's USB serial number, for *IDN?; empty when it has none.
    QString serial_;
    std::deque<QByteArray> errors_;
    quint8 ese_ = 0;
    quint8 sre_ = 0;
    quint8 esr_ = 0;
    StatusRegister operation_;
    StatusRegister questionable_;
    struct PendingCompletion {
        quint64 owner;
        quint64 upTo;
    };
    std::vector<PendingCompletion> completions_; // *OPC waiting
    std::vector<ScpiConnection *> connections_;
    QThread *thread_ = nullptr;
    QObject *threadContext_ = nullptr; // lives in thread_: jobs run there
    std::unique_ptr<ScpiDevice> device_;
    std::deque<QueuedJob> queue_;
    std::unique_ptr<QueuedJob> running_;
    quint64 lastJob_ = 0;
    quint64 sweepJob_ = 0;
    quint64 returnJob_ = 0;    // the retune to the frequency set after the sweep
    bool boardSweeps_ = false; // a board's sweep left it unsettled: its return must go out
    quint64 lastConnection_ = 0;
    quint64 lockHolder_ = 0; // a connection's id
    bool closing_ = false;
    QByteArray reply_;
    QTimer stateTimer_;
};

} // namespace ddsctl

#endif
