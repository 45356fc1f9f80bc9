#include "scpidevice.h"

#include "frames.h"
#include "generatorlink.h"

#include <QElapsedTimer>
#include <QThread>

#include <cmath>

namespace ddsctl {

ScpiDevice::ScpiDevice() = default;
ScpiDevice::~ScpiDevice() = default;

ddslink::ConnectResult ScpiDevice::connect(const ddslink::ConnectSettings &settings)
{
    settings_ = settings;
    auto session = std::make_unique<ddslink::Session>();
    const ddslink::ConnectResult result = session->connect(settings);
    identified_ = result.connected();
    // A session that found nothing holds no link: none is kept.
    if (identified_ || settings.port != QLatin1String("auto"))
        session_ = std::move(session);
    if (identified_)
        readCalibration();
    return result;
}

QString ScpiDevice::port() const
{
    return session_ ? session_->port() : QString();
}

QByteArray ScpiDevice::ident() const
{
    return session_ && identified_ ? session_->ident() : QByteArray();
}

// `auto` looks among the ports there are now: a board plugged in late, or
// back under another name, is found as at the start. Silently, and with the
// two identify passes only, so that a job waits no longer than a lost
// device's reopening does.
bool ScpiDevice::searchAgain()
{
    if (session_ && session_->link().isOpen())
        session_->link().close();
    session_.reset();
    ddslink::ConnectSettings quick = settings_;
    quick.waitMs = 0;
    auto session = std::make_unique<ddslink::Session>();
    if (!session->connect(quick).connected())
        return false;
    session_ = std::move(session);
    return true;
}

// After a loss a named port is opened again by name: a board plugged back in
// (or an emulator restarted on the same link) answers the window's two passes.
bool ScpiDevice::reopen()
{
    ddslink::GeneratorLink &link = session_->link();
    link.close();
    if (!link.open(session_->port()))
        return false;
    bool identified = false;
    for (int pass = 0; pass < 2 && !identified; ++pass) {
        identified = ddslink::isIdentified(link.identifyPass());
        if (link.lost())
            break;
    }
    if (!identified)
        link.close();
    return identified;
}

bool ScpiDevice::ensureIdentified()
{
    if (identified_ && session_->link().isOpen() && !session_->link().lost())
        return true;
    identified_ = settings_.port == QLatin1String("auto") ? searchAgain() : reopen();
    // The board found may be another one, or the same with new firmware.
    if (identified_)
        readCalibration();
    return identified_;
}

namespace {

// What the board's answer says of its correction; nothing when it said nothing
// (the frame did not go out, or the device went).
std::optional<BoardCalibration> calibrationFrom(ddslink::CalibrationAnswer answer, bool lost,
                                                const std::optional<double> &ppm)
{
    if (lost || answer == ddslink::CalibrationAnswer::NotSent)
        return std::nullopt;
    return answer == ddslink::CalibrationAnswer::Kept ? BoardCalibration{BoardCalibration::Kept, ppm}
                                                      : BoardCalibration{BoardCalibration::Missing, {}};
}

} // namespace

void ScpiDevice::readCalibration()
{
    std::optional<double> ppm;
    const ddslink::CalibrationAnswer answer =
        session_->link().calibrationExchange(ddslink::readCalibrationFrame(), &ppm);
    if (const auto read = calibrationFrom(answer, session_->link().lost(), ppm))
        calibration_ = *read;
}

// Missing when the board did not answer with a correction: it cannot keep one.
ddslink::CalibrationAnswer ScpiDevice::calibrate(qint32 centiPpm)
{
    std::optional<double> ppm;
    const ddslink::CalibrationAnswer answer =
        session_->link().calibrationExchange(ddslink::setCalibrationFrame(centiPpm), &ppm);
    if (const auto read = calibrationFrom(answer, session_->link().lost(), ppm))
        calibration_ = *read;
    return answer;
}

DeviceResult ScpiDevice::outcome(DeviceResult result) const
{
    result.connected = identified_;
    result.port = port();
    result.ident = ident();
    result.calibration = calibration_;
    return result;
}

namespace {

// The last point plays its whole dwell before the sweep is done.
void waitDwell(int dwellMs, const std::function<bool()> &stop)
{
    QElapsedTimer dwell;
    dwell.start();
    while (!stop() && dwell.elapsed() < dwellMs)
        QThread::msleep(quint32(qBound<qint64>(1, dwellMs - dwell.elapsed(), 10)));
}

} // namespace

DeviceResult ScpiDevice::perform(const DeviceJob &job, const std::function<void(quint32)> &reached)
{
    DeviceResult result;
    if (closing)
        return outcome(result);
    if (!ensureIdentified()) {
        result.error = -240;
        return outcome(result);
    }
    ddslink::GeneratorLink &link = session_->link();
    const QByteArray frame = ddslink::waveformFrame(job.opcode, job.tuning);
    // A frame's reply is kept; whether it went out is what the job's outcome says.
    const auto played = [&result](const ddslink::Exchange &exchange) {
        result.reply = exchange.reply;
        return exchange.sent;
    };
    bool done = true;
    switch (job.kind) {
    case DeviceJob::Run: done = played(link.start(frame)); break;
    case DeviceJob::Retune: done = played(link.retune(frame)); break;
    case DeviceJob::Stop: done = link.stop(); break;
    case DeviceJob::Upload:
        done = link.upload(job.table);
        if (done && job.restart)
            done = played(link.start(frame));
        break;
    case DeviceJob::Sweep: {
        ddslink::SweepCallbacks callbacks;
        callbacks.done = [&](const ddslink::SweepPoint &point, const QByteArray &reply, double) {
            result.reply = reply;
            if (reached)
                reached(point.tuning);
        };
        callbacks.stop = [this, &job] { return closing || stopGeneration != job.generation; };
        done = ddslink::playSweep(link, job.plan, job.frequencies, callbacks);
        if (done)
            waitDwell(job.plan.dwellMs, callbacks.stop);
        break;
    }
    case DeviceJob::BoardSweep: {
        const ddslink::BoardSweepPlan &plan = job.boardPlan;
        const auto curve = [&](double seconds) {
            if (reached)
                reached(ddslink::tuningValue(ddslink::boardSweepHz(plan, seconds)));
        };
        ddslink::BoardSweepCallbacks callbacks;
        callbacks.started = [&](const QByteArray &reply) {
            result.reply = reply;
            curve(0);
        };
        // What plays, for FREQ?, from the curve: the board says nothing until its end.
        callbacks.waiting = [&](double seconds) {
            curve(plan.repeat ? std::fmod(seconds, plan.seconds) : seconds);
        };
        callbacks.stop = [this, &job] { return closing || stopGeneration != job.generation; };
        callbacks.breakOnStop = false; // what stopped it sends its own frame
        callbacks.ended = [&](const QByteArray &reply, double) {
            result.reply = reply;
            curve(plan.seconds);
        };
        ddslink::BoardSweepOutcome outcome;
        // Passes after the first start where the one before ended, the phase carried on.
        for (int pass = 0; pass < qMax(1, job.passes); ++pass) {
            outcome = ddslink::playBoardSweep(link, plan, callbacks, pass == 0);
            if (outcome.end != ddslink::BoardSweepEnd::Ended || callbacks.stop())
                break;
        }
        done = outcome.end != ddslink::BoardSweepEnd::Lost && outcome.end != ddslink::BoardSweepEnd::Silent;
        result.unsettled =
            outcome.end == ddslink::BoardSweepEnd::Stopped || outcome.end == ddslink::BoardSweepEnd::Refused;
        if (outcome.end == ddslink::BoardSweepEnd::Refused)
            result.error = -241; // a firmware that cannot sweep by itself
        break;
    }
    case DeviceJob::Test:
        // The identify pass begins with a break: a playing output is started again.
        result.identified = ddslink::isIdentified(link.identifyPass());
        if (job.restart)
            done = played(link.start(frame));
        break;
    case DeviceJob::Calibrate:
        switch (calibrate(job.centiPpm)) {
        case ddslink::CalibrationAnswer::Kept: break;
        case ddslink::CalibrationAnswer::Missing: result.error = -241; break;
        case ddslink::CalibrationAnswer::NotSent: done = false; break;
        }
        break;
    }
    if (link.lost()) {
        identified_ = false;
        link.close();
        done = false;
        result.identified = false;
    }
    result.done = done;
    if (!done)
        result.error = -240;
    result = outcome(result);
    // A device that did not take its job did not answer it. The port stays
    // open (opening it again would reset a board that resets on open): the
    // next job tries the line again.
    if (!done)
        result.connected = false;
    return result;
}

void ScpiDevice::finish()
{
    // `auto` may have found nothing, and a lost device has no open port.
    if (session_ && session_->link().isOpen()) {
        // Closing anyway: a break that does not go out leaves nothing to do here.
        (void)session_->link().stop();
        session_->link().close();
    }
    session_.reset();
    identified_ = false;
}

} // namespace ddsctl
