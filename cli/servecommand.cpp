// serve: holds the device and answers SCPI clients until a signal ends it.
#include "servecommand.h"

#include "commandline.h"
#include "devicesession.h"
#include "instrumentidentity.h"
#include "lxiidentification.h"
#include "mdnsannouncer.h"
#include "scpiinstrument.h"
#include "scpiserver.h"
#include "servedport.h"
#include "vxi11server.h"
#include "webpanel.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QNetworkInterface>
#include <QSaveFile>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ddsctl {

namespace {

const QString usage = QStringLiteral(
    "serve [--listen ADDR:PORT] [--max-clients N] [--idle-evict S] [--vxi11|--no-vxi11] "
    "[--mdns|--no-mdns] [--http ADDR:PORT|off] [--http-token TOKEN|--http-token-file FILE] | serve --status");
// The parser's default for --http. When it applies because the option was not named, a busy port
// costs the panel but not the whole command.
const QString defaultHttp = QStringLiteral("127.0.0.1:8080");

const char serveHelp[] =
    "usage: ddsctl [--port PORT|auto] serve [--listen ADDR:PORT] [--max-clients N] [--idle-evict S]\n"
    "                                       [--vxi11|--no-vxi11] [--mdns|--no-mdns]\n"
    "       [--http ADDR:PORT|off] [--http-token TOKEN|--http-token-file FILE]\n"
    "       ddsctl serve --status\n"
    "\n"
    "Holds the generator and answers SCPI clients on a raw TCP socket (PyVISA\n"
    "TCPIP::HOST::PORT::SOCKET, lxi scpi -r) and over VXI-11. One instrument: one\n"
    "state, one error queue and one set of status registers for all clients. Each\n"
    "client's commands are carried out in the order it sent them, a query answering\n"
    "the state when its turn comes; *WAI and *OPC? hold that client's later commands\n"
    "until its earlier device work, a sweep too, is done.\n"
    "\n"
    "  --listen ADDR:PORT  where to listen (default 127.0.0.1:5025; port 0 picks a free\n"
    "                      one, printed on start). SCPI has no authentication: anyone\n"
    "                      who reaches the address drives the generator. Name another\n"
    "                      address than loopback only on a network you trust.\n"
    "  --max-clients N     connections at once (default 16); when all are taken, a new\n"
    "                      one gets the slot of the connection idle longest if it has\n"
    "                      been idle --idle-evict seconds, else it is closed at once\n"
    "  --idle-evict S      seconds of idleness after which a connection may lose its slot\n"
    "                      to a newcomer (default 60; 0: never)\n"
    "  --vxi11             VXI-11 too (TCPIP::HOST::INSTR, lxi scpi without -r), on\n"
    "                      the same address; the default when a portmapper (rpcbind)\n"
    "                      runs. Given explicitly, no portmapper is an error.\n"
    "  --no-vxi11          the raw socket alone\n"
    "  --mdns              announce it by DNS-SD (_scpi-raw._tcp, _vxi-11._tcp) through\n"
    "                      the Avahi daemon, as \"DDS audio generator on HOST (PORT)\";\n"
    "                      the default when the address is not loopback and a daemon\n"
    "                      answers. Given explicitly, no daemon is an error.\n"
    "  --no-mdns           no announcement; the Avahi daemon is not contacted\n"
    "  --http ADDR:PORT    the web panel and its JSON API (default 127.0.0.1:8080; a\n"
    "                      busy default port is skipped with a warning; off: none).\n"
    "                      Its address is printed on start. On any address but\n"
    "                      loopback every request needs the token (one is made and\n"
    "                      printed when none is given): open the printed\n"
    "                      http://HOST:PORT/?token=... or send Authorization: Bearer\n"
    "  --http-token TOKEN  this token, on loopback too\n"
    "  --http-token-file FILE\n"
    "                      the token from the file's first line (kept out of ps)\n"
    "  --status            the ports served on this machine: by which pid, its local\n"
    "                      socket, its addresses; then exit\n"
    "\n"
    "This machine's ddsctl commands reach the instrument too, on a local socket:\n"
    "$XDG_RUNTIME_DIR/qofonwex/PORT.sock (/run/qofonwex/ for root and the system\n"
    "unit), mode 0600 in a folder of mode 0700 (under the system unit 0660 with the\n"
    "port's group). identify, run, load, stop, sweep, calibrate and response on the\n"
    "port go through it instead of saying \"busy\" (--direct: the port itself).\n"
    "\n"
    "With --port auto and no generator found, serve starts anyway: commands that need\n"
    "the device queue -240, and the next one looks again, as after an unplug.\n"
    "SIGINT, SIGQUIT (Ctrl-\\), SIGTERM or SIGHUP: a break (output off), clients\n"
    "closed, exit 0.\n"
    "Example: ddsctl --port /dev/ttyUSB0 serve --listen 0.0.0.0:5025\n";

// Global because a signal handler gets no context of its own. The handler writes to [1] and the
// event loop's notifier reads from [0]; -1 means the pair has not been made.
int signalPipe[2] = {-1, -1};

// Does no more than write a byte, since write() is among the few calls allowed in a signal
// handler; QCoreApplication::quit() is not, so it is left to the notifier.
void onSignal(int)
{
    const char c = 1;
    (void)!::write(signalPipe[1], &c, 1);
}

// SIGINT, SIGQUIT, SIGTERM and SIGHUP (unless nohup ignores it) end the event
// loop through a socket pair, so the server wakes only for them and for its
// clients.
void quitOnSignals()
{
    // A second call reuses the existing pair. If the pair cannot be made, no handler is installed
    // and the signals keep the effect they had.
    if (signalPipe[0] < 0 && ::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return;
    // Owned by the application object, which therefore has to exist before this is called.
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    // The byte must be read, or the socket would stay readable and the notifier would fire again
    // and again.
    QObject::connect(notifier, &QSocketNotifier::activated, [] {
        char c;
        (void)!::read(signalPipe[0], &c, 1);
        QCoreApplication::quit();
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // System calls that a signal interrupts are resumed where the system allows it, instead of
    // failing with EINTR in code that does not expect that.
    action.sa_flags = SA_RESTART;
    // The handlers go in last, when the pair is ready, so onSignal has a valid descriptor to write
    // to. A signal for which keptIgnored() is true is left alone.
    for (int signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP})
        if (!keptIgnored(signal))
            sigaction(signal, &action, nullptr);
    // Writing to a connection that its client has closed then fails with EPIPE instead of ending
    // the process.
    std::signal(SIGPIPE, SIG_IGN);
}

// The DNS-SD announcer for a non-loopback address; *error says why there is
// none, or why it waits for a daemon.
std::unique_ptr<MdnsAnnouncer> announce(const InstrumentIdentity &identity, const QHostAddress &address,
                                        const Console &console, QString *error)
{
    // A null result with *error set means there will be no announcement. startAnnouncing() makes
    // that fatal under --mdns and otherwise passes over it silently.
    if (address.isLoopback()) {
        *error = QStringLiteral("%1 is loopback: nothing on the network could reach what it announces")
                     .arg(address.toString());
        return nullptr;
    }
    auto announcer = std::make_unique<MdnsAnnouncer>(identity, address);
    // The lambdas hold a reference to console, so it must outlive the announcer; serveCommand()
    // destroys the announcer before it returns.
    QObject::connect(announcer.get(), &MdnsAnnouncer::announced, [&console](const QString &name) {
        console.message(QStringLiteral("announced by DNS-SD as \"%1\"").arg(name));
    });
    QObject::connect(announcer.get(), &MdnsAnnouncer::withdrawn,
                     [&console](const QString &why) { console.message(QStringLiteral("DNS-SD: ") + why); });
    // An error here does not discard the announcer: it is returned all the same and may succeed
    // later. The caller tells the two cases apart by whether the pointer is null.
    announcer->start(error);
    return announcer;
}

// --http, --http-token and --http-token-file as serve takes them.
struct PanelOptions {
    // Cleared by the word "off", in which case address and port stay unset and must not be used.
    bool on = true;
    bool given = false; // --http named: not listening is an error
    QString text;
    QHostAddress address;
    quint16 port = 0;
    QByteArray token; // empty: none given
};

bool readPanelOptions(const QCommandLineParser &parser, const QCommandLineOption &http,
                      const QCommandLineOption &token, const QCommandLineOption &tokenFile,
                      PanelOptions *panel, QString *error)
{
    // value() returns the default when the option is absent, so isSet() is what tells a named
    // address from the default one. startPanel() needs that difference.
    panel->text = parser.value(http);
    panel->given = parser.isSet(http);
    panel->on = panel->text != QLatin1String("off");
    if (panel->on && !parseListenAddress(panel->text, &panel->address, &panel->port)) {
        *error = QStringLiteral("--http takes ADDR:PORT or off, e.g. 127.0.0.1:8080: %1").arg(panel->text);
        return false;
    }
    // Both options fill the same token field, so accepting both would let one silently replace the
    // other.
    if (parser.isSet(token) && parser.isSet(tokenFile)) {
        *error = QStringLiteral("--http-token and --http-token-file: one of the two");
        return false;
    }
    if (parser.isSet(token)) {
        panel->token = parser.value(token).toUtf8();
        if (!validToken(panel->token)) {
            *error =
                QStringLiteral("--http-token takes 1 to 256 printable characters without spaces, quotes, "
                               "commas, semicolons or backslashes");
            return false;
        }
    }
    // Without a token file this is success. With one, the outcome of reading it is the outcome of
    // the whole function, and the error text comes from readTokenFile().
    return !parser.isSet(tokenFile) || readTokenFile(parser.value(tokenFile), &panel->token, error);
}

// A default port that is taken is said once and the rest serves on; an
// address named with --http that cannot listen is an error.
bool startPanel(WebPanel *panel, const PanelOptions &options, const Console &console, bool *on,
                QString *error)
{
    *on = false;
    // True means that serve may go on, not that the panel runs; *on says that. With "off" both
    // hold: no panel and no error.
    if (!options.on)
        return true;
    QString why;
    if (!panel->start(options.address, options.port, options.token, &why)) {
        *error = QStringLiteral("cannot listen on %1 for the web panel: %2").arg(options.text, why);
        // *error is filled before this choice, so it holds text even when the failure is
        // tolerated. Callers may look at it only after a false return.
        if (options.given)
            return false;
        console.message(*error + QStringLiteral("; serving without it"));
        return true;
    }
    *on = true;
    console.message(QStringLiteral("web panel: %1").arg(panel->url()));
    return true;
}

// The panel serves the LXI identification document (without the token:
// LXI tools fetch it unasked), with the facts of the interface each client
// reached. The announcements carry the panel's port only when a client that
// finds the SCPI socket can reach the panel too.
void servePanelIdentity(WebPanel *panel, InstrumentIdentity *identity, const QHostAddress &scpiAddress)
{
    // Changes the caller's identity, which is announced later, so this has to run before
    // startAnnouncing(). With the panel on loopback and SCPI on a network address, for instance, a
    // client that finds the socket could not open the panel.
    if (panelReachableBeside(panel->address(), scpiAddress))
        identity->webPort = panel->port();
    // The served copy carries the panel's port in any case, since whoever fetches the document has
    // already reached the panel. Being a copy captured by value, it is not affected by later
    // changes to identity.
    InstrumentIdentity served = *identity;
    served.webPort = panel->port();
    // The document is built by the callback from the local address it is given, not once in
    // advance, because a machine with several interfaces has different facts to state on each.
    panel->addPublicDocument(lxiIdentificationPath.toUtf8(), QByteArrayLiteral("text/xml; charset=utf-8"),
                             [served](const QHostAddress &local) {
                                 return lxiIdentificationXml(withNetworkFacts(served, local));
                             });
}

// What serve's own arguments ask for.
struct ServeOptions {
    QString listen; // as given, for messages
    QHostAddress address;
    quint16 port = 0;
    InstrumentSettings settings;
    PanelOptions panel;
    // Pairs of switches. With neither set the service is tried and its failure tolerated; the
    // positive one makes a failure fatal. If both are given, the negative one wins, as it is
    // tested first.
    bool vxi11 = false, noVxi11 = false, mdns = false, noMdns = false;
    bool status = false;
};

// False with the exit code in *code: a usage error, or --help printed (0).
bool readServeOptions(const GlobalOptions &options, const Console &console, const QStringList &arguments,
                      ServeOptions *serve, int *code)
{
    QCommandLineParser parser;
    const QCommandLineOption listen(QStringLiteral("listen"), QStringLiteral("Address and port."),
                                    QStringLiteral("ADDR:PORT"), QStringLiteral("127.0.0.1:5025"));
    const QCommandLineOption maxClients(QStringLiteral("max-clients"), QStringLiteral("Connections at once."),
                                        QStringLiteral("N"), QStringLiteral("16"));
    const QCommandLineOption idleEvict(QStringLiteral("idle-evict"),
                                       QStringLiteral("Idle seconds before a connection may lose its slot."),
                                       QStringLiteral("S"), QStringLiteral("60"));
    const QCommandLineOption vxi11(QStringLiteral("vxi11"), QStringLiteral("VXI-11 too, or fail."));
    const QCommandLineOption noVxi11(QStringLiteral("no-vxi11"), QStringLiteral("The raw socket alone."));
    const QCommandLineOption mdns(QStringLiteral("mdns"), QStringLiteral("Announce by DNS-SD, or fail."));
    const QCommandLineOption noMdns(QStringLiteral("no-mdns"), QStringLiteral("No DNS-SD announcement."));
    const QCommandLineOption http(QStringLiteral("http"), QStringLiteral("The web panel's address, or off."),
                                  QStringLiteral("ADDR:PORT"), defaultHttp);
    const QCommandLineOption httpToken(QStringLiteral("http-token"), QStringLiteral("The web panel's token."),
                                       QStringLiteral("TOKEN"));
    const QCommandLineOption httpTokenFile(QStringLiteral("http-token-file"),
                                           QStringLiteral("The web panel's token, from a file."),
                                           QStringLiteral("FILE"));
    const QCommandLineOption status(QStringLiteral("status"), QStringLiteral("The ports served here."));
    parser.addOptions({listen, maxClients, idleEvict, vxi11, noVxi11, mdns, noMdns, http, httpToken,
                       httpTokenFile, status});
    // Covers --help as well as bad arguments; code already holds the right exit code, so the
    // caller just returns it.
    if (!beginCommand(parser, arguments, console, usage, serveHelp, code))
        return false;
    // Reading goes on after this, so a malformed --listen or --http is a usage error even together
    // with --status.
    serve->status = parser.isSet(status);
    // Reports the text, stores the exit code and returns false, so that each check below can leave
    // with one return statement.
    const auto fail = [&](const QString &text) {
        *code = console.fail(ExitUsage, text);
        return false;
    };
    serve->listen = parser.value(listen);
    if (!parseListenAddress(serve->listen, &serve->address, &serve->port))
        return fail(QStringLiteral("--listen takes ADDR:PORT, e.g. 127.0.0.1:5025: %1").arg(serve->listen));
    QString panelError;
    if (!readPanelOptions(parser, http, httpToken, httpTokenFile, &serve->panel, &panelError))
        return fail(panelError);
    serve->settings.port = options.port;
    serve->settings.waitMs = options.waitMs;
    serve->settings.stop = interrupted;
    // At least 1, since with 0 nobody could connect. --idle-evict below does accept 0, which there
    // means that no connection loses its slot through idleness.
    if (!parseInt(parser.value(maxClients), 1, 1000000, &serve->settings.maxClients))
        return fail(
            QStringLiteral("--max-clients takes a count of 1 or more: %1").arg(parser.value(maxClients)));
    if (!parseInt(parser.value(idleEvict), 0, 1000000000, &serve->settings.idleEvictS))
        return fail(QStringLiteral("--idle-evict takes seconds, 0 or more: %1").arg(parser.value(idleEvict)));
    serve->vxi11 = parser.isSet(vxi11);
    serve->noVxi11 = parser.isSet(noVxi11);
    serve->mdns = parser.isSet(mdns);
    serve->noMdns = parser.isSet(noMdns);
    return true;
}

// The resource strings a client opens, one for each address of the machine
// that the listen address takes in (a wildcard is no address to open).
template <typename Resource> QString resourcesAt(const QHostAddress &listen, Resource resource)
{
    QStringList resources;
    for (const QHostAddress &address : reachableAddresses(listen, QNetworkInterface::allAddresses()))
        resources.append(resource(address));
    return resources.join(QLatin1Char(' '));
}

// VXI-11 beside the raw socket unless --no-vxi11; *on says whether it runs.
// False with *fatal when --vxi11 asked for it and it cannot run.
bool startVxi11(Vxi11Server &vxi11Server, ScpiInstrument &instrument, const ScpiServer &server,
                const ServeOptions &serve, const Console &console, bool *on, QString *fatal)
{
    // The && keeps start() from being called at all under --no-vxi11. The address is taken from
    // the running server, so the raw socket must be listening first.
    QString vxi11Error;
    *on = !serve.noVxi11 && vxi11Server.start(&instrument, server.address(), &vxi11Error);
    if (!*on && !serve.noVxi11) {
        // Asked for by name, a failure ends serve; tried by default, it is reported and the raw
        // socket serves alone.
        if (serve.vxi11) {
            *fatal = vxi11Error;
            return false;
        }
        console.message(vxi11Error + QStringLiteral("; serving the raw socket alone"));
    } else if (*on) {
        console.message(QStringLiteral("VXI-11 too: ") + resourcesAt(server.address(), instrResource));
    }
    return true;
}

// The DNS-SD announcement unless --no-mdns; false with *fatal when --mdns
// asked for it and it cannot be made.
bool startAnnouncing(const InstrumentIdentity &identity, const ScpiServer &server, const ServeOptions &serve,
                     const Console &console, std::unique_ptr<MdnsAnnouncer> *announcer, QString *fatal)
{
    // The announcer stays null, which serveCommand() later reports as not announced.
    if (serve.noMdns)
        return true;
    QString mdnsError;
    *announcer = announce(identity, server.address(), console, &mdnsError);
    // Under --mdns even an announcer that merely waits for its daemon counts as a failure. The
    // caller's pointer still owns it and destroys it on the way out.
    if (!mdnsError.isEmpty() && serve.mdns) {
        *fatal = QStringLiteral("--mdns: ") + mdnsError;
        return false;
    }
    // A loopback address leaves an error but no announcer; nothing is said then, since nobody
    // asked for an announcement and none will come.
    if (!mdnsError.isEmpty() && *announcer)
        console.message(mdnsError + QStringLiteral("; announcing once one starts"));
    return true;
}

// The one result line: what is served where (panel: null when off).
void sayServing(const Console &console, const ScpiInstrument &instrument, const ScpiServer &server,
                const ServeOptions &serve, const QString &portOption, bool vxi11On, bool announced,
                const WebPanel *panel, const QString &socket)
{
    const QString where =
        (serve.address.protocol() == QAbstractSocket::IPv6Protocol ? QStringLiteral("[%1]:%2")
                                                                   : QStringLiteral("%1:%2"))
            .arg(server.address().toString())
            .arg(server.port());
    // Both port name and ident can be empty when serving began without a generator. The text line
    // then gets substitutes, while the JSON fields stay empty strings.
    const QString device =
        instrument.portName().isEmpty() ? QStringLiteral("no generator yet") : instrument.portName();
    const QString ident = instrument.ident().isEmpty() ? portOption : QString::fromUtf8(instrument.ident());
    console.result(
        QStringLiteral("serving %1 on %2 (%3)").arg(device, where, ident),
        QJsonObject{{QStringLiteral("port"), instrument.portName()},
                    {QStringLiteral("ident"), QString::fromUtf8(instrument.ident())},
                    {QStringLiteral("listen"), where},
                    {QStringLiteral("tcp_port"), int(server.port())},
                    {QStringLiteral("vxi11"), vxi11On},
                    {QStringLiteral("mdns"), announced},
                    {QStringLiteral("http"), panel ? QJsonValue(panel->listenText()) : QJsonValue()},
                    {QStringLiteral("http_port"), panel ? QJsonValue(int(panel->port())) : QJsonValue()},
                    {QStringLiteral("socket"), socket.isEmpty() ? QJsonValue() : QJsonValue(socket)}});
}

// "127.0.0.1:5025", "[::1]:5025".
QString listenText(const QHostAddress &address, quint16 port)
{
    // The brackets separate an IPv6 address's own colons from the one before the port, the form
    // that parseListenAddress() also requires.
    return (address.protocol() == QAbstractSocket::IPv6Protocol ? QStringLiteral("[%1]:%2")
                                                                : QStringLiteral("%1:%2"))
        .arg(address.toString())
        .arg(port);
}

// The folder of the local socket: made 0700 for this user, or checked when
// the system unit made it. False with *error when it is not this user's.
bool makeSocketFolder(const SocketFolder &folder, QString *error)
{
    const QByteArray path = QFile::encodeName(folder.path);
    // A folder that exists already is no failure here; the checks below decide whether it will do.
    // Creating first and checking afterwards leaves no gap between a test for existence and the
    // creation.
    if (::mkdir(path.constData(), folder.forGroup ? 0755 : 0700) != 0 && errno != EEXIST) {
        *error = QStringLiteral("cannot make %1: %2")
                     .arg(folder.path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // lstat() rather than stat(), so a symbolic link in the folder's place is refused instead of
    // followed. A folder that group or others can write to is refused too, since they could
    // replace the socket inside it.
    struct stat info = {};
    if (::lstat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()
        || (info.st_mode & (S_IWGRP | S_IWOTH))) {
        *error = QStringLiteral("%1 is not a folder of this user's alone").arg(folder.path);
        return false;
    }
    // An existing folder that others can merely read is tightened: 0755 becomes 0700, whereas 0775
    // was already refused above. With forGroup the wider mode stays, as the group must be able to
    // pass through to the socket.
    if (!folder.forGroup && (info.st_mode & 0077) && ::chmod(path.constData(), 0700) != 0) {
        *error = QStringLiteral("cannot make %1 this user's alone").arg(folder.path);
        return false;
    }
    return true;
}

// The local socket and its note, for the device found: where this machine's
// commands reach the instrument. *socket stays empty without one (nothing
// found yet, or the folder is not ours: said, and serving goes on).
void startLocalSocket(ScpiServer *server, const ScpiInstrument &instrument, const WebPanel *panel,
                      const Console &console, QString *socket, QString *note)
{
    // The socket and its note are named after the port, so there is nothing to create until a
    // generator has been found.
    const QString port = instrument.portName();
    if (port.isEmpty())
        return;
    const SocketFolder folder = socketFolder();
    QString error;
    // The name's socket may answer for a serve that lost this port: a socket
    // of this serve's own then, and the note.
    const qint64 pid = QCoreApplication::applicationPid();
    const QString path = servedSocketPath(folder.path, port, lostByItsServe(folder.path, port) ? pid : 0);
    // The folder is checked first, and the || keeps the socket from being opened in a folder that
    // failed. Mode 0660 admits the group under the system unit, 0600 this user alone.
    if (!makeSocketFolder(folder, &error)
        || !server->listenLocal(path, folder.forGroup ? 0660 : 0600, &error)) {
        console.message(error + QStringLiteral("; commands on this machine cannot reach the instrument"));
        return;
    }
    ServedPort served;
    served.port = port;
    // Symbolic links are resolved, so a port given by a link under /dev/serial/by-id is noted with
    // the device it leads to.
    served.device = QFileInfo(port).canonicalFilePath();
    served.socket = path;
    served.pid = pid;
    served.listen = listenText(server->address(), server->port());
    served.http = panel ? panel->listenText() : QString();
    struct stat device = {};
    // Under the system unit, who may open the port may use the instrument.
    if (folder.forGroup && ::stat(QFile::encodeName(served.device).constData(), &device) == 0)
        (void)!::chown(QFile::encodeName(path).constData(), uid_t(-1), device.st_gid);
    // QSaveFile writes to a temporary file and renames it on commit, so a reader sees the old note
    // or the whole new one, not a half-written one. It is written once the socket listens, as the
    // note is what leads commands there.
    QSaveFile file(servedNotePath(folder.path, port));
    if (!file.open(QIODevice::WriteOnly) || file.write(noteText(served).toUtf8()) < 0 || !file.commit()) {
        console.message(QStringLiteral("cannot write %1: commands on this machine cannot find the instrument")
                            .arg(file.fileName()));
        // Leaves *socket and *note empty: the result line then names no socket, and no note is
        // removed at exit.
        return;
    }
    // Group members run under other accounts and have to read the note to find the socket.
    if (folder.forGroup)
        ::chmod(QFile::encodeName(file.fileName()).constData(), 0644);
    *socket = path;
    *note = file.fileName();
    console.message(QStringLiteral("local socket: ") + path);
}

// serve --status: one line a port served.
int sayStatus(const Console &console)
{
    // Works from what servedPorts() finds and does not open a device. No port served is a message,
    // not an error: the exit code is 0 either way.
    const QVector<ServedPort> ports = servedPorts();
    if (ports.isEmpty())
        console.message(QStringLiteral("no port is served on this machine (looked in %1)")
                            .arg(socketFolders().join(QStringLiteral(", "))));
    // One tab-separated line a port, with the http column left out when that serve has no panel.
    // The JSON form keeps the key and sets it to null.
    for (const ServedPort &served : ports)
        console.result(
            QStringLiteral("%1\tpid %2\t%3\t%4%5")
                .arg(served.port)
                .arg(served.pid)
                .arg(served.socket, served.listen,
                     served.http.isEmpty() ? QString() : QStringLiteral("\thttp ") + served.http),
            QJsonObject{{QStringLiteral("port"), served.port},
                        {QStringLiteral("pid"), served.pid},
                        {QStringLiteral("socket"), served.socket},
                        {QStringLiteral("listen"), served.listen},
                        {QStringLiteral("http"), served.http.isEmpty() ? QJsonValue() : served.http}});
    return ExitOk;
}

} // namespace

// Brings the services up in dependency order: device, raw socket, VXI-11, web panel, announcement,
// local socket. Each later step uses addresses or ports that the earlier ones settled. Optional
// services report a failure and are skipped; a service asked for by name ends the command with a
// usage exit code.
int serveCommand(const GlobalOptions &options, const Console &console, const QStringList &arguments)
{
    ServeOptions serve;
    int code = ExitOk;
    if (!readServeOptions(options, console, arguments, &serve, &code))
        return code;
    // Answered before a ScpiInstrument exists, so --status does not disturb a generator that
    // another serve is holding.
    if (serve.status)
        return sayStatus(console);
    // Until the device is found, Ctrl-C ends the search as it does for every command.
    ScpiInstrument instrument(serve.settings);
    code = connectExit(instrument.start(), console);
    // `auto` that found nothing (no port, or no generator on one) is not the
    // end: a board plugged in later is found by the next command that needs it.
    const bool searchLater = code == ExitDevice && options.port == QLatin1String("auto");
    // With a port named explicitly, a missing device ends the command here; under auto, failures
    // other than ExitDevice do so too.
    if (code != ExitOk && !searchLater)
        return code;
    if (searchLater)
        console.message(
            QStringLiteral("serving without a generator; the next command that needs one looks again"));
    // Installed after the search, which has its own way of being interrupted. A signal that
    // arrives during the set-up below is not lost: its byte waits in the socket pair for the event
    // loop.
    quitOnSignals();
    ScpiServer server(&instrument);
    QObject::connect(&server, &ScpiServer::refused, [&console](const QString &peer, const QString &why) {
        console.message(
            QStringLiteral("closed the SCPI connection from %1 at once: it sent %2, not SCPI (a web "
                           "page's request?); nothing of it was carried out")
                .arg(peer, why));
    });
    if (!server.listen(serve.address, serve.port))
        return console.fail(
            ExitUsage, QStringLiteral("cannot listen on %1: %2").arg(serve.listen, server.errorString()));
    // Printed after listen(), when port 0 has been replaced by a real port number.
    console.message(QStringLiteral("raw socket: ")
                    + resourcesAt(server.address(), [&server](const QHostAddress &a) {
                          return socketResource(a, server.port());
                      }));
    Vxi11Server vxi11Server;
    bool vxi11On = false;
    QString fatal;
    if (!startVxi11(vxi11Server, instrument, server, serve, console, &vxi11On, &fatal)) {
        instrument.shutdown();
        return console.fail(ExitUsage, fatal);
    }
    WebPanel panel(&instrument);
    bool panelOn = false;
    // The SCPI servers already accept clients at this point, so a fatal failure closes them before
    // the instrument is shut down.
    if (!startPanel(&panel, serve.panel, console, &panelOn, &fatal)) {
        server.close();
        vxi11Server.stop();
        instrument.shutdown();
        return console.fail(ExitUsage, fatal);
    }
    // Filled in after the servers have started, because it states the port actually bound and
    // whether VXI-11 really runs.
    InstrumentIdentity identity = deviceIdentity(instrument.portName(), instrument.ident());
    identity.scpiPort = server.port();
    identity.vxi11 = vxi11On;
    if (panelOn)
        servePanelIdentity(&panel, &identity, server.address());
    std::unique_ptr<MdnsAnnouncer> announcer;
    // Comes after the services it describes, so that a client reacting to the announcement finds
    // them answering.
    if (!startAnnouncing(identity, server, serve, console, &announcer, &fatal)) {
        vxi11Server.stop();
        instrument.shutdown();
        return console.fail(ExitUsage, fatal);
    }
    QString socket, note;
    // Must precede sayServing(), which reports the socket's path. A script that waits for that
    // result line can then use the local socket at once.
    startLocalSocket(&server, instrument, panelOn ? &panel : nullptr, console, &socket, &note);
    sayServing(console, instrument, server, serve, options.port, vxi11On, announcer != nullptr,
               panelOn ? &panel : nullptr, socket);
    // Runs until the signal notifier calls quit(); what follows is the orderly shutdown.
    QCoreApplication::exec();
    // First: a command that finds the note finds the socket answering. A
    // serve that took the port over has written its own.
    if (!note.isEmpty() && noteOf(note, QCoreApplication::applicationPid()))
        QFile::remove(note);
    announcer.reset(); // withdrawn first, while the services still answer
    // The ways in are closed before the instrument is shut down, so no client can switch the
    // output on again after the final break.
    panel.stop();
    server.close();
    vxi11Server.stop();
    instrument.shutdown();
    // True only after shutdown(), which blocks until the worker has sent the break and ended.
    console.message(QStringLiteral("stopped; output off"));
    return ExitOk;
}

} // namespace ddsctl
