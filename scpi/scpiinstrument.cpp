#include "scpiinstrument.h"

#include "frames.h"
#include "instrumentmaker.h"
#include "scpiconnection.h"
#include "scpidevice.h"
#include "ttyfacts.h"

#include "../protocol/waveforms.h"

#include <QThread>

#include <algorithm>
#include <cmath>
#include <utility>

namespace ddsctl {

namespace {

constexpr int errorQueueDepth = 20;

// Event status register bits (IEEE 488.2).
constexpr quint8 esrOperationComplete = 0x01;
constexpr quint8 esrQueryError = 0x04;
constexpr quint8 esrDeviceError = 0x08;
constexpr quint8 esrExecutionError = 0x10;
constexpr quint8 esrCommandError = 0x20;
// Status byte bits.
constexpr quint8 stbErrorAvailable = 0x04;
constexpr quint8 stbQuestionableSummary = 0x08;
constexpr quint8 stbMessageAvailable = 0x10;
constexpr quint8 stbEventSummary = 0x20;
constexpr quint8 stbRequestService = 0x40;
constexpr quint8 stbOperationSummary = 0x80;
// What a status register's enable and filters keep of a value written.
constexpr quint16 statusBits = 0x7FFF;

QByteArray real(double x)
{
    return QByteArray::number(x, 'E', 9);
}

// SCPI's "not a number": what a query answers when it has no value to give.
const QByteArray notANumber = QByteArrayLiteral("9.91E+37");

QByteArray integer(qint64 n)
{
    return QByteArray::number(n);
}

// A SCPI choice's short form: its capitals ("NRAM" of "NRAMp").
QByteArray shortForm(const char *choice)
{
    QByteArray form;
    for (const char *c = choice; *c >= 'A' && *c <= 'Z'; ++c)
        form += *c;
    return form;
}

// The short forms the function queries answer, by opcode.
QByteArray functionName(char opcode)
{
    const ddsproto::WaveformNames *names = ddsproto::waveformOfOpcode(opcode);
    return shortForm((names ? names : &ddsproto::waveforms[0])->scpi);
}

char functionOpcode(const QByteArray &choice)
{
    for (const ddsproto::WaveformNames &w : ddsproto::waveforms)
        if (choice == shortForm(w.scpi))
            return w.opcode;
    return ddsproto::opSine;
}

// A field of *IDN?: commas would split it; IEEE 488.2 says 0 for one unknown.
QByteArray idnField(QByteArray text)
{
    text = text.replace(',', ' ').trimmed();
    return text.isEmpty() ? QByteArrayLiteral("0") : text;
}

QByteArray block(const QByteArray &bytes)
{
    const QByteArray length = QByteArray::number(bytes.size());
    return '#' + QByteArray::number(length.size()) + length + bytes;
}

} // namespace

struct ScpiInstrument::QueuedJob {
    quint64 id = 0;
    quint64 owner = 0; // the connection's id; 0 for none
    DeviceJob work;
};

namespace {

// A sweep's return to the frequency set is part of the sweep: it does not
// count against its connection's waiting jobs.
bool countsAsWaiting(quint64 job, quint64 returnJob)
{
    return job != returnJob;
}

} // namespace

ScpiInstrument::ScpiInstrument(const InstrumentSettings &settings, QObject *parent)
    : QObject(parent)
    , settings_(settings)
    , thread_(new QThread(this))
    , threadContext_(new QObject)
    , device_(std::make_unique<ScpiDevice>())
{
    threadContext_->moveToThread(thread_);
    connect(thread_, &QThread::finished, threadContext_, &QObject::deleteLater);
    thread_->start();
    // One report per turn of the event loop, however many commands a read held.
    stateTimer_.setSingleShot(true);
    stateTimer_.setInterval(0);
    connect(&stateTimer_, &QTimer::timeout, this, &ScpiInstrument::stateChanged);
}

ScpiInstrument::~ScpiInstrument()
{
    shutdown();
    // Connections may outlive the instrument (their parents are the transports'):
    // they stop asking it anything once it is gone.
}

ddslink::ConnectResult ScpiInstrument::start()
{
    ddslink::ConnectSettings search;
    search.port = settings_.port;
    search.waitMs = settings_.waitMs;
    search.stop = settings_.stop;
    ddslink::ConnectResult result;
    QMetaObject::invokeMethod(
        threadContext_,
        [&] {
            result = device_->connect(search);
            port_ = device_->port();
            serial_ = ddslink::ttyFacts(port_).usbSerial;
            ident_ = device_->ident();
            state_.connected = device_->connected();
            state_.set.calibration = device_->calibration();
            state_.played.calibration = state_.set.calibration;
        },
        Qt::BlockingQueuedConnection);
    followConditions(); // a generator not found is questionable from the start
    return result;
}

void ScpiInstrument::shutdown()
{
    if (!thread_->isRunning())
        return;
    closing_ = true;
    queue_.clear();
    device_->closing = true;
    ++device_->stopGeneration;
    // Behind the job under way, if any: a sweep ends at its next point.
    QMetaObject::invokeMethod(
        threadContext_, [this] { device_->finish(); }, Qt::BlockingQueuedConnection);
    thread_->quit();
    thread_->wait();
}

ScpiConnection *ScpiInstrument::openConnection(QObject *parent)
{
    if (int(connections_.size()) >= settings_.maxClients && !evictIdlest())
        return nullptr;
    auto *connection = new ScpiConnection(this, ++lastConnection_, parent, Key());
    connections_.push_back(connection);
    return connection;
}

// The connection idle longest gives its slot, if idle long enough: a client
// that keeps a connection open and forgets it does not lock everyone out.
bool ScpiInstrument::evictIdlest()
{
    if (settings_.idleEvictS <= 0)
        return false;
    ScpiConnection *idlest = nullptr;
    qint64 longest = qint64(settings_.idleEvictS) * 1000 - 1;
    for (ScpiConnection *connection : connections_) {
        const qint64 idle = connection->idleMs();
        if (idle > longest) {
            longest = idle;
            idlest = connection;
        }
    }
    if (!idlest)
        return false;
    releaseConnection(idlest);
    idlest->evict();
    return true;
}

void ScpiInstrument::releaseConnection(ScpiConnection *connection)
{
    const auto at = std::find(connections_.begin(), connections_.end(), connection);
    if (at == connections_.end())
        return;
    connections_.erase(at);
    const quint64 owner = connection->id();
    if (lockHolder_ == owner)
        lockHolder_ = 0;
    completions_.erase(std::remove_if(completions_.begin(), completions_.end(),
                                      [owner](const PendingCompletion &p) { return p.owner == owner; }),
                       completions_.end());
    dropJobsOf(owner);
}

// What a job leaves the device playing. A sweep leaves its own points,
// followed point by point as the device plays them (sweepReached), until
// its return to the frequency set.
GeneratorState ScpiInstrument::afterJob(GeneratorState state, const DeviceJob &job)
{
    switch (job.kind) {
    case DeviceJob::Run:
    case DeviceJob::Retune:
        state.output = true;
        state.opcode = job.opcode;
        state.tuning = job.tuning;
        break;
    case DeviceJob::Stop: state.output = false; break;
    case DeviceJob::Upload:
    case DeviceJob::Test:
        if (job.kind == DeviceJob::Upload)
            state.table = job.table;
        state.output = job.restart; // both begin with a break
        if (job.restart) {
            state.opcode = job.opcode;
            state.tuning = job.tuning;
        }
        break;
    case DeviceJob::Sweep:
    case DeviceJob::BoardSweep:
        state.output = true;
        state.opcode = job.opcode;
        break;
    case DeviceJob::Calibrate:
        state.calibration.ppm =
            job.centiPpm == ddsproto::noCalibration ? std::optional<double>() : job.centiPpm / 100.0;
        break;
    }
    return state;
}

// What the device will play and hold once the job under way and every job
// waiting have run.
GeneratorState ScpiInstrument::afterQueue() const
{
    GeneratorState will = state_.played;
    if (running_)
        will = afterJob(will, running_->work);
    for (const QueuedJob &job : queue_)
        will = afterJob(will, job.work);
    return will;
}

// A job was dropped or failed: what it asked for will not play, and the
// settings give way to what the device will. Playing, the device plays what
// it was last told; stopped, the function and frequency stay settings for
// the next OUTP ON.
void ScpiInstrument::settle()
{
    const GeneratorState will = afterQueue();
    GeneratorState &set = state_.set;
    if (will.output || set.output) {
        if (will.output) {
            set.opcode = will.opcode;
            set.tuning = will.tuning;
        }
        set.output = will.output;
    }
    set.table = will.table;
    set.calibration = will.calibration;
    changed();
}

// A connection's jobs that have not started go with it; what reached the
// device stays. A sweep under way plays on, and so does its return to the
// frequency set, which then belongs to no one.
void ScpiInstrument::dropJobsOf(quint64 owner)
{
    const bool sweepRunning = running_ && running_->id == sweepJob_;
    for (QueuedJob &job : queue_)
        if (job.owner == owner && job.id == returnJob_ && sweepRunning)
            job.owner = 0;
    const auto mine = [owner](const QueuedJob &job) { return job.owner == owner; };
    if (std::none_of(queue_.begin(), queue_.end(), mine))
        return;
    for (const QueuedJob &job : queue_)
        if (job.owner == owner && job.id == sweepJob_) {
            sweepJob_ = 0;
            returnJob_ = 0;
            state_.sweeping = false;
        }
    queue_.erase(std::remove_if(queue_.begin(), queue_.end(), mine), queue_.end());
    settle();
}

// The conditions follow the state at once, so that an event latches even a
// sweep that starts and ends between two queries.
void ScpiInstrument::followConditions()
{
    operation_.follow((state_.sweeping ? operationSweeping : 0)
                      | (state_.armed ? operationWaitingForTrigger : 0));
    questionable_.follow(state_.connected ? 0 : questionableNoDevice);
}

void ScpiInstrument::changed()
{
    followConditions();
    if (!stateTimer_.isActive())
        stateTimer_.start();
}

int ScpiInstrument::waitingJobs(const ScpiConnection *connection) const
{
    const quint64 owner = connection->id();
    return int(std::count_if(queue_.begin(), queue_.end(), [this, owner](const QueuedJob &job) {
        return job.owner == owner && countsAsWaiting(job.id, returnJob_);
    }));
}

bool ScpiInstrument::busy(const ScpiConnection *connection) const
{
    return pendingUpTo(connection->id(), lastJob_);
}

bool ScpiInstrument::pendingUpTo(quint64 owner, quint64 job) const
{
    if (running_ && running_->owner == owner && running_->id <= job)
        return true;
    return std::any_of(queue_.begin(), queue_.end(),
                       [=](const QueuedJob &queued) { return queued.owner == owner && queued.id <= job; });
}

quint64 ScpiInstrument::enqueue(ScpiConnection *owner, const DeviceJob &job)
{
    QueuedJob queued;
    queued.owner = owner ? owner->id() : 0;
    queued.work = job;
    queued.id = ++lastJob_;
    if (job.kind == DeviceJob::Retune && owner) {
        // Only the newest retune of a connection needs to play. It goes to the
        // end of the queue, after what the others queued meanwhile, but keeps
        // the older one's number, so that an *OPC before it waits for it.
        const auto older = std::find_if(queue_.begin(), queue_.end(), [&](const QueuedJob &q) {
            return q.owner == queued.owner && q.work.kind == DeviceJob::Retune;
        });
        if (older != queue_.end()) {
            queued.id = older->id;
            queue_.erase(older);
        }
    }
    queue_.push_back(queued);
    dispatch();
    return queued.id;
}

void ScpiInstrument::dispatch()
{
    if (running_ || queue_.empty() || closing_)
        return;
    running_ = std::make_unique<QueuedJob>(std::move(queue_.front()));
    queue_.pop_front();
    const quint64 id = running_->id;
    const DeviceJob work = running_->work;
    const GeneratorState &played = state_.played;
    if (id == returnJob_ && played.output && played.opcode == work.opcode && played.tuning == work.tuning
        && !boardSweeps_) {
        // The sweep ended on the frequency set: nothing to send.
        DeviceResult same;
        same.done = true;
        same.connected = state_.connected;
        same.port = port_;
        same.ident = ident_;
        same.calibration = played.calibration;
        QMetaObject::invokeMethod(
            this, [this, id, same] { finished(id, same); }, Qt::QueuedConnection);
        return;
    }
    ScpiDevice *device = device_.get();
    // Back in this thread once done, and a sweep at each point it plays.
    // Events for an instrument that is gone are dropped with it; its
    // destructor waits for the worker first.
    QMetaObject::invokeMethod(threadContext_, [this, device, id, work] {
        const auto reached = [this, id](quint32 tuning) {
            QMetaObject::invokeMethod(
                this, [this, id, tuning] { sweepReached(id, tuning); }, Qt::QueuedConnection);
        };
        DeviceResult result = device->perform(work, reached);
        if (work.kind == DeviceJob::Test)
            result.error = 0; // *TST?'s answer says it
        QMetaObject::invokeMethod(
            this, [this, id, result] { finished(id, result); }, Qt::QueuedConnection);
    });
}

void ScpiInstrument::finished(quint64 job, const DeviceResult &result)
{
    if (closing_)
        return;
    const DeviceJob work = running_->work;
    running_.reset();
    boardSweeps_ = result.unsettled || (boardSweeps_ && !result.done);
    if (result.error)
        pushError(result.error);
    // What the device confirmed; a job that failed did not take effect.
    const bool failed = !result.done;
    if (!failed)
        state_.played = afterJob(state_.played, work);
    if (result.connected != state_.connected || result.port != port_ || result.ident != ident_) {
        state_.connected = result.connected;
        if (result.connected) {
            port_ = result.port;
            serial_ = ddslink::ttyFacts(port_).usbSerial;
            ident_ = result.ident;
        }
        changed();
    }
    // A waveform frame that went out and got no answer leaves no reply: the
    // last one was another frame's.
    const bool framed = work.kind == DeviceJob::Run || work.kind == DeviceJob::Retune
                        || work.kind == DeviceJob::Sweep || (work.restart && work.kind != DeviceJob::Stop);
    if ((framed && result.done) || !result.reply.isEmpty()) {
        if (result.reply != reply_) {
            reply_ = result.reply;
            changed();
        }
    }
    if (job == sweepJob_) {
        sweepJob_ = 0;
        state_.sweeping = false;
        changed();
    }
    if (job == returnJob_)
        returnJob_ = 0;
    // The board's word on its correction, unless a set still waiting will change it.
    state_.played.calibration = result.calibration;
    if (failed) {
        settle();
    } else {
        const BoardCalibration calibration = afterQueue().calibration;
        if (calibration != state_.set.calibration) {
            state_.set.calibration = calibration;
            changed();
        }
    }
    completeOperations();
    emit jobFinished(job, result.identified);
    dispatch();
}

void ScpiInstrument::completeOperations()
{
    const auto done = [this](const PendingCompletion &p) { return !pendingUpTo(p.owner, p.upTo); };
    if (std::any_of(completions_.begin(), completions_.end(), done))
        esr_ |= esrOperationComplete;
    completions_.erase(std::remove_if(completions_.begin(), completions_.end(), done), completions_.end());
}

void ScpiInstrument::completeWhenDone(ScpiConnection *connection)
{
    if (busy(connection))
        completions_.push_back({connection->id(), lastJob_});
    else
        esr_ |= esrOperationComplete;
}

void ScpiInstrument::forgetCompletion(ScpiConnection *connection)
{
    const quint64 owner = connection->id();
    completions_.erase(std::remove_if(completions_.begin(), completions_.end(),
                                      [owner](const PendingCompletion &p) { return p.owner == owner; }),
                       completions_.end());
}

quint64 ScpiInstrument::selfTest(ScpiConnection *connection)
{
    DeviceJob job;
    job.kind = DeviceJob::Test;
    job.opcode = state_.set.opcode;
    job.tuning = state_.set.tuning;
    job.restart = state_.set.output;
    return enqueue(connection, job);
}

void ScpiInstrument::stopSweep(bool returnToSet)
{
    if (!state_.sweeping)
        return;
    state_.sweeping = false;
    const auto queued = [](quint64 id) { return [id](const QueuedJob &job) { return job.id == id; }; };
    const auto sweep = std::find_if(queue_.begin(), queue_.end(), queued(sweepJob_));
    if (sweep != queue_.end()) {
        // Not started yet, it never will, nor its return: the device plays on what it plays.
        queue_.erase(sweep);
        queue_.erase(std::remove_if(queue_.begin(), queue_.end(), queued(returnJob_)), queue_.end());
        const quint64 job = sweepJob_;
        // Told after this turn: the connection that waits for it may be the one asking.
        QMetaObject::invokeMethod(
            this,
            [this, job] {
                completeOperations();
                emit jobFinished(job, false);
            },
            Qt::QueuedConnection);
        returnJob_ = 0;
        // Only the output was the sweep's doing; what follows a stop for
        // another command (OUTP, DATA, FREQ) sets the rest.
        if (returnToSet)
            state_.set.output = afterQueue().output;
    } else {
        // Under way, it ends at its next point; then the output returns to
        // the frequency set, unless what follows (a break, a retune) takes over.
        ++device_->stopGeneration;
        if (!returnToSet) {
            queue_.erase(std::remove_if(queue_.begin(), queue_.end(), queued(returnJob_)), queue_.end());
            returnJob_ = 0;
        }
    }
    sweepJob_ = 0;
    changed();
}

void ScpiInstrument::retuneIfOn(ScpiConnection *from)
{
    if (!state_.set.output)
        return;
    stopSweep(false);
    DeviceJob job;
    // After a sweep the device plays its last point: a retune is all it needs.
    job.kind = DeviceJob::Retune;
    job.opcode = state_.set.opcode;
    job.tuning = state_.set.tuning;
    enqueue(from, job);
}

// SWE:GEN CONT: the board sweeps by itself, the job done at its end; count
// passes one after the other, INF repeated by the board until stopped.
bool ScpiInstrument::boardSweepJob(DeviceJob *job) const
{
    const SweepSettings &sweep = state_.sweep;
    job->kind = DeviceJob::BoardSweep;
    job->opcode = state_.set.opcode;
    job->boardPlan.startHz = sweep.startHz;
    job->boardPlan.stopHz = sweep.stopHz;
    job->boardPlan.seconds = sweep.timeS;
    job->boardPlan.log = sweep.logSpacing;
    job->boardPlan.repeat = sweep.count == 0;
    job->boardPlan.opcode = state_.set.opcode;
    job->passes = sweep.count;
    // The board sweeps one way: TRIangle is a stepped sweep's.
    return !sweep.triangle && ddslink::boardSweepProblem(job->boardPlan).isEmpty();
}

DeviceJob ScpiInstrument::sweepJob() const
{
    const SweepSettings &sweep = state_.sweep;
    DeviceJob job;
    job.kind = DeviceJob::Sweep;
    job.opcode = state_.set.opcode;
    job.plan.startHz = sweep.startHz;
    job.plan.stopHz = sweep.stopHz;
    job.plan.steps = sweep.points;
    job.plan.log = sweep.logSpacing;
    job.plan.dwellMs = qMax(1, int(std::lround(sweep.dwellS * 1000)));
    job.plan.opcode = state_.set.opcode;
    job.plan.upDown = sweep.triangle;
    job.plan.repeat = sweep.count;
    QString error;
    job.frequencies = ddslink::sweepFrequencies(job.plan, &error);
    return job;
}

// The settings make a sweep the generator can play, stepped or by the board.
bool ScpiInstrument::sweepPlayable() const
{
    DeviceJob job;
    return state_.sweep.continuous ? boardSweepJob(&job) : !sweepJob().frequencies.isEmpty();
}

void ScpiInstrument::startSweep(ScpiConnection *from)
{
    if (!sweepPlayable()) {
        pushError(-221); // settings conflict: a log sweep from 0 Hz, or TRIangle on the board
        return;
    }
    if (state_.sweep.continuous) {
        DeviceJob job;
        boardSweepJob(&job);
        playSweepJob(from, job, ddslink::tuningValue(state_.sweep.startHz));
        return;
    }
    const DeviceJob job = sweepJob();
    playSweepJob(from, job, ddslink::tuningValue(job.frequencies.first()));
}

// The sweep's job, then its return to the frequency set. firstTuning: what
// it plays first, once the break is over.
void ScpiInstrument::playSweepJob(ScpiConnection *from, DeviceJob job, quint32 firstTuning)
{
    stopSweep(false);
    job.generation = device_->stopGeneration;
    state_.sweeping = true;
    state_.sweepTuning = firstTuning;
    state_.set.output = true;
    sweepJob_ = enqueue(from, job);
    // As a bench generator returns to its CW frequency: one retune once the
    // last point has played its dwell, or once SWE:STAT OFF stops it.
    DeviceJob back;
    back.kind = DeviceJob::Retune;
    back.opcode = state_.set.opcode;
    back.tuning = state_.set.tuning;
    QueuedJob queued;
    queued.owner = from ? from->id() : 0;
    queued.work = back;
    queued.id = returnJob_ = ++lastJob_;
    queue_.push_back(queued);
}

// *TRG or VXI-11's device_trigger: starts the sweep armed for a bus trigger.
void ScpiInstrument::trigger(ScpiConnection *from)
{
    if (!state_.sweep.busTrigger || !state_.armed) {
        pushError(-211); // nothing waits for it
        return;
    }
    state_.armed = false;
    startSweep(from);
}

void ScpiInstrument::setLockHolder(const ScpiConnection *holder)
{
    lockHolder_ = holder ? holder->id() : 0;
}

bool ScpiInstrument::lockedAgainst(const ScpiConnection *connection) const
{
    return lockHolder_ != 0 && lockHolder_ != connection->id();
}

void ScpiInstrument::sweepReached(quint64 job, quint32 tuning)
{
    state_.played.output = true;
    state_.played.tuning = tuning;
    if (job == sweepJob_)
        state_.sweepTuning = tuning;
    changed();
}

// *RST: the output off and every setting back to how serve starts, the
// table kept (it is not a setting but data, as a bench generator's
// volatile memory survives *RST).
void ScpiInstrument::reset()
{
    stopSweep(false);
    InstrumentState fresh;
    fresh.set.table = state_.set.table;
    fresh.set.calibration = state_.set.calibration;
    fresh.played = state_.played;
    fresh.connected = state_.connected;
    state_ = fresh;
    completions_.clear();
}

void ScpiInstrument::clearStatus()
{
    errors_.clear();
    esr_ = 0;
    operation_.event = 0; // SCPI: every event register, the enables kept
    questionable_.event = 0;
    completions_.clear(); // IEEE 488.2: a pending *OPC is cancelled too
    changed();
}

// CAL:FREQ: the board stores the correction; DEF clears it (as `ddsctl
// calibrate clear` does), while 0 stores a clock found exact.
void ScpiInstrument::calibrate(ScpiConnection *from, const ScpiCommand &c)
{
    if (state_.set.calibration.support == BoardCalibration::Missing) {
        pushError(-241); // and nothing sent: this firmware cannot keep one
        return;
    }
    DeviceJob job;
    job.kind = DeviceJob::Calibrate;
    job.centiPpm =
        c.special == ScpiSpecial::Default ? ddsproto::noCalibration : ddslink::calibrationCentiPpm(c.number);
    state_.set.calibration.ppm = afterJob({}, job).calibration.ppm;
    enqueue(from, job);
}

// CAL:FREQ?: NaN for none, so that no script takes "never calibrated" for a
// clock found exact; with -241 too when the firmware cannot keep one.
QByteArray ScpiInstrument::calibrationReply()
{
    const BoardCalibration &calibration = state_.set.calibration;
    if (calibration.support == BoardCalibration::Missing)
        pushError(-241);
    return calibration.ppm ? real(*calibration.ppm) : notANumber;
}

void ScpiInstrument::setCommand(ScpiConnection *from, const ScpiCommand &c)
{
    GeneratorState &set = state_.set;
    SweepSettings &sweep = state_.sweep;
    DeviceJob job;
    job.opcode = set.opcode;
    job.tuning = set.tuning;
    switch (c.header) {
    case ScpiHeader::Rst:
        reset();
        job.kind = DeviceJob::Stop;
        enqueue(from, job);
        break;
    case ScpiHeader::Cls: clearStatus(); return;
    case ScpiHeader::Ese: ese_ = quint8(c.number); return;
    case ScpiHeader::Sre: sre_ = quint8(c.number) & ~stbRequestService; return; // RQS is no event to enable
    case ScpiHeader::Function:
        set.opcode = functionOpcode(c.choice);
        retuneIfOn(from);
        break;
    case ScpiHeader::Frequency:
        set.tuning = ddslink::tuningValue(c.number);
        retuneIfOn(from);
        break;
    case ScpiHeader::Output:
        stopSweep(false);
        set.output = c.number != 0;
        job.kind = set.output ? DeviceJob::Run : DeviceJob::Stop;
        enqueue(from, job);
        break;
    case ScpiHeader::Data:
        stopSweep(false);
        set.table = c.table;
        job.kind = DeviceJob::Upload;
        job.table = c.table;
        job.restart = set.output;
        enqueue(from, job);
        break;
    case ScpiHeader::FrequencyStart: sweep.startHz = c.number; break;
    case ScpiHeader::FrequencyStop: sweep.stopHz = c.number; break;
    case ScpiHeader::SweepSpacing: sweep.logSpacing = c.choice == "LOG"; break;
    case ScpiHeader::SweepPoints: sweep.points = int(c.number); break;
    case ScpiHeader::SweepDwell: sweep.dwellS = c.number; break;
    case ScpiHeader::SweepShape: sweep.triangle = c.choice == "TRI"; break;
    case ScpiHeader::SweepCount: sweep.count = c.special == ScpiSpecial::Infinity ? 0 : int(c.number); break;
    case ScpiHeader::SweepGeneration: sweep.continuous = c.choice == "CONT"; break;
    case ScpiHeader::SweepTime: sweep.timeS = c.number; break;
    case ScpiHeader::SweepState:
        if (c.number == 0) {
            state_.armed = false;
            stopSweep(true);
        } else if (!sweep.busTrigger) {
            startSweep(from);
        } else if (!sweepPlayable()) {
            pushError(-221);
        } else {
            stopSweep(false); // a sweep under way ends; the next waits for its trigger
            state_.armed = true;
        }
        break;
    case ScpiHeader::Trigger: trigger(from); break;
    case ScpiHeader::TriggerSource:
        sweep.busTrigger = c.choice == "BUS";
        if (!sweep.busTrigger && state_.armed) { // an immediate trigger for the sweep waiting
            state_.armed = false;
            startSweep(from);
        }
        break;
    case ScpiHeader::CalibrationFrequency: calibrate(from, c); break;
    case ScpiHeader::StatusPreset:
        operation_.preset();
        questionable_.preset();
        return;
    case ScpiHeader::OperationEnable: operation_.enable = quint16(c.number) & statusBits; return;
    case ScpiHeader::OperationPositive: operation_.positive = quint16(c.number) & statusBits; return;
    case ScpiHeader::OperationNegative: operation_.negative = quint16(c.number) & statusBits; return;
    case ScpiHeader::QuestionableEnable: questionable_.enable = quint16(c.number) & statusBits; return;
    case ScpiHeader::QuestionablePositive: questionable_.positive = quint16(c.number) & statusBits; return;
    case ScpiHeader::QuestionableNegative: questionable_.negative = quint16(c.number) & statusBits; return;
    default: return;
    }
    changed();
}

QByteArray ScpiInstrument::query(ScpiConnection *from, const ScpiCommand &c)
{
    const GeneratorState &set = state_.set;
    const SweepSettings &sweep = state_.sweep;
    const auto limit = [&](double value, double min, double max) {
        return c.special == ScpiSpecial::Minimum ? min : c.special == ScpiSpecial::Maximum ? max : value;
    };
    switch (c.header) {
    case ScpiHeader::Idn:
        return instrumentManufacturer.toUtf8() + ',' + instrumentModel.toUtf8() + ','
               + idnField(serial_.toUtf8()) + ',' + idnField(ident_);
    case ScpiHeader::Ese: return integer(ese_);
    case ScpiHeader::Sre: return integer(sre_);
    case ScpiHeader::Esr: {
        const quint8 esr = esr_;
        esr_ = 0; // reading clears it
        return integer(esr);
    }
    case ScpiHeader::Stb: return integer(statusByte(from));
    case ScpiHeader::ErrorNext: return popError();
    case ScpiHeader::ErrorCount: return integer(errorCount());
    case ScpiHeader::Function: return functionName(set.opcode);
    case ScpiHeader::Frequency:
        return real(limit(ddslink::playedFrequency(state_.playingTuning()), 0, ddslink::maxFrequency));
    case ScpiHeader::FrequencyStart: return real(limit(sweep.startHz, 0, ddslink::maxFrequency));
    case ScpiHeader::FrequencyStop: return real(limit(sweep.stopHz, 0, ddslink::maxFrequency));
    case ScpiHeader::Output: return set.output ? "1" : "0";
    case ScpiHeader::Data: return block(set.table);
    case ScpiHeader::SweepSpacing: return sweep.logSpacing ? "LOG" : "LIN";
    case ScpiHeader::SweepPoints: return integer(qint64(limit(sweep.points, 1, ddsproto::maxSweepPoints)));
    case ScpiHeader::SweepDwell:
        return real(limit(sweep.dwellS, ddsproto::minDwellMs / 1000, ddsproto::maxDwellMs / 1000));
    case ScpiHeader::SweepShape: return sweep.triangle ? "TRI" : "SAWT";
    case ScpiHeader::SweepCount:
        if (c.special == ScpiSpecial::None && sweep.count == 0)
            return "9.9E+37"; // SCPI's infinity
        return integer(qint64(limit(sweep.count, 1, ddsproto::maxSweepPasses)));
    case ScpiHeader::SweepState: return state_.sweeping || state_.armed ? "1" : "0";
    case ScpiHeader::TriggerSource: return sweep.busTrigger ? "BUS" : "IMM";
    case ScpiHeader::SweepGeneration: return sweep.continuous ? "CONT" : "STEP";
    case ScpiHeader::SweepTime: return real(limit(sweep.timeS, 0.001, 3600));
    case ScpiHeader::Version: return "1999.0";
    case ScpiHeader::CalibrationFrequency:
        if (c.special != ScpiSpecial::None)
            return real(limit(0, -ddslink::maxCalibrationPpm, ddslink::maxCalibrationPpm));
        return calibrationReply();
    case ScpiHeader::DeviceReply: return block(reply_);
    default: return statusQuery(c);
    }
}

QByteArray ScpiInstrument::statusQuery(const ScpiCommand &c)
{
    switch (c.header) {
    case ScpiHeader::OperationEvent: return integer(std::exchange(operation_.event, 0)); // reading clears it
    case ScpiHeader::OperationCondition: return integer(operation_.condition);
    case ScpiHeader::OperationEnable: return integer(operation_.enable);
    case ScpiHeader::OperationPositive: return integer(operation_.positive);
    case ScpiHeader::OperationNegative: return integer(operation_.negative);
    case ScpiHeader::QuestionableEvent: return integer(std::exchange(questionable_.event, 0));
    case ScpiHeader::QuestionableCondition: return integer(questionable_.condition);
    case ScpiHeader::QuestionableEnable: return integer(questionable_.enable);
    case ScpiHeader::QuestionablePositive: return integer(questionable_.positive);
    case ScpiHeader::QuestionableNegative: return integer(questionable_.negative);
    default: return QByteArray();
    }
}

QByteArray ScpiInstrument::perform(ScpiConnection *from, const ScpiCommand &command)
{
    if (command.query)
        return query(from, command);
    setCommand(from, command);
    return QByteArray();
}

void ScpiInstrument::pushError(int code, const QByteArray &detail)
{
    if (int(errors_.size()) >= errorQueueDepth)
        errors_.back() = "-350,\"" + scpiErrorText(-350) + '"';
    else
        errors_.push_back(QByteArray::number(code) + ",\"" + scpiErrorText(code)
                          + (detail.isEmpty() ? QByteArray() : ';' + detail) + '"');
    if (code <= -100 && code > -200)
        esr_ |= esrCommandError;
    else if (code <= -200 && code > -300)
        esr_ |= esrExecutionError;
    else if (code <= -300 && code > -400)
        esr_ |= esrDeviceError;
    else if (code <= -400)
        esr_ |= esrQueryError;
    changed();
}

QByteArray ScpiInstrument::popError()
{
    if (errors_.empty())
        return "+0,\"No error\"";
    const QByteArray error = errors_.front();
    errors_.pop_front();
    changed();
    return error;
}

// The status byte is the instrument's, but the output queue whose message
// bit 4 reports is the asking connection's.
quint8 ScpiInstrument::statusByte(const ScpiConnection *from) const
{
    quint8 stb = 0;
    if (!errors_.empty())
        stb |= stbErrorAvailable;
    if (questionable_.summary())
        stb |= stbQuestionableSummary;
    if (operation_.summary())
        stb |= stbOperationSummary;
    if (from->unreadReplyBytes() > 0 || from->replyUnderway())
        stb |= stbMessageAvailable;
    if (esr_ & ese_)
        stb |= stbEventSummary;
    if (stb & sre_)
        stb |= stbRequestService;
    return stb;
}

} // namespace ddsctl
