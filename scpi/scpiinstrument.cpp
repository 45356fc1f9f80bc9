#include "scpiinstrument.h"

#include "console.h"
#include "frames.h"
#include "instrumentidentity.h"
#include "options.h"
#include "scpidevice.h"

#include <QThread>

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

// A field of *IDN?: commas would split it.
QByteArray idnField(QByteArray text)
{
    return text.replace(',', ' ').trimmed();
}

QByteArray block(const QByteArray &bytes)
{
    const QByteArray length = QByteArray::number(bytes.size());
    return '#' + QByteArray::number(length.size()) + length + bytes;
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
}

ScpiInstrument::~ScpiInstrument()
{
    shutdown();
}

int ScpiInstrument::start(const Console &console)
{
    GlobalOptions options;
    options.port = settings_.port;
    options.waitMs = settings_.waitMs;
    int code = ExitPort;
    QMetaObject::invokeMethod(
        threadContext_,
        [&] {
            code = device_->connect(options, console);
            port_ = device_->port();
            ident_ = device_->ident();
        },
        Qt::BlockingQueuedConnection);
    return code;
}

void ScpiInstrument::shutdown()
{
    if (!thread_->isRunning())
        return;
    device_->closing = true;
    ++device_->stopGeneration;
    QMetaObject::invokeMethod(
        threadContext_, [this] { device_->finish(); }, Qt::BlockingQueuedConnection);
    thread_->quit();
    thread_->wait();
}

ScpiConnection *ScpiInstrument::openConnection(QObject *parent)
{
    if (int(connections_.size()) >= settings_.maxClients)
        return nullptr;
    auto *connection = new ScpiConnection(this, parent);
    connections_.push_back(connection);
    return connection;
}

quint64 ScpiInstrument::enqueue(ScpiConnection *connection, const DeviceJob &job,
                                std::function<void(const DeviceResult &)> done)
{
    const quint64 sequence = ++lastQueued_;
    QPointer<ScpiConnection> client(connection);
    QPointer<ScpiInstrument> self(this);
    ScpiDevice *device = device_.get();
    QMetaObject::invokeMethod(threadContext_, [=] {
        const DeviceResult result = device->perform(job);
        QMetaObject::invokeMethod(
            self.data(),
            [=] {
                if (!self)
                    return;
                if (result.error && client)
                    client->pushError(result.error);
                if (done)
                    done(result);
                self->finished(sequence);
            },
            Qt::QueuedConnection);
    });
    return sequence;
}

void ScpiInstrument::finished(quint64 sequence)
{
    lastFinished_ = sequence;
    // A reply may hold a connection's reply that another's job was blocking.
    const std::vector<ScpiConnection *> all = connections_;
    for (ScpiConnection *connection : all)
        connection->flushReplies();
}

void ScpiInstrument::stopSweep()
{
    if (!state_.sweeping)
        return;
    ++device_->stopGeneration;
    state_.sweeping = false;
}

void ScpiInstrument::retuneIfOn(ScpiConnection *connection)
{
    if (!state_.output)
        return;
    stopSweep();
    DeviceJob job;
    // After a sweep the device plays its last point: a retune is all it needs.
    job.kind = DeviceJob::Retune;
    job.opcode = state_.opcode;
    job.tuning = state_.tuning;
    enqueue(connection, job);
}

void ScpiInstrument::startSweep(ScpiConnection *connection)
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
        connection->pushError(-222); // a log sweep from 0 Hz
        return;
    }
    stopSweep();
    job.generation = device_->stopGeneration;
    state_.sweeping = true;
    state_.output = true;
    const quint64 sequence = lastQueued_ + 1;
    sweepJob_ = enqueue(connection, job, [this, sequence](const DeviceResult &) {
        if (sweepJob_ == sequence) // not stopped and started again since
            state_.sweeping = false;
    });
}

void ScpiInstrument::setCommand(ScpiConnection *connection, const ScpiCommand &c)
{
    DeviceJob job;
    job.opcode = state_.opcode;
    job.tuning = state_.tuning;
    switch (c.header) {
    case ScpiHeader::Rst:
        stopSweep();
        state_.opcode = ddsproto::opSine;
        state_.tuning = ddslink::tuningValue(1000);
        state_.output = false;
        job.kind = DeviceJob::Stop;
        enqueue(connection, job);
        break;
    case ScpiHeader::Function:
        state_.opcode = functionOpcode(c.choice);
        retuneIfOn(connection);
        break;
    case ScpiHeader::Frequency:
        state_.tuning = ddslink::tuningValue(c.number);
        retuneIfOn(connection);
        break;
    case ScpiHeader::Output:
        stopSweep();
        state_.output = c.number != 0;
        job.kind = state_.output ? DeviceJob::Run : DeviceJob::Stop;
        enqueue(connection, job);
        break;
    case ScpiHeader::Data:
        stopSweep();
        state_.table = c.table;
        job.kind = DeviceJob::Upload;
        job.table = c.table;
        job.restart = state_.output;
        enqueue(connection, job);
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
            startSweep(connection);
        else
            stopSweep();
        break;
    default: break;
    }
}

QByteArray ScpiInstrument::query(const ScpiCommand &c) const
{
    const auto limit = [&](double value, double min, double max) {
        return c.special == ScpiSpecial::Minimum ? min : c.special == ScpiSpecial::Maximum ? max : value;
    };
    switch (c.header) {
    case ScpiHeader::Idn:
        return instrumentManufacturer.toUtf8() + ',' + instrumentModel.toUtf8() + ','
               + idnField(port_.toUtf8()) + ',' + idnField(ident_);
    case ScpiHeader::Function: return functionName(state_.opcode);
    case ScpiHeader::Frequency:
        return real(limit(ddslink::playedFrequency(state_.tuning), 0, ddslink::maxFrequency));
    case ScpiHeader::FrequencyStart: return real(limit(state_.startHz, 0, ddslink::maxFrequency));
    case ScpiHeader::FrequencyStop: return real(limit(state_.stopHz, 0, ddslink::maxFrequency));
    case ScpiHeader::Output: return state_.output ? "1" : "0";
    case ScpiHeader::Data: return block(state_.table);
    case ScpiHeader::SweepSpacing: return state_.logSpacing ? "LOG" : "LIN";
    case ScpiHeader::SweepPoints: return integer(qint64(limit(state_.points, 1, 1000000)));
    case ScpiHeader::SweepDwell: return real(limit(state_.dwellS, 0.001, 3600));
    case ScpiHeader::SweepShape: return state_.triangle ? "TRI" : "SAWT";
    case ScpiHeader::SweepCount:
        if (c.special == ScpiSpecial::None && state_.count == 0)
            return "9.9E+37"; // SCPI's infinity
        return integer(qint64(limit(state_.count, 1, 1000000)));
    case ScpiHeader::SweepState: return state_.sweeping ? "1" : "0";
    case ScpiHeader::Version: return "1999.0";
    default: return QByteArray();
    }
}

ScpiInstrument::Outcome ScpiInstrument::execute(ScpiConnection *connection, const ScpiCommand &c)
{
    Outcome outcome;
    outcome.replies = c.query;
    switch (c.header) {
    case ScpiHeader::Cls:
        connection->errors_.clear();
        connection->esr_ = 0;
        return outcome;
    case ScpiHeader::Ese:
        if (c.query)
            outcome.text = integer(connection->ese_);
        else
            connection->ese_ = quint8(c.number);
        return outcome;
    case ScpiHeader::Sre:
        if (c.query)
            outcome.text = integer(connection->sre_);
        else
            connection->sre_ = quint8(c.number);
        return outcome;
    case ScpiHeader::Esr:
        outcome.text = integer(connection->esr_);
        connection->esr_ = 0;
        return outcome;
    case ScpiHeader::Stb: outcome.text = integer(connection->statusByte()); return outcome;
    case ScpiHeader::Opc:
        if (c.query) {
            outcome.text = "1";
            outcome.waitFor = lastQueued_;
        } else if (lastQueued_ <= lastFinished_) {
            connection->esr_ |= esrOperationComplete;
        } else {
            connection->opcFor_ = lastQueued_;
        }
        return outcome;
    case ScpiHeader::Wai: connection->barrier_ = lastQueued_; return outcome;
    case ScpiHeader::Tst: {
        DeviceJob job;
        job.kind = DeviceJob::Test;
        job.opcode = state_.opcode;
        job.tuning = state_.tuning;
        job.restart = state_.output;
        QPointer<ScpiConnection> client(connection);
        const quint64 sequence = lastQueued_ + 1;
        outcome.test = enqueue(nullptr, job, [client, sequence](const DeviceResult &result) {
            if (client)
                client->testDone(sequence, result.identified);
        });
        outcome.waitFor = outcome.test;
        return outcome;
    }
    case ScpiHeader::ErrorNext: outcome.text = connection->popError(); return outcome;
    case ScpiHeader::ErrorCount: outcome.text = integer(connection->errorCount()); return outcome;
    default: break;
    }
    if (c.query)
        outcome.text = query(c);
    else
        setCommand(connection, c);
    return outcome;
}

ScpiConnection::ScpiConnection(ScpiInstrument *instrument, QObject *parent)
    : QObject(parent)
    , instrument_(instrument)
{}

ScpiConnection::~ScpiConnection()
{
    if (instrument_) {
        auto &all = instrument_->connections_;
        all.erase(std::remove(all.begin(), all.end(), this), all.end());
    }
}

void ScpiConnection::receive(const QByteArray &bytes)
{
    int overruns = 0;
    const QVector<QByteArray> messages = framer_.feed(bytes, &overruns);
    for (int k = 0; k < overruns; ++k)
        pushError(-363);
    for (const QByteArray &message : messages)
        handleMessage(message);
}

void ScpiConnection::endOfMessage()
{
    if (framer_.pending() > 0)
        receive(QByteArrayLiteral("\n"));
}

void ScpiConnection::clear()
{
    framer_.reset();
    errors_.clear();
    replies_.clear();
}

void ScpiConnection::handleMessage(const QByteArray &message)
{
    if (!instrument_)
        return;
    Reply reply;
    reply.waitFor = barrier_;
    bool replies = false;
    for (const ScpiCommand &command : parseScpiMessage(message)) {
        if (command.error) {
            pushError(command.error);
            continue;
        }
        const ScpiInstrument::Outcome outcome = instrument_->execute(this, command);
        if (!outcome.replies)
            continue;
        replies = true;
        if (outcome.test)
            reply.tests.append({outcome.test, reply.parts.size()});
        reply.parts.append(outcome.text);
        reply.waitFor = qMax(reply.waitFor, outcome.waitFor);
    }
    if (replies)
        replies_.push_back(reply);
    flushReplies();
}

void ScpiConnection::testDone(quint64 job, bool identified)
{
    for (Reply &reply : replies_)
        for (int k = 0; k < reply.tests.size(); ++k)
            if (reply.tests.at(k).first == job) {
                reply.parts[reply.tests.at(k).second] = identified ? "0" : "1";
                reply.tests.remove(k);
                return;
            }
}

void ScpiConnection::flushReplies()
{
    if (!instrument_)
        return;
    const quint64 done = instrument_->lastFinished_;
    if (opcFor_ && opcFor_ <= done) {
        esr_ |= esrOperationComplete;
        opcFor_ = 0;
    }
    while (!replies_.empty() && replies_.front().waitFor <= done && replies_.front().tests.isEmpty()) {
        const QByteArray text = replies_.front().parts.join(';') + '\n';
        replies_.pop_front();
        emit replied(text);
    }
}

void ScpiConnection::pushError(int code)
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
}

QByteArray ScpiConnection::popError()
{
    if (errors_.empty())
        return "+0,\"No error\"";
    const QByteArray error = errors_.front();
    errors_.pop_front();
    return error;
}

quint8 ScpiConnection::statusByte() const
{
    quint8 stb = 0;
    if (!errors_.empty())
        stb |= stbErrorAvailable;
    if (!replies_.empty())
        stb |= stbMessageAvailable;
    if (esr_ & ese_)
        stb |= stbEventSummary;
    if (stb & sre_)
        stb |= stbRequestService;
    return stb;
}

} // namespace ddsctl
