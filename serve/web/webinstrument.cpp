#include "webinstrument.h"

#include "frames.h"
#include "scpiconnection.h"
#include "scpiinstrument.h"
#include "scpiparser.h"

#include "../../protocol/waveforms.h"

#include <cmath>

namespace ddsctl {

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

bool WebInstrument::lockedByAnother() const
{
    return instrument_->locked(); // the web side never locks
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
    const ddsproto::WaveformNames *names = ddsproto::waveformOfOpcode(s.set.opcode);
    p.function = (names ? names : &ddsproto::waveforms[0])->key;
    p.tuning = s.playingTuning();
    p.frequency = ddslink::playedFrequency(p.tuning);
    p.setTuning = s.set.tuning;
    p.output = s.set.output;
    p.sweeping = s.sweeping;
    p.sweepStart = s.sweep.startHz;
    p.sweepStop = s.sweep.stopHz;
    p.sweepPoints = s.sweep.points;
    p.sweepLog = s.sweep.logSpacing;
    p.sweepDwellMs = s.sweep.dwellS * 1000;
    p.sweepUpDown = s.sweep.triangle;
    p.sweepCount = s.sweep.count;
    p.sweepContinuous = s.sweep.continuous;
    p.sweepTimeS = s.sweep.timeS;
    p.table = s.set.table;
    p.calibration = s.set.calibration.ppm;
    p.errors = instrument_->errors();
    return p;
}

bool WebInstrument::submit(const QByteArray &message, std::function<void(const QByteArray &)> done)
{
    ScpiConnection *link = connection();
    if (!link)
        return false;
    const quint64 tag = ++lastTag_;
    waiting_.emplace(tag, std::move(done));
    link->submit(message, tag);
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
    connect(connection_, &ScpiConnection::answered, this, &WebInstrument::answer);
    // Given to a newcomer when all slots were taken and this one idled
    // longest: the next message opens another.
    connect(connection_, &ScpiConnection::closeRequested, connection_, &QObject::deleteLater);
    connect(connection_, &QObject::destroyed, this, &WebInstrument::connectionGone);
    return connection_;
}

void WebInstrument::answer(quint64 tag, const QByteArray &reply)
{
    const auto waiting = waiting_.find(tag);
    if (waiting == waiting_.end())
        return;
    auto done = std::move(waiting->second);
    waiting_.erase(waiting);
    done(reply.endsWith('\n') ? reply.chopped(1) : reply);
}

void WebInstrument::connectionGone()
{
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto &entry : waiting)
        entry.second(QByteArray());
}

} // namespace ddsctl
