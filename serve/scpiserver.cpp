#include "scpiserver.h"

#include "scpiinstrument.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <memory>

#include <sys/socket.h>

namespace ddsctl {

namespace {

// What a client may have unread before the server stops reading its
// commands: a client that sends queries but never reads cannot grow memory.
constexpr qint64 unreadRepliesLimit = 1024 * 1024;
// Replies a client may have waiting on the device (behind *OPC? in a long
// sweep) before its further commands wait in the kernel.
constexpr int waitingRepliesLimit = 1000;
// Qt's buffer for a socket's input, read per wake-up so that a fast sender
// cannot starve the others; the rest waits in the kernel.
constexpr qint64 socketReadBuffer = 64 * 1024;

// Writes a reply now, in one send() when the socket has nothing queued:
// through QTcpSocket::write() it would wait for a round of the event loop and
// its write notifier, which doubles a query's round trip on loopback. What
// the kernel does not take goes to Qt's buffer, behind nothing else.
void sendReply(QTcpSocket *socket, const QByteArray &reply)
{
    qint64 sent = 0;
    if (socket->bytesToWrite() == 0) {
        sent = ::send(int(socket->socketDescriptor()), reply.constData(), size_t(reply.size()),
                      MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0)
            sent = 0; // EAGAIN, or a reset that Qt reports on its own
    }
    if (sent < reply.size())
        socket->write(reply.constData() + sent, reply.size() - sent);
}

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
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket->setReadBufferSize(socketReadBuffer);
    // Commands are read while the client keeps up with its replies; when it
    // does not, they wait in the kernel until its replies have gone out.
    auto paused = std::make_shared<bool>(false);
    const auto readSome = [socket, connection, paused] {
        while (socket->bytesAvailable() > 0) {
            if (socket->bytesToWrite() >= unreadRepliesLimit
                || connection->pendingReplies() >= waitingRepliesLimit) {
                *paused = true;
                return;
            }
            connection->receive(socket->read(socketReadBuffer));
        }
        *paused = false;
    };
    const auto resume = [socket, paused, readSome] {
        if (*paused)
            QMetaObject::invokeMethod(socket, readSome, Qt::QueuedConnection);
    };
    connect(socket, &QTcpSocket::readyRead, connection, readSome);
    connect(socket, &QTcpSocket::bytesWritten, connection, resume);
    connect(connection, &ScpiConnection::replied, socket, [socket, resume](const QByteArray &reply) {
        sendReply(socket, reply);
        resume();
    });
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
