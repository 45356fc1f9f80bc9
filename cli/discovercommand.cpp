// discover: browse, broadcast, wait, ask each answer *IDN?, print.
#include "discovercommand.h"

#include "commandline.h"
#include "devicesession.h"
#include "dnssdservices.h"
#include "instrumentidentity.h"
#include "mdnsbrowser.h"
#include "vxi11client.h"
#include "vxi11finder.h"

#include <QCommandLineParser>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <future>

namespace ddsctl {

namespace {

const QString usage = QStringLiteral("discover [--timeout S]");

// The 2 seconds and the 256 characters are typed out here, so a change to defaultTimeoutS or
// maxFieldChars must be made in this text too. The example's -f3 holds only as long as print()
// keeps its order of fields.
const char discoverHelp[] =
    "usage: ddsctl [--json] discover [--timeout S]\n"
    "\n"
    "Finds the generators that ddsctl serve offers on the networks this host is on:\n"
    "it browses DNS-SD for _scpi-raw._tcp (through the Avahi daemon) and broadcasts\n"
    "the portmapper's question for VXI-11 instruments, then asks each answer *IDN?.\n"
    "One line per instrument found:\n"
    "\n"
    "  generator|other  INSTR-RESOURCE  SOCKET-RESOURCE  WEB-URL  IDENTIFICATION\n"
    "\n"
    "with - where it has none. \"other\" marks instruments that are not generators,\n"
    "and those whose reply has no line end in 4096 bytes (\"reply too long\").\n"
    "Control characters in what an instrument says are shown as \\xNN, and each\n"
    "field is cut at 256 characters. With --json, one object per instrument.\n"
    "\n"
    "  --timeout S   how long to wait for answers (default 2 seconds); each *IDN?\n"
    "                is given as long again\n"
    "\n"
    "Exit codes: 0 something was found, 1 nothing, 2 usage.\n"
    "Example: ddsctl discover | grep ^generator | cut -d' ' -f3   # the SOCKET resources\n";

// Given to the parser as text and read back through parseTimeout(), so it must itself lie within
// the range accepted there.
constexpr double defaultTimeoutS = 2;
// At this limit the wait is 600000 ms, well inside the int that discoverCommand() converts it to.
constexpr double maxTimeoutS = 600;
// What of an instrument's own words is printed: an identification is a line
// of tens of characters, a name or a path not much more.
constexpr int maxFieldChars = 256;

// One instrument, as DNS-SD and VXI-11 saw it.
struct Instrument {
    QHostAddress address;
    QString name; // the DNS-SD instance name
    // 0 means that no raw socket is known; identify() then asks over VXI-11, and print() shows no
    // SOCKET resource.
    quint16 socketPort = 0;
    // 0 for an instrument known by DNS-SD alone; merged() copies the port in when a VXI-11 answer
    // proves to be the same instrument.
    quint16 corePort = 0;
    QString webUrl;
    QMap<QByteArray, QByteArray> txt;
    bool announcesVxi11 = false; // _vxi-11._tcp under the same name
    QStringList foundBy;
    // This and the fields below are written by the instrument's own thread in identify(), and read
    // once all threads have ended.
    QByteArray idn;
    bool answered = false;
    bool babbled = false; // it answered with more than an identification can be
    QString failure;      // why *IDN? got no answer
};

bool parseTimeout(const QString &text, double *seconds)
{
    bool ok = false;
    *seconds = text.toDouble(&ok);
    return ok && *seconds > 0 && *seconds <= maxTimeoutS;
}

// *IDN? on a raw SCPI socket: one line back, of maxQueryReply bytes at most
// (the socket reads no more), else *tooLong.
bool socketQuery(const QHostAddress &address, quint16 port, const QByteArray &message, int timeoutMs,
                 QByteArray *reply, QString *error, bool *tooLong)
{
    QTcpSocket socket;
    socket.setReadBufferSize(maxQueryReply);
    // One deadline for connecting and reading together: of 2000 ms, a connection that took 300
    // leaves 1700 for the reply.
    const QDeadlineTimer deadline(timeoutMs);
    socket.connectToHost(address, port);
    if (!socket.waitForConnected(int(deadline.remainingTime()))) {
        *error = socket.errorString();
        return false;
    }
    socket.write(message + '\n');
    while (!socket.canReadLine()) {
        // Asked only after canReadLine() said no, so a line that just fills the buffer still
        // counts as a reply. Without this test a full buffer would take in nothing more, and the
        // loop would sit out its deadline and report silence instead.
        if (socket.bytesAvailable() >= maxQueryReply) {
            *tooLong = true;
            *error = replyTooLong();
            return false;
        }
        // A reply may come in pieces, so each arrival leads back to the test for a whole line. The
        // time left may run down to 0 between the two calls, hence the minimum of 1 ms. A peer
        // that is still connected was merely silent; otherwise the socket's own error says more.
        if (deadline.hasExpired()
            || !socket.waitForReadyRead(int(std::max<qint64>(deadline.remainingTime(), 1)))) {
            *error = socket.state() == QAbstractSocket::ConnectedState ? QStringLiteral("no reply")
                                                                       : socket.errorString();
            return false;
        }
    }
    *reply = socket.readLine(maxQueryReply + 1).trimmed();
    return true;
}

// An instrument's own words as a field of a line: control characters as
// \xNN (a terminal takes them for commands), and cut at maxFieldChars.
QString shownField(const QString &text)
{
    QString shown;
    for (const QChar c : text) {
        // The size counts what is shown, escapes included: one ESC takes four of the 256. The test
        // stands before each source character, so no escape is split, and a last one begun at 255
        // brings the text to 259 before the dots.
        if (shown.size() >= maxFieldChars)
            return shown + QStringLiteral("...");
        const ushort u = c.unicode();
        // The ranges are the controls below the space, DEL, and the second block from 0x80 to
        // 0x9f. A newline becomes \x0a, so one instrument cannot spread over two lines.
        shown += u < 0x20 || (u >= 0x7f && u < 0xa0) ? QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'))
                                                     : QString(c);
    }
    return shown;
}

// The web panel the instrument announces as _lxi._tcp under its own name.
QString webUrl(const DnssdInstance &scpi, const QVector<DnssdInstance> &found)
{
    for (const DnssdInstance &lxi : found) {
        // The address must match as well as the name, so that the URL leads to the address at
        // which the raw socket was found.
        if (lxi.type != lxiServiceType || lxi.name != scpi.name || lxi.address != scpi.address)
            continue;
        // A missing record gives "/"; one that is present but empty, or says "panel", gets its
        // slash from the next test and becomes "/" or "/panel".
        QString path = QString::fromUtf8(lxi.txt.value(QByteArrayLiteral("path"), QByteArrayLiteral("/")));
        if (!path.startsWith(QLatin1Char('/')))
            path.prepend(QLatin1Char('/'));
        // Encoded, so that a path with spaces or control characters stays one field.
        const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(path, "/:@!$&'()*+,;=-._~"));
        // The path goes in last: its percent signs, as in %20, would be taken for markers by an
        // arg() that came after it.
        return QStringLiteral("http://%1:%2%3").arg(hostInUrl(lxi.address)).arg(lxi.port).arg(encoded);
    }
    return QString();
}

// Each raw socket instance makes one instrument. The _lxi and _vxi-11 instances only add to it, so
// a host that announces those alone yields nothing here.
QVector<Instrument> fromDnssd(const QVector<DnssdInstance> &found)
{
    QVector<Instrument> instruments;
    for (const DnssdInstance &instance : found) {
        if (instance.type != scpiRawServiceType)
            continue;
        Instrument instrument;
        instrument.address = instance.address;
        instrument.name = instance.name;
        instrument.socketPort = instance.port;
        instrument.webUrl = webUrl(instance, found);
        instrument.txt = instance.txt;
        instrument.announcesVxi11 =
            std::any_of(found.cbegin(), found.cend(), [&](const DnssdInstance &vxi11) {
                return vxi11.type == vxi11ServiceType && vxi11.name == instance.name
                       && vxi11.address == instance.address;
            });
        instrument.foundBy = QStringList{QStringLiteral("dns-sd")};
        instruments.append(instrument);
    }
    return instruments;
}

// Every instrument asked at once, each within timeoutMs: over its raw
// socket when it has one, else over VXI-11.
void identify(const QVector<Instrument *> &instruments, int timeoutMs)
{
    std::vector<std::future<void>> asked;
    // The async policy is needed: the default one may put the calls off until wait(), where they
    // would run one after another and their timeouts add up. The capture binds the instrument
    // itself, since the loop's pointer is gone by the time the thread runs.
    for (Instrument *each : instruments)
        asked.push_back(std::async(std::launch::async, [&instrument = *each, timeoutMs] {
            const QByteArray idn = QByteArrayLiteral("*IDN?");
            instrument.answered = instrument.socketPort
                                      ? socketQuery(instrument.address, instrument.socketPort, idn, timeoutMs,
                                                    &instrument.idn, &instrument.failure, &instrument.babbled)
                                      : vxi11Query(instrument.address, instrument.corePort, idn, timeoutMs,
                                                   &instrument.idn, &instrument.failure);
            // vxi11Query() is given no flag for a reply that is too long, so this is read from its
            // failure text, which must therefore end with the words of replyTooLong().
            instrument.babbled = instrument.babbled || instrument.failure.endsWith(replyTooLong());
        }));
    // The threads write through pointers into the caller's vectors, so all must have ended before
    // this returns.
    for (auto &answer : asked)
        answer.wait();
}

// A VXI-11 answer is the DNS-SD instrument at its address that identifies
// alike (one host may serve several generators, but VXI-11 for one of them).
// Generators without a USB serial number identify alike (serial 0): then
// the one that announces VXI-11 is the one that serves it.
QVector<Instrument> merged(QVector<Instrument> dnssd, const QVector<Instrument> &vxi11)
{
    for (const Instrument &answer : vxi11) {
        // Both must have answered: two silent instruments have equally empty identifications and
        // would otherwise pass for one.
        const auto alike = [&](const Instrument &instrument) {
            return instrument.address == answer.address && instrument.answered && answer.answered
                   && instrument.idn == answer.idn;
        };
        // With two generators alike at one address, on ports 5025 and 5026, and only the second
        // announcing VXI-11, this pass gives the core port to 5026; the pass after it would have
        // taken whichever came first.
        auto same = std::find_if(dnssd.begin(), dnssd.end(), [&](const Instrument &instrument) {
            return alike(instrument) && instrument.announcesVxi11;
        });
        if (same == dnssd.end())
            same = std::find_if(dnssd.begin(), dnssd.end(), alike);
        // An answer without a partner stays as an entry of its own, with socketPort 0, and is then
        // itself a candidate for the answers that follow.
        if (same == dnssd.end()) {
            dnssd.append(answer);
        } else {
            same->corePort = answer.corePort;
            same->foundBy.append(QStringLiteral("vxi-11"));
        }
    }
    std::sort(dnssd.begin(), dnssd.end(), [](const Instrument &a, const Instrument &b) {
        return std::make_pair(a.address.toIPv4Address(), a.socketPort)
               < std::make_pair(b.address.toIPv4Address(), b.socketPort);
    });
    return dnssd;
}

// By its identification; one that gave none, by what it announced, unless
// what it sent could be no identification at all.
bool isGenerator(const Instrument &instrument)
{
    if (instrument.babbled)
        return false;
    if (instrument.answered)
        return isGeneratorIdentification(instrument.idn);
    return instrument.txt.value(QByteArrayLiteral("Manufacturer")) == instrumentManufacturer.toUtf8()
           && instrument.txt.value(QByteArrayLiteral("Model")) == instrumentModel.toUtf8();
}

void print(const Instrument &instrument, const Console &console)
{
    const bool generator = isGenerator(instrument);
    // An empty string here means that the instrument has none; it turns into - on the plain line
    // and into null in JSON.
    const QString instr = instrument.corePort ? instrResource(instrument.address) : QString();
    const QString socket =
        instrument.socketPort ? socketResource(instrument.address, instrument.socketPort) : QString();
    // What the instrument itself said, cut; JSON escapes control characters itself.
    const QString idn = QString::fromUtf8(instrument.idn.left(maxFieldChars * 4));
    // The byte limit above leaves 1024 bytes, and UTF-8 needs at most 4 for a character, so it
    // does not reach into the first 256. This cut then counts characters.
    const auto cut = [](const QString &text) {
        return text.size() > maxFieldChars ? text.left(maxFieldChars) + QStringLiteral("...") : text;
    };
    const auto orDash = [](const QString &text) { return text.isEmpty() ? QStringLiteral("-") : text; };
    // The free text stands last, where its spaces do not shift the fields that a script picks by
    // number; the - of an absent field keeps them in place too.
    const QString plain =
        QStringList{generator ? QStringLiteral("generator") : QStringLiteral("other"), orDash(instr),
                    orDash(socket), orDash(shownField(instrument.webUrl)),
                    instrument.answered ? shownField(idn)
                                        : QStringLiteral("(no answer to *IDN?: %1)").arg(instrument.failure)}
            .join(QLatin1Char(' '));
    const auto orNull = [](const QString &text) { return text.isEmpty() ? QJsonValue() : QJsonValue(text); };
    QJsonObject txt;
    for (auto record = instrument.txt.cbegin(); record != instrument.txt.cend(); ++record)
        txt.insert(cut(QString::fromUtf8(record.key())), cut(QString::fromUtf8(record.value())));
    QJsonObject object{{QStringLiteral("generator"), generator},
                       {QStringLiteral("address"), instrument.address.toString()},
                       {QStringLiteral("name"), orNull(cut(instrument.name))},
                       {QStringLiteral("instr"), orNull(instr)},
                       {QStringLiteral("socket"), orNull(socket)},
                       {QStringLiteral("web"), orNull(cut(instrument.webUrl))},
                       {QStringLiteral("idn"), instrument.answered ? QJsonValue(cut(idn)) : QJsonValue()},
                       {QStringLiteral("found_by"), QJsonArray::fromStringList(instrument.foundBy)}};
    // These two keys are left out when there is nothing to say, while those above are always
    // present, if need be as null.
    if (!instrument.answered)
        object.insert(QStringLiteral("failure"), instrument.failure);
    if (!txt.isEmpty())
        object.insert(QStringLiteral("txt"), txt);
    console.result(plain, object);
}

// Answers come in while the loop runs for timeoutMs; the broadcast goes out
// again halfway, as a datagram may be lost. False when interrupted.
bool collect(Vxi11Finder *finder, bool broadcasting, int timeoutMs)
{
    QEventLoop loop;
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    // The finder is the timer's context, so the second broadcast is dropped with it when an
    // interruption ends the wait before halfway. Its error is ignored, as the first broadcast did
    // go out.
    if (broadcasting)
        QTimer::singleShot(timeoutMs / 2, finder, [finder] {
            QString ignored;
            finder->broadcast(&ignored);
        });
    // The signal is seen by asking every 50 ms. Leaving with 1 tells an interruption from quit(),
    // which makes exec() return 0.
    QTimer interrupt;
    QObject::connect(&interrupt, &QTimer::timeout, &loop, [&loop] {
        if (interrupted())
            loop.exit(1);
    });
    interrupt.start(50);
    return loop.exec() == 0;
}

} // namespace

bool isGeneratorIdentification(const QByteArray &idn)
{
    const QList<QByteArray> fields = idn.split(',');
    // The size is tested first, as a reply without a comma has no second field to read. Spaces
    // around the fields do not matter, case does, and what follows the model, such as a serial
    // number, is not looked at.
    return fields.size() >= 2 && fields.at(0).trimmed() == instrumentManufacturer.toUtf8()
           && fields.at(1).trimmed() == instrumentModel.toUtf8();
}

int discoverCommand(const GlobalOptions &, const Console &console, const QStringList &arguments)
{
    QCommandLineParser parser;
    const QCommandLineOption timeout(QStringLiteral("timeout"), QStringLiteral("Seconds to wait."),
                                     QStringLiteral("S"), QString::number(defaultTimeoutS));
    parser.addOption(timeout);
    int code = ExitOk;
    if (!beginCommand(parser, arguments, console, usage, discoverHelp, &code))
        return code;
    double seconds = 0;
    if (!parseTimeout(parser.value(timeout), &seconds))
        return console.fail(ExitUsage, QStringLiteral("--timeout takes seconds, more than 0 and up to %1: %2")
                                           .arg(maxTimeoutS)
                                           .arg(parser.value(timeout)));
    // Spent twice, once collecting and once more as the limit for the *IDN? queries, which run
    // side by side: 2.5 s gives 2500 ms, and a run of about 5 s at the longest.
    const int timeoutMs = int(seconds * 1000);

    MdnsBrowser browser;
    QString error;
    // Neither way of searching is a must. A failure is told and the other way goes on; if both
    // fail, the wait still runs and ends with nothing found.
    if (!browser.browse({scpiRawServiceType, lxiServiceType, vxi11ServiceType}, &error))
        console.message(QStringLiteral("DNS-SD not browsed: ") + error);
    Vxi11Finder finder;
    const bool broadcasting = finder.broadcast(&error);
    if (!broadcasting)
        console.message(error);
    if (!collect(&finder, broadcasting, timeoutMs))
        return interruptExitCode();

    QVector<Instrument> dnssd = fromDnssd(browser.found());
    QVector<Instrument> vxi11;
    // Kept apart from the DNS-SD instruments for now, because merged() pairs the two by
    // identifications that only identify() brings.
    for (const Vxi11Answer &answer : finder.found()) {
        Instrument instrument;
        instrument.address = answer.address;
        instrument.corePort = answer.corePort;
        instrument.foundBy = QStringList{QStringLiteral("vxi-11")};
        vxi11.append(instrument);
    }
    // These point into both vectors, so neither may grow until identify() has returned: growing
    // could move the elements away from under the threads.
    QVector<Instrument *> everyOne;
    for (QVector<Instrument> *found : {&dnssd, &vxi11})
        for (Instrument &instrument : *found)
            everyOne.append(&instrument);
    identify(everyOne, timeoutMs);
    const QVector<Instrument> instruments = merged(dnssd, vxi11);
    for (const Instrument &instrument : instruments)
        print(instrument, console);
    // An instrument that is no generator, or that did not answer, counts as found, so a script
    // that wants a generator must look at the first field.
    if (instruments.isEmpty()) {
        console.message(QStringLiteral("nothing found in %1 s").arg(seconds));
        return ExitDevice;
    }
    return ExitOk;
}

} // namespace ddsctl
