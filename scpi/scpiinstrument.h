// The generator as a SCPI instrument: one shared device, many connections.
// Transport-independent: a raw TCP socket or a VXI-11 link creates one
// ScpiConnection per client, feeds it the bytes it receives and writes out
// each replied() reply. Device I/O (blocking, with 250 ms break pauses) runs
// in a worker thread, one job at a time in arrival order; queries about
// state are answered at once from the state the commands have set.
#ifndef DDSCTL_SCPIINSTRUMENT_H
#define DDSCTL_SCPIINSTRUMENT_H

#include "scpiparser.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVector>

#include <deque>
#include <functional>
#include <memory>

class QThread;

namespace ddsctl {

class Console;
class ScpiConnection;
class ScpiDevice;
struct DeviceJob;
struct DeviceResult;

// How the device is reached and how many clients may talk to it.
struct InstrumentSettings {
    QString port = QStringLiteral("auto"); // as --port
    int waitMs = 2500;                     // as --wait, for the first identification
    int maxClients = 16;
};

// What the device is set to, as every client sees it.
struct InstrumentState {
    char opcode = 'S';      // the function's waveform opcode
    quint32 tuning = 45000; // 1000 Hz
    bool output = false;
    QByteArray table; // the last table loaded, empty before
    double startHz = 100;
    double stopHz = 10000;
    bool logSpacing = false;
    int points = 50;
    double dwellS = 0.5;
    bool triangle = false; // up, then down again
    int count = 1;         // 0: until stopped
    bool sweeping = false;
};

class ScpiInstrument : public QObject
{
    Q_OBJECT

public:
    explicit ScpiInstrument(const InstrumentSettings &settings, QObject *parent = nullptr);
    ~ScpiInstrument() override;

    // Finds, opens and identifies the device in the worker thread (blocks
    // until then); returns ddsctl's exit code, messages through console.
    int start(const Console &console);
    // A break (output off) after any sweep stops and queued jobs are
    // dropped; then the worker ends. Blocks.
    void shutdown();

    // nullptr when --max-clients connections are open.
    ScpiConnection *openConnection(QObject *parent);
    int connectionCount() const { return int(connections_.size()); }

    const InstrumentState &state() const { return state_; }
    // The device as start() found it.
    const QString &portName() const { return port_; }
    const QByteArray &ident() const { return ident_; }

private:
    friend class ScpiConnection;
    struct Outcome {
        bool replies = false;
        QByteArray text;
        quint64 waitFor = 0; // the reply is ready once this job finished
        quint64 test = 0;    // *TST?: the job whose result is the reply
    };
    Outcome execute(ScpiConnection *connection, const ScpiCommand &command);
    void setCommand(ScpiConnection *connection, const ScpiCommand &command);
    QByteArray query(const ScpiCommand &command) const;
    // Queues device work; its error goes to connection's queue.
    quint64 enqueue(ScpiConnection *connection, const DeviceJob &job,
                    std::function<void(const DeviceResult &)> done = nullptr);
    void finished(quint64 sequence);
    void stopSweep();
    void startSweep(ScpiConnection *connection);
    void retuneIfOn(ScpiConnection *connection);

    InstrumentSettings settings_;
    InstrumentState state_;
    QString port_; // copies, so that *IDN? never reads what the device thread owns
    QByteArray ident_;
    std::vector<ScpiConnection *> connections_;
    QThread *thread_ = nullptr;
    QObject *threadContext_ = nullptr; // lives in thread_: queued jobs run there
    std::unique_ptr<ScpiDevice> device_;
    quint64 lastQueued_ = 0;
    quint64 lastFinished_ = 0;
    quint64 sweepJob_ = 0;
};

class ScpiConnection : public QObject
{
    Q_OBJECT

public:
    ~ScpiConnection() override;

    // Bytes as they arrive; messages end with LF (CR LF too); a partial one
    // is kept until its end comes.
    void receive(const QByteArray &bytes);
    // For transports whose messages end with a flag (VXI-11's END): ends a
    // message that came without its LF.
    void endOfMessage();
    // Device clear: the input, the replies still waiting and the error queue
    // emptied.
    void clear();

    // Messages with queries whose reply has not been emitted yet.
    int pendingReplies() const { return int(replies_.size()); }
    // For transports with explicit reads (VXI-11): a new message came while a
    // reply was still unread (-410), or a read came with no query (-420).
    void queryInterrupted() { pushError(-410); }
    void queryUnterminated() { pushError(-420); }

    // The error queue holds 20; when full, the newest becomes -350.
    void pushError(int code);
    int errorCount() const { return int(errors_.size()); }
    QByteArray popError();
    quint8 statusByte() const;

signals:
    void replied(const QByteArray &reply); // one whole reply, ending with LF
    void closeRequested();                 // reserved: never emitted yet

private:
    friend class ScpiInstrument;
    ScpiConnection(ScpiInstrument *instrument, QObject *parent);

    struct Reply {
        QByteArrayList parts; // joined by ';'
        quint64 waitFor = 0;
        QVector<QPair<quint64, int>> tests; // *TST? parts still waiting: job, part
    };
    void handleMessage(const QByteArray &message);
    void flushReplies();
    void testDone(quint64 job, bool identified);

    QPointer<ScpiInstrument> instrument_;
    ScpiFramer framer_;
    std::deque<QByteArray> errors_;
    std::deque<Reply> replies_;
    quint64 barrier_ = 0; // *WAI: later replies wait for this job
    quint64 opcFor_ = 0;  // *OPC: the operation-complete bit waits for this job
    quint8 ese_ = 0;
    quint8 sre_ = 0;
    quint8 esr_ = 0;
};

} // namespace ddsctl

#endif
