// The VXI-11 core and abort channels: libtirpc's server side, run in a
// thread of its own because its calls block. Each link stands for one
// connection of an instrument that lives in a Qt thread; the service reaches
// it only through queued calls, and the instrument hands replies back with
// deliver(). libtirpc keeps its server state in globals: one service per
// process.
#ifndef DDSCTL_VXI11_VXI11SERVICE_H
#define DDSCTL_VXI11_VXI11SERVICE_H

#include "linkbuffer.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct __rpc_svcxprt;
typedef struct __rpc_svcxprt SVCXPRT;

namespace ddsctl {

// A device_write's data, on its way to the instrument's thread. The
// instrument takes it when the link's connection has room; until then the
// write is not answered and its client's connection is not read
// (backpressure). Either the instrument takes it or the service gives up on
// it (io_timeout, abort, the link gone), never both.
class PendingWrite
{
public:
    // True for the one side that settles the write first.
    bool take() { return settle(Taken); }
    bool giveUp() { return settle(GivenUp); }
    bool taken() const { return state_ == Taken; }

private:
    enum State { Waiting, Taken, GivenUp };
    bool settle(int to)
    {
        int waiting = Waiting;
        return state_.compare_exchange_strong(waiting, to);
    }
    std::atomic<int> state_{Waiting};
};

// The instrument side of the links; every call runs in the context object's thread.
class Vxi11Instrument
{
public:
    virtual ~Vxi11Instrument() = default;
    // False when no more connections may open (--max-clients).
    virtual bool openLink(int lid) = 0;
    // A device_write's bytes as SCPI input, END ending the message. dropped:
    // bytes of unread replies the write dropped (a new message while a reply
    // lay unread: -410 when interrupted). The instrument calls
    // write->take() when it takes the bytes, then wakeService().
    virtual void receive(int lid, const QByteArray &bytes, bool end, bool interrupted, qint64 dropped,
                         std::shared_ptr<PendingWrite> write) = 0;
    // device_read found nothing to read: true when a reply is still coming,
    // else the connection queues -420 (query unterminated).
    virtual bool awaitReply(int lid) = 0;
    // Bytes of a link's replies that its client read.
    virtual void repliesTaken(int lid, qint64 bytes) = 0;
    // device_clear: the connection's input and replies dropped.
    virtual void clear(int lid) = 0;
    virtual void closeLink(int lid) = 0;
    // device_readstb: the status byte as the link's connection reads *STB?.
    virtual quint8 statusByte(int lid) = 0;
    // device_trigger: *TRG in the link's order, after what it wrote before.
    virtual void trigger(int lid) = 0;
    // The link that holds the device's lock, 0 for none: the other clients'
    // changes are refused meanwhile.
    virtual void lockHeldBy(int lid) = 0;
};

class Vxi11Service
{
public:
    Vxi11Service();
    ~Vxi11Service();
    Vxi11Service(const Vxi11Service &) = delete;
    Vxi11Service &operator=(const Vxi11Service &) = delete;

    // Listens on address (any port), registers the core channel with the
    // portmapper and starts serving. False with *error when no portmapper
    // runs or the registration failed.
    bool start(QObject *context, Vxi11Instrument *instrument, const QHostAddress &address, QString *error);
    // Unregisters, closes the links and ends the thread. Called by the destructor.
    void stop();

    quint16 corePort() const { return corePort_; }
    quint16 abortPort() const { return abortPort_; }

    // From the instrument's thread: one whole reply of a link.
    void deliver(int lid, const QByteArray &reply);
    bool hasUnread(int lid) const;
    // From the instrument's thread: a pending write was taken, or a link was
    // closed there (its connection evicted); the service answers the calls
    // waiting on it.
    void wakeService() { wake(); }
    void dropLink(int lid);

    // The RPC procedures, called by the dispatchers in the service thread.
    // Those that return bool answer at once when true (*error, *result);
    // false: the call waits (for the lock, for room, for a reply) and the
    // loop answers it later.
    struct CreateResult {
        int error;
        int lid;
    };
    // With lockDevice, the new link waits up to lockTimeoutMs for the lock,
    // as device_lock does; else it is not made (error 11).
    bool createLink(const QByteArray &device, bool lockDevice, quint32 lockTimeoutMs, SVCXPRT *xprt,
                    CreateResult *result);
    // While another link holds the lock, a write or a trigger with the
    // waitlock flag waits up to lockTimeoutMs for it, else (or then) error 11.
    // Otherwise a write waits until the instrument takes its data.
    bool write(int lid, const QByteArray &data, int flags, quint32 timeoutMs, quint32 lockTimeoutMs,
               SVCXPRT *xprt, int *error);
    bool trigger(int lid, int flags, quint32 lockTimeoutMs, SVCXPRT *xprt, int *error);
    bool lock(int lid, int flags, quint32 lockTimeoutMs, SVCXPRT *xprt, int *error);
    int unlock(int lid);
    int readStatusByte(int lid, quint8 *stb);
    // device_local, device_remote: there is no front panel to give or take.
    int accept(int lid);
    // device_read: true when answered at once (*error, *chunk); false when
    // it waits for a reply still being worked out, answered later by the loop.
    bool read(int lid, quint32 requestSize, quint32 timeoutMs, int flags, char termChar, SVCXPRT *xprt,
              int *error, ReadChunk *chunk);
    int clear(int lid, quint32 timeoutMs);
    void sendCreateResult(SVCXPRT *xprt, const CreateResult &created);
    int destroyLink(int lid);
    int abort(int lid);

private:
    struct Link {
        int ownerFd = -1;
        LinkBuffer replies;
        bool messageOpen = false;
        bool aborted = false;
        bool writing = false; // a write waits for the instrument
    };

    // A call whose answer waits: a device_read for a reply still being
    // worked out, or a device_write for room in the connection.
    struct WaitingCall {
        enum Kind { Read, Write, Locked } kind;
        int lid;
        int fd;
        SVCXPRT *xprt; // alive while waiting: its fd is not served meanwhile
        std::chrono::steady_clock::time_point deadline;
        // Read
        quint32 requestSize = 0;
        int flags = 0;
        char termChar = 0;
        // Write
        unsigned size = 0;
        bool messageOpenBefore = false;
        std::shared_ptr<PendingWrite> write;
        // Locked: carries the call on once the lock is free, or answers
        // error 11 when its time is up (true).
        std::function<void(bool timeUp)> resume;
    };

    CreateResult makeLink(const QByteArray &device, int ownerFd);
    void run();
    void serveFd(int fd);
    bool waitingOn(int fd) const;
    int msToNextDeadline() const;
    void keepRegistered();
    void answerCalls(int leftFd);
    bool answerWrite(WaitingCall &call, bool timeUp);
    int readNow(WaitingCall &read, bool timeUp, ReadChunk *chunk);
    void taken(int lid, qint64 bytes);
    void closeLinksOf(int fd);
    // Under the lock.
    bool lockedAgainst(int lid) const { return lockHolder_ != 0 && lockHolder_ != lid; }
    bool releaseLock(int lid);
    // After the lock changed hands: the instrument is told, and waits for it.
    void tellLockHolder(int lid);
    bool waitForLock(int lid, int flags, quint32 lockTimeoutMs, SVCXPRT *xprt,
                     std::function<void(bool timeUp)> resume, int *error);
    std::set<int> registeredFds() const;
    // Runs f in the instrument's thread and waits for it (bounded).
    bool callInstrument(std::function<void()> f, quint32 timeoutMs);
    // Waits until ready() (checked under the lock) or the deadline.
    bool waitFor(const std::function<bool()> &ready, quint32 timeoutMs);
    void wake();
    void post(std::function<void()> f);

    QObject *context_ = nullptr;
    Vxi11Instrument *instrument_ = nullptr;
    int coreSocket_ = -1;
    int abortSocket_ = -1;
    quint16 corePort_ = 0;
    quint16 abortPort_ = 0;
    bool registered_ = false;
    SVCXPRT *core_ = nullptr;
    std::string netid_; // the transport the core channel is registered on
    std::chrono::steady_clock::time_point nextRegistrationCheck_;
    int wakeFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;

    // Service-thread only.
    std::vector<WaitingCall> waitingCalls_;
    std::set<int> outputFull_; // connections not served until their replies drain

    mutable std::mutex mutex_; // guards links_
    std::map<int, Link> links_;
    int nextLid_ = 1;
    int lockHolder_ = 0; // the link that holds the device's lock, 0: none
};

} // namespace ddsctl

#endif
