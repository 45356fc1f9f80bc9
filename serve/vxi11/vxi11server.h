// ddsctl serve's VXI-11 transport: each link of the core channel is one
// ScpiConnection of the instrument, with the same limits as a raw-socket
// client. Lab software finds it as TCPIP::host::INSTR (device inst0).
#ifndef DDSCTL_VXI11_VXI11SERVER_H
#define DDSCTL_VXI11_VXI11SERVER_H

#include "vxi11service.h"

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QPointer>

namespace ddsctl {

class ScpiInstrument;
class ScpiConnection;

class Vxi11Server : public QObject, private Vxi11Instrument
{
    Q_OBJECT

public:
    explicit Vxi11Server(QObject *parent = nullptr);
    ~Vxi11Server() override;

    // Serves the instrument on address (the raw socket's --listen address)
    // and registers with the portmapper. False with *error, to be said once,
    // when that cannot be done; the raw socket serves on without it.
    bool start(ScpiInstrument *instrument, const QHostAddress &address, QString *error);
    // Unregisters and closes the links; before the instrument shuts down.
    void stop();
    quint16 corePort() const { return service_.corePort(); }

private:
    // A write's data that waits for room in its connection.
    struct Waiting {
        QByteArray bytes;
        bool end = false;
        std::shared_ptr<PendingWrite> write;
    };

    bool openLink(int lid) override;
    void receive(int lid, const QByteArray &bytes, bool end, bool interrupted, qint64 dropped,
                 std::shared_ptr<PendingWrite> write) override;
    bool awaitReply(int lid) override;
    void repliesTaken(int lid, qint64 bytes) override;
    void clear(int lid) override;
    void closeLink(int lid) override;
    quint8 statusByte(int lid) override;
    void trigger(int lid) override;
    void lockHeldBy(int lid) override;
    void takeWaiting(int lid);

    QPointer<ScpiInstrument> instrument_;
    QHash<int, QPointer<ScpiConnection>> connections_;
    QHash<int, Waiting> waiting_;
    Vxi11Service service_;
};

} // namespace ddsctl

#endif
