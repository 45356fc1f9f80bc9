#include "scpiserver.h"

#include "scpiconnection.h"
#include "scpiguard.h"
#include "scpiinstrument.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <QTcpServer>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ddsctl {

namespace {

// Read per wake-up, so that a fast sender cannot starve the others; the
// rest waits in the kernel.
constexpr int readChunk = 64 * 1024;

// "127.0.0.1:40522", "[::1]:40522": who is at the other end, for the log.
QString peerText(int fd)
{
    sockaddr_storage storage = {};
    socklen_t length = sizeof storage;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&storage), &length) != 0)
        return QStringLiteral("a client");
    if (storage.ss_family == AF_UNIX) {
        ucred peer = {};
        socklen_t size = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0)
            return QStringLiteral("the local socket (pid %1)").arg(peer.pid);
        return QStringLiteral("the local socket");
    }
    const QHostAddress address(reinterpret_cast<const sockaddr *>(&storage));
    const quint16 port =
        ntohs(storage.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_port
                                            : reinterpret_cast<sockaddr_in *>(&storage)->sin_port);
    return (address.protocol() == QAbstractSocket::IPv6Protocol ? QStringLiteral("[%1]:%2")
                                                                : QStringLiteral("%1:%2"))
        .arg(address.toString())
        .arg(port);
}

} // namespace

// QTcpServer hands over bare descriptors: QTcpSocket closes both ways when
// the client half-closes, and the replies still owed could not be sent.
class ScpiServer::Listener : public QTcpServer
{
public:
    explicit Listener(ScpiServer *server)
        : QTcpServer(server)
        , server_(server)
    {}

protected:
    void incomingConnection(qintptr descriptor) override { server_->accept(descriptor); }

private:
    ScpiServer *server_;
};

// The local socket's clients are handed over the same way.
class ScpiServer::LocalListener : public QLocalServer
{
public:
    explicit LocalListener(ScpiServer *server)
        : QLocalServer(server)
        , server_(server)
    {}

protected:
    void incomingConnection(quintptr descriptor) override { server_->accept(qintptr(descriptor)); }

private:
    ScpiServer *server_;
};

// One client (TCP or local): its socket, driven by notifiers, and its connection.
class ScpiServer::Client : public QObject
{
public:
    Client(int fd, ScpiServer *server)
        : QObject(server)
        , server_(server)
        , fd_(fd)
        , reader_(new QSocketNotifier(fd, QSocketNotifier::Read, this))
        , writer_(new QSocketNotifier(fd, QSocketNotifier::Write, this))
    {
        writer_->setEnabled(false);
    }

    ~Client() override { closeSocket(); }

    void serve(ScpiConnection *connection)
    {
        connection_ = connection;
        connection->setRepliesTakenLater(true);
        connect(reader_, &QSocketNotifier::activated, this, [this] { readSome(); });
        connect(writer_, &QSocketNotifier::activated, this, [this] { writeSome(); });
        connect(connection, &ScpiConnection::replied, this, [this](const QByteArray &reply) { send(reply); });
        connect(connection, &ScpiConnection::readyForInput, this, [this] {
            if (fd_ >= 0 && !inputEnded_)
                reader_->setEnabled(true);
        });
        connect(connection, &ScpiConnection::closeRequested, this, [this] { finish(); });
    }

    // What is unsent and goes at once goes; then the socket is closed.
    void finish()
    {
        if (fd_ < 0)
            return;
        writeSome();
        closeSocket();
        deleteLater();
    }

private:
    void readSome()
    {
        if (!connection_->wantsInput()) {
            reader_->setEnabled(false);
            return;
        }
        char buffer[readChunk];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            const QByteArray bytes(buffer, int(n));
            const HttpSign sign = watch_.feed(bytes);
            if (sign != HttpSign::None) {
                refuse(sign);
                return;
            }
            connection_->receive(bytes);
        } else if (n == 0) {
            inputEnded();
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            drop();
        }
    }

    // The client sends no more (it may still read): the connection closes
    // once the replies it is owed have gone. A message it left unfinished
    // is not carried out.
    void inputEnded()
    {
        inputEnded_ = true;
        reader_->setEnabled(false);
        closeIfDone();
    }

    void send(const QByteArray &reply)
    {
        if (fd_ < 0)
            return;
        if (offset_ < unsent_.size()) {
            unsent_.append(reply);
            return;
        }
        unsent_ = reply;
        offset_ = 0;
        writeSome();
    }

    // One send() where the kernel takes it all: a reply leaves at once,
    // without waiting for a round of the event loop.
    void writeSome()
    {
        if (fd_ < 0 || offset_ >= unsent_.size())
            return;
        const ssize_t n = ::send(fd_, unsent_.constData() + offset_, size_t(unsent_.size() - offset_),
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            drop();
            return;
        }
        if (n > 0) {
            offset_ += n;
            if (offset_ == unsent_.size()) {
                unsent_.clear();
                offset_ = 0;
            }
            connection_->repliesTaken(n);
        }
        writer_->setEnabled(offset_ < unsent_.size());
        closeIfDone();
    }

    void closeIfDone()
    {
        if (inputEnded_ && fd_ >= 0 && !connection_->owesReply() && offset_ >= unsent_.size())
            finish();
    }

    // Another protocol (a browser's request sent here by a web page): none
    // of this read has reached the connection, and none of it will.
    void refuse(HttpSign sign)
    {
        emit server_->refused(peerText(fd_), httpSignText(sign));
        drop();
    }

    // The client is gone: its connection, and the jobs it had waiting, go too.
    void drop()
    {
        unsent_.clear();
        offset_ = 0;
        finish();
    }

    void closeSocket()
    {
        if (fd_ < 0)
            return;
        reader_->setEnabled(false);
        writer_->setEnabled(false);
        ::close(fd_);
        fd_ = -1;
    }

    ScpiServer *server_;
    int fd_;
    QSocketNotifier *reader_;
    QSocketNotifier *writer_;
    ScpiConnection *connection_ = nullptr;
    HttpWatch watch_;
    QByteArray unsent_;
    qsizetype offset_ = 0;
    bool inputEnded_ = false;
};

ScpiServer::ScpiServer(ScpiInstrument *instrument, QObject *parent)
    : QObject(parent)
    , instrument_(instrument)
    , listener_(new Listener(this))
{}

ScpiServer::~ScpiServer() = default;

bool ScpiServer::listen(const QHostAddress &address, quint16 port)
{
    return listener_->listen(address, port);
}

bool ScpiServer::listenLocal(const QString &path, int mode, QString *error)
{
    if (!localListener_)
        localListener_ = new LocalListener(this);
    // A socket file whose server is gone (killed, the machine's power cut) is
    // no one's: it is replaced. One that answers belongs to another serve.
    QLocalSocket probe;
    probe.connectToServer(path);
    if (probe.waitForConnected(1000)) {
        *error = QStringLiteral("another ddsctl serve answers on %1").arg(path);
        return false;
    }
    QLocalServer::removeServer(path);
    // Created with its mode: no moment in which others may connect.
    const mode_t before = ::umask(mode_t(~mode & 0777));
    const bool listening = localListener_->listen(path);
    ::umask(before);
    if (!listening)
        *error = QStringLiteral("cannot listen on %1: %2").arg(path, localListener_->errorString());
    return listening;
}

QString ScpiServer::errorString() const
{
    return listener_->errorString();
}

QHostAddress ScpiServer::address() const
{
    return listener_->serverAddress();
}

quint16 ScpiServer::port() const
{
    return listener_->serverPort();
}

void ScpiServer::close()
{
    listener_->close();
    if (localListener_)
        localListener_->close(); // and its file goes
    for (const QPointer<Client> &client : qAsConst(clients_))
        if (client)
            client->finish();
    clients_.clear();
}

void ScpiServer::accept(qintptr descriptor)
{
    const int fd = int(descriptor);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one,
                 sizeof one); // a local socket has no Nagle: refused, harmless
    auto *client = new Client(fd, this);
    ScpiConnection *connection = instrument_->openConnection(client);
    if (!connection) { // over --max-clients
        delete client;
        return;
    }
    client->serve(connection);
    clients_.removeAll(nullptr);
    clients_.append(client);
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
