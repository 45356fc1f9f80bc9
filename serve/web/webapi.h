// The panel's pages and the JSON API behind them, as the browser and
// scripts see it: GET / and its files, /api/state (GET, PATCH), /api/table
// (PUT), /api/sweep (POST, DELETE), /api/events (Server-Sent Events). Every
// request is checked first (Host, token, Origin of changes); every change
// becomes a SCPI message to the instrument through WebInstrument.
#ifndef DDSCTL_WEBAPI_H
#define DDSCTL_WEBAPI_H

#include "httpserver.h"
#include "webguard.h"
#include "webinstrument.h"

#include <QByteArray>
#include <QObject>

#include <deque>
#include <functional>

class QTimer;

namespace ddsctl {

class WebApi : public QObject
{
    Q_OBJECT

public:
    // token empty: none asked for (loopback without --http-token).
    WebApi(WebInstrument *instrument, const HostNames &hosts, const QByteArray &token,
           QObject *parent = nullptr);

    void handle(const HttpRequest &request, const HttpReply &reply);
    // Before a body is read: what handle() would answer without reading it
    // (a wrong host, the token, another site's Origin, a body type the route
    // does not take: 415), nothing when the body is wanted.
    std::optional<HttpResponse> refusedBeforeBody(const HttpRequest &request);

    // A document answered to GET path without the token, for the tools that
    // find instruments on a network (LXI's /lxi/identification), made for
    // the local address the client reached. Host is checked as for every
    // request.
    void addPublicDocument(const QByteArray &path, const QByteArray &contentType,
                           std::function<QByteArray(const QHostAddress &local)> document);

    static QByteArray stateJson(const PanelState &state);

signals:
    // Bytes for every event stream: a state event, or a keep-alive comment.
    void streamBytes(const QByteArray &bytes);

private:
    struct Route;
    struct Change {
        HttpRequest request;
        HttpReply reply;
        void (WebApi::*handler)(const HttpRequest &, const HttpReply &);
    };
    struct PublicDocument {
        QByteArray path;
        QByteArray contentType;
        std::function<QByteArray(const QHostAddress &local)> document;
    };

    bool admitted(const HttpRequest &request, const HttpReply &reply);
    bool knownHost(const QByteArray &host);
    void serveFile(const HttpRequest &request, const HttpReply &reply);
    void getState(const HttpRequest &request, const HttpReply &reply);
    void patchState(const HttpRequest &request, const HttpReply &reply);
    void putTable(const HttpRequest &request, const HttpReply &reply);
    void postSweep(const HttpRequest &request, const HttpReply &reply);
    void deleteSweep(const HttpRequest &request, const HttpReply &reply);
    void events(const HttpRequest &request, const HttpReply &reply);
    // Sends message; the reply is the state once the instrument has reached
    // its end (status), or 503 with the SCPI queue's error when the device
    // was needed and is lost.
    void send(const QByteArray &message, bool needsDevice, int status, const HttpReply &reply);
    void queueChange(const Change &change);
    void nextChange();
    void publish();
    // One Server-Sent Event of the state; ids count the states published.
    static QByteArray stateEvent(quint64 id, const QByteArray &state);
    QByteArray presetsJson();

    WebInstrument *instrument_;
    HostNames hosts_;
    qint64 hostsReadMs_ = 0;
    QByteArray token_;
    QList<PublicDocument> publicDocuments_;
    QByteArray lastState_;
    quint64 eventId_ = 0; // the id lastState_ was published with
    bool publishing_ = false;
    QByteArray presets_;
    QTimer *keepAlive_;
    // Changes take effect one at a time, in the order they came: each is
    // judged against the state its predecessors left.
    std::deque<Change> changes_;
    bool changing_ = false;
};

} // namespace ddsctl

#endif
