#include "tablecommand.h"

#include "tablecsv.h"
#include "tablemake.h"
#include "tablepicture.h"
#include "tablevalues.h"
#include "tablewav.h"

#include "tablefile.h"

#include <QBuffer>
#include <QCommandLineParser>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <climits>
#include <cmath>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

namespace ddsctl {

namespace {

const char usageText[] =
    "usage: ddsctl table make EXPR [-o FILE] [--raw]\n"
    "       ddsctl table from-csv FILE [--column N] [--skip-header] [-o FILE]\n"
    "       ddsctl table from-wav FILE [--channel N] [--start SECONDS] [--period auto|SECONDS] [-o FILE]\n"
    "       ddsctl table show FILE [--png OUT.png | --svg OUT.svg]\n"
    "\n"
    "  make      EXPR at 128 points of one period; names: %1\n"
    "            e.g. ddsctl table make 'sin(x)+0.3*sin(3*x)' -o harmonic.table\n"
    "  from-csv  one column of numbers (comma, semicolon or tab between cells; counted from 1)\n"
    "            e.g. ddsctl table from-csv scope.csv --column 2 --skip-header -o scope.table\n"
    "  from-wav  one period of a recording, found from the signal or given in seconds\n"
    "            e.g. ddsctl table from-wav violin.wav --start 0.5 -o violin.table\n"
    "  show      the table in the terminal, or as an image with axes\n"
    "            e.g. ddsctl table show violin.table --png violin.png\n"
    "\n"
    "Tables are scaled to fill 0..255 (make --raw: rounded and limited instead). Without -o, or\n"
    "with -o -, the table goes to stdout: 128 lines, one value 0..255 each. A FILE of - is stdin.\n";

QString usage()
{
    return QString::fromLatin1(usageText).arg(QLatin1String(expressionNames));
}

const QCommandLineOption outputOption({QStringLiteral("o"), QStringLiteral("output")},
                                      QStringLiteral("Where the table goes (- for stdout)."),
                                      QStringLiteral("FILE"), QStringLiteral("-"));

// The subcommand's own options; false with the exit code in *code after
// --help or a usage error.
bool parse(QCommandLineParser &parser, const QStringList &arguments, int positionals, const Console &console,
           int *code)
{
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("This help."));
    parser.addOption(help);
    if (!parser.parse(QStringList(QStringLiteral("ddsctl")) + arguments.mid(1))) {
        QString text = parser.errorText();
        if (arguments.value(0) == QLatin1String("make"))
            text += QStringLiteral(" (an expression starting with - goes after --: table make -- '-t')");
        *code = console.fail(ExitUsage, text + QLatin1Char('\n') + usage());
        return false;
    }
    if (parser.isSet(help)) {
        Console::write(usage().toUtf8());
        *code = ExitOk;
        return false;
    }
    if (parser.positionalArguments().size() != positionals) {
        *code = console.fail(ExitUsage, usage());
        return false;
    }
    return true;
}

// The whole of an input, FILE or - for stdin, up to limit bytes.
bool readInput(const QString &path, qint64 limit, QByteArray *bytes, QString *error)
{
    if (path != QLatin1String("-") && QFileInfo(path).isDir()) {
        *error = QStringLiteral("%1 is a directory").arg(path);
        return false;
    }
    QFile file;
    const bool opened = path == QLatin1String("-") ? file.open(stdin, QIODevice::ReadOnly)
                                                   : (file.setFileName(path), file.open(QIODevice::ReadOnly));
    if (!opened) {
        *error = QStringLiteral("cannot open %1: %2").arg(path, file.errorString());
        return false;
    }
    *bytes = file.read(limit + 1);
    if (bytes->size() > limit) {
        *error =
            QStringLiteral("%1 is larger than %2 MiB: not one waveform's data").arg(path).arg(limit >> 20);
        return false;
    }
    return true;
}

int writeOutput(const QString &path, const QByteArray &bytes, const Console &console)
{
    if (path == QLatin1String("-")) {
        Console::write(bytes);
        return ExitOk;
    }
    // A regular file is replaced whole or not at all; a device, FIFO or
    // /dev/stdout is written in place, since renaming over it would replace
    // the node itself.
    const QFileInfo info(path);
    if (info.exists() && !info.isFile()) {
        if (info.isDir())
            return console.fail(ExitUsage, QStringLiteral("cannot write %1: it is a directory").arg(path));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.flush())
            return console.fail(ExitUsage,
                                QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
        return ExitOk;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        return console.fail(ExitUsage, QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
    return ExitOk;
}

int writeScaled(const QVector<double> &values, const QString &path, const Console &console)
{
    if (isConstant(values))
        console.message(QStringLiteral("every value is the same: the table is the mid-scale 128"));
    return writeOutput(path, ddslink::tableText(scaleToTable(values)), console);
}

int makeCommand(const Console &console, const QStringList &arguments)
{
    QCommandLineParser parser;
    const QCommandLineOption raw(QStringLiteral("raw"), QStringLiteral("Round and limit, do not scale."));
    parser.addOptions({outputOption, raw});
    int code = ExitOk;
    if (!parse(parser, arguments, 1, console, &code))
        return code;
    QVector<double> values;
    QString error;
    if (!evaluateExpression(parser.positionalArguments().at(0), &values, &error))
        return console.fail(ExitUsage, error);
    if (!parser.isSet(raw))
        return writeScaled(values, parser.value(outputOption), console);
    int limited = 0;
    const QByteArray table = limitToTable(values, &limited);
    if (limited > 0)
        console.message(
            QStringLiteral("%1 of %2 values outside 0..255 were limited").arg(limited).arg(values.size()));
    return writeOutput(parser.value(outputOption), ddslink::tableText(table), console);
}

int fromCsvCommand(const Console &console, const QStringList &arguments)
{
    QCommandLineParser parser;
    const QCommandLineOption column(QStringLiteral("column"), QStringLiteral("The column, from 1."),
                                    QStringLiteral("N"), QStringLiteral("1"));
    const QCommandLineOption skipHeader(QStringLiteral("skip-header"),
                                        QStringLiteral("Skip the first line."));
    parser.addOptions({outputOption, column, skipHeader});
    int code = ExitOk;
    if (!parse(parser, arguments, 1, console, &code))
        return code;
    int columnNumber = 0;
    if (!parseInt(parser.value(column), 1, INT_MAX, &columnNumber))
        return console.fail(
            ExitUsage, QStringLiteral("--column takes a number from 1: \"%1\"").arg(parser.value(column)));
    const QString path = parser.positionalArguments().at(0);
    QByteArray bytes;
    QString error;
    if (!readInput(path, maxCsvBytes, &bytes, &error))
        return console.fail(ExitUsage, error);
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QVector<double> values;
    if (!readCsvColumn(buffer, columnNumber, parser.isSet(skipHeader), &values, &error))
        return console.fail(ExitUsage, QStringLiteral("%1: %2").arg(path, error));
    return writeScaled(resamplePeriod(values, ddslink::tableSize), parser.value(outputOption), console);
}

// A length in seconds above 0.
bool seconds(const QString &text, bool allowZero, double *value)
{
    bool ok = false;
    *value = text.toDouble(&ok);
    return ok && std::isfinite(*value) && (*value > 0 || (allowZero && *value == 0));
}

constexpr double maxPeriodSeconds = 60;

int fromWavCommand(const Console &console, const QStringList &arguments)
{
    QCommandLineParser parser;
    const QCommandLineOption channel(QStringLiteral("channel"), QStringLiteral("The channel, from 1."),
                                     QStringLiteral("N"), QStringLiteral("1"));
    const QCommandLineOption start(QStringLiteral("start"), QStringLiteral("Where the period starts."),
                                   QStringLiteral("SECONDS"), QStringLiteral("0"));
    const QCommandLineOption period(QStringLiteral("period"), QStringLiteral("auto, or the period's length."),
                                    QStringLiteral("SECONDS"), QStringLiteral("auto"));
    parser.addOptions({outputOption, channel, start, period});
    int code = ExitOk;
    if (!parse(parser, arguments, 1, console, &code))
        return code;
    int channelNumber = 0;
    double startAt = 0, given = 0;
    const bool automatic = parser.value(period) == QLatin1String("auto");
    if (!parseInt(parser.value(channel), 1, INT_MAX, &channelNumber))
        return console.fail(
            ExitUsage, QStringLiteral("--channel takes a number from 1: \"%1\"").arg(parser.value(channel)));
    if (!seconds(parser.value(start), true, &startAt))
        return console.fail(ExitUsage,
                            QStringLiteral("--start takes seconds from 0: \"%1\"").arg(parser.value(start)));
    // A table is one period of a waveform; a minute bounds what is read into memory.
    if (!automatic && (!seconds(parser.value(period), false, &given) || given > maxPeriodSeconds))
        return console.fail(ExitUsage,
                            QStringLiteral("--period takes auto or seconds above 0, up to %1: \"%2\"")
                                .arg(maxPeriodSeconds)
                                .arg(parser.value(period)));

    const QString path = parser.positionalArguments().at(0);
    if (QFileInfo(path).isDir())
        return console.fail(ExitUsage, QStringLiteral("%1 is a directory").arg(path));
    Recording recording;
    QString error;
    // Detection looks at one second: two periods of the lowest tone and many of the others.
    if (!readRecording(path, channelNumber, startAt, automatic ? 1.0 : given + 0.01, &recording, &error))
        return console.fail(ExitUsage, QStringLiteral("%1: %2").arg(path, error));
    const QVector<double> &samples = recording.samples;
    const QString from = QStringLiteral("from %1 s").arg(recording.start);

    double periodSamples = given * recording.rate;
    if (automatic) {
        const QString hint = QStringLiteral("; give it with --period SECONDS");
        if (samples.size() < 64)
            return console.fail(ExitUsage,
                                QStringLiteral("%1: only %2 sample(s) %3: too short to find a period%4")
                                    .arg(path)
                                    .arg(samples.size())
                                    .arg(from, hint));
        if (rms(samples) < 1e-4)
            return console.fail(
                ExitUsage,
                QStringLiteral("%1: silent %2 (below -80 dBFS): no period to find%3").arg(path, from, hint));
        periodSamples = findPeriod(samples, recording.rate);
        if (periodSamples <= 0)
            return console.fail(ExitUsage, QStringLiteral("%1: no clear period %2 (looked for %3 to %4 Hz)%5")
                                               .arg(path, from)
                                               .arg(lowestHz)
                                               .arg(recording.rate / 2)
                                               .arg(hint));
        console.message(QStringLiteral("period %1 ms (%2 Hz) %3")
                            .arg(1000 * periodSamples / recording.rate, 0, 'g', 6)
                            .arg(recording.rate / periodSamples, 0, 'g', 6)
                            .arg(from));
    }
    if (samples.size() < periodSamples + 2)
        return console.fail(ExitUsage, QStringLiteral("%1: the recording ends before one period (%2 s) %3")
                                           .arg(path)
                                           .arg(periodSamples / recording.rate)
                                           .arg(from));
    return writeScaled(samplePeriod(samples, periodSamples, ddslink::tableSize), parser.value(outputOption),
                       console);
}

int terminalWidth()
{
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    bool ok = false;
    const int columns = qEnvironmentVariableIntValue("COLUMNS", &ok);
    return ok && columns > 0 ? columns : 80;
}

int showCommand(const Console &console, const QStringList &arguments)
{
    QCommandLineParser parser;
    const QCommandLineOption png(QStringLiteral("png"), QStringLiteral("A PNG image."),
                                 QStringLiteral("OUT"));
    const QCommandLineOption svg(QStringLiteral("svg"), QStringLiteral("An SVG image."),
                                 QStringLiteral("OUT"));
    parser.addOptions({png, svg});
    int code = ExitOk;
    if (!parse(parser, arguments, 1, console, &code))
        return code;
    if (parser.isSet(png) && parser.isSet(svg))
        return console.fail(ExitUsage, QStringLiteral("one of --png and --svg, not both"));

    const QString path = parser.positionalArguments().at(0);
    QByteArray bytes, table;
    QString error;
    if (!readInput(path, ddslink::maxTableRead, &bytes, &error))
        return console.fail(ExitUsage, error);
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    if (!ddslink::readTable(buffer, &table, &error))
        return console.fail(ExitUsage, QStringLiteral("cannot read table %1: %2").arg(path, error));

    if (!parser.isSet(png) && !parser.isSet(svg)) {
        Console::write(terminalPicture(table, terminalWidth()).toUtf8());
        return ExitOk;
    }
    QByteArray image;
    const bool made = parser.isSet(png) ? tablePng(table, &image, &error) : tableSvg(table, &image, &error);
    if (!made)
        return console.fail(ExitUsage, error);
    return writeOutput(parser.value(parser.isSet(png) ? png : svg), image, console);
}

} // namespace

int tableCommand(const GlobalOptions &options, const Console &console, const QStringList &arguments)
{
    Q_UNUSED(options) // no device: the port and --wait do not apply
    const QString name = arguments.value(0);
    if (name == QLatin1String("make"))
        return makeCommand(console, arguments);
    if (name == QLatin1String("from-csv"))
        return fromCsvCommand(console, arguments);
    if (name == QLatin1String("from-wav"))
        return fromWavCommand(console, arguments);
    if (name == QLatin1String("show"))
        return showCommand(console, arguments);
    if (name == QLatin1String("-h") || name == QLatin1String("--help")) {
        Console::write(usage().toUtf8());
        return ExitOk;
    }
    return console.fail(ExitUsage,
                        (name.isEmpty() ? QStringLiteral("table needs a subcommand\n")
                                        : QStringLiteral("unknown table command \"%1\"\n").arg(name))
                            + usage());
}

bool tableNeedsGui(int argc, char **argv)
{
    bool table = false;
    for (int i = 1; i < argc; ++i) {
        table = table || std::strcmp(argv[i], "table") == 0;
        if (table && (std::strncmp(argv[i], "--png", 5) == 0 || std::strncmp(argv[i], "--svg", 5) == 0))
            return true;
    }
    return false;
}

} // namespace ddsctl
