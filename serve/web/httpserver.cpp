#include "httpserver.h"

#include "../socketaddress.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <deque>
#include <optional>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ddsctl {

namespace {

// libmicrohttpd keeps a connection's request line, headers and buffers in
// one pool; with room beside the header bound, that bound is ours to
// answer (431) rather than the pool's.
constexpr size_t poolBytes = 64 * 1024;
// A chunked body this many times over the bound is not read to its end.
constexpr qint64 overrunBytes = 16;
// The kernel's share of a stream that is not read (Linux doubles the value).
constexpr int streamSendBuffer = 32 * 1024;

QByteArray lower(const char *text)
{
    return QByteArray(text).toLower();
}

int socketOf(MHD_Connection *connection)
{
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    return info ? info->connect_fd : -1;
}

// The peer has closed (or reset) its side: what it asked is no one's now.
// A pipelined request waiting unread does not hide it.
bool peerLeft(int socket)
{
    pollfd watch{socket, POLLRDHUP, 0};
    return socket < 0 || (::poll(&watch, 1, 0) > 0 && (watch.revents & (POLLRDHUP | POLLHUP | POLLERR)));
}

// Query arguments as libmicrohttpd counts them: one per '&'-separated part.
int queryArgumentCount(const char *uri)
{
    const char *query = std::strchr(uri, '?');
    if (!query || !query[1])
        return 0;
    return 1 + int(std::count(query + 1, query + std::strlen(query), '&'));
}

// Asks the connection's own socket, because a server that listens on a wildcard address learns
// only there which address the client used. The result is a null address when the descriptor or
// its name cannot be had.
QHostAddress localAddress(MHD_Connection *connection)
{
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    sockaddr_storage storage;
    socklen_t length = sizeof storage;
    if (!info || ::getsockname(info->connect_fd, reinterpret_cast<sockaddr *>(&storage), &length) != 0)
        return QHostAddress();
    return QHostAddress(reinterpret_cast<const sockaddr *>(&storage));
}

} // namespace

// A connection as the bounds see it: where it comes from, and since when
// its request head has waited (since it opened, or since its last answer).
struct HttpServer::Client {
    QHostAddress address;
    int socket = -1;
    qint64 headSince = -1; // on clock_, in ms; -1 while a request is handled
    bool evicted = false;
    bool queryTooLong = false;
};

struct HttpServer::Exchange {
    quint64 id = 0;
    MHD_Connection *connection = nullptr;
    HttpRequest request;
    bool dispatched = false;
    bool suspended = false;
    bool queued = false;
    qint64 received = 0; // body bytes, kept or not
    std::optional<HttpResponse> response;
    // libmicrohttpd does not watch a suspended connection: this sees its
    // client leave while the answer is awaited.
    QSocketNotifier *leave = nullptr;
};

// The events a client has yet to take, bounded by what it may cost.
struct HttpServer::Stream {
    // Null once close() has let go of the stream, so that freeStream() leaves the server alone.
    HttpServer *server = nullptr;
    MHD_Connection *connection = nullptr;
    std::deque<QByteArray> events;
    qint64 offset = 0; // of the first event, already sent
    qint64 bytes = 0;  // waiting, that offset off
    // True only between readStream()'s suspend and the one resume that answers it; whoever resumes
    // clears it first.
    bool suspended = false;
    // A dropped stream stays in streams_ until libmicrohttpd frees its response.
    bool dropped = false;
    // libmicrohttpd does not watch a suspended connection: this sees the
    // client leave (an event stream's client sends nothing after its request).
    QSocketNotifier *hangUp = nullptr;
};

struct HttpServer::Callbacks {
    static Client *clientOf(MHD_Connection *connection)
    {
        const MHD_ConnectionInfo *info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info ? static_cast<Client *>(info->socket_context) : nullptr;
    }

    static MHD_Result admit(void *server, const sockaddr *address, socklen_t)
    {
        return static_cast<HttpServer *>(server)->admit(QHostAddress(address)) ? MHD_YES : MHD_NO;
    }

    static void connection(void *server, MHD_Connection *connection, void **context,
                           MHD_ConnectionNotificationCode code)
    {
        auto *self = static_cast<HttpServer *>(server);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            *context = self->clientStarted(connection);
        } else if (*context) {
            self->clientClosed(static_cast<Client *>(*context));
            *context = nullptr;
        }
    }

    static void *uri(void *server, const char *uri, MHD_Connection *connection)
    {
        static_cast<HttpServer *>(server)->requestLine(connection, uri);
        return nullptr;
    }

    // MHD_NO makes libmicrohttpd close the connection without an answer.
    static MHD_Result request(void *server, MHD_Connection *connection, const char *url, const char *method,
                              const char *, const char *data, size_t *size, void **context)
    {
        return static_cast<HttpServer *>(server)->request(connection, url, method, data, size, context)
                   ? MHD_YES
                   : MHD_NO;
    }

    static void completed(void *server, MHD_Connection *connection, void **context,
                          MHD_RequestTerminationCode)
    {
        auto *self = static_cast<HttpServer *>(server);
        if (*context)
            self->completed(static_cast<Exchange *>(*context));
        *context = nullptr;
        if (Client *client = clientOf(connection))
            self->headWaits(client); // the next request on this connection
    }

    // Copies waiting events into libmicrohttpd's buffer, running across event borders. A positive
    // result is the bytes written, 0 means nothing for now, and the error value ends the
    // connection.
    static ssize_t readStream(void *cls, uint64_t, char *buffer, size_t max)
    {
        auto *stream = static_cast<Stream *>(cls);
        if (stream->dropped || stream->server->closing_)
            return MHD_CONTENT_READER_END_WITH_ERROR;
        if (stream->events.empty()) {
            // Nothing to send: no busy wait; broadcast() resumes it.
            MHD_suspend_connection(stream->connection);
            // Tells broadcast(), drop() and close() that this connection needs a resume before it
            // can move again.
            stream->suspended = true;
            return 0;
        }
        // With max 10, a first event of 8 bytes and offset 3, the loop takes 5 bytes and removes
        // that event, then takes 5 from the next and leaves offset at 5; bytes falls by 10.
        size_t n = 0;
        while (n < max && !stream->events.empty()) {
            const QByteArray &front = stream->events.front();
            const size_t take = qMin(max - n, size_t(front.size() - stream->offset));
            std::memcpy(buffer + n, front.constData() + stream->offset, take);
            n += take;
            stream->offset += qint64(take);
            stream->bytes -= qint64(take);
            if (stream->offset == front.size()) {
                stream->events.pop_front();
                stream->offset = 0;
            }
        }
        return ssize_t(n);
    }

    // libmicrohttpd calls this when the last reference to the stream's response goes; it is the
    // one place where a Stream is deleted.
    static void freeStream(void *cls)
    {
        auto *stream = static_cast<Stream *>(cls);
        if (stream->server)
            stream->server->streamGone(stream);
        delete stream;
    }
};

HttpServer::HttpServer(const HttpLimits &limits, QObject *parent)
    : QObject(parent)
    , limits_(limits)
    , timer_(new QTimer(this))
    , headTimer_(new QTimer(this))
{
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, &HttpServer::run);
    headTimer_->setSingleShot(true);
    connect(headTimer_, &QTimer::timeout, this, &HttpServer::headDeadline);
    clock_.start();
}

HttpServer::~HttpServer()
{
    close();
}

bool HttpServer::listen(const QHostAddress &address, quint16 port, QString *error)
{
    sockaddr_storage storage;
    socklen_t length = 0;
    if (!fillSocketAddress(address, port, &storage, &length)) {
        *error = QStringLiteral("not an IP address");
        return false;
    }
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0
        || (storage.ss_family == AF_INET6
            && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0)
        || ::bind(fd, reinterpret_cast<sockaddr *>(&storage), length) != 0 || ::listen(fd, 64) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&storage), &length) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    port_ = ntohs(storage.ss_family == AF_INET ? reinterpret_cast<sockaddr_in *>(&storage)->sin_port
                                               : reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_port);
    address_ = address;
    // External polling on one epoll descriptor: Qt's loop watches it, so
    // requests are handled in this thread, beside the instrument.
    // Our bounds are counted in admit(); libmicrohttpd's own, above them,
    // leaves room for the connections evicted and not yet closed.
    daemon_ = MHD_start_daemon(
        MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, &Callbacks::admit, this, &Callbacks::request, this,
        MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT, 2 * limits_.connections,
        MHD_OPTION_CONNECTION_TIMEOUT, limits_.idleSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT, poolBytes,
        MHD_OPTION_NOTIFY_COMPLETED, &Callbacks::completed, this, MHD_OPTION_NOTIFY_CONNECTION,
        &Callbacks::connection, this, MHD_OPTION_URI_LOG_CALLBACK, &Callbacks::uri, this,
        MHD_OPTION_STRICT_FOR_CLIENT, 1, MHD_OPTION_END);
    if (!daemon_) {
        ::close(fd);
        *error = QStringLiteral("libmicrohttpd did not start");
        return false;
    }
    const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
    notifier_ = new QSocketNotifier(info->epoll_fd, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &HttpServer::run);
    runSoon();
    return true;
}

// One pass of libmicrohttpd, started by its epoll descriptor or by the timer. Handlers,
// completions and stream reads all happen within MHD_run().
void HttpServer::run()
{
    if (!daemon_)
        return;
    MHD_run(daemon_);
    MHD_UNSIGNED_LONG_LONG wait = 0;
    // Timeouts such as the idle limit wake no descriptor, so the timer covers them. A wait of
    // 300000 ms is cut to 60000 and asked for again then; without any timeout the timer rests.
    if (MHD_get_timeout(daemon_, &wait) == MHD_YES)
        timer_->start(int(qMin<MHD_UNSIGNED_LONG_LONG>(wait, 60 * 1000)));
    else
        timer_->stop();
}

// Leaves the pass to the event loop, because the caller may itself be running inside MHD_run().
// Several calls before it restart the same timer and share one pass.
void HttpServer::runSoon()
{
    timer_->start(0);
}

// With external polling a resumed connection goes on only in the next MHD_run(), which might
// otherwise be a long wait away.
void HttpServer::resume(MHD_Connection *connection)
{
    MHD_resume_connection(connection);
    runSoon();
}

// A connection over a bound is closed at once rather than left waiting in
// the listen queue, where a client cannot tell it from a slow server; but
// first it may take the slot of a client that has sent no whole request
// for longest (a slow or silent one, or an idle keep-alive), so that a few
// slow clients cannot shut everyone else out.
bool HttpServer::admit(const QHostAddress &address)
{
    unsigned all = 0, fromAddress = 0;
    for (const Client *client : clients_) {
        if (client->evicted)
            continue;
        ++all;
        fromAddress += client->address == address;
    }
    const bool full = fromAddress >= limits_.perAddress || all >= limits_.connections;
    if (!full)
        return true;
    Client *victim = longestWaiting(fromAddress >= limits_.perAddress ? &address : nullptr);
    if (!victim)
        return false;
    evict(victim);
    return true;
}

HttpServer::Client *HttpServer::longestWaiting(const QHostAddress *from) const
{
    Client *longest = nullptr;
    for (Client *client : clients_)
        if (!client->evicted && client->headSince >= 0 && (!from || client->address == *from)
            && (!longest || client->headSince < longest->headSince))
            longest = client;
    return longest;
}

// Shut down under libmicrohttpd, which sees the end at its next run and
// closes the connection as if the client had.
void HttpServer::evict(Client *client)
{
    client->evicted = true;
    ::shutdown(client->socket, SHUT_RDWR);
    runSoon();
}

HttpServer::Client *HttpServer::clientStarted(MHD_Connection *connection)
{
    auto *client = new Client;
    client->socket = socketOf(connection);
    if (const MHD_ConnectionInfo *info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS))
        client->address = QHostAddress(info->client_addr);
    clients_.push_back(client);
    headWaits(client);
    return client;
}

void HttpServer::clientClosed(Client *client)
{
    clients_.erase(std::remove(clients_.begin(), clients_.end(), client), clients_.end());
    delete client;
    armHeadDeadline();
}

void HttpServer::headWaits(Client *client)
{
    client->headSince = clock_.elapsed();
    client->queryTooLong = false;
    armHeadDeadline();
}

void HttpServer::headDone(Client *client)
{
    client->headSince = -1;
    armHeadDeadline();
}

void HttpServer::armHeadDeadline()
{
    const Client *first = longestWaiting(nullptr);
    if (!first) {
        headTimer_->stop();
        return;
    }
    const qint64 due = first->headSince + qint64(limits_.headSeconds) * 1000;
    headTimer_->start(int(qBound<qint64>(0, due - clock_.elapsed(), 60 * 1000)));
}

// A head that trickles in a byte at a time is never idle: it has a deadline
// of its own.
void HttpServer::headDeadline()
{
    const qint64 late = clock_.elapsed() - qint64(limits_.headSeconds) * 1000;
    for (Client *client : clients_)
        if (!client->evicted && client->headSince >= 0 && client->headSince <= late)
            evict(client);
    armHeadDeadline();
}

// libmicrohttpd keeps a record in its pool for every query argument and,
// when they fill it, drops the connection's state and leaves the client
// unanswered until the idle timeout. Past our bound the query is cut here,
// in libmicrohttpd's own buffer before it is split, and answered 414.
void HttpServer::requestLine(MHD_Connection *connection, const char *uri)
{
    Client *client = Callbacks::clientOf(connection);
    if (!client || queryArgumentCount(uri) <= limits_.queryArguments)
        return;
    client->queryTooLong = true;
    char *query = const_cast<char *>(std::strchr(uri, '?'));
    query[1] = '\0';
}

bool HttpServer::headersTooLarge(MHD_Connection *connection) const
{
    const MHD_ConnectionInfo *info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
    // At the default bound 16384 bytes pass and 16385 do not. A size that libmicrohttpd cannot
    // give counts as within the bound.
    return info && qint64(info->header_size) > limits_.headerBytes;
}

bool HttpServer::request(MHD_Connection *connection, const char *url, const char *method, const char *data,
                         size_t *size, void **context)
{
    auto *exchange = static_cast<Exchange *>(*context);
    if (!exchange) {
        exchange = new Exchange;
        exchange->id = ++lastExchange_;
        exchange->connection = connection;
        *context = exchange;
        exchanges_[exchange->id] = exchange;
        Client *client = Callbacks::clientOf(connection);
        if (client)
            headDone(client);
        HttpRequest &r = exchange->request;
        r.method = method;
        r.path = url;
        MHD_get_connection_values(
            connection, MHD_HEADER_KIND,
            [](void *cls, MHD_ValueKind, const char *key, const char *value) {
                auto *request = static_cast<HttpRequest *>(cls);
                const QByteArray name = lower(key);
                if (name == "host" && request->headers.contains(name))
                    request->duplicateHost = true;
                request->headers.insert(name, value ? QByteArray(value) : QByteArray());
                return MHD_YES;
            },
            &r);
        MHD_get_connection_values(
            connection, MHD_GET_ARGUMENT_KIND,
            [](void *cls, MHD_ValueKind, const char *key, const char *value) {
                static_cast<HttpRequest *>(cls)->query.insert(key, value ? QByteArray(value) : QByteArray());
                return MHD_YES;
            },
            &r);
        r.localAddress = localAddress(connection);
        if (headersTooLarge(connection))
            return answerNow(exchange,
                             errorResponse(431, QStringLiteral("the request's headers are over 16 KiB")));
        if (client && client->queryTooLong)
            return answerNow(
                exchange,
                errorResponse(
                    414, QStringLiteral("the URL has over %1 query arguments").arg(limits_.queryArguments)));
        if (closing_)
            return answerNow(exchange, errorResponse(503, QStringLiteral("the server is stopping")));
        bool ok = false;
        const qint64 declared = r.header("content-length").toLongLong(&ok);
        if (ok && declared > limits_.bodyBytes)
            return answerNow(exchange, errorResponse(413, QStringLiteral("the body is over 1 MiB")));
        if (bodyCheck_ && ((ok && declared > 0) || r.headers.contains("transfer-encoding")))
            if (const std::optional<HttpResponse> refused = bodyCheck_(r))
                return answerNow(exchange, *refused);
        return true;
    }
    if (*size > 0) {
        if (exchange->queued) { // refused: the rest of the body is not kept
            *size = 0;
            return true;
        }
        // A body without a length (chunked) shows its size only as it comes:
        // the rest is read and dropped so that the client gets its 413, up
        // to a point past which it is simply closed.
        exchange->received += qint64(*size);
        if (exchange->received > limits_.bodyBytes) {
            exchange->request.body.clear();
            *size = 0;
            return exchange->received <= overrunBytes * limits_.bodyBytes;
        }
        exchange->request.body.append(data, int(*size));
        *size = 0;
        return true;
    }
    if (exchange->queued)
        return true;
    if (exchange->received > limits_.bodyBytes)
        return answerNow(exchange, errorResponse(413, QStringLiteral("the body is over 1 MiB")));
    if (!exchange->dispatched) {
        exchange->dispatched = true;
        if (handler_)
            handler_(exchange->request, replyTo(exchange->id));
        else
            exchange->response = errorResponse(404, QStringLiteral("nothing is served here"));
    }
    if (exchange->response)
        return queue(exchange);
    // The answer comes later (the instrument's reply): the connection waits
    // without being polled.
    MHD_suspend_connection(connection);
    exchange->suspended = true;
    watchLeave(exchange);
    return true;
}

void HttpServer::watchLeave(Exchange *exchange)
{
    const int socket = socketOf(exchange->connection);
    if (socket < 0)
        return;
    exchange->leave = new QSocketNotifier(socket, QSocketNotifier::Read, this);
    const quint64 id = exchange->id;
    connect(exchange->leave, &QSocketNotifier::activated, this, [this, id, socket] {
        const auto found = exchanges_.find(id);
        if (found == exchanges_.end())
            return;
        if (!peerLeft(socket)) { // a pipelined request: gone() still looks when asked
            found->second->leave->setEnabled(false);
            return;
        }
        // Answered to no one, so that libmicrohttpd closes it and frees its slot.
        answer(id, errorResponse(503, QStringLiteral("the client left before its answer")));
    });
}

void HttpServer::unwatchLeave(Exchange *exchange)
{
    if (!exchange->leave)
        return;
    exchange->leave->setEnabled(false);
    exchange->leave->deleteLater();
    exchange->leave = nullptr;
}

bool HttpServer::answerNow(Exchange *exchange, const HttpResponse &response)
{
    exchange->response = response;
    return queue(exchange);
}

void HttpServer::answer(quint64 id, const HttpResponse &response)
{
    const auto found = exchanges_.find(id);
    if (found == exchanges_.end() || found->second->response)
        return;
    Exchange *exchange = found->second;
    exchange->response = response;
    if (exchange->suspended) {
        exchange->suspended = false;
        unwatchLeave(exchange);
        resume(exchange->connection);
    }
}

bool HttpServer::gone(quint64 id) const
{
    const auto found = exchanges_.find(id);
    return found == exchanges_.end() || found->second->response
           || peerLeft(socketOf(found->second->connection));
}

HttpReply HttpServer::replyTo(quint64 id)
{
    QPointer<HttpServer> self(this);
    return HttpReply(
        [self, id](const HttpResponse &response) {
            if (self)
                self->answer(id, response);
        },
        [self, id] { return !self || self->gone(id); });
}

QList<QPair<QByteArray, QByteArray>> HttpServer::securityHeaders()
{
    // The content policy also stops inline scripts and styles, so pages must load theirs from
    // files of this server.
    return {
        {QByteArrayLiteral("Content-Security-Policy"), QByteArrayLiteral("default-src 'self'")},
        {QByteArrayLiteral("X-Content-Type-Options"), QByteArrayLiteral("nosniff")},
        {QByteArrayLiteral("X-Frame-Options"), QByteArrayLiteral("DENY")},
        // The URL may carry the token: it must not leave with a link.
        {QByteArrayLiteral("Referrer-Policy"), QByteArrayLiteral("no-referrer")},
        {QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-store")},
    };
}

// Turns the stored response, which must be there, into libmicrohttpd's own and hands it over.
// False closes the connection.
bool HttpServer::queue(Exchange *exchange)
{
    const HttpResponse &r = *exchange->response;
    MHD_Response *response = nullptr;
    if (r.eventStream) {
        auto *stream = new Stream;
        stream->server = this;
        stream->connection = exchange->connection;
        // The start text becomes the first event, so it goes out ahead of whatever broadcast()
        // adds.
        if (!r.body.isEmpty()) {
            stream->events.push_back(r.body);
            stream->bytes = r.body.size();
        }
        response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024, &Callbacks::readStream,
                                                     stream, &Callbacks::freeStream);
        streams_.push_back(stream);
        if (const MHD_ConnectionInfo *info =
                MHD_get_connection_info(exchange->connection, MHD_CONNECTION_INFO_CONNECTION_FD)) {
            ::setsockopt(info->connect_fd, SOL_SOCKET, SO_SNDBUF, &streamSendBuffer, sizeof streamSendBuffer);
            // A closed connection turns readable, and since the client has nothing more to say,
            // readable is taken to mean that it left.
            stream->hangUp = new QSocketNotifier(info->connect_fd, QSocketNotifier::Read, this);
            connect(stream->hangUp, &QSocketNotifier::activated, this, [this, stream] { drop(stream); });
        }
    } else {
        // A copy is needed because the body belongs to the exchange, which completed() deletes.
        response = MHD_create_response_from_buffer(
            size_t(r.body.size()), const_cast<char *>(r.body.constData()), MHD_RESPMEM_MUST_COPY);
    }
    for (const auto &header : securityHeaders())
        MHD_add_response_header(response, header.first.constData(), header.second.constData());
    if (!r.contentType.isEmpty())
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, r.contentType.constData());
    for (const auto &header : r.headers)
        MHD_add_response_header(response, header.first.constData(), header.second.constData());
    const MHD_Result queued = MHD_queue_response(exchange->connection, unsigned(r.status), response);
    // Gives up this function's reference; a queued response lives on through the connection. Had
    // queueing failed, this would free the stream and take it out of streams_.
    MHD_destroy_response(response);
    exchange->queued = true;
    return queued == MHD_YES;
}

void HttpServer::completed(Exchange *exchange)
{
    unwatchLeave(exchange);
    exchanges_.erase(exchange->id);
    delete exchange;
}

void HttpServer::broadcast(const QByteArray &bytes)
{
    const std::vector<Stream *> all = streams_;
    for (Stream *stream : all) {
        if (stream->dropped)
            continue;
        // The pool and the kernel's buffer are the stream's cost too.
        if (stream->bytes + bytes.size() + qint64(poolBytes) + 2 * streamSendBuffer > limits_.streamBytes) {
            // The pool and twice the send buffer count 131072 bytes, so under the default bound of
            // 1048576 at most 917504 bytes may wait.
            drop(stream);
            continue;
        }
        // The array's data is shared between the streams, yet each one is charged its full size.
        stream->events.push_back(bytes);
        stream->bytes += bytes.size();
        if (stream->suspended) {
            stream->suspended = false;
            resume(stream->connection);
        }
    }
}

// A client that does not read gets nothing more: what waited is freed now,
// and the connection closes at its next write or after a second without
// progress, whichever comes first.
void HttpServer::drop(Stream *stream)
{
    // Comes before the check for an earlier drop, because a socket that stays readable would keep
    // the notifier firing.
    if (stream->hangUp)
        stream->hangUp->setEnabled(false);
    if (stream->dropped)
        return;
    stream->dropped = true;
    stream->events.clear();
    stream->bytes = 0;
    stream->offset = 0;
    if (stream->suspended) {
        stream->suspended = false;
        // Once resumed, readStream() sees the drop and returns the error that closes the
        // connection.
        resume(stream->connection);
    } else {
        // This one is busy sending and may be stuck on a full socket, where readStream() is not
        // called; the short timeout ends it.
        MHD_set_connection_option(stream->connection, MHD_CONNECTION_OPTION_TIMEOUT, 1u);
    }
}

// Only detaches the stream; its caller freeStream() deletes it.
void HttpServer::streamGone(Stream *stream)
{
    if (stream->hangUp) {
        stream->hangUp->setEnabled(false);
        stream->hangUp->deleteLater();
    }
    streams_.erase(std::remove(streams_.begin(), streams_.end(), stream), streams_.end());
}

void HttpServer::close()
{
    if (!daemon_)
        return;
    closing_ = true;
    // libmicrohttpd must not be stopped with connections suspended.
    for (auto &entry : exchanges_) {
        Exchange *exchange = entry.second;
        if (exchange->suspended) {
            exchange->suspended = false;
            unwatchLeave(exchange);
            exchange->response = errorResponse(503, QStringLiteral("the server is stopping"));
            MHD_resume_connection(exchange->connection);
        }
    }
    for (Stream *stream : streams_)
        if (stream->suspended) {
            stream->suspended = false;
            MHD_resume_connection(stream->connection);
        }
    MHD_run(daemon_);
    for (Stream *stream : streams_) {
        stream->server = nullptr;
        delete stream->hangUp;
        stream->hangUp = nullptr;
    }
    streams_.clear();
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    delete notifier_;
    notifier_ = nullptr;
    timer_->stop();
    headTimer_->stop();
    for (auto &entry : exchanges_) {
        unwatchLeave(entry.second);
        delete entry.second;
    }
    exchanges_.clear();
    for (Client *client : clients_)
        delete client;
    clients_.clear();
}

// The text goes through QJsonDocument, so quotes and line breaks in it are escaped.
HttpResponse errorResponse(int status, const QString &text)
{
    HttpResponse response;
    response.status = status;
    response.contentType = QByteArrayLiteral("application/json");
    response.body =
        QJsonDocument(QJsonObject{{QStringLiteral("error"), text}}).toJson(QJsonDocument::Compact);
    return response;
}

} // namespace ddsctl
