// ddsctl: the generator from scripts and shells.
// Built twice: as ddsctl, with every command but serve and discover, which it
// hands to ddsctl-serve (DDSCTL_NETWORK_PART: those two alone), so that the
// network's libraries are loaded by the commands that use them only.
#include "console.h"
#include "namebytes.h"
#include "options.h"
#include "signals.h"
#include "wirelog.h"
#ifdef DDSCTL_NETWORK_PART
#include "discovercommand.h"
#include "servecommand.h"
#else
#include "calibratecommand.h"
#include "commands.h"
#include "responsecommand.h"
#include "tablecommand.h"

#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#endif

#include <QCoreApplication>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <unistd.h>

namespace {

// Both programs carry this whole text, so the help reads the same whichever of them answers. The
// list of commands is written by hand: one added to a table in dispatch() does not appear here by
// itself.
const char helpText[] =
    "usage: ddsctl [--port PORT] [--json] [--wait MS] [--direct] [-v] [-q] COMMAND ...\n"
    "\n"
    "Commands (ddsctl COMMAND --help lists each one's options, defaults and an example):\n"
    "  ports [--probe]            serial ports, then QOFONWEX_EXTRA_PORTS (served ones marked);\n"
    "                             --probe identifies each\n"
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
    "  response START STOP --capture DEVICE [...] | response analyse CAPTURE.wav --log SWEEP.jsonl\n"
    "                             a frequency response: a sweep recorded by a sound card, or analysed later\n"
    "  calibrate show | set PPM | clear | measured HZ [--at HZ]\n"
    "        | capture --capture DEVICE [--at HZ] [--seconds S] [--card-ppm P]\n"
    "                             the board's frequency correction, kept in its EEPROM: shown, set,\n"
    "                             cleared, or worked out from a counter's reading or a recording\n"
    "  serve [--listen ADDR:PORT] [--max-clients N] [--vxi11 | --no-vxi11] [--http ADDR:PORT|off]\n"
    "                             the generator as a SCPI network instrument: a raw socket (default\n"
    "                             127.0.0.1:5025) and VXI-11 (TCPIP::HOST::INSTR) when a portmapper\n"
    "                             runs; --vxi11 makes VXI-11 a must, --no-vxi11 leaves it out. SCPI has\n"
    "                             no authentication: name another address only on a network you trust.\n"
    "                             A web panel too (default 127.0.0.1:8080; a token on other addresses),\n"
    "                             and a local socket for this machine's commands. serve --status: the\n"
    "                             ports served here\n"
    "  discover [--timeout S]     generators on the network (DNS-SD and VXI-11 broadcast): their\n"
    "                             VISA resources, web panel and identification\n"
    "\n"
    "Options:\n"
    "  --port PORT    device name or path; default $DDS_PORT, else auto: the generator remembered\n"
    "                 last (in $XDG_CONFIG_HOME/qofonwex/ports.ini) when it is there, else the one\n"
    "                 generator among the USB serial ports (ttyUSB*, ttyACM*) and\n"
    "                 QOFONWEX_EXTRA_PORTS; ports held by another program are not opened\n"
    "  --json         one JSON object per line (JSON Lines) instead of plain lines; errors on\n"
    "                 stderr as {\"error\": ..., \"exit\": N}\n"
    "  --wait MS      how long a board that resets when its port opens may take to answer\n"
    "                 (default 2500)\n"
    "  --direct       open the port even when a running serve holds it (then it is busy);\n"
    "                 without it, a served port's commands go through serve's local socket\n"
    "  -v, --verbose  every frame and reply on the wire on stderr, with milliseconds (through\n"
    "                 serve: the SCPI lines)\n"
    "  -q, --quiet    no progress line (shown on stderr when it is a terminal)\n"
    "  -h, --help     this help\n"
    "  --version      the version\n"
    "\n"
    "Frequencies: 1000, 440.5, 1k, 2.5kHz, 20Hz; 0..50000 Hz.\n"
    "\n"
    "Exit codes: 0 done; 1 the device did not identify, answered ERR, did not answer or sent an\n"
    "incomplete reply; 2 usage or bad input; 3 the port cannot be opened, is busy or was lost (a\n"
    "write that timed out: the device took nothing), or an output could not be written; 128 + N\n"
    "after signal N (130 SIGINT, 131 SIGQUIT, 129 SIGHUP, 141 SIGPIPE, 143 SIGTERM): a sweep or a\n"
    "command still setting the device stops and sends a break, so the output stops; one that has\n"
    "done what it was asked leaves the output so.\n";

// Each command gets the global options, the console and its own arguments without its name, and
// returns the exit code.
struct Command {
    const char *name;
    std::function<int(const ddsctl::GlobalOptions &, const ddsctl::Console &, const QStringList &)> run;
};

#ifndef DDSCTL_NETWORK_PART
// main()'s argv, ended by a null pointer as execv() needs it. The global options are still in it,
// since takeGlobalOptions() works on a separate list, and so ddsctl-serve can read them for
// itself.
char **programArguments = nullptr;

// ddsctl-serve beside this program (a build), else where the package puts it.
QString networkProgram()
{
    // The link leads to the running binary, so its directory is right even when ddsctl was started
    // by way of PATH or a symlink.
    const QString beside =
        QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath() + QStringLiteral("/ddsctl-serve");
    // A missing file is not executable either, so both cases end at the path fixed when the
    // program was built.
    return QFileInfo(beside).isExecutable() ? beside : QStringLiteral(DDSCTL_SERVE_INSTALLED);
}

// serve and discover: ddsctl-serve takes over this process, with the same arguments.
int networkCommand(const ddsctl::GlobalOptions &, const ddsctl::Console &console, const QStringList &)
{
    // When execv() succeeds it does not return: the process keeps its id and its terminal, and the
    // exit code is that of ddsctl-serve. Signal handlers do not outlast it, which is why the other
    // program's main() installs its own. The encoded name is kept in a variable so that its bytes
    // live through the call.
    const QByteArray program = QFile::encodeName(networkProgram());
    ::execv(program.constData(), programArguments);
    // Reached only when execv() failed, for instance because the program is not installed.
    return console.fail(ddsctl::ExitUsage, QStringLiteral("cannot run %1: %2")
                                               .arg(QString::fromLocal8Bit(program),
                                                    QString::fromLocal8Bit(std::strerror(errno))));
}
#endif

int dispatch(const ddsctl::GlobalOptions &options, const ddsctl::Console &console,
             const QStringList &arguments)
{
    // value() gives an empty string for an empty list, where at() would be out of range.
    const QString name = arguments.value(0);
    if (name.isEmpty() || name == QLatin1String("-h") || name == QLatin1String("--help")
        || name == QLatin1String("help")) {
        // Without a command the help is an error message and the code says usage; asked for, it is
        // a result on stdout and succeeds if it could be written.
        if (name.isEmpty())
            return console.fail(ddsctl::ExitUsage, QString::fromLatin1(helpText).trimmed());
        return ddsctl::Console::write(helpText) ? ddsctl::ExitOk : ddsctl::ExitIo;
    }
    if (name == QLatin1String("--version"))
        return ddsctl::Console::write("ddsctl " QOFONWEX_VERSION "\n") ? ddsctl::ExitOk : ddsctl::ExitIo;

#ifdef DDSCTL_NETWORK_PART
    // This program is started with the complete arguments of ddsctl, so it reads the global
    // options again and finds the command by the same name. Other names end as unknown here.
    const Command commands[] = {
        {"serve", ddsctl::serveCommand},
        {"discover", ddsctl::discoverCommand},
    };
#else
    // serve and discover must stay in this table, with networkCommand() behind them, or ddsctl
    // would call them unknown instead of handing them on.
    const Command commands[] = {
        {"ports", ddsctl::portsCommand}, {"identify", ddsctl::identifyCommand},
        {"run", ddsctl::runCommand},     {"load", ddsctl::loadCommand},
        {"stop", ddsctl::stopCommand},   {"sweep", ddsctl::sweepCommand},
        {"table", ddsctl::tableCommand}, {"response", ddsctl::responseCommand},
        {"serve", networkCommand},       {"calibrate", ddsctl::calibrateCommand},
        {"discover", networkCommand},
    };
#endif
    // The whole name must match, case included; abbreviations are not taken.
    for (const Command &command : commands)
        if (name == QLatin1String(command.name))
            return command.run(options, console, arguments.mid(1));
    return console.fail(ddsctl::ExitUsage,
                        QStringLiteral("unknown command \"%1\"; ddsctl --help lists them").arg(name));
}

} // namespace

int main(int argc, char *argv[])
{
    // Declared first and so destroyed last, after the console, the options and all else in main()
    // that may use Qt.
    std::unique_ptr<QCoreApplication> app;
#ifdef DDSCTL_NETWORK_PART
    app = std::make_unique<QCoreApplication>(argc, argv);
#else
    programArguments = argv;
    // This reads the bare argv, because the kind of application must be settled before there is
    // one to ask for its arguments. Commands that draw nothing are spared the graphical start.
    if (ddsctl::tableNeedsGui(argc, argv) || ddsctl::responseNeedsGui(argc, argv)) {
        // Must be set before the constructor, which picks the platform. Offscreen needs no
        // display, so pictures can be drawn over ssh or from a cron job.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        app = std::make_unique<QGuiApplication>(argc, argv);
    } else {
        app = std::make_unique<QCoreApplication>(argc, argv);
    }
#endif
    // Before the arguments are read: a file name that is not UTF-8 is opened as given.
    ddsctl::keepNamesAsBytes();
    QCoreApplication::setApplicationName(QStringLiteral("ddsctl"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QOFONWEX_VERSION));
    // Installed before a command can open a port. From here on a signal is something commands ask
    // about through interrupted(), which leaves them the time to send the break that stops the
    // output.
    ddsctl::installInterruptHandlers();

    // takeGlobalOptions() takes its options out of this list, so that what is left starts with the
    // command's name, as dispatch() expects.
    QStringList arguments = QCoreApplication::arguments().mid(1);
    ddsctl::GlobalOptions options;
    QString error;
    // A failure is only noted here, because the console that has to report it does not exist yet.
    const bool optionsRead = ddsctl::takeGlobalOptions(&arguments, &options, &error);
    // A bad global option is answered in the form asked for, wherever --json stands.
    const ddsctl::Console console(options.json
                                      || QCoreApplication::arguments().contains(QStringLiteral("--json")),
                                  false, !options.quiet);
    // Taken from the console and not from the options, which may have been read only in part, so
    // that both kinds of message have the same form.
    ddsctl::setInterruptMessageJson(console.json());
    if (!optionsRead)
        return console.fail(ddsctl::ExitUsage, error);
    // Before the command runs, so that the first frame of its session is logged too.
    if (options.verbose)
        ddsctl::installWireLog();

    const int code = dispatch(options, console, arguments);
    // Results that could not reach stdout (a full disk behind a redirect) fail a command that did not.
    if (code == ddsctl::ExitOk && !ddsctl::Console::stdoutError().isEmpty())
        return console.fail(ddsctl::ExitIo,
                            QStringLiteral("cannot write to stdout: %1").arg(ddsctl::Console::stdoutError()));
    // A signal that came while the command still succeeded shows in the code, 130 after SIGINT for
    // example. A command that failed keeps its own code, and a failed stdout is reported ahead of
    // the signal.
    if (code == ddsctl::ExitOk && ddsctl::interrupted())
        return ddsctl::interruptExitCode();
    return code;
}
