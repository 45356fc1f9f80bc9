// Finds VXI-11 instruments by broadcast, as lxi discover does: the
// portmapper's GETPORT for the core channel, sent to the broadcast address
// of every IPv4 network this host is on. Each portmapper that has the core
// channel registered answers with its port. Runs on Qt's event loop.
#ifndef DDSCTL_VXI11_VXI11FINDER_H
#define DDSCTL_VXI11_VXI11FINDER_H

#include <QHostAddress>
#include <QObject>
#include <QVector>

class QUdpSocket;

namespace ddsctl {

struct Vxi11Answer {
    QHostAddress address;
    quint16 corePort = 0;
};

class Vxi11Finder : public QObject
{
public:
    explicit Vxi11Finder(QObject *parent = nullptr);

    // Sends the call once more on every network; false with *error when
    // there is none to broadcast on.
    bool broadcast(QString *error);
    // Each instrument once, in the order they answered.
    const QVector<Vxi11Answer> &found() const { return found_; }

private:
    void readAnswers();

    QUdpSocket *socket_;
    quint32 xid_;
    QVector<Vxi11Answer> found_;
};

} // namespace ddsctl

#endif
