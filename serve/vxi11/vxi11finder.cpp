/*
 * Broadcasts a GETPORT call from one UDP socket and gathers the answers as the event loop delivers
 * them. broadcast() binds the socket on first use and returns without waiting for answers;
 * readAnswers() then matches each datagram against the object's one call id and adds new senders
 * to the list.
 */
#include "vxi11finder.h"

#include "portmapcall.h"
#include "vxi11.h"

#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QRandomGenerator>
#include <QUdpSocket>

#include <algorithm>

namespace ddsctl {

namespace {

constexpr quint16 portmapperPort = 111;

// Two addresses on one network give the same broadcast address twice; readAnswers() drops the
// repeated answers.
QVector<QHostAddress> broadcastAddresses()
{
    QVector<QHostAddress> addresses;
    for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces()) {
        const auto flags = interface.flags();
        if (!(flags & QNetworkInterface::IsUp) || !(flags & QNetworkInterface::CanBroadcast)
            || (flags & QNetworkInterface::IsLoopBack))
            continue;
        for (const QNetworkAddressEntry &entry : interface.addressEntries())
            if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol && !entry.broadcast().isNull())
                addresses.append(entry.broadcast());
    }
    return addresses;
}

} // namespace

Vxi11Finder::Vxi11Finder(QObject *parent)
    : QObject(parent)
    , socket_(new QUdpSocket(this))
    , xid_(QRandomGenerator::global()->generate())
{
    connect(socket_, &QUdpSocket::readyRead, this, &Vxi11Finder::readAnswers);
}

bool Vxi11Finder::broadcast(QString *error)
{
    if (socket_->state() != QAbstractSocket::BoundState
        && !socket_->bind(QHostAddress(QHostAddress::AnyIPv4), 0)) {
        *error = QStringLiteral("VXI-11 broadcast: %1").arg(socket_->errorString());
        return false;
    }
    const QVector<QHostAddress> targets = broadcastAddresses();
    if (targets.isEmpty()) {
        *error = QStringLiteral("VXI-11 broadcast: no IPv4 network to broadcast on");
        return false;
    }
    // The id is the same for each broadcast, so a late answer to an earlier one still counts.
    const QByteArray call = getPortCall(xid_, DEVICE_CORE, DEVICE_CORE_VERSION);
    for (const QHostAddress &target : targets)
        socket_->writeDatagram(call, target, portmapperPort);
    return true;
}

void Vxi11Finder::readAnswers()
{
    // Empties the queue in one go: readyRead is not emitted again while a datagram stays unread.
    while (socket_->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = socket_->receiveDatagram(1024);
        quint16 port = 0;
        if (!getPortReply(datagram.data(), xid_, &port) || port == 0)
            continue;
        const QHostAddress from(datagram.senderAddress().toIPv4Address());
        // The first answer from an address stands; a later one with another port is ignored.
        const bool known = std::any_of(found_.cbegin(), found_.cend(),
                                       [&](const Vxi11Answer &answer) { return answer.address == from; });
        if (!known)
            found_.append({from, port});
    }
}

} // namespace ddsctl
