// The generator as a SCPI instrument: one shared device, many connections.
// Transport-independent: a raw TCP socket or a VXI-11 link creates one
// ScpiConnection per client, feeds it the bytes it receives and writes out
// each replied() reply. Device I/O (blocking, with 250 ms break pauses) runs
// in a worker thread; queries about state are answered at once.
#ifndef DDSCTL_SCPIINSTRUMENT_H
#define DDSCTL_SCPIINSTRUMENT_H

#include "scpiparser.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVector>

#include <deque>
#include <memory>

class QThread;

namespace ddsctl {

class ScpiConnection;
class DeviceWorker;
struct DeviceJob;

// How the device is reached and how many clients may talk to it.
struct InstrumentSettings {
    QString port = QStringLiteral("auto"); // as --port
    int waitMs = 2500;                     // as --wait, for the first identification
    int maxClients = 16;
};

// What the device is set to, as the clients see it.
struct InstrumentState {
    char opcode = 'S'; // the function's waveform opcode
    quint32 tuning = 45000; // 1000 Hz
    bool output = false;
    QByteArray table;  // 128 bytes; empty until a table was loaded
    // The sweep.
    double startHz = 100;
    double stopHz = 10000;
    bool logSpacing = false;
    int points = 50;
    double dwellS = 0.5;
    bool triangle = false; // up then down
    int count = 1;         // 0: until stopped
    bool sweeping = false;
};

class ScpiInstrument : public QObject
{
    Q_OBJECT

public:
    explicit ScpiInstrument(const InstrumentSettings &settings, QObject *parent = nullptr);
    ~ScpiInstrument() override;

    // Finds, opens and identifies the device in the worker thread; blocks
    // until that is done. False with *error (and *exitCode) when it failed.
    bool start(QString *error, int *exitCode);
    // A break (output off), then the worker ends. Blocks.
    void shutdown();

    // nullptr when --max-clients connections are open.
    ScpiConnection *openConnection(QObject *parent);
    int connectionCount() const { return connections_; }

    const InstrumentState &state() const { return state_; }
    const QString &portName() const { return port_; }
    const QByteArray &ident() const { return ident_; }

private:
    friend class ScpiConnection;
    void connectionClosed() { --connections_; }
    // Carries out one parsed command for a connection.
    void execute(ScpiConnection *connection, const ScpiCommand &command);
    // Queues device work; done(error) runs in this thread when it finished.
    void enqueue(ScpiConnection *connection, std::unique_ptr<DeviceJob> job);
    void jobFinished(quint64 sequence, int error, const QByteArray &ident);

    InstrumentSettings settings_;
    InstrumentState state_;
    QString port_;
    QByteArray ident_;
    int connections_ = 0;
    QThread *thread_ = nullptr;
    DeviceWorker *worker_ = nullptr;
    quint64 nextSequence_ = 1;
    quint64 finishedSequence_ = 0;
};

class ScpiConnection : public QObject
{
    Q_OBJECT

public:
    ~ScpiConnection() override;

    // Bytes as they arrive; messages end with LF (CR LF too); partial ones
    // are kept until their end comes.
    void receive(const QByteArray &bytes);
    // Device clear: the input and the error queue emptied.
    void clear();

    // Queries received whose reply has not been emitted yet.
    int pendingReplies() const { return int(replies_.size()); }
    // For transports with explicit reads (VXI-11): a new message came while a
    // reply was still unread (-410), or a read came with no query (-420).
    void queryInterrupted();
    void queryUnterminated();

    // The error queue (depth 20) and the status bytes.
    void pushError(int code);
    int errorCount() const { return int(errors_.size()); }
    quint8 statusByte() const;

signals:
    void replied(const QByteArray &reply); // one whole reply, ending with LF
    void closeRequested();                 // reserved: never emitted yet

private:
    friend class ScpiInstrument;
    explicit ScpiConnection(ScpiInstrument *instrument, QObject *parent);

    struct Reply {
        QByteArray text;       // without the LF
        quint64 waitFor = 0;   // ready once this device job finished (0: ready)
    };
    void handleMessage(const QByteArray &message);
    void reply(const QByteArray &text, quint64 waitFor = 0);
    void flushReplies();

    QPointer<ScpiInstrument> instrument_;
    QByteArray input_;
    bool overrun_ = false; // dropping the rest of a too-long message
    std::deque<int> errors_;
    std::deque<Reply> replies_;
    quint8 ese_ = 0;
    quint8 sre_ = 0;
    quint8 esr_ = 0;
    QByteArray responseParts_; // the replies of one message, joined by ';'
};

} // namespace ddsctl

#endif
