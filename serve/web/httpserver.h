// An HTTP server on libmicrohttpd, run by Qt's event loop in the thread
// that owns it (the instrument's), so a handler may talk to the instrument
// directly and answer later. It holds the bounds that belong to the
// transport: connections (all and per client address), the time a request
// head may take, idle time, header and body sizes, and what an event stream
// may hold for a client that does not read.
#ifndef DDSCTL_HTTPSERVER_H
#define DDSCTL_HTTPSERVER_H

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPair>

#include <functional>
#include <map>
#include <optional>
#include <vector>

struct MHD_Connection;
struct MHD_Daemon;
class QSocketNotifier;
class QTimer;

namespace ddsctl {

// When every connection is taken, or a client address holds its share, a
// newcomer takes the slot of the one (of that address) whose request head
// has waited longest unfinished; with none such it is closed at once.
struct HttpLimits {
    unsigned connections = 64;
    unsigned perAddress = 16;         // of them for one client address
    unsigned headSeconds = 10;        // from the connection's start or last answer to a whole head
    unsigned idleSeconds = 10;        // a connection that sends nothing this long is closed
    qint64 headerBytes = 16 * 1024;   // request line and headers: more gets 431
    int queryArguments = 100;         // more gets 414
    qint64 bodyBytes = 1024 * 1024;   // more gets 413
    qint64 streamBytes = 1024 * 1024; // an event stream's client is dropped before it costs more
};

struct HttpRequest {
    QByteArray method;
    QByteArray path;                       // without the query
    QHash<QByteArray, QByteArray> headers; // names in lower case
    QHash<QByteArray, QByteArray> query;   // decoded
    QByteArray body;
    QHostAddress localAddress; // the address of this machine the client reached
    bool duplicateHost = false;

    QByteArray header(const char *name) const { return headers.value(QByteArray(name)); }
};

struct HttpResponse {
    int status = 200;
    QByteArray contentType;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
    // Server-Sent Events: body is the stream's start, broadcast() the rest.
    bool eventStream = false;
};

// The answer to one request, given once, at once or later; copies are the
// same answer. Calls after the client has gone do nothing.
class HttpReply
{
public:
    // Without gone (a test's reply) the client is taken to stay.
    HttpReply(std::function<void(const HttpResponse &)> answer, std::function<bool()> gone = nullptr)
        : answer_(std::move(answer))
        , gone_(std::move(gone))
    {}

    void operator()(const HttpResponse &response) const { answer_(response); }
    // No one waits for this answer any more: the client closed its
    // connection, or it was closed or answered already. Askable at any time.
    bool gone() const { return gone_ && gone_(); }

private:
    std::function<void(const HttpResponse &)> answer_;
    std::function<bool()> gone_;
};

using HttpHandler = std::function<void(const HttpRequest &, const HttpReply &)>;
// Asked once a request that announces a body has its headers in, before
// the body is read: a response refuses it there, so that a client that
// sent Expect: 100-continue is not told to go on and send it.
using HttpBodyCheck = std::function<std::optional<HttpResponse>(const HttpRequest &)>;

class HttpServer : public QObject
{
    Q_OBJECT

public:
    explicit HttpServer(const HttpLimits &limits = HttpLimits(), QObject *parent = nullptr);
    ~HttpServer() override;

    // Binds and listens; false with the system's reason in *error.
    bool listen(const QHostAddress &address, quint16 port, QString *error);
    QHostAddress address() const { return address_; }
    quint16 port() const { return port_; }

    void setHandler(HttpHandler handler) { handler_ = std::move(handler); }
    void setBodyCheck(HttpBodyCheck check) { bodyCheck_ = std::move(check); }
    // Sent to every open event stream; a stream that would hold more than
    // its bound is closed instead.
    void broadcast(const QByteArray &bytes);
    int streamCount() const { return int(streams_.size()); }
    // Answers what waits with 503, ends the streams, closes every connection.
    void close();

    // Headers every response carries.
    static QList<QPair<QByteArray, QByteArray>> securityHeaders();

private:
    struct Client;
    struct Exchange;
    struct Stream;
    struct Callbacks; // libmicrohttpd's C callbacks
    friend struct Callbacks;

    bool admit(const QHostAddress &address);
    Client *clientStarted(MHD_Connection *connection);
    void clientClosed(Client *client);
    Client *longestWaiting(const QHostAddress *from) const;
    void evict(Client *client);
    void headWaits(Client *client);
    void headDone(Client *client);
    void armHeadDeadline();
    void headDeadline();
    void requestLine(MHD_Connection *connection, const char *uri);
    bool request(MHD_Connection *connection, const char *url, const char *method, const char *data,
                 size_t *size, void **context);
    void completed(Exchange *exchange);
    bool headersTooLarge(MHD_Connection *connection) const;
    bool answerNow(Exchange *exchange, const HttpResponse &response);
    bool queue(Exchange *exchange);
    void streamGone(Stream *stream);
    HttpReply replyTo(quint64 id);
    void answer(quint64 id, const HttpResponse &response);
    bool gone(quint64 id) const;
    void watchLeave(Exchange *exchange);
    void unwatchLeave(Exchange *exchange);
    void drop(Stream *stream);
    void resume(MHD_Connection *connection);
    void run();
    void runSoon();

    HttpLimits limits_;
    HttpHandler handler_;
    HttpBodyCheck bodyCheck_;
    MHD_Daemon *daemon_ = nullptr;
    QSocketNotifier *notifier_ = nullptr;
    QTimer *timer_ = nullptr;
    QTimer *headTimer_ = nullptr;
    QElapsedTimer clock_;
    QHostAddress address_;
    quint16 port_ = 0;
    bool closing_ = false;
    quint64 lastExchange_ = 0;
    std::map<quint64, Exchange *> exchanges_;
    std::vector<Stream *> streams_;
    std::vector<Client *> clients_;
};

// A JSON body {"error": text} with its status.
HttpResponse errorResponse(int status, const QString &text);

} // namespace ddsctl

#endif
