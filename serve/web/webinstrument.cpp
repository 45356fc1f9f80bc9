#include "webinstrument.h"

#include "frames.h"
#include "scpiconnection.h"
#include "scpiinstrument.h"
#include "scpiparser.h"

#include <cmath>

namespace ddsctl {

namespace {

QByteArray functionName(char opcode)
{
    switch (opcode) {
    case ddsproto::opTriangle: return QByteArrayLiteral("triangle");
    case ddsproto::opRampUp: return QByteArrayLiteral("ramp-up");
    case ddsproto::opRampDown: return QByteArrayLiteral("ramp-down");
    case ddsproto::opArbitrary: return QByteArrayLiteral("arb");
    default: return QByteArrayLiteral("sine");
    }
}

} // namespace

WebInstrument::WebInstrument(ScpiInstrument *instrument, QObject *parent)
    : QObject(parent)
    , instrument_(instrument)
{
    connect(instrument_, &ScpiInstrument::stateChanged, this, &WebInstrument::changed);
}

WebInstrument::~WebInstrument()
{
    // The connection is a child: it must not call back into a half-destroyed object.
    if (connection_)
        disconnect(connection_, nullptr, this, nullptr);
}

PanelState WebInstrument::state() const
{
    const InstrumentState &s = instrument_->state();
    PanelState p;
    p.port = instrument_->portName();
    p.identification = instrument_->ident();
    p.connected = s.connected;
    const QByteArray reply = instrument_->deviceReply();
    p.reply = reply.left(reply.indexOf('\n')).trimmed(); // a line: "Sine 1000.00 Hz"
    p.function = functionName(s.opcode);
    p.frequency = ddslink::playedFrequency(s.tuning);
    p.tuning = s.tuning;
    p.output = s.output;
    p.sweeping = s.sweeping;
    p.sweepStart = s.startHz;
    p.sweepStop = s.stopHz;
    p.sweepPoints = s.points;
    p.sweepLog = s.logSpacing;
    p.sweepDwellMs = s.dwellS * 1000;
    p.sweepUpDown = s.triangle;
    p.sweepCount = s.count;
    p.table = s.table;
    p.errors = instrument_->errors();
    return p;
}

bool WebInstrument::submit(const QByteArray &message, std::function<void(const QByteArray &)> done)
{
    ScpiConnection *link = connection();
    if (!link)
        return false;
    waiting_.push_back(std::move(done));
    link->submit(message);
    return true;
}

QByteArray WebInstrument::errorText(int code)
{
    return QByteArray::number(code) + ",\"" + scpiErrorText(code) + '"';
}

// Opened at the first message and kept, so that this side's commands keep
// their order and a sweep it started is not a job of a client that left.
ScpiConnection *WebInstrument::connection()
{
    if (connection_)
        return connection_;
    connection_ = instrument_->openConnection(this);
    if (!connection_)
        return nullptr;
    connect(connection_, &ScpiConnection::replied, this, &WebInstrument::answer);
    // Given to a newcomer when all slots were taken and this one idled
    // longest: the next message opens another.
    connect(connection_, &ScpiConnection::closeRequested, connection_, &QObject::deleteLater);
    connect(connection_, &QObject::destroyed, this, &WebInstrument::connectionGone);
    return connection_;
}

void WebInstrument::answer(const QByteArray &reply)
{
    if (waiting_.empty())
        return;
    auto done = std::move(waiting_.front());
    waiting_.pop_front();
    done(reply.endsWith('\n') ? reply.chopped(1) : reply);
}

void WebInstrument::connectionGone()
{
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto &done : waiting)
        done(QByteArray());
}

} // namespace ddsctl
