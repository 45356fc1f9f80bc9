/*
 * Maps each link id to one ScpiConnection and passes the service's calls on to it, while the
 * connection's signals bring back replies and news of room for input. Written data goes through
 * waiting_: receive() stores it, and takeWaiting() hands it over at once or when the connection
 * next signals room. A link leaves both tables together, whether its client closes it, its
 * connection asks to close or the server stops.
 */
#include "vxi11server.h"

#include "scpiconnection.h"
#include "scpiinstrument.h"

namespace ddsctl {

Vxi11Server::Vxi11Server(QObject *parent)
    : QObject(parent)
{}

Vxi11Server::~Vxi11Server()
{
    stop();
}

void Vxi11Server::stop()
{
    // No RPC call may reach a connection while they go.
    service_.stop();
    waiting_.clear();
    for (const QPointer<ScpiConnection> &connection : qAsConst(connections_))
        delete connection.data();
    connections_.clear();
}

bool Vxi11Server::start(ScpiInstrument *instrument, const QHostAddress &address, QString *error)
{
    instrument_ = instrument;
    // Passed twice: as the object in whose thread the service's calls run, and as the instrument
    // that receives them.
    return service_.start(this, this, address, error);
}

bool Vxi11Server::openLink(int lid)
{
    ScpiConnection *connection = instrument_ ? instrument_->openConnection(this) : nullptr;
    if (!connection)
        return false;
    // Replies count against the connection's bound until the client reads them.
    connection->setRepliesTakenLater(true);
    connection->setMessagesFlagged(true);
    connect(connection, &ScpiConnection::replied, this,
            [this, lid](const QByteArray &reply) { service_.deliver(lid, reply); });
    connect(connection, &ScpiConnection::readyForInput, this, [this, lid] { takeWaiting(lid); });
    connect(connection, &ScpiConnection::closeRequested, this, [this, lid] {
        // Evicted for a newcomer: the link ends, its client's next call is refused.
        service_.dropLink(lid);
        waiting_.remove(lid);
        // The connection itself sends this signal, so it is deleted only once control is back in
        // the event loop. A later closeLink() for this lid finds no entry and deletes null, which
        // does nothing.
        if (ScpiConnection *gone = connections_.take(lid))
            gone->deleteLater();
    });
    connections_.insert(lid, connection);
    return true;
}

void Vxi11Server::receive(int lid, const QByteArray &bytes, bool end, bool interrupted, qint64 dropped,
                          std::shared_ptr<PendingWrite> write)
{
    ScpiConnection *connection = connections_.value(lid);
    if (!connection)
        return; // the service answers the write: the link is gone
    if (dropped)
        connection->repliesTaken(dropped);
    if (interrupted)
        connection->queryInterrupted();
    waiting_.insert(lid, Waiting{bytes, end, std::move(write)});
    takeWaiting(lid);
}

// The waiting data goes in once the connection has room, unless the
// service gave up on it meanwhile.
void Vxi11Server::takeWaiting(int lid)
{
    ScpiConnection *connection = connections_.value(lid);
    const auto waiting = waiting_.find(lid);
    if (!connection || waiting == waiting_.end() || !connection->wantsInput())
        return;
    // Copied and erased before the connection runs, so that a signal it sends meanwhile cannot
    // hand the same data over twice.
    const Waiting input = waiting.value();
    waiting_.erase(waiting);
    if (!input.write->take())
        return;
    // take() has settled the write, so the service can answer its client now, before the input is
    // worked through.
    service_.wakeService();
    connection->receive(input.bytes);
    if (input.end)
        connection->endOfMessage();
}

bool Vxi11Server::awaitReply(int lid)
{
    ScpiConnection *connection = connections_.value(lid);
    if (!connection)
        return false;
    // A reply can still come from a query being worked on or from data not yet handed over, or it
    // arrived after the service looked.
    if (connection->owesReply() || waiting_.contains(lid) || service_.hasUnread(lid))
        return true;
    connection->queryUnterminated();
    return false;
}

void Vxi11Server::repliesTaken(int lid, qint64 bytes)
{
    if (ScpiConnection *connection = connections_.value(lid))
        connection->repliesTaken(bytes);
}

void Vxi11Server::clear(int lid)
{
    // Done first, or room made by the clearing could let the old data in.
    waiting_.remove(lid);
    if (ScpiConnection *connection = connections_.value(lid))
        connection->clear();
}

quint8 Vxi11Server::statusByte(int lid)
{
    ScpiConnection *connection = connections_.value(lid);
    return connection && instrument_ ? instrument_->statusByteFor(connection) : 0;
}

void Vxi11Server::trigger(int lid)
{
    if (ScpiConnection *connection = connections_.value(lid))
        connection->trigger();
}

void Vxi11Server::lockHeldBy(int lid)
{
    // Link ids start at 1, so 0 is free to mean that no link holds the lock.
    if (instrument_)
        instrument_->setLockHolder(lid ? connections_.value(lid).data() : nullptr);
}

void Vxi11Server::closeLink(int lid)
{
    waiting_.remove(lid);
    delete connections_.take(lid).data();
}

} // namespace ddsctl
