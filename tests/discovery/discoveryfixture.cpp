// The discovery suite's stand-in for what the web panel will add to serve:
// the LXI identification document and the _http/_lxi announcements, made
// by the same functions serve uses, for an identity given on the command
// line.
//
//   discovery-fixture xml|announce --listen ADDR --port PORT --ident LINE
//                     --scpi-port N [--vxi11] [--web-port N]
//
// xml prints the document for a client that reached ADDR; announce
// announces until its stdin closes, printing "announced NAME" each time.
#include "instrumentidentity.h"
#include "lxiidentification.h"
#include "mdnsannouncer.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <cstdio>
#include <unistd.h>

using namespace ddsctl;

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption listen(QStringLiteral("listen"), QString(), QStringLiteral("ADDR"));
    const QCommandLineOption port(QStringLiteral("port"), QString(), QStringLiteral("PORT"));
    const QCommandLineOption ident(QStringLiteral("ident"), QString(), QStringLiteral("LINE"));
    const QCommandLineOption scpiPort(QStringLiteral("scpi-port"), QString(), QStringLiteral("N"));
    const QCommandLineOption vxi11(QStringLiteral("vxi11"), QString());
    const QCommandLineOption webPort(QStringLiteral("web-port"), QString(), QStringLiteral("N"));
    parser.addOptions({listen, port, ident, scpiPort, vxi11, webPort});
    parser.addPositionalArgument(QStringLiteral("mode"), QStringLiteral("xml or announce"));
    parser.process(app);
    const QString mode = parser.positionalArguments().value(0);
    const QHostAddress address(parser.value(listen));
    if ((mode != QLatin1String("xml") && mode != QLatin1String("announce")) || address.isNull()) {
        std::fputs("usage: discovery-fixture xml|announce --listen ADDR --port PORT --ident LINE "
                   "--scpi-port N [--vxi11] [--web-port N]\n",
                   stderr);
        return 2;
    }
    InstrumentIdentity identity = deviceIdentity(parser.value(port), parser.value(ident).toUtf8());
    identity.scpiPort = quint16(parser.value(scpiPort).toUInt());
    identity.vxi11 = parser.isSet(vxi11);
    identity.webPort = quint16(parser.value(webPort).toUInt());

    if (mode == QLatin1String("xml")) {
        const QByteArray xml = lxiIdentificationXml(withNetworkFacts(identity, address));
        std::fwrite(xml.constData(), 1, size_t(xml.size()), stdout);
        return 0;
    }
    MdnsAnnouncer announcer(identity, address);
    QObject::connect(&announcer, &MdnsAnnouncer::announced, [](const QString &name) {
        std::printf("announced %s\n", qPrintable(name));
        std::fflush(stdout);
    });
    QString error;
    if (!announcer.start(&error)) {
        std::fprintf(stderr, "discovery-fixture: %s\n", qPrintable(error));
        return 1;
    }
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [] {
        char byte;
        if (::read(STDIN_FILENO, &byte, 1) <= 0)
            QCoreApplication::quit();
    });
    return QCoreApplication::exec();
}
