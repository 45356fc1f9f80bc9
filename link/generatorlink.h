// The conversation with one generator over a serial port: the identify
// pass, RUN with its break and pauses, the table upload and the reply read.
// Every wait is bounded; the caller decides what a result means to its user.
#ifndef DDSLINK_GENERATORLINK_H
#define DDSLINK_GENERATORLINK_H

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class QSerialPort;

namespace ddslink {

// Pauses and waits the device needs (milliseconds).
constexpr int breakPauseMs = 250;    // after a break, before the next frame
constexpr int identifyWaitMs = 500;  // for the identify reply's first line
constexpr int replyWaitMs = 250;     // for a RUN reply, in all
constexpr int replyQuietMs = 30;     // a reply ends after this quiet
constexpr int lineEndQuietMs = 1;    // ... or this much after a line end
constexpr int writeTimeoutMs = 1000; // to push one write onto the line
// A generator's replies are short lines; more than this in one wait is a
// flooding device (a USB-serial line delivers about 1 MB/s), and what is kept
// of it stays bounded.
constexpr qint64 readBufferBytes = 1024 * 1024;

// Every frame and reply on the wire, for ddsctl's --verbose: one hook for the
// whole process, called on whichever thread talks to a port (probes run in
// parallel). Dropped: bytes that were waiting and are thrown away unread.
enum class WireEvent { Sent, Received, Dropped };
using WireLog = std::function<void(const QString &port, WireEvent event, const QByteArray &bytes)>;
void setWireLog(WireLog log);

// How a RUN reply ends. Quiet: after 30 ms without a byte (the window's way).
// LineEnd: at its line end, however slowly the bytes come, within replyWaitMs
// (what came by then without one is a reply cut short); input left from
// before the frame is dropped first.
enum class ReplyEnd { Quiet, LineEnd };

// What a frame sent got back: sent when every byte went out within
// writeTimeoutMs (else nothing after the failed write was sent, and
// errorString() says why), and the reply.
struct Exchange {
    bool sent = false;
    QByteArray reply;
};

// What a calibration frame got: Kept, the board answered with the correction
// it now holds; Missing, silence or ERR (a firmware that cannot keep one);
// NotSent, the frame did not go out (errorString() says why).
enum class CalibrationAnswer { Kept, Missing, NotSent };

// The conversations are virtual so that a command can hold the generator
// through a running instrument instead (ddsctl's commands through `serve`).
class GeneratorLink : public QObject
{
    Q_OBJECT

public:
    // Talks over port, which the caller owns (the window keeps its own).
    explicit GeneratorLink(QSerialPort *port, QObject *parent = nullptr);

    QSerialPort *port() const { return port_; }

    // Names the port and sets 38400 8N1; opens it unless it is open already.
    bool open(const QString &name);
    virtual void close();
    virtual bool isOpen() const;

    // Discards input, break, pause, identify; returns the reply's first line
    // (empty when nothing came within identifyWaitMs, or a write failed).
    QByteArray identifyPass();

    // Each of these stops at the first write that fails: what follows it
    // would reach a device that missed what came before.
    // RUN: break, pause, the waveform frame; and its reply.
    [[nodiscard]] virtual Exchange run(const QByteArray &frame, ReplyEnd end = ReplyEnd::Quiet);
    // RUN with a break only where the generator needs one (see prepareStart).
    [[nodiscard]] virtual Exchange start(const QByteArray &frame, ReplyEnd end = ReplyEnd::Quiet);
    // What a waveform frame that starts the output needs first: a break and
    // its pause, unless the output is stopped already (a break went out since
    // the last waveform frame), in which case only what is left of that
    // break's pause is waited. False when the break did not go out.
    [[nodiscard]] virtual bool prepareStart();
    // A retune: the frame alone (the device changes its step at once),
    // after discarding what is left of earlier replies; and its reply line.
    [[nodiscard]] virtual Exchange retune(const QByteArray &frame);
    // A calibration frame (set or read), after discarding what is left of
    // earlier replies; *ppm is the correction the board holds when Kept
    // (empty for none).
    [[nodiscard]] virtual CalibrationAnswer calibrationExchange(const QByteArray &frame,
                                                                std::optional<double> *ppm);
    // Break, pause, load frame, pause, the 128 table bytes; true when all went out.
    [[nodiscard]] virtual bool upload(const QByteArray &table);
    // A break: the output stops; true when it went out.
    [[nodiscard]] virtual bool stop();

    // Writes bytes and pushes them onto the line now, so that the pauses
    // that follow separate the frames on the wire. False when they did not
    // all go out within writeTimeoutMs, or the port failed: what was left is
    // thrown away, so that it cannot reach the device later, out of turn.
    [[nodiscard]] virtual bool send(const QByteArray &bytes);
    // The whole reply to a frame just sent, bounded in time and size.
    virtual QByteArray readReply(ReplyEnd end = ReplyEnd::Quiet);
    // The first line of the reply, ready at its line end. A waveform frame's
    // reply is one line: not waiting for the quiet after it, as readReply()
    // does, takes that quiet out of every sweep step. Bounded as readReply().
    virtual QByteArray readReplyLine();
    // The first line that arrives within waitMs, or what came by then
    // without a line end: a line the device sends by itself (a sweep's end).
    QByteArray readLine(int waitMs) { return readLineWithin(waitMs); }
    // Drops received bytes not read yet, so that they are not taken for the
    // reply to the next frame.
    virtual void discardInput();

    // The device is gone (unplugged, its program ended).
    virtual bool lost() const;
    // Why the last write failed, else the port's last error.
    virtual QString errorString() const;

protected:
    // For a link that reaches the generator some other way: no port.
    explicit GeneratorLink(QObject *parent);

private:
    // The first line that arrives within waitMs, or what came without a line end.
    QByteArray readLineWithin(int waitMs);
    // Input not read yet goes; with a wire log it is read first and logged.
    void dropInput();
    // Output not written yet goes, from Qt's buffer and the driver's.
    void dropOutput();
    QByteArray logged(const QByteArray &reply) const;
    void noteSent(const QByteArray &bytes);
    QByteArray cutShort(const QByteArray &reply);

    QSerialPort *port_;
    QString name_;
    QString writeError_; // the last send's failure, empty after one that went out
    // Valid while the output is known to be stopped: since its last break.
    QElapsedTimer sinceBreak_;
};

} // namespace ddslink

#endif
