/*
 * Turns HTTP requests into SCPI messages for one instrument and reports the instrument's state
 * back as JSON. handle() checks the host name, the method, the public documents, the page's origin
 * and the token, in that order, before it looks at the routes. Reads are answered on the spot,
 * while changes wait in a queue and run one at a time, each holding its turn until its reply is
 * given. A change is checked, written as one SCPI message and handed to send(), which answers with
 * the state that results. In the other direction, the instrument's change signals are gathered
 * into one state event per pass of the event loop, numbered and emitted for the open streams.
 */
#include "webapi.h"

#include "frames.h"
#include "tablemake.h"
#include "tablevalues.h"
#include "webtable.h"

#include "../../protocol/waveforms.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <cmath>
#include <memory>
#include <utility>

namespace ddsctl {

namespace {

// Cookies are not scoped by port: two servers on one host each keep their own.
QByteArray cookieName(quint16 port)
{
    // Port 8080 gives ddsctl_token_8080. admitted() builds the name from hosts_.port both when it
    // sets the cookie and when it reads it back, so the two must keep agreeing.
    return "ddsctl_token_" + QByteArray::number(port);
}
// A stream that carries nothing for this long gets a comment, so that a
// proxy keeps it open and a client that vanished is noticed.
constexpr int keepAliveMs = 15000;

// Fifteen significant digits keep binary rounding noise out of the message: 0.1 + 0.2 goes out as
// 0.3, and 1000.0 as 1000.
QByteArray scpiNumber(double value)
{
    return QByteArray::number(value, 'g', 15);
}

// Parameters are cut off and case is ignored, so "Text/CSV; charset=utf-8" compares equal to
// "text/csv". A missing header gives an empty type, which none of the callers accepts.
QByteArray mediaType(const HttpRequest &request)
{
    const QByteArray type = request.header("content-type");
    const int semicolon = type.indexOf(';');
    return (semicolon < 0 ? type : type.left(semicolon)).trimmed().toLower();
}

HttpResponse jsonResponse(int status, const QByteArray &json)
{
    HttpResponse response;
    response.status = status;
    response.contentType = QByteArrayLiteral("application/json");
    response.body = json;
    return response;
}

// The methods HTTP defines: any other is one this server does not implement (501).
bool knownMethod(const QByteArray &method)
{
    // The comparison is case-sensitive, as HTTP methods are: "get" counts as unknown. A method
    // listed here but used by no route, such as TRACE, goes on and ends in handle()'s 404 or 405.
    static const QByteArrayList known = {"GET",   "HEAD",    "POST",  "PUT",    "DELETE",
                                         "PATCH", "OPTIONS", "TRACE", "CONNECT"};
    return known.contains(method);
}

HttpResponse notAllowed(const QByteArray &allow)
{
    HttpResponse response =
        errorResponse(405, QStringLiteral("allowed here: %1").arg(QString::fromLatin1(allow)));
    response.headers.append({QByteArrayLiteral("Allow"), allow});
    return response;
}

// Both texts are shared by refusedBeforeBody() and the code that reads the body, so a wrong type
// is refused in the same words before the body or after it.
const QString jsonBodyOnly = QStringLiteral("the body is application/json");
const QString tableBodies =
    QStringLiteral("a table is text/plain (a table file), text/csv (its first column) "
                   "or application/json ({\"values\": [...]})");

// The JSON object of a request's body, or false after answering why not.
bool objectBody(const HttpRequest &request, const HttpReply &reply, QJsonObject *object)
{
    // Each failing path here has already used the reply, so a caller that gets false must return
    // without answering again.
    if (mediaType(request) != "application/json") {
        reply(errorResponse(415, jsonBodyOnly));
        return false;
    }
    QJsonParseError parse;
    const QJsonDocument document = QJsonDocument::fromJson(request.body, &parse);
    // Two failures share this branch: text that does not parse, reported with its offset, and
    // valid JSON of another kind, such as [1], which parses without an error but is no object.
    if (parse.error != QJsonParseError::NoError || !document.isObject()) {
        reply(errorResponse(
            400, parse.error != QJsonParseError::NoError
                     ? QStringLiteral("not JSON: %1 at %2").arg(parse.errorString()).arg(parse.offset)
                     : QStringLiteral("the body is a JSON object")));
        return false;
    }
    *object = document.object();
    return true;
}

// Refusing strange keys catches a misspelt field, which would otherwise be ignored and answered as
// if it had been applied.
QString unknownField(const QJsonObject &object, const QStringList &known)
{
    for (const QString &key : object.keys())
        if (!known.contains(key))
            return key;
    return QString();
}

// A field that, when present, is a number in min..max (whole if asked).
bool numberField(const QJsonObject &object, const char *name, double min, double max, bool whole,
                 double *value, QString *error)
{
    // An absent field succeeds and leaves *value alone, so the caller's starting value is the
    // default: patchState() starts from -1, postSweep() from the present setting. An explicit null
    // is not absent and is refused below.
    const QJsonValue field = object.value(QLatin1String(name));
    if (field.isUndefined())
        return true;
    const double v = field.toDouble();
    if (!field.isDouble() || !std::isfinite(v) || v < min || v > max || (whole && v != std::floor(v))) {
        *error = QStringLiteral("\"%1\" is %2 %3 to %4")
                     .arg(QLatin1String(name),
                          whole ? QStringLiteral("a whole number") : QStringLiteral("a number"))
                     .arg(min)
                     .arg(max);
        return false;
    }
    *value = v;
    return true;
}

// A field that, when present, is one of two strings: *second says which.
bool choiceField(const QJsonObject &object, const char *name, const char *first, const char *second,
                 bool *isSecond, QString *error)
{
    const QJsonValue field = object.value(QLatin1String(name));
    if (field.isUndefined())
        return true;
    // toString() gives an empty string for a number, a boolean or null, which matches neither
    // choice, so a wrong type is refused here too.
    if (field.toString() != QLatin1String(first) && field.toString() != QLatin1String(second)) {
        *error = QStringLiteral("\"%1\" is \"%2\" or \"%3\"")
                     .arg(QLatin1String(name), QLatin1String(first), QLatin1String(second));
        return false;
    }
    *isSecond = field.toString() == QLatin1String(second);
    return true;
}

HttpResponse fileResponse(const QString &resource, const QByteArray &type)
{
    QFile file(resource);
    if (!file.open(QIODevice::ReadOnly))
        return errorResponse(404, QStringLiteral("not found"));
    HttpResponse response;
    response.contentType = type;
    response.body = file.readAll();
    return response;
}

// The 401 status and the WWW-Authenticate header are the same for all paths; only the body
// differs, JSON under /api/ for programs and a page for people elsewhere.
HttpResponse tokenAsked(const HttpRequest &request)
{
    HttpResponse response;
    response.status = 401;
    response.headers.append(
        {QByteArrayLiteral("WWW-Authenticate"), QByteArrayLiteral("Bearer realm=\"ddsctl\"")});
    if (request.path.startsWith("/api/")) {
        const QString text = QStringLiteral("this server asks for its token (Authorization: Bearer TOKEN)");
        response.contentType = QByteArrayLiteral("application/json");
        // Only the body is borrowed from errorResponse(): returning its whole response would lose
        // the WWW-Authenticate header added above.
        response.body = errorResponse(401, text).body;
        return response;
    }
    response.contentType = QByteArrayLiteral("text/html; charset=utf-8");
    response.body = QByteArrayLiteral(
        "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Token needed</title></head>"
        "<body><h1>This generator's panel asks for its token</h1><p>Open the address that "
        "<code>ddsctl serve</code> printed when it started "
        "(<code>http://HOST:PORT/?token=&hellip;</code>).</p>"
        "</body></html>\n");
    return response;
}

} // namespace

// One row for each pair of path and method. The path is compared whole, not as a prefix, and a
// path with several methods has several rows, from which handle() also builds the Allow header.
struct WebApi::Route {
    const char *path;
    const char *method;
    void (WebApi::*handler)(const HttpRequest &, const HttpReply &);
};

WebApi::WebApi(WebInstrument *instrument, const HostNames &hosts, const QByteArray &token, QObject *parent)
    : QObject(parent)
    , instrument_(instrument)
    , hosts_(hosts)
    , hostsReadMs_(QDateTime::currentMSecsSinceEpoch())
    , token_(token)
    , keepAlive_(new QTimer(this))
{
    connect(instrument_, &WebInstrument::changed, this, [this] {
        // One event for everything one pass of the event loop changed.
        if (!publishing_) {
            // The flag stays set until publish() clears it, so ten signals in one pass still start
            // a single timer.
            publishing_ = true;
            QTimer::singleShot(0, this, &WebApi::publish);
        }
    });
    // The baseline publish() compares against. With it in place, a signal that leaves the JSON as
    // it was at the start sends no event.
    lastState_ = stateJson(instrument_->state());
    connect(keepAlive_, &QTimer::timeout, this,
            [this] { emit streamBytes(QByteArrayLiteral(": keep-alive\n\n")); });
    // The timer runs on its own period and publish() does not restart it, so the comment goes out
    // alongside events as well. A line that begins with a colon is ignored by event stream
    // clients, and it uses up no event id.
    keepAlive_->start(keepAliveMs);
}

// handle() serves these before it calls admitted(), so they need no token. The function runs anew
// for each request, with the local address the client reached. An added path hides a route of the
// same path, and of two documents with one path the first added is served.
void WebApi::addPublicDocument(const QByteArray &path, const QByteArray &contentType,
                               std::function<QByteArray(const QHostAddress &local)> document)
{
    publicDocuments_.append({path, contentType, std::move(document)});
}

void WebApi::handle(const HttpRequest &request, const HttpReply &reply)
{
    static const Route routes[] = {
        {"/", "GET", &WebApi::serveFile},
        {"/panel.css", "GET", &WebApi::serveFile},
        {"/panel.js", "GET", &WebApi::serveFile},
        {"/presets.json", "GET", &WebApi::serveFile},
        {"/icon.svg", "GET", &WebApi::serveFile},
        {"/api/state", "GET", &WebApi::getState},
        {"/api/state", "PATCH", &WebApi::patchState},
        {"/api/table", "PUT", &WebApi::putTable},
        {"/api/sweep", "POST", &WebApi::postSweep},
        {"/api/sweep", "DELETE", &WebApi::deleteSweep},
        {"/api/events", "GET", &WebApi::events},
    };
    // HEAD is matched as GET, but the request passed on keeps its own method, which events() needs
    // to avoid opening a stream.
    const QByteArray method = request.method == "HEAD" ? QByteArrayLiteral("GET") : request.method;
    // This comes before everything else, public documents included: a page whose own host name
    // resolves to this machine sends that name in Host, and would otherwise count as same-origin
    // with the panel. The name echoed in the answer is cut to 100 bytes.
    if (request.duplicateHost || !knownHost(request.header("host"))) {
        reply(errorResponse(421, QStringLiteral("this server does not go by the name \"%1\"")
                                     .arg(QString::fromUtf8(request.header("host").left(100)))));
        return;
    }
    if (!knownMethod(request.method)) {
        reply(errorResponse(501, QStringLiteral("no such method here")));
        return;
    }
    for (const PublicDocument &document : publicDocuments_) {
        if (document.path != request.path)
            continue;
        if (method != "GET") {
            reply(notAllowed(QByteArrayLiteral("GET, HEAD")));
            return;
        }
        HttpResponse response;
        response.contentType = document.contentType;
        response.body = document.document(request.localAddress);
        reply(response);
        return;
    }
    // When admitted() returns false it has already replied, be it with a refusal or with the
    // redirect that sets the cookie.
    if (!admitted(request, reply))
        return;
    QByteArray allowed;
    for (const Route &route : routes) {
        if (request.path != route.path)
            continue;
        if (method == route.method) {
            // A read is answered at once, even while a change is still waiting for the instrument.
            // Everything else takes its turn in the queue.
            if (method == "GET")
                (this->*route.handler)(request, reply);
            else
                queueChange({request, reply, route.handler});
            return;
        }
        // Reached when the path fits but the method does not, so the list grows row by row: PUT on
        // /api/state collects "GET, HEAD, PATCH". If it is still empty after the loop, no row had
        // the path, and the answer is 404 instead of 405.
        allowed += (allowed.isEmpty() ? "" : ", ") + QByteArray(route.method);
        if (qstrcmp(route.method, "GET") == 0)
            allowed += ", HEAD"; // a GET's headers alone
    }
    reply(allowed.isEmpty() ? errorResponse(404, QStringLiteral("not found")) : notAllowed(allowed));
}

// Looks only at the media type, which the headers already tell, and gives std::nullopt to let the
// body come in. The types tested here must stay in step with those putTable() and objectBody()
// accept, or a body they would take is refused early.
std::optional<HttpResponse> WebApi::refusedBeforeBody(const HttpRequest &request)
{
    const QByteArray type = mediaType(request);
    QString refusal;
    if (request.path == "/api/table" && request.method == "PUT") {
        if (type != "text/plain" && type != "text/csv" && type != "application/json")
            refusal = tableBodies;
    } else if ((request.path == "/api/state" && request.method == "PATCH")
               || (request.path == "/api/sweep" && request.method == "POST")) {
        if (type != "application/json")
            refusal = jsonBodyOnly;
    }
    // A request for a wrong host is let through here so that it gets handle()'s 421 and not a 415.
    if (refusal.isEmpty() || request.duplicateHost || !knownHost(request.header("host")))
        return std::nullopt; // handle() says what follows, once the body is in
    std::optional<HttpResponse> response;
    // admitted() answers before it returns, so a reply that writes into a local variable is enough
    // to catch its response. Asking it first means that a client without the token gets the 401
    // and not the 415, just as it would from handle().
    if (!admitted(request, HttpReply([&response](const HttpResponse &r) { response = r; })))
        return response;
    return errorResponse(415, refusal);
}

bool WebApi::knownHost(const QByteArray &host)
{
    if (hostAllowed(host, hosts_))
        return true;
    // An address the machine got since (DHCP, a cable plugged in).
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // An unknown name causes a new reading of the machine's addresses at most once a second,
    // however many such requests arrive. With the last reading at 5000 ms, a request at 5400 is
    // refused from the old list and one at 6000 reads again. A new address may therefore be
    // refused for up to a second.
    if (now - hostsReadMs_ < 1000)
        return false;
    hostsReadMs_ = now;
    hosts_ = machineHostNames(hosts_.addresses.value(0), hosts_.port);
    return hostAllowed(host, hosts_);
}

bool WebApi::admitted(const HttpRequest &request, const HttpReply &reply)
{
    const bool changes = request.method != "GET" && request.method != "HEAD";
    // Applies even when no token is set. A request without an Origin header, as command line
    // clients send it, passes; one that has the header must match the Host it was sent to.
    if (changes && request.headers.contains("origin")
        && !sameOrigin(request.header("origin"), request.header("host"))) {
        reply(errorResponse(403, QStringLiteral("a change from another site's page is refused")));
        return false;
    }
    // With no token configured, the host and origin checks are the only conditions.
    if (token_.isEmpty())
        return true;
    // The token is taken from the query for the path "/" alone; on other paths a token argument
    // has no effect.
    if (request.path == "/" && request.query.contains("token")) {
        // The address printed at start: the token goes into a cookie and
        // out of the address bar, as notebook servers do.
        if (!tokensEqual(request.query.value("token"), token_)) {
            reply(tokenAsked(request));
            return false;
        }
        // The token was right, yet the result is false, because the redirect is this request's
        // answer. The browser then asks for "/" again, with the cookie and without the query.
        // HttpOnly keeps the cookie from scripts, and SameSite=Strict from requests that other
        // sites start.
        HttpResponse response;
        response.status = 303;
        response.headers.append({QByteArrayLiteral("Location"), QByteArrayLiteral("/")});
        response.headers.append({QByteArrayLiteral("Set-Cookie"),
                                 cookieName(hosts_.port) + '=' + token_
                                     + QByteArrayLiteral("; Path=/; HttpOnly; SameSite=Strict")});
        reply(response);
        return false;
    }
    // The Authorization header comes first, and the cookie is read only when that yields no token.
    // A wrong bearer token is thus refused even if the cookie is right.
    QByteArray given = bearerToken(request.header("authorization"));
    if (given.isEmpty())
        given = cookieValue(request.header("cookie"), cookieName(hosts_.port));
    if (!tokensEqual(given, token_)) {
        reply(tokenAsked(request));
        return false;
    }
    return true;
}

// The last branch stands for /presets.json. A new route that points here needs its own branch
// before it, or it is answered with the presets.
void WebApi::serveFile(const HttpRequest &request, const HttpReply &reply)
{
    if (request.path == "/")
        reply(fileResponse(QStringLiteral(":/ddsctl-web/index.html"), "text/html; charset=utf-8"));
    else if (request.path == "/panel.css")
        reply(fileResponse(QStringLiteral(":/ddsctl-web/panel.css"), "text/css; charset=utf-8"));
    else if (request.path == "/panel.js")
        reply(fileResponse(QStringLiteral(":/ddsctl-web/panel.js"), "text/javascript; charset=utf-8"));
    else if (request.path == "/icon.svg")
        reply(fileResponse(QStringLiteral(":/ddsctl-web/icon.svg"), "image/svg+xml"));
    else
        reply(jsonResponse(200, presetsJson()));
}

// The presets of `ddsctl table make`, made from the same formulas.
QByteArray WebApi::presetsJson()
{
    // The list is made on the first request and kept from then on. Even a list without presets is
    // kept, since its JSON "[]" is not an empty array of bytes.
    if (!presets_.isEmpty())
        return presets_;
    QFile file(QStringLiteral(":/ddsctl-web/presets.txt"));
    file.open(QIODevice::ReadOnly);
    QJsonArray presets;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        const int colon = line.indexOf(QLatin1Char(':'));
        // Drops blank lines, comments, lines without a colon and lines with no name before it. The
        // first colon divides the line, so a formula may contain others.
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')) || colon <= 0)
            continue;
        QVector<double> values;
        QString error;
        // A formula that does not evaluate costs only its own preset; the rest of the list is
        // still served.
        if (!evaluateExpression(line.mid(colon + 1).trimmed(), &values, &error))
            continue;
        QJsonArray table;
        // char may be signed, so the byte goes through quint8 first: 0xFF is listed as 255, not
        // -1.
        for (const char byte : scaleToTable(values))
            table.append(int(quint8(byte)));
        presets.append(
            QJsonObject{{QStringLiteral("name"), line.left(colon)}, {QStringLiteral("values"), table}});
    }
    presets_ = QJsonDocument(presets).toJson(QJsonDocument::Compact);
    return presets_;
}

// Used for answers and events alike, and publish() and events() compare its bytes to tell whether
// anything changed. QJsonObject keeps its keys sorted, so equal states give equal bytes. A value
// that moves by itself, such as a clock, would make each comparison fail and each signal an event.
QByteArray WebApi::stateJson(const PanelState &s)
{
    const QJsonObject sweep{
        {QStringLiteral("running"), s.sweeping},
        {QStringLiteral("start"), s.sweepStart},
        {QStringLiteral("stop"), s.sweepStop},
        {QStringLiteral("points"), s.sweepPoints},
        {QStringLiteral("spacing"), s.sweepLog ? QStringLiteral("log") : QStringLiteral("lin")},
        {QStringLiteral("dwell_ms"), s.sweepDwellMs},
        {QStringLiteral("shape"), s.sweepUpDown ? QStringLiteral("up-down") : QStringLiteral("up")},
        {QStringLiteral("count"), s.sweepCount},
        {QStringLiteral("generation"),
         s.sweepContinuous ? QStringLiteral("continuous") : QStringLiteral("stepped")},
        {QStringLiteral("time_s"), s.sweepTimeS},
    };
    // No table is reported as null, not as an empty array.
    QJsonValue table = QJsonValue::Null;
    if (!s.table.isEmpty()) {
        QJsonArray values;
        for (const char byte : s.table)
            values.append(int(quint8(byte)));
        table = values;
    }
    QJsonArray errors;
    for (const QByteArray &error : s.errors)
        errors.append(QString::fromUtf8(error));
    const QJsonObject state{
        {QStringLiteral("port"), s.port},
        {QStringLiteral("identification"), QString::fromUtf8(s.identification)},
        {QStringLiteral("connected"), s.connected},
        {QStringLiteral("reply"), QString::fromUtf8(s.reply)},
        {QStringLiteral("function"), QString::fromLatin1(s.function)},
        {QStringLiteral("frequency"), s.frequency},
        {QStringLiteral("tuning"), qint64(s.tuning)},
        {QStringLiteral("output"), s.output},
        {QStringLiteral("sweep"), sweep},
        {QStringLiteral("table"), table},
        {QStringLiteral("calibration"),
         s.calibration ? QJsonValue(*s.calibration) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("errors"), errors},
    };
    return QJsonDocument(state).toJson(QJsonDocument::Compact);
}

void WebApi::getState(const HttpRequest &, const HttpReply &reply)
{
    reply(jsonResponse(200, stateJson(instrument_->state())));
}

// All fields are checked before the first command is put together, so a request with one bad field
// changes nothing.
void WebApi::patchState(const HttpRequest &request, const HttpReply &reply)
{
    QJsonObject fields;
    if (!objectBody(request, reply, &fields))
        return;
    const QString unknown = unknownField(
        fields, {QStringLiteral("function"), QStringLiteral("frequency"), QStringLiteral("output")});
    if (!unknown.isEmpty()) {
        reply(errorResponse(
            400, QStringLiteral("no field \"%1\": function, frequency and output are").arg(unknown)));
        return;
    }
    QString error;
    // The loop below does two jobs: it finds the SCPI name for the key and collects the keys for
    // the error text. A value that is not a string reads as empty, finds no name and is refused
    // like an unknown one.
    const QJsonValue function = fields.value(QStringLiteral("function"));
    QByteArray scpiFunction;
    QStringList functionNames;
    for (const ddsproto::WaveformNames &w : ddsproto::waveforms) {
        if (function.toString() == QLatin1String(w.key))
            scpiFunction = w.scpi;
        functionNames << QLatin1String(w.key);
    }
    if (!function.isUndefined() && scpiFunction.isEmpty()) {
        // The last key is taken off the list so that the text reads "a, b or c".
        const QString last = functionNames.takeLast();
        reply(errorResponse(
            400,
            QStringLiteral("\"function\" is %1 or %2").arg(functionNames.join(QStringLiteral(", ")), last)));
        return;
    }
    // -1 means that no frequency was given; 0 cannot serve for that, because it is within the
    // permitted range.
    double frequency = -1;
    if (!numberField(fields, "frequency", 0, ddslink::maxFrequency, false, &frequency, &error)) {
        reply(errorResponse(400, error));
        return;
    }
    const QJsonValue output = fields.value(QStringLiteral("output"));
    if (!output.isUndefined() && !output.isBool()) {
        reply(errorResponse(400, QStringLiteral("\"output\" is true or false")));
        return;
    }

    // Only what changes is sent: a toggle that is already so costs no break,
    // and a retune while on goes before nothing but the new setting. A
    // sweep plays other frequencies: the one asked for is not already so.
    const PanelState now = instrument_->state();
    QByteArrayList commands;
    // Says whether the change has to reach the generator now. If so, send() turns a missing
    // connection into a 503; if not, the setting alone counts as success.
    bool needsDevice = false;
    // Switching off goes first and switching on last, so that a new function or frequency in the
    // same request is set while the output is off.
    if (output.isBool() && !output.toBool() && now.output) {
        commands << QByteArrayLiteral("OUTP OFF");
        needsDevice = true;
    }
    // True only when the output is on and stays on. With the output off, or going off in this
    // request, a new function or frequency does not by itself need the generator.
    const bool retunes = now.output && (output.isUndefined() || output.toBool());
    if (!scpiFunction.isEmpty() && function.toString().toLatin1() != now.function) {
        commands << "FUNC " + scpiFunction;
        needsDevice |= retunes;
    }
    // Tuning values are compared, not hertz, so a frequency that differs by less than the tuning
    // can express is not sent again.
    if (frequency >= 0 && (now.sweeping || ddslink::tuningValue(frequency) != now.setTuning)) {
        commands << "FREQ " + scpiNumber(frequency);
        needsDevice |= retunes;
    }
    if (output.isBool() && output.toBool() && !now.output) {
        commands << QByteArrayLiteral("OUTP ON");
        needsDevice = true;
    }
    // Nothing to send means success with the present state, even if another client holds the lock
    // or the generator is not connected.
    if (commands.isEmpty()) {
        reply(jsonResponse(200, stateJson(now)));
        return;
    }
    // With the output off, {"frequency": 1000, "output": true} becomes "FREQ 1000;:OUTP ON;*OPC?".
    // The colon after each semicolon returns to the root of the command tree, and *OPC? makes the
    // message yield the answer that send() waits for.
    send(commands.join(";:") + ";*OPC?", needsDevice, 200, reply);
}

void WebApi::putTable(const HttpRequest &request, const HttpReply &reply)
{
    const QByteArray type = mediaType(request);
    QByteArray table;
    QString error;
    bool ok = false;
    if (type == "text/plain")
        ok = tableFromText(request.body, &table, &error);
    else if (type == "text/csv")
        ok = tableFromCsv(request.body, &table, &error);
    else if (type == "application/json")
        ok = tableFromJson(request.body, &table, &error);
    else {
        // Still needed beside refusedBeforeBody(), which is asked only for a request that
        // announces a body: a PUT with neither body nor type ends here.
        reply(errorResponse(415, tableBodies));
        return;
    }
    if (!ok) {
        reply(errorResponse(400, error));
        return;
    }
    // The data goes as a definite-length block: "#", the number of digits in the length, the
    // length, then the raw bytes. A table of 4096 bytes would start with "#44096". Because the
    // length is given, a table byte that equals a semicolon or a newline does not end the message.
    const QByteArray length = QByteArray::number(table.size());
    send("DATA:ARB VOLATILE,#" + QByteArray::number(length.size()) + length + table + ";*OPC?", true, 200,
         reply);
}

void WebApi::postSweep(const HttpRequest &request, const HttpReply &reply)
{
    QJsonObject fields;
    if (!objectBody(request, reply, &fields))
        return;
    const QString unknown = unknownField(
        fields, {QStringLiteral("start"), QStringLiteral("stop"), QStringLiteral("points"),
                 QStringLiteral("spacing"), QStringLiteral("dwell_ms"), QStringLiteral("shape"),
                 QStringLiteral("count"), QStringLiteral("generation"), QStringLiteral("time_s")});
    if (!unknown.isEmpty()) {
        reply(errorResponse(400,
                            QStringLiteral("no field \"%1\": start, stop, points, spacing, dwell_ms, shape, "
                                           "count, generation and time_s are")
                                .arg(unknown)));
        return;
    }
    // Fields left out keep what the instrument has.
    const PanelState now = instrument_->state();
    // Whole settings are held as doubles too, because numberField() writes doubles. The casts to
    // int further down are exact, since points and count are checked to be whole and at most
    // 1000000.
    double start = now.sweepStart, stop = now.sweepStop, points = now.sweepPoints;
    double dwellMs = now.sweepDwellMs, count = now.sweepCount;
    bool log = now.sweepLog, upDown = now.sweepUpDown, continuous = now.sweepContinuous;
    double timeS = now.sweepTimeS;
    QString error;
    // The chain stops at the first field that fails, so the error names that one, and nothing has
    // been sent yet.
    if (!numberField(fields, "start", 0, ddslink::maxFrequency, false, &start, &error)
        || !numberField(fields, "stop", 0, ddslink::maxFrequency, false, &stop, &error)
        || !numberField(fields, "points", 1, 1000000, true, &points, &error)
        || !numberField(fields, "dwell_ms", 1, 3600 * 1000, false, &dwellMs, &error)
        || !numberField(fields, "count", 0, 1000000, true, &count, &error)
        || !choiceField(fields, "spacing", "lin", "log", &log, &error)
        || !choiceField(fields, "shape", "up", "up-down", &upDown, &error)
        || !choiceField(fields, "generation", "stepped", "continuous", &continuous, &error)
        || !numberField(fields, "time_s", 0.001, 3600, false, &timeS, &error)) {
        reply(errorResponse(400, error));
        return;
    }
    // This and the next check look at the request merged with the present settings: {"spacing":
    // "log"} alone is refused if the instrument's start frequency is 0.
    if (log && (start <= 0 || stop <= 0)) {
        reply(errorResponse(400, QStringLiteral("a log sweep starts and stops above 0 Hz")));
        return;
    }
    if (continuous && upDown) {
        reply(errorResponse(400, QStringLiteral("a continuous sweep goes one way: shape up")));
        return;
    }
    // Sends the full set of settings, not just those given, and switches the sweep on last. Dwell
    // goes from milliseconds to seconds, so 250 becomes "DWEL 0.25", and a count of 0 becomes INF.
    // After ";:SWE:POIN" the commands carry no leading colon, which keeps them under SWE.
    const QByteArray message =
        "FREQ:STAR " + scpiNumber(start) + ";:FREQ:STOP " + scpiNumber(stop) + ";:SWE:POIN "
        + QByteArray::number(int(points)) + ";SPAC " + (log ? "LOG" : "LIN") + ";DWEL "
        + scpiNumber(dwellMs / 1000) + ";SHAP " + (upDown ? "TRI" : "SAWT") + ";COUN "
        + (count == 0 ? QByteArrayLiteral("INF") : QByteArray::number(int(count))) + ";GEN "
        + (continuous ? "CONT" : "STEP") + ";TIME " + scpiNumber(timeS) + ";STAT ON;STAT?";
    // Answered once the sweep is under way, not once it is done.
    send(message, false, 202, reply);
}

void WebApi::deleteSweep(const HttpRequest &, const HttpReply &reply)
{
    // needsDevice is false, so stopping a sweep is answered with 200 even when the generator is
    // not connected.
    send(QByteArrayLiteral("SWE:STAT OFF;*OPC?"), false, 200, reply);
}

// Each way out of here gives the reply, and queueChange() depends on that: a change left
// unanswered would hold up all those behind it.
void WebApi::send(const QByteArray &message, bool needsDevice, int status, const HttpReply &reply)
{
    if (reply.gone()) {
        // As a leaving SCPI client's jobs, it goes with its client; the
        // answer reaches no one but ends its turn.
        reply(errorResponse(503, QStringLiteral("the client has gone")));
        return;
    }
    if (instrument_->lockedByAnother()) { // as SCPI says it; nothing is sent
        reply(errorResponse(423, QStringLiteral("Execution error;locked by another client")));
        return;
    }
    const bool sent =
        instrument_->submit(message, [this, needsDevice, status, reply](const QByteArray &answer) {
            // An empty answer means the connection ended before the message was carried out. The
            // text of any other answer is not examined; SCPI errors reach the client through the
            // errors list in the state.
            if (answer.isEmpty()) {
                reply(errorResponse(503, QStringLiteral("the instrument closed the web side's connection")));
                return;
            }
            // The state is read when the answer arrives, not when the message is sent, so the JSON
            // shows the effect of the change.
            const PanelState state = instrument_->state();
            if (needsDevice && !state.connected)
                reply(errorResponse(503, QString::fromUtf8(WebInstrument::errorText(-240))));
            else
                reply(jsonResponse(status, stateJson(state)));
        });
    if (!sent)
        reply(errorResponse(503, QStringLiteral("every SCPI client slot is taken (serve --max-clients)")));
}

void WebApi::queueChange(const Change &change)
{
    // The handler gets a wrapped reply in place of the client's own. Copies of it share one flag
    // on the heap, because the handler may keep a copy long after this method has returned.
    Change turn = change;
    // Its reply ends its turn, whenever and wherever the handler gives it.
    auto answered = std::make_shared<bool>(false);
    const HttpReply reply = change.reply;
    turn.reply = HttpReply(
        [this, reply, answered](const HttpResponse &response) {
            reply(response);
            // Only the first call ends the turn. A second one would clear changing_ while a later
            // change is running and let two overlap.
            if (std::exchange(*answered, true))
                return;
            changing_ = false;
            // Started from the event loop and not called directly, because a handler that answers
            // at once is still on the stack here, and a row of such changes would nest ever
            // deeper.
            QTimer::singleShot(0, this, &WebApi::nextChange);
        },
        [reply] { return reply.gone(); });
    changes_.push_back(turn);
    nextChange();
}

void WebApi::nextChange()
{
    // A change whose client has gone while it waited its turn goes with it,
    // as a leaving SCPI client's jobs do.
    while (!changes_.empty() && changes_.front().reply.gone())
        changes_.pop_front();
    if (changing_ || changes_.empty())
        return;
    // Set before the handler runs, since the handler may reply before it returns and the reply
    // clears the flag. Set afterwards, it would stay true with no one left to clear it, and the
    // queue would stop.
    changing_ = true;
    // A copy, because pop_front() destroys the entry while the handler still needs its request and
    // reply.
    const Change change = changes_.front();
    changes_.pop_front();
    (this->*change.handler)(change.request, change.reply);
}

void WebApi::events(const HttpRequest &request, const HttpReply &reply)
{
    HttpResponse response;
    response.contentType = QByteArrayLiteral("text/event-stream");
    if (request.method == "HEAD") { // the headers alone: no stream to hold open
        reply(response);
        return;
    }
    response.eventStream = true;
    // Whatever Last-Event-ID a reconnecting client names, the state as it is
    // now comes first. A state not yet published gets the id it will be published with.
    const QByteArray state = stateJson(instrument_->state());
    // With eventId_ at 7 and a change not yet published, the stream starts with id 8, and the
    // coming publish() sends that state to all streams, again as 8. lastState_ is left alone, or
    // the streams already open would miss the change. The retry line asks the client to wait a
    // second before it reconnects.
    response.body = "retry: 1000\n\n" + stateEvent(state == lastState_ ? eventId_ : eventId_ + 1, state);
    reply(response);
}

// Compact JSON has no line breaks, so one data line holds the whole state; the empty line ends the
// event.
QByteArray WebApi::stateEvent(quint64 id, const QByteArray &state)
{
    return "id: " + QByteArray::number(id) + "\nevent: state\ndata: " + state + "\n\n";
}

void WebApi::publish()
{
    // Cleared first, so that a change signalled from here on schedules another pass.
    publishing_ = false;
    const QByteArray state = stateJson(instrument_->state());
    // A setting changed and changed back within one pass compares equal: no event goes out and no
    // id is used.
    if (state == lastState_)
        return;
    lastState_ = state;
    emit streamBytes(stateEvent(++eventId_, state));
}

} // namespace ddsctl
