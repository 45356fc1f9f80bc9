#include "generatorlink.h"

#include "frames.h"

#include "../protocol/ddsprotocol.h"
#include "../protocol/waveforms.h"

#include <QElapsedTimer>
#include <QSerialPort>
#include <QThread>

#include <mutex>

namespace ddslink {

namespace {

std::mutex wireLogMutex;
WireLog wireLog;

void logWire(const QString &port, WireEvent event, const QByteArray &bytes)
{
    WireLog log;
    {
        std::lock_guard<std::mutex> lock(wireLogMutex);
        log = wireLog;
    }
    if (log && !bytes.isEmpty())
        log(port, event, bytes);
}

bool logging()
{
    std::lock_guard<std::mutex> lock(wireLogMutex);
    return bool(wireLog);
}

// Time left of a wait, never negative: a wait of -1 would have no end.
int timeLeft(const QElapsedTimer &timer, qint64 totalMs)
{
    return int(qBound<qint64>(0, totalMs - timer.elapsed(), totalMs));
}

} // namespace

void setWireLog(WireLog log)
{
    std::lock_guard<std::mutex> lock(wireLogMutex);
    wireLog = std::move(log);
}

GeneratorLink::GeneratorLink(QSerialPort *port, QObject *parent)
    : QObject(parent)
    , port_(port)
{
    port_->setReadBufferSize(readBufferBytes);
}

GeneratorLink::GeneratorLink(QObject *parent)
    : QObject(parent)
    , port_(nullptr)
{}

bool GeneratorLink::open(const QString &name)
{
    name_ = name;
    port_->setPortName(name);
    port_->setBaudRate(ddsproto::baudRate);
    port_->setDataBits(QSerialPort::Data8);
    port_->setParity(QSerialPort::NoParity);
    port_->setStopBits(QSerialPort::OneStop);
    port_->setFlowControl(QSerialPort::NoFlowControl);
    if (port_->isOpen())
        return true;
    sinceBreak_.invalidate(); // what plays on a port just opened is not known
    return port_->open(QIODevice::ReadWrite);
}

void GeneratorLink::close()
{
    sinceBreak_.invalidate();
    port_->close();
}

bool GeneratorLink::isOpen() const
{
    return port_->isOpen();
}

QByteArray GeneratorLink::identifyPass()
{
    port_->clearError();
    dropInput();
    if (!send(breakFrame()))
        return QByteArray();
    QThread::msleep(breakPauseMs);
    if (!send(identifyFrame()))
        return QByteArray();
    return readLineWithin(identifyWaitMs);
}

QByteArray GeneratorLink::readLineWithin(int waitMs)
{
    // The reply trickles in a byte at a time: wait for its whole first line.
    QElapsedTimer timer;
    timer.start();
    for (int left; !port_->canReadLine() && (left = timeLeft(timer, waitMs)) > 0;) {
        if (!port_->waitForReadyRead(left) && port_->error() != QSerialPort::TimeoutError)
            break;
    }
    return logged(cutShort(port_->readLine()));
}

// A reply that stops before its line end is still coming: the next start
// needs a break (and its pause) to end it, not a frame that it would run into.
QByteArray GeneratorLink::cutShort(const QByteArray &reply)
{
    if (!reply.isEmpty() && !reply.endsWith('\n'))
        sinceBreak_.invalidate();
    return reply;
}

QByteArray GeneratorLink::logged(const QByteArray &reply) const
{
    logWire(name_, WireEvent::Received, reply);
    return reply;
}

Exchange GeneratorLink::run(const QByteArray &frame, ReplyEnd end)
{
    if (!send(breakFrame()))
        return Exchange();
    QThread::msleep(breakPauseMs);
    // A reply read to its line end is the frame's own: the tail of an earlier
    // slow line must not end it.
    if (end == ReplyEnd::LineEnd)
        dropInput();
    if (!send(frame))
        return Exchange();
    return Exchange{true, readReply(end)};
}

Exchange GeneratorLink::start(const QByteArray &frame, ReplyEnd end)
{
    if (!prepareStart())
        return Exchange();
    if (end == ReplyEnd::LineEnd)
        dropInput();
    if (!send(frame))
        return Exchange();
    return Exchange{true, readReply(end)};
}

bool GeneratorLink::prepareStart()
{
    if (!sinceBreak_.isValid() && !send(breakFrame()))
        return false;
    const qint64 left = breakPauseMs - sinceBreak_.elapsed();
    if (left > 0)
        QThread::msleep(quint32(left));
    return true;
}

Exchange GeneratorLink::retune(const QByteArray &frame)
{
    discardInput();
    if (!send(frame))
        return Exchange();
    return Exchange{true, readReplyLine()};
}

CalibrationAnswer GeneratorLink::calibrationExchange(const QByteArray &frame, std::optional<double> *ppm)
{
    discardInput();
    if (!send(frame))
        return CalibrationAnswer::NotSent;
    return parseCalibrationReply(readReplyLine(), ppm) ? CalibrationAnswer::Kept : CalibrationAnswer::Missing;
}

void GeneratorLink::discardInput()
{
    dropInput();
}

void GeneratorLink::dropInput()
{
    if (logging())
        logWire(name_, WireEvent::Dropped, port_->read(readBufferBytes));
    port_->clear(QSerialPort::Input);
}

QByteArray GeneratorLink::readReplyLine()
{
    return readLineWithin(replyWaitMs);
}

bool GeneratorLink::upload(const QByteArray &table)
{
    if (!send(breakFrame()))
        return false;
    QThread::msleep(breakPauseMs);
    if (!send(loadFrame()))
        return false;
    QThread::msleep(breakPauseMs);
    return send(table);
}

bool GeneratorLink::stop()
{
    return send(breakFrame());
}

bool GeneratorLink::send(const QByteArray &bytes)
{
    logWire(name_, WireEvent::Sent, bytes);
    writeError_.clear();
    if (port_->write(bytes) != bytes.size()) {
        sinceBreak_.invalidate(); // part of it may have reached the device
        writeError_ = port_->errorString();
        dropOutput();
        return false;
    }
    // One wait may push a part only (a line that takes bytes slowly): the
    // whole of them counts, within one bound.
    QElapsedTimer timer;
    timer.start();
    while (port_->bytesToWrite() > 0) {
        const int left = timeLeft(timer, writeTimeoutMs);
        if (left == 0 || !port_->waitForBytesWritten(left)) {
            writeError_ = port_->error() == QSerialPort::TimeoutError || left == 0
                              ? QStringLiteral("write timed out after %1 ms").arg(writeTimeoutMs)
                              : port_->errorString();
            sinceBreak_.invalidate();
            dropOutput();
            return false;
        }
    }
    noteSent(bytes);
    return true;
}

// A break stops the output and a waveform frame starts it; the other frames
// (identify, load, calibration) and the table's bytes leave it as it is.
void GeneratorLink::noteSent(const QByteArray &bytes)
{
    if (bytes.size() != int(ddsproto::frameSize))
        return;
    if (bytes == breakFrame())
        sinceBreak_.start();
    else if (ddsproto::waveformOfOpcode(bytes.at(0)))
        sinceBreak_.invalidate();
}

void GeneratorLink::dropOutput()
{
    // Qt keeps what did not go out and would write it with a later frame.
    port_->clear(QSerialPort::Output);
}

QByteArray GeneratorLink::readReply(ReplyEnd end)
{
    QElapsedTimer timer;
    timer.start();
    QByteArray reply;
    if (port_->waitForReadyRead(replyWaitMs)) {
        // A reply trickles in a byte at a time: collect until the line goes
        // quiet. Right after a line end a next line would already be arriving
        // (a byte takes 0.26 ms), so a short quiet ends the reply there.
        for (;;) {
            reply += port_->read(readBufferBytes - reply.size());
            const int left = timeLeft(timer, replyWaitMs);
            if (reply.size() >= readBufferBytes || left == 0)
                break;
            if (end == ReplyEnd::LineEnd && !reply.contains('\n')) {
                // A slow line: the rest of the line is waited for, up to the bound.
                if (!port_->waitForReadyRead(left) && port_->error() != QSerialPort::TimeoutError)
                    break;
                continue;
            }
            const int quiet = reply.endsWith('\n') ? lineEndQuietMs : replyQuietMs;
            if (!port_->waitForReadyRead(qMin(quiet, left)))
                break;
        }
    }
    return logged(cutShort(reply + port_->read(readBufferBytes - reply.size())));
}

bool GeneratorLink::lost() const
{
    switch (port_->error()) {
    case QSerialPort::ResourceError:
    case QSerialPort::WriteError:
    case QSerialPort::ReadError: return true;
    default: return false;
    }
}

QString GeneratorLink::errorString() const
{
    return writeError_.isEmpty() ? port_->errorString() : writeError_;
}

} // namespace ddslink
