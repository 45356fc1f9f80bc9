/*
 * Joins the HTTP server, the API and the instrument's web side into one panel, and settles its
 * address, token and URL. start() opens the port first and makes the API after it, since the API
 * needs the real port and the final token. From then on requests pass from the server to the API,
 * and the API's stream bytes go out through the server.
 */
#include "webpanel.h"

#include "httpserver.h"
#include "webapi.h"
#include "webguard.h"
#include "webinstrument.h"

#include <QFile>
#include <QHostInfo>

// The page's files are a resource of this static library: registered by hand.
static void initPanelResource()
{
    // The macro has to be used outside any namespace, so this function stands before ddsctl.
    Q_INIT_RESOURCE(panel);
}

namespace ddsctl {

WebPanel::WebPanel(ScpiInstrument *instrument, QObject *parent)
    : QObject(parent)
    , instrument_(new WebInstrument(instrument, this))
    , server_(new HttpServer(HttpLimits(), this))
{
    initPanelResource();
}

WebPanel::~WebPanel()
{
    // QObject deletes the children after this class's own members are gone, so the server is
    // closed here, while the this its handlers captured is still whole.
    stop();
}

bool WebPanel::start(const QHostAddress &address, quint16 port, const QByteArray &token, QString *error)
{
    if (!server_->listen(address, port, error))
        return false;
    token_ = token.isEmpty() && tokenNeeded(address) ? newToken() : token;
    api_ = new WebApi(instrument_, machineHostNames(address, server_->port()), token_, this);
    for (const PublicDocument &document : publicDocuments_)
        api_->addPublicDocument(document.path, document.contentType, document.document);
    server_->setHandler(
        [this](const HttpRequest &request, const HttpReply &reply) { api_->handle(request, reply); });
    server_->setBodyCheck([this](const HttpRequest &request) { return api_->refusedBeforeBody(request); });
    connect(api_, &WebApi::streamBytes, server_, &HttpServer::broadcast);
    return true;
}

void WebPanel::stop()
{
    server_->close();
}

quint16 WebPanel::port() const
{
    return server_->port();
}

QHostAddress WebPanel::address() const
{
    return server_->address();
}

QString WebPanel::listenText() const
{
    const QHostAddress address = server_->address();
    return (address.protocol() == QAbstractSocket::IPv6Protocol ? QStringLiteral("[%1]:%2")
                                                                : QStringLiteral("%1:%2"))
        .arg(address.toString())
        .arg(server_->port());
}

QString WebPanel::url() const
{
    const QHostAddress address = server_->address();
    QString host = address.toString();
    if (address == QHostAddress::AnyIPv4 || address == QHostAddress::AnyIPv6)
        host = QHostInfo::localHostName(); // what a browser elsewhere can name
    else if (address.protocol() == QAbstractSocket::IPv6Protocol)
        host = QLatin1Char('[') + host + QLatin1Char(']');
    QString url = QStringLiteral("http://%1:%2/").arg(host).arg(server_->port());
    if (!token_.isEmpty())
        url += QStringLiteral("?token=") + QString::fromLatin1(token_);
    return url;
}

void WebPanel::addPublicDocument(const QByteArray &path, const QByteArray &contentType,
                                 std::function<QByteArray(const QHostAddress &local)> document)
{
    publicDocuments_.append({path, contentType, document});
    // Before start() the list alone keeps the document; once the API exists, start() has gone
    // through the list, so the API is told here.
    if (api_)
        api_->addPublicDocument(path, contentType, std::move(document));
}

bool panelReachableBeside(const QHostAddress &panel, const QHostAddress &scpi)
{
    if (panel.isLoopback() || scpi.isLoopback())
        return false;
    const bool everywhere = panel == QHostAddress::AnyIPv4 || panel == QHostAddress::AnyIPv6;
    return everywhere || panel.isEqual(scpi, QHostAddress::TolerantConversion);
}

bool tokenNeeded(const QHostAddress &address)
{
    return !address.isLoopback();
}

bool validToken(const QByteArray &token)
{
    if (token.isEmpty() || token.size() > 256)
        return false;
    // Bytes from 0x80 up fail either way: as signed char they are negative, below the space, and
    // as unsigned they lie above the tilde.
    for (const char c : token)
        if (c <= ' ' || c > '~' || c == '"' || c == ',' || c == ';' || c == '\\')
            return false;
    return true;
}

bool readTokenFile(const QString &path, QByteArray *token, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return false;
    }
    *token = file.readLine(1024).trimmed();
    // An empty file or a blank first line gives an empty token and fails here. *token has been
    // overwritten by then, so it counts only when true is returned.
    if (!validToken(*token)) {
        *error = QStringLiteral(
                     "%1: the first line is no token (1 to 256 printable characters, no spaces, quotes, "
                     "commas, semicolons or backslashes)")
                     .arg(path);
        return false;
    }
    return true;
}

} // namespace ddsctl
