#include "scpidevice.h"

#include "frames.h"
#include "generatorlink.h"
#include "session.h"

namespace ddsctl {

ScpiDevice::ScpiDevice() = default;
ScpiDevice::~ScpiDevice() = default;

int ScpiDevice::connect(const GlobalOptions &options, const Console &console)
{
    session_ = std::make_unique<Session>();
    const int code = session_->connect(options, console);
    identified_ = code == ExitOk;
    return code;
}

QString ScpiDevice::port() const
{
    return session_ ? session_->port() : QString();
}

QByteArray ScpiDevice::ident() const
{
    return session_ ? session_->ident() : QByteArray();
}

// After a loss the port is opened again by name: a board plugged back in (or
// an emulator restarted on the same link) answers the window's two passes.
bool ScpiDevice::ensureIdentified()
{
    ddslink::GeneratorLink &link = session_->link();
    if (identified_ && link.isOpen() && !link.lost())
        return true;
    identified_ = false;
    link.close();
    if (!link.open(session_->port()))
        return false;
    for (int pass = 0; pass < 2 && !identified_; ++pass) {
        identified_ = ddslink::isIdentified(link.identifyPass());
        if (link.lost())
            break;
    }
    if (!identified_)
        link.close();
    return identified_;
}

DeviceResult ScpiDevice::perform(const DeviceJob &job)
{
    DeviceResult result;
    if (closing || !session_)
        return result;
    if (!ensureIdentified()) {
        result.error = -240;
        return result;
    }
    ddslink::GeneratorLink &link = session_->link();
    const QByteArray frame = ddslink::waveformFrame(job.opcode, job.tuning);
    switch (job.kind) {
    case DeviceJob::Run: link.run(frame); break;
    case DeviceJob::Retune: link.retune(frame); break;
    case DeviceJob::Stop: link.stop(); break;
    case DeviceJob::Upload:
        link.upload(job.table);
        if (job.restart)
            link.run(frame);
        break;
    case DeviceJob::Sweep: {
        ddslink::SweepCallbacks callbacks;
        callbacks.stop = [this, &job] { return closing || stopGeneration != job.generation; };
        ddslink::playSweep(link, job.plan, job.frequencies, callbacks);
        break;
    }
    case DeviceJob::Test:
        // The identify pass begins with a break: a playing output is started again.
        result.identified = ddslink::isIdentified(link.identifyPass());
        if (job.restart)
            link.run(frame);
        break;
    }
    if (link.lost()) {
        identified_ = false;
        link.close();
        result.error = -240;
        result.identified = false;
    }
    return result;
}

void ScpiDevice::finish()
{
    if (session_ && session_->link().isOpen()) {
        session_->link().stop();
        session_->link().close();
    }
    session_.reset();
}

} // namespace ddsctl
