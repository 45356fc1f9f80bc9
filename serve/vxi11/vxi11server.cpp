#include "vxi11server.h"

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
    for (const QPointer<ScpiConnection> &connection : qAsConst(connections_))
        delete connection.data();
    connections_.clear();
}

bool Vxi11Server::start(ScpiInstrument *instrument, const QHostAddress &address, QString *error)
{
    instrument_ = instrument;
    return service_.start(this, this, address, error);
}

bool Vxi11Server::openLink(int lid)
{
    ScpiConnection *connection = instrument_ ? instrument_->openConnection(this) : nullptr;
    if (!connection)
        return false;
    connect(connection, &ScpiConnection::replied, this,
            [this, lid](const QByteArray &reply) { service_.deliver(lid, reply); });
    connections_.insert(lid, connection);
    return true;
}

void Vxi11Server::receive(int lid, const QByteArray &bytes, bool interrupted)
{
    ScpiConnection *connection = connections_.value(lid);
    if (!connection)
        return;
    if (interrupted)
        connection->queryInterrupted();
    connection->receive(bytes);
}

bool Vxi11Server::awaitReply(int lid)
{
    ScpiConnection *connection = connections_.value(lid);
    if (!connection)
        return false;
    if (connection->pendingReplies() > 0 || service_.hasUnread(lid))
        return true;
    connection->queryUnterminated();
    return false;
}

void Vxi11Server::clear(int lid)
{
    if (ScpiConnection *connection = connections_.value(lid))
        connection->clear();
}

void Vxi11Server::closeLink(int lid)
{
    delete connections_.take(lid).data();
}

} // namespace ddsctl
