#include "scpiinstrument.h"

#include "frames.h"
#include "instrumentmaker.h"
#include "scpiconnection.h"
#include "scpidevice.h"
#include "ttyfacts.h"

#include <QThread>

#include <algorithm>
#include <cmath>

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
constexpr quint8 stbMessageAvailable = 0x10;
constexpr quint8 stbEventSummary = 0x20;
constexpr quint8 stbRequestService = 0x40;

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

// The short forms the function queries answer, by opcode.
QByteArray functionName(char opcode)
{
    switch (opcode) {
    case ddsproto::opTriangle: return "TRI";
    case ddsproto::opRampUp: return "RAMP";
    case ddsproto::opRampDown: return "NRAM";
    case ddsproto::opArbitrary: return "USER";
    default: return "SIN";
    }
}

char functionOpcode(const QByteArray &choice)
{
    if (choice == "TRI")
        return ddsproto::opTriangle;
    if (choice == "RAMP")
        return ddsproto::opRampUp;
    if (choice == "NRAM")
        return ddsproto::opRampDown;
    if (choice == "USER")
        return ddsproto::opArbitrary;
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
            state_.calibration = device_->calibration();
            deviceFields_.calibration = state_.calibration;
        },
        Qt::BlockingQueuedConnection);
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
    completions_.erase(std::remove_if(completions_.begin(), completions_.end(),
                                      [owner](const PendingCompletion &p) { return p.owner == owner; }),
                       completions_.end());
    dropJobsOf(owner);
}

// What a job leaves the device playing. A sweep leaves its own points, which
// the state does not follow: only that the output is on.
ScpiInstrument::DeviceFields ScpiInstrument::afterJob(DeviceFields fields, const DeviceJob &job)
{
    switch (job.kind) {
    case DeviceJob::Run:
    case DeviceJob::Retune:
        fields.output = true;
        fields.opcode = job.opcode;
        fields.tuning = job.tuning;
        break;
    case DeviceJob::Stop: fields.output = false; break;
    case DeviceJob::Upload:
    case DeviceJob::Test:
        if (job.kind == DeviceJob::Upload)
            fields.table = job.table;
        fields.output = job.restart; // both begin with a break
        if (job.restart) {
            fields.opcode = job.opcode;
            fields.tuning = job.tuning;
        }
        break;
    case DeviceJob::Sweep: fields.output = true; break;
    case DeviceJob::Calibrate:
        fields.calibration.ppm =
            job.centiPpm == ddsproto::noCalibration ? std::optional<double>() : job.centiPpm / 100.0;
        break;
    }
    return fields;
}

// What the device will play and hold once every job waiting has run.
ScpiInstrument::DeviceFields ScpiInstrument::afterQueue() const
{
    DeviceFields will = deviceFields_;
    for (const QueuedJob &job : queue_)
        will = afterJob(will, job.work);
    return will;
}

// A connection's jobs that have not started go with it. What reached the
// device stays, and the state is made to say so: a setting whose job was
// dropped gives way to what the device will play.
void ScpiInstrument::dropJobsOf(quint64 owner)
{
    const auto mine = [owner](const QueuedJob &job) { return job.owner == owner; };
    if (std::none_of(queue_.begin(), queue_.end(), mine))
        return;
    for (const QueuedJob &job : queue_)
        if (job.owner == owner && job.id == sweepJob_) {
            sweepJob_ = 0;
            state_.sweeping = false;
        }
    queue_.erase(std::remove_if(queue_.begin(), queue_.end(), mine), queue_.end());
    const DeviceFields will = afterQueue();
    if (will.output || state_.output) {
        // Playing, the device plays what it was last told; stopped, the
        // function and frequency stay settings for the next OUTP ON.
        if (will.output) {
            state_.opcode = will.opcode;
            state_.tuning = will.tuning;
        }
        state_.output = will.output;
    }
    state_.table = will.table;
    state_.calibration = will.calibration;
    changed();
}

void ScpiInstrument::changed()
{
    if (!stateTimer_.isActive())
        stateTimer_.start();
}

int ScpiInstrument::waitingJobs(const ScpiConnection *connection) const
{
    const quint64 owner = connection->id();
    return int(std::count_if(queue_.begin(), queue_.end(),
                             [owner](const QueuedJob &job) { return job.owner == owner; }));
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
    deviceFields_ = afterJob(deviceFields_, running_->work);
    const quint64 id = running_->id;
    const DeviceJob work = running_->work;
    ScpiDevice *device = device_.get();
    // Back in this thread once done. Events for an instrument that is gone
    // are dropped with it; its destructor waits for the worker first.
    QMetaObject::invokeMethod(threadContext_, [this, device, id, work] {
        DeviceResult result = device->perform(work);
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
    running_.reset();
    if (result.error)
        pushError(result.error);
    if (result.connected != state_.connected || result.port != port_ || result.ident != ident_) {
        state_.connected = result.connected;
        if (result.connected) {
            port_ = result.port;
            serial_ = ddslink::ttyFacts(port_).usbSerial;
            ident_ = result.ident;
        }
        changed();
    }
    if (!result.reply.isEmpty() && result.reply != reply_) {
        reply_ = result.reply;
        changed();
    }
    if (job == sweepJob_) {
        sweepJob_ = 0;
        state_.sweeping = false;
        changed();
    }
    // The board's word on its correction, unless a set still waiting will change it.
    deviceFields_.calibration = result.calibration;
    const BoardCalibration calibration = afterQueue().calibration;
    if (calibration != state_.calibration) {
        state_.calibration = calibration;
        changed();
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
    job.opcode = state_.opcode;
    job.tuning = state_.tuning;
    job.restart = state_.output;
    return enqueue(connection, job);
}

void ScpiInstrument::stopSweep()
{
    if (!state_.sweeping)
        return;
    state_.sweeping = false;
    // Not started yet, it never will; under way, it ends at its next point.
    const auto queued = std::find_if(queue_.begin(), queue_.end(),
                                     [this](const QueuedJob &job) { return job.id == sweepJob_; });
    if (queued != queue_.end()) {
        queue_.erase(queued);
        const quint64 job = sweepJob_;
        // Told after this turn: the connection that waits for it may be the one asking.
        QMetaObject::invokeMethod(
            this,
            [this, job] {
                completeOperations();
                emit jobFinished(job, false);
            },
            Qt::QueuedConnection);
    } else {
        ++device_->stopGeneration;
    }
    sweepJob_ = 0;
    changed();
}

void ScpiInstrument::retuneIfOn(ScpiConnection *from)
{
    if (!state_.output)
        return;
    stopSweep();
    DeviceJob job;
    // After a sweep the device plays its last point: a retune is all it needs.
    job.kind = DeviceJob::Retune;
    job.opcode = state_.opcode;
    job.tuning = state_.tuning;
    enqueue(from, job);
}

void ScpiInstrument::startSweep(ScpiConnection *from)
{
    DeviceJob job;
    job.kind = DeviceJob::Sweep;
    job.opcode = state_.opcode;
    job.plan.startHz = state_.startHz;
    job.plan.stopHz = state_.stopHz;
    job.plan.steps = state_.points;
    job.plan.log = state_.logSpacing;
    job.plan.dwellMs = qMax(1, int(std::lround(state_.dwellS * 1000)));
    job.plan.opcode = state_.opcode;
    job.plan.upDown = state_.triangle;
    job.plan.repeat = state_.count;
    QString error;
    job.frequencies = ddslink::sweepFrequencies(job.plan, &error);
    if (job.frequencies.isEmpty()) {
        pushError(-221); // log spacing from 0 Hz: the settings conflict
        return;
    }
    stopSweep();
    job.generation = device_->stopGeneration;
    state_.sweeping = true;
    state_.output = true;
    sweepJob_ = enqueue(from, job);
}

// *RST: the output off and every setting back to how serve starts, the
// table kept (it is not a setting but data, as a bench generator's
// volatile memory survives *RST).
void ScpiInstrument::reset()
{
    stopSweep();
    const QByteArray table = state_.table;
    const bool connected = state_.connected;
    const BoardCalibration calibration = state_.calibration;
    state_ = InstrumentState();
    state_.table = table;
    state_.connected = connected;
    state_.calibration = calibration;
    completions_.clear();
}

void ScpiInstrument::clearStatus()
{
    errors_.clear();
    esr_ = 0;
    completions_.clear(); // IEEE 488.2: a pending *OPC is cancelled too
    changed();
}

// CAL:FREQ: the board stores the correction; DEF clears it (as `ddsctl
// calibrate clear` does), while 0 stores a clock found exact.
void ScpiInstrument::calibrate(ScpiConnection *from, const ScpiCommand &c)
{
    if (state_.calibration.support == BoardCalibration::Missing) {
        pushError(-241); // and nothing sent: this firmware cannot keep one
        return;
    }
    DeviceJob job;
    job.kind = DeviceJob::Calibrate;
    job.centiPpm =
        c.special == ScpiSpecial::Default ? ddsproto::noCalibration : ddslink::calibrationCentiPpm(c.number);
    state_.calibration.ppm = afterJob({}, job).calibration.ppm;
    enqueue(from, job);
}

// CAL:FREQ?: NaN for none, so that no script takes "never calibrated" for a
// clock found exact; with -241 too when the firmware cannot keep one.
QByteArray ScpiInstrument::calibrationReply()
{
    if (state_.calibration.support == BoardCalibration::Missing)
        pushError(-241);
    return state_.calibration.ppm ? real(*state_.calibration.ppm) : notANumber;
}

void ScpiInstrument::setCommand(ScpiConnection *from, const ScpiCommand &c)
{
    DeviceJob job;
    job.opcode = state_.opcode;
    job.tuning = state_.tuning;
    switch (c.header) {
    case ScpiHeader::Rst:
        reset();
        job.kind = DeviceJob::Stop;
        enqueue(from, job);
        break;
    case ScpiHeader::Cls: clearStatus(); return;
    case ScpiHeader::Ese: ese_ = quint8(c.number); return;
    case ScpiHeader::Sre: sre_ = quint8(c.number); return;
    case ScpiHeader::Function:
        state_.opcode = functionOpcode(c.choice);
        retuneIfOn(from);
        break;
    case ScpiHeader::Frequency:
        state_.tuning = ddslink::tuningValue(c.number);
        retuneIfOn(from);
        break;
    case ScpiHeader::Output:
        stopSweep();
        state_.output = c.number != 0;
        job.kind = state_.output ? DeviceJob::Run : DeviceJob::Stop;
        enqueue(from, job);
        break;
    case ScpiHeader::Data:
        stopSweep();
        state_.table = c.table;
        job.kind = DeviceJob::Upload;
        job.table = c.table;
        job.restart = state_.output;
        enqueue(from, job);
        break;
    case ScpiHeader::FrequencyStart: state_.startHz = c.number; break;
    case ScpiHeader::FrequencyStop: state_.stopHz = c.number; break;
    case ScpiHeader::SweepSpacing: state_.logSpacing = c.choice == "LOG"; break;
    case ScpiHeader::SweepPoints: state_.points = int(c.number); break;
    case ScpiHeader::SweepDwell: state_.dwellS = c.number; break;
    case ScpiHeader::SweepShape: state_.triangle = c.choice == "TRI"; break;
    case ScpiHeader::SweepCount: state_.count = c.special == ScpiSpecial::Infinity ? 0 : int(c.number); break;
    case ScpiHeader::SweepState:
        if (c.number != 0)
            startSweep(from);
        else
            stopSweep();
        break;
    case ScpiHeader::CalibrationFrequency: calibrate(from, c); break;
    default: return;
    }
    changed();
}

QByteArray ScpiInstrument::query(ScpiConnection *from, const ScpiCommand &c)
{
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
    case ScpiHeader::Function: return functionName(state_.opcode);
    case ScpiHeader::Frequency:
        return real(limit(ddslink::playedFrequency(state_.tuning), 0, ddslink::maxFrequency));
    case ScpiHeader::FrequencyStart: return real(limit(state_.startHz, 0, ddslink::maxFrequency));
    case ScpiHeader::FrequencyStop: return real(limit(state_.stopHz, 0, ddslink::maxFrequency));
    case ScpiHeader::Output: return state_.output ? "1" : "0";
    case ScpiHeader::Data: return block(state_.table);
    case ScpiHeader::SweepSpacing: return state_.logSpacing ? "LOG" : "LIN";
    case ScpiHeader::SweepPoints: return integer(qint64(limit(state_.points, 1, ddsproto::maxSweepPoints)));
    case ScpiHeader::SweepDwell:
        return real(limit(state_.dwellS, ddsproto::minDwellMs / 1000, ddsproto::maxDwellMs / 1000));
    case ScpiHeader::SweepShape: return state_.triangle ? "TRI" : "SAWT";
    case ScpiHeader::SweepCount:
        if (c.special == ScpiSpecial::None && state_.count == 0)
            return "9.9E+37"; // SCPI's infinity
        return integer(qint64(limit(state_.count, 1, ddsproto::maxSweepPasses)));
    case ScpiHeader::SweepState: return state_.sweeping ? "1" : "0";
    case ScpiHeader::Version: return "1999.0";
    case ScpiHeader::CalibrationFrequency:
        if (c.special != ScpiSpecial::None)
            return real(limit(0, -ddslink::maxCalibrationPpm, ddslink::maxCalibrationPpm));
        return calibrationReply();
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

void ScpiInstrument::pushError(int code)
{
    if (int(errors_.size()) >= errorQueueDepth)
        errors_.back() = "-350,\"" + scpiErrorText(-350) + '"';
    else
        errors_.push_back(QByteArray::number(code) + ",\"" + scpiErrorText(code) + '"');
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
    if (from->unreadReplyBytes() > 0)
        stb |= stbMessageAvailable;
    if (esr_ & ese_)
        stb |= stbEventSummary;
    if (stb & sre_)
        stb |= stbRequestService;
    return stb;
}

} // namespace ddsctl
