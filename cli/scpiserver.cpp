#include "scpiserver.h"

#include "scpiinstrument.h"

#include <QTcpServer>
#include <QTcpSocket>

namespace ddsctl {

namespace {

// What a client may have unread before the server stops reading its
// commands: a client that sends queries but never reads cannot grow memory.
constexpr qint64 unreadRepliesLimit = 1024 * 1024;
// Qt's own buffer for a socket's input; the rest waits in the kernel.
constexpr qint64 socketReadBuffer = 64 * 1024;
// Replies a client may have waiting on the device (behind *OPC? in a long
// sweep) before its further commands wait in the kernel.
constexpr int waitingRepliesLimit = 1000;

} // namespace

ScpiServer::ScpiServer(ScpiInstrument *instrument, QObject *parent)
    : QObject(parent)
    , instrument_(instrument)
    , server_(new QTcpServer(this))
{
    connect(server_, &QTcpServer::newConnection, this, &ScpiServer::accept);
}

bool ScpiServer::listen(const QHostAddress &address, quint16 port)
{
    return server_->listen(address, port);
}

QString ScpiServer::errorString() const
{
    return server_->errorString();
}

QHostAddress ScpiServer::address() const
{
    return server_->serverAddress();
}

quint16 ScpiServer::port() const
{
    return server_->serverPort();
}

void ScpiServer::close()
{
    server_->close();
    for (QTcpSocket *socket : server_->findChildren<QTcpSocket *>()) {
        socket->flush();
        socket->close();
    }
}

void ScpiServer::accept()
{
    while (QTcpSocket *socket = server_->nextPendingConnection()) {
        if (!instrument_->openConnection(socket)) {
            socket->abort(); // over --max-clients
            socket->deleteLater();
            continue;
        }
        serve(socket);
    }
}

void ScpiServer::serve(QTcpSocket *socket)
{
    auto *connection = socket->findChild<ScpiConnection *>();
    socket->setReadBufferSize(socketReadBuffer);
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    const auto readSome = [socket, connection] {
        if (socket->bytesToWrite() < unreadRepliesLimit && connection->pendingReplies() < waitingRepliesLimit)
            connection->receive(socket->readAll());
    };
    connect(socket, &QTcpSocket::readyRead, connection, readSome);
    connect(socket, &QTcpSocket::bytesWritten, connection, readSome);
    connect(connection, &ScpiConnection::replied, socket,
            [socket](const QByteArray &reply) { socket->write(reply); });
    connect(connection, &ScpiConnection::closeRequested, socket, &QTcpSocket::disconnectFromHost);
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
}

bool parseListenAddress(const QString &text, QHostAddress *address, quint16 *port)
{
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0)
        return false;
    QString host = text.left(colon);
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    else if (host.contains(QLatin1Char(':')))
        return false; // an IPv6 address needs its brackets
    bool ok = false;
    const uint number = text.mid(colon + 1).toUInt(&ok);
    if (!ok || number > 65535)
        return false;
    if (host == QLatin1String("localhost"))
        host = QStringLiteral("127.0.0.1");
    if (!address->setAddress(host))
        return false;
    *port = quint16(number);
    return true;
}

} // namespace ddsctl
