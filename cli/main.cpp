// ddsctl: the generator from scripts and shells.
#include "calibratecommand.h"
#include "commands.h"
#include "discovercommand.h"
#include "responsecommand.h"
#include "servecommand.h"
#include "session.h"
#include "tablecommand.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include <memory>

#include <cstdio>
#include <functional>

namespace {

const char helpText[] =
    "usage: ddsctl [--port PORT] [--json] [--wait MS] COMMAND ...\n"
    "\n"
    "Commands:\n"
    "  ports [--probe]            serial ports, then QOFONWEX_EXTRA_PORTS; --probe identifies each\n"
    "  identify                   the handshake; prints the device's identification line\n"
    "  run WAVE FREQ [--table FILE]\n"
    "                             WAVE sine|triangle|ramp-up|ramp-down|arb (sin, tri, up, down);\n"
    "                             arb uploads FILE first; prints the device's reply\n"
    "  load FILE                  uploads a table file without starting it\n"
    "  stop                       a break: the output stops\n"
    "  sweep START STOP [--steps N | --step HZ] [--log] [--dwell MS] [--wave WAVE]\n"
    "        [--up-down] [--repeat N] [--stop]\n"
    "                             a stepped sweep on absolute deadlines\n"
    "  table make EXPR | from-csv FILE | from-wav FILE | show FILE ...\n"
    "                             a table from a formula, a CSV column or a recording; its picture\n"
    "                             (table --help for each)\n"
    "  response START STOP --capture DEVICE [...] | response analyse CAPTURE.wav --log SWEEP.jsonl\n"
    "                             a frequency response: a sweep recorded by a sound card, or analysed later\n"
    "  calibrate show | set PPM | clear | measured HZ [--at HZ]\n"
    "        | capture --capture DEVICE [--at HZ] [--seconds S] [--card-ppm P]\n"
    "                             the board's frequency correction, kept in its EEPROM: shown, set,\n"
    "                             cleared, or worked out from a counter's reading or a recording\n"
    "  serve [--listen ADDR:PORT] [--max-clients N]\n"
    "                             the generator as a SCPI network instrument (raw socket, default\n"
    "                             127.0.0.1:5025; SCPI has no authentication: name another address\n"
    "                             only on a network you trust)\n"
    "  discover [--timeout S]     generators on the network (DNS-SD and VXI-11 broadcast): their\n"
    "                             VISA resources, web panel and identification\n"
    "\n"
    "Options:\n"
    "  --port PORT   device name or path; default $DDS_PORT, else auto: the one generator among\n"
    "                the USB serial ports (ttyUSB*, ttyACM*) and QOFONWEX_EXTRA_PORTS\n"
    "  --json        one JSON object per line (JSON Lines) instead of plain lines\n"
    "  --wait MS     how long a board that resets when its port opens may take to answer\n"
    "                (default 2500)\n"
    "  -h, --help    this help (COMMAND --help for a command's own)\n"
    "  --version     the version\n"
    "\n"
    "Frequencies: 1000, 440.5, 1k, 2.5kHz, 20Hz; 0..50000 Hz.\n"
    "\n"
    "Exit codes: 0 done; 1 the device did not identify, answered ERR or did not answer;\n"
    "2 usage or bad input; 3 the port cannot be opened or was lost; 130 interrupted.\n";

struct Command {
    const char *name;
    std::function<int(const ddsctl::GlobalOptions &, const ddsctl::Console &, const QStringList &)> run;
};

} // namespace

int main(int argc, char *argv[])
{
    std::unique_ptr<QCoreApplication> app;
    if (ddsctl::tableNeedsGui(argc, argv) || ddsctl::responseNeedsGui(argc, argv)) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        app = std::make_unique<QGuiApplication>(argc, argv);
    } else {
        app = std::make_unique<QCoreApplication>(argc, argv);
    }
    QCoreApplication::setApplicationName(QStringLiteral("ddsctl"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QOFONWEX_VERSION));
    ddsctl::installInterruptHandlers();

    QStringList arguments = QCoreApplication::arguments().mid(1);
    ddsctl::GlobalOptions options;
    QString error;
    const bool optionsRead = ddsctl::takeGlobalOptions(&arguments, &options, &error);
    const ddsctl::Console console(options.json);
    if (!optionsRead)
        return console.fail(ddsctl::ExitUsage, error);

    const QString name = arguments.value(0);
    if (name.isEmpty() || name == QLatin1String("-h") || name == QLatin1String("--help")
        || name == QLatin1String("help")) {
        std::fputs(helpText, name.isEmpty() ? stderr : stdout);
        return name.isEmpty() ? ddsctl::ExitUsage : ddsctl::ExitOk;
    }
    if (name == QLatin1String("--version")) {
        std::printf("ddsctl %s\n", QOFONWEX_VERSION);
        return ddsctl::ExitOk;
    }

    const Command commands[] = {
        {"ports", ddsctl::portsCommand},       {"identify", ddsctl::identifyCommand},
        {"run", ddsctl::runCommand},           {"load", ddsctl::loadCommand},
        {"stop", ddsctl::stopCommand},         {"sweep", ddsctl::sweepCommand},
        {"table", ddsctl::tableCommand},       {"response", ddsctl::responseCommand},
        {"serve", ddsctl::serveCommand},       {"calibrate", ddsctl::calibrateCommand},
        {"discover", ddsctl::discoverCommand},
    };
    for (const Command &command : commands)
        if (name == QLatin1String(command.name))
            return command.run(options, console, arguments.mid(1));
    return console.fail(ddsctl::ExitUsage,
                        QStringLiteral("unknown command \"%1\"; ddsctl --help lists them").arg(name));
}
