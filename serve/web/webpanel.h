// ddsctl serve's web panel: the HTTP server, the API and the page, on the
// instrument the SCPI transports share. Loopback needs no token unless one
// is given; any other address always does (one is made when none is).
#ifndef DDSCTL_WEBPANEL_H
#define DDSCTL_WEBPANEL_H

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>

namespace ddsctl {

class HttpServer;
class ScpiInstrument;
class WebApi;
class WebInstrument;

class WebPanel : public QObject
{
    Q_OBJECT

public:
    explicit WebPanel(ScpiInstrument *instrument, QObject *parent = nullptr);
    ~WebPanel() override;

    // Listens at address:port (0: a free one); token empty: none on
    // loopback, a new one elsewhere. False with the system's reason.
    bool start(const QHostAddress &address, quint16 port, const QByteArray &token, QString *error);
    // Answers what waits, closes every connection.
    void stop();

    quint16 port() const;
    QHostAddress address() const;
    // Where a browser opens it: http://HOST:PORT/, with ?token=... when one
    // is asked for.
    QString url() const;
    QString listenText() const; // ADDR:PORT, [ADDR]:PORT for IPv6

    // GET path answered without the token, before or after start(): the
    // hook for LXI's /lxi/identification. document() makes it for a client
    // that reached this machine at local.
    void addPublicDocument(const QByteArray &path, const QByteArray &contentType,
                           std::function<QByteArray(const QHostAddress &local)> document);

private:
    struct PublicDocument {
        QByteArray path;
        QByteArray contentType;
        std::function<QByteArray(const QHostAddress &local)> document;
    };

    WebInstrument *instrument_;
    HttpServer *server_;
    WebApi *api_ = nullptr;
    QByteArray token_;
    QList<PublicDocument> publicDocuments_;
};

// Whether a client that found the SCPI socket at scpi (by DNS-SD) reaches a
// panel listening at panel too: the same address, or every address; never
// loopback, which nothing on the network reaches.
bool panelReachableBeside(const QHostAddress &panel, const QHostAddress &scpi);
// Whether address:port asks for a token when none is given.
bool tokenNeeded(const QHostAddress &address);
// A token as --http-token and the file's first line give it: printable
// ASCII without spaces, quotes, commas, semicolons or backslashes (it goes
// into a cookie), 1 to 256 characters.
bool validToken(const QByteArray &token);
// The token of --http-token-file: its first line, trimmed.
bool readTokenFile(const QString &path, QByteArray *token, QString *error);

} // namespace ddsctl

#endif
