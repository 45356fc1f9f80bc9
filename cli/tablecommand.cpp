/*
 * Makes 128-value waveform tables from a formula, a CSV column or a recording, and draws or lists
 * existing ones. tableCommand picks a handler by the first word, and the handler runs parse, which
 * may already end the command with an exit code. The handlers that take a file check their options
 * and that the output is not the input before they read it. Results are built in memory and
 * written last, so a failed step leaves the output file as it was. The three makers share
 * writeScaled, which make bypasses for --raw.
 */
#include "tablecommand.h"

#include "commandline.h"
#include "outputfile.h"
#include "recordingfile.h"
#include "signals.h"
#include "tablecsv.h"
#include "tablemake.h"
#include "tablepicture.h"
#include "tablepresets.h"
#include "tablevalues.h"
#include "tablewav.h"

#include "tablefile.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>

#include <climits>
#include <cmath>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

namespace ddsctl {

namespace {

// The %1 is filled by overview(), so another % followed by a digit in this text would be taken as
// a placeholder as well.
const char overviewText[] =
    "usage: ddsctl table make EXPR [-o FILE] [--raw]\n"
    "       ddsctl table from-csv FILE [--column N] [--skip-header] [-o FILE]\n"
    "       ddsctl table from-wav FILE [--channel N] [--start SECONDS] [--period auto|SECONDS] [-o FILE]\n"
    "       ddsctl table show FILE [--png OUT.png | --svg OUT.svg]\n"
    "       ddsctl table presets\n"
    "\n"
    "  make      EXPR at 128 points of one period; names: %1\n"
    "            e.g. ddsctl table make 'sin(x)+0.3*sin(3*x)' -o harmonic.table\n"
    "  from-csv  one column of numbers (comma, semicolon or tab between cells; counted from 1)\n"
    "            e.g. ddsctl table from-csv scope.csv --column 2 --skip-header -o scope.table\n"
    "  from-wav  one period of a recording, found from the signal or given in seconds\n"
    "            e.g. ddsctl table from-wav violin.wav --start 0.5 -o violin.table\n"
    "  show      the table in the terminal, or as an image with axes\n"
    "            e.g. ddsctl table show violin.table --png violin.png\n"
    "  presets   the ready tables: their names, files and expressions; preset:NAME\n"
    "            stands for one wherever a table FILE goes\n"
    "            e.g. ddsctl run arb 1000 --table preset:heartbeat\n"
    "\n"
    "Tables are scaled to fill 0..255 (make --raw: rounded and limited instead). Without -o, or\n"
    "with -o -, the table goes to stdout: 128 lines, one value 0..255 each. A FILE of - is stdin.\n"
    "ddsctl table COMMAND --help lists a command's options.\n";

QString overview()
{
    return QString::fromLatin1(overviewText).arg(QLatin1String(expressionNames));
}

// Shared by the three makers. The default "-" is what sends a table to stdout when -o is absent,
// so the handlers need no separate case for it.
const OptionSpec outputOption{{QStringLiteral("o"), QStringLiteral("output")},
                              QStringLiteral("FILE"),
                              QStringLiteral("where the table goes, replaced whole; - for stdout"),
                              QStringLiteral("-")};

// The 128 for equal values is also announced by writeScaled; keep the two texts in step.
const QString tableOut =
    QStringLiteral("The table: 128 lines, one value 0..255 each, scaled so that the lowest "
                   "value is 0\nand the highest 255 (all equal: 128).");

CommandSpec makeSpec()
{
    return {
        QStringLiteral("table make"),
        QStringLiteral("EXPR [-o FILE] [--raw]"),
        QStringLiteral("EXPR evaluated with muparser at the points i = 0..127 of one period. ") + tableOut
            + QStringLiteral("\nAn expression that starts with - goes after --: table make -- '-sin(x)'."),
        {{QStringLiteral("EXPR"), QStringLiteral("names: ") + QLatin1String(expressionNames)}},
        {outputOption,
         {{QStringLiteral("raw")},
          QString(),
          QStringLiteral("round and limit the values to 0..255 instead of scaling them"),
          QString()}},
        {QStringLiteral("ddsctl table make 'sin(x)+0.3*sin(3*x)' -o harmonic.table")},
        1,
        1};
}

CommandSpec fromCsvSpec()
{
    return {
        QStringLiteral("table from-csv"),
        QStringLiteral("FILE [--column N] [--skip-header] [-o FILE]"),
        QStringLiteral("One column of numbers (cells between commas, semicolons or tabs, as the first line\n"
                       "shows) taken as one period and resampled to 128 points. ")
            + tableOut,
        {{QStringLiteral("FILE"), QStringLiteral("the CSV file, - for stdin; at most 64 MiB")}},
        {{{QStringLiteral("column")},
          QStringLiteral("N"),
          QStringLiteral("the column, counted from 1"),
          QStringLiteral("1")},
         {{QStringLiteral("skip-header")}, QString(), QStringLiteral("skip the first line"), QString()},
         outputOption},
        {QStringLiteral("ddsctl table from-csv scope.csv --column 2 --skip-header -o scope.table")},
        1,
        1};
}

CommandSpec fromWavSpec()
{
    return {QStringLiteral("table from-wav"),
            QStringLiteral("FILE [--channel N] [--start SECONDS] [--period auto|SECONDS] [-o FILE]"),
            QStringLiteral("One period of a recording (WAV, FLAC, AIFF ... as libsndfile reads them), found\n"
                           "in the second of sound after --start or given. ")
                + tableOut,
            {{QStringLiteral("FILE"), QStringLiteral("the recording")}},
            {{{QStringLiteral("channel")},
              QStringLiteral("N"),
              QStringLiteral("the channel, counted from 1"),
              QStringLiteral("1")},
             {{QStringLiteral("start")},
              QStringLiteral("SECONDS"),
              QStringLiteral("where the period starts"),
              QStringLiteral("0")},
             {{QStringLiteral("period")},
              QStringLiteral("SECONDS"),
              QStringLiteral("auto (found from the sound, 20 Hz up) or the period's length, up to 60 s"),
              QStringLiteral("auto")},
             outputOption},
            {QStringLiteral("ddsctl table from-wav violin.wav --start 0.5 -o violin.table")},
            1,
            1};
}

CommandSpec showSpec()
{
    return {
        QStringLiteral("table show"),
        QStringLiteral("FILE [--png OUT.png | --svg OUT.svg]"),
        QStringLiteral("A table file in Unicode blocks folded to the terminal's width (or COLUMNS), or an\n"
                       "800x400 image with axes (sample 0..127, value 0..255)."),
        {{QStringLiteral("FILE"),
          QStringLiteral("the table: lines of integers, blank lines and # comments; - for stdin")}},
        {{{QStringLiteral("png")}, QStringLiteral("OUT"), QStringLiteral("a PNG image instead"), QString()},
         {{QStringLiteral("svg")}, QStringLiteral("OUT"), QStringLiteral("an SVG image instead"), QString()}},
        {QStringLiteral("ddsctl table show violin.table --png violin.png")},
        1,
        1};
}

CommandSpec presetsSpec()
{
    return {QStringLiteral("table presets"),
            QString(),
            QStringLiteral("The ready tables, one a line: the name, the file the build or the package made\n"
                           "(- when there is none) and the expression (with --json: name, file,\n"
                           "expression). preset:NAME stands for one wherever a table FILE goes: run arb\n"
                           "--table, load, table show."),
            {},
            {},
            {QStringLiteral("ddsctl run arb 1000 --table preset:heartbeat")},
            0,
            0};
}

// The subcommand's own arguments (after its name); false with the exit code
// in *code after --help or a usage error.
bool parse(const CommandSpec &spec, const QStringList &arguments, const Console &console,
           ParsedArguments *parsed, int *code)
{
    // The list still starts with the subcommand's name here. Only make gets the hint, because its
    // positional argument can begin with a minus and be mistaken for an option. value(0) gives an
    // empty string on an empty list, so the test needs no length check.
    const QString hint =
        arguments.value(0) == QLatin1String("make")
            ? QStringLiteral(" (an expression starting with - goes after --: table make -- '-t')")
            : QString();
    // mid(1) drops the subcommand's name, so that positional(0) in the handlers is EXPR or FILE.
    return beginCommand(spec, arguments.mid(1), console, parsed, code, hint);
}

// Refuses an output that would overwrite the input, before anything is read.
bool outputsApart(const QString &input, const QString &option, const QString &output, const Console &console,
                  int *code)
{
    QString error;
    // Each path is paired with the name the user knows it by, so that a message can refer to it.
    // make does not come here, since its argument is an expression and not a file.
    if (checkOutputs({{QStringLiteral("FILE"), input}}, {{option, output}}, &error))
        return true;
    *code = console.fail(ExitUsage, error);
    return false;
}

// FILE, or stdin for -, opened for reading; a directory is refused by name.
bool openInput(const QString &path, QFile *file, QString *error)
{
    // Only a bare - means stdin; a file of that name can still be given as ./-.
    if (path != QLatin1String("-") && QFileInfo(path).isDir()) {
        *error = QStringLiteral("%1 is a directory").arg(path);
        return false;
    }
    // The comma operator sets the name before open() and yields open()'s result, so both branches
    // give a bool. For stdin, QFile works on the existing stream and does not close it when the
    // QFile goes away.
    const bool opened = path == QLatin1String("-")
                            ? file->open(stdin, QIODevice::ReadOnly)
                            : (file->setFileName(path), file->open(QIODevice::ReadOnly));
    if (!opened)
        *error = QStringLiteral("cannot open %1: %2").arg(path, file->errorString());
    return opened;
}

// The whole of an input, FILE or - for stdin, up to limit bytes. A pipe that
// stays quiet or a FIFO without a writer is waited on; a signal ends that.
bool readInput(const QString &path, qint64 limit, QByteArray *bytes, QString *error)
{
    // Must stand before openInput, because opening a FIFO that has no writer already blocks, not
    // just reading from it.
    const ExitOnSignal exitOnSignal;
    QFile file;
    if (!openInput(path, &file, error))
        return false;
    *bytes = file.read(limit + 1);
    // One byte more than the limit was asked for, which tells a file of exactly the limit from a
    // larger one without reading the rest. With a limit of 67108864 bytes, that many pass and
    // 67108865 are refused; the shift by 20 turns the limit into 64 MiB for the message.
    if (bytes->size() > limit) {
        *error =
            QStringLiteral("%1 is larger than %2 MiB: not one waveform's data").arg(path).arg(limit >> 20);
        return false;
    }
    return true;
}

// A table file, or - for stdin, read line by line as `load` reads it: a
// binary file is refused at its first line, not read to its end.
bool readTableInput(const QString &path, QByteArray *table, QString *error)
{
    // Presets are settled first, so preset:NAME is not tried as a path. An empty name means that
    // the argument is an ordinary file or -.
    const QString preset = presetName(path);
    if (!preset.isEmpty())
        return presetTable(preset, table, error);
    const ExitOnSignal exitOnSignal;
    QFile file;
    if (!openInput(path, &file, error))
        return false;
    int values = 0;
    QString why;
    // The reader takes the open device instead of a byte array, which lets it stop at the first
    // bad line of a long or endless input.
    if (ddslink::readTableStrict(file, table, &values, &why))
        return true;
    *error = QStringLiteral("cannot read table %1: %2").arg(path, why);
    return false;
}

// The common end of the makers: scales, turns the table into text, writes it and returns
// writeOutput's exit code.
int writeScaled(const QVector<double> &values, const QString &path, const Console &console)
{
    // Equal values leave no span to stretch over 0..255. This is a notice and not an error: the
    // flat table is still written.
    if (isConstant(values))
        console.message(QStringLiteral("every value is the same: the table is the mid-scale 128"));
    return writeOutput(path, ddslink::tableText(scaleToTable(values)), console);
}

int makeCommand(const Console &console, const QStringList &arguments)
{
    ParsedArguments parsed;
    int code = ExitOk;
    if (!parse(makeSpec(), arguments, console, &parsed, &code))
        return code;
    const QString output = parsed.value(QStringLiteral("o"));
    QVector<double> values;
    QString error;
    // Evaluated before any output is touched, so a mistake in the expression does not cost the
    // user an existing table file.
    if (!evaluateExpression(parsed.positional(0), &values, &error))
        return console.fail(ExitUsage, error);
    // Scaling discards the expression's own size and offset: sin(x) and 5*sin(x)+2 both fill
    // 0..255. With --raw the values count as they are.
    if (!parsed.isSet(QStringLiteral("raw")))
        return writeScaled(values, output, console);
    // Counts the values that did not fit, so that clipping does not go unnoticed; 300, for
    // example, ends as 255 and is counted.
    int limited = 0;
    const QByteArray table = limitToTable(values, &limited);
    if (limited > 0)
        console.message(
            QStringLiteral("%1 of %2 values outside 0..255 were limited").arg(limited).arg(values.size()));
    return writeOutput(output, ddslink::tableText(table), console);
}

int fromCsvCommand(const Console &console, const QStringList &arguments)
{
    ParsedArguments parsed;
    int code = ExitOk;
    if (!parse(fromCsvSpec(), arguments, console, &parsed, &code))
        return code;
    int columnNumber = 0;
    // INT_MAX stands in for a real upper bound, as the number of columns is not known until the
    // file is read. The lower bound 1 keeps 0 and negative numbers out of readCsvColumn.
    if (!parseInt(parsed.value(QStringLiteral("column")), 1, INT_MAX, &columnNumber))
        return console.fail(ExitUsage, QStringLiteral("--column takes a number from 1: \"%1\"")
                                           .arg(parsed.value(QStringLiteral("column"))));
    const QString path = parsed.positional(0);
    const QString output = parsed.value(QStringLiteral("o"));
    // The output is replaced whole, so -o scope.csv with scope.csv as input would destroy the
    // measurement.
    if (!outputsApart(path, QStringLiteral("-o"), output, console, &code))
        return code;
    QByteArray bytes;
    QString error;
    if (!readInput(path, maxCsvBytes, &bytes, &error))
        return console.fail(ExitUsage, error);
    // QBuffer works on bytes itself and not on a copy: bytes must outlive the buffer and stay
    // unchanged while it is open.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QVector<double> values;
    if (!readCsvColumn(buffer, columnNumber, parsed.isSet(QStringLiteral("skip-header")), &values, &error))
        return console.fail(ExitUsage, QStringLiteral("%1: %2").arg(path, error));
    // Scaled after resampling anyway: resampled as numbers of -1..1, whatever their size.
    return writeScaled(resamplePeriod(normalised(values), ddslink::tableSize), output, console);
}

// A length in seconds above 0.
bool seconds(const QString &text, bool allowZero, double *value)
{
    bool ok = false;
    *value = text.toDouble(&ok);
    return ok && std::isfinite(*value) && (*value > 0 || (allowZero && *value == 0));
}

// With the 0.01 s of margin added below, at most 60.01 s are asked for, which is 2,880,480 samples
// at 48 kHz.
constexpr double maxPeriodSeconds = 60;

// The period's length comes either from --period or from findPeriod. Both ways end in
// periodSamples, a length in samples, and share the length check and the resampling at the end.
int fromWavCommand(const Console &console, const QStringList &arguments)
{
    ParsedArguments parsed;
    int code = ExitOk;
    if (!parse(fromWavSpec(), arguments, console, &parsed, &code))
        return code;
    int channelNumber = 0;
    double startAt = 0, given = 0;
    const QString period = parsed.value(QStringLiteral("period"));
    // The match is exact: "Auto" is taken for a number of seconds and refused below.
    const bool automatic = period == QLatin1String("auto");
    if (!parseInt(parsed.value(QStringLiteral("channel")), 1, INT_MAX, &channelNumber))
        return console.fail(ExitUsage, QStringLiteral("--channel takes a number from 1: \"%1\"")
                                           .arg(parsed.value(QStringLiteral("channel"))));
    // Zero is allowed here, as it is the first sample of the recording, but not for --period,
    // where it would be a period without length.
    if (!seconds(parsed.value(QStringLiteral("start")), true, &startAt))
        return console.fail(ExitUsage, QStringLiteral("--start takes seconds from 0: \"%1\"")
                                           .arg(parsed.value(QStringLiteral("start"))));
    // A table is one period of a waveform; a minute bounds what is read into memory.
    if (!automatic && (!seconds(period, false, &given) || given > maxPeriodSeconds))
        return console.fail(ExitUsage,
                            QStringLiteral("--period takes auto or seconds above 0, up to %1: \"%2\"")
                                .arg(maxPeriodSeconds)
                                .arg(period));

    const QString path = parsed.positional(0);
    const QString output = parsed.value(QStringLiteral("o"));
    if (!outputsApart(path, QStringLiteral("-o"), output, console, &code))
        return code;
    // The recording does not pass through openInput, so the directory test is repeated here.
    if (QFileInfo(path).isDir())
        return console.fail(ExitUsage, QStringLiteral("%1 is a directory").arg(path));
    response::Recording recording;
    QString error;
    // Declared outside the block so that the result survives it, while the signal guard ends as
    // soon as reading is over.
    bool read;
    {
        const ExitOnSignal exitOnSignal; // a FIFO or stdin may keep it waiting
        // Detection looks at one second: two periods of the lowest tone and many of the others.
        read = response::readChannel(path, channelNumber, startAt, automatic ? 1.0 : given + 0.01, &recording,
                                     &error);
    }
    if (!read)
        return console.fail(ExitUsage, error);
    // A reference into recording, which therefore has to stay alive and unchanged until the table
    // is made.
    const std::vector<float> &samples = recording.samples;
    const double rate = recording.rate;
    const QString from = QStringLiteral("from %1 s").arg(recording.start);

    // Kept as a fraction, since a period rarely falls on whole samples: 0.005 s at 44100 Hz is
    // 220.5. For auto, given is still 0 and findPeriod's result replaces this value.
    double periodSamples = given * rate;
    if (automatic) {
        const QString hint = QStringLiteral("; give it with --period SECONDS");
        // Comes before the level test and the search, so neither has to deal with an empty or tiny
        // recording. At 44100 Hz, 64 samples are about 1.5 ms.
        if (samples.size() < 64)
            return console.fail(ExitUsage,
                                QStringLiteral("%1: only %2 sample(s) %3: too short to find a period%4")
                                    .arg(path)
                                    .arg(samples.size())
                                    .arg(from, hint));
        // With full scale at 1, 20*log10(1e-4) is -80 dBFS. Below that, a period found would more
        // likely be that of noise than of a tone.
        if (rms(samples) < 1e-4)
            return console.fail(
                ExitUsage,
                QStringLiteral("%1: silent %2 (below -80 dBFS): no period to find%3").arg(path, from, hint));
        periodSamples = findPeriod(samples, rate);
        // Zero or less is how findPeriod reports that it found nothing. This must be caught here,
        // because the message below divides by periodSamples.
        if (periodSamples <= 0)
            return console.fail(ExitUsage, QStringLiteral("%1: no clear period %2 (looked for %3 to %4 Hz)%5")
                                               .arg(path, from)
                                               .arg(lowestHz)
                                               .arg(rate / 2)
                                               .arg(hint));
        // For 100 samples at 44100 Hz this prints 2.26757 ms and 441 Hz, so the user can check the
        // pitch or pass the length to --period.
        console.message(QStringLiteral("period %1 ms (%2 Hz) %3")
                            .arg(1000 * periodSamples / rate, 0, 'g', 6)
                            .arg(rate / periodSamples, 0, 'g', 6)
                            .arg(from));
    }
    // Two samples beyond the period are required. For 220.5 samples the bound is 222.5, so 222 are
    // refused and 223 pass. The extra 0.01 s requested above covers this for a given period: 441
    // samples at 44100 Hz.
    if (samples.size() < periodSamples + 2)
        return console.fail(ExitUsage, QStringLiteral("%1: the recording ends before one period (%2 s) %3")
                                           .arg(path)
                                           .arg(periodSamples / rate)
                                           .arg(from));
    // writeScaled stretches the result to 0..255, so the loudness of the recording does not matter
    // to the table.
    return writeScaled(samplePeriod(samples, periodSamples, ddslink::tableSize), output, console);
}

int terminalWidth()
{
    // Fails when stdout is a pipe or a file, and some terminals report 0 columns; both cases go on
    // to COLUMNS. A real terminal's width wins over the variable.
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    bool ok = false;
    // ok is false when COLUMNS is unset or not a number. Zero and negative widths are dropped as
    // well, which leaves 80, so the result is above 0 in each case.
    const int columns = qEnvironmentVariableIntValue("COLUMNS", &ok);
    return ok && columns > 0 ? columns : 80;
}

int showCommand(const Console &console, const QStringList &arguments)
{
    ParsedArguments parsed;
    int code = ExitOk;
    if (!parse(showSpec(), arguments, console, &parsed, &code))
        return code;
    const bool png = parsed.isSet(QStringLiteral("png"));
    const bool svg = parsed.isSet(QStringLiteral("svg"));
    // There is a single output path below, so two images in one run cannot be served.
    if (png && svg)
        return console.fail(ExitUsage, QStringLiteral("one of --png and --svg, not both"));

    const QString path = parsed.positional(0);
    // With neither option set this takes the value of --svg, which does no harm: output is used
    // only when an image was asked for.
    const QString output = parsed.value(png ? QStringLiteral("png") : QStringLiteral("svg"));
    // The terminal picture goes to stdout, so there is no output file to compare with the input.
    if ((png || svg)
        && !outputsApart(path, png ? QStringLiteral("--png") : QStringLiteral("--svg"), output, console,
                         &code))
        return code;
    QByteArray table;
    QString error;
    if (!readTableInput(path, &table, &error))
        return console.fail(ExitUsage, error);

    if (!png && !svg)
        return writeOutput(QStringLiteral("-"), terminalPicture(table, terminalWidth()).toUtf8(), console);
    QByteArray image;
    // Drawing the axis texts needs the QGuiApplication that tableNeedsGui asks for before the
    // program starts its application object. The image is complete in memory before a file is
    // touched.
    if (!(png ? tablePng(table, &image, &error) : tableSvg(table, &image, &error)))
        return console.fail(ExitUsage, error);
    return writeOutput(output, image, console);
}

// Where the build (beside ddsctl) and the package (share/ beside bin/) put the presets' files.
QStringList presetDirs()
{
    // Relative to the executable, not to the working directory. For /usr/bin/ddsctl the first
    // entry is /usr/bin/../share/qofonwex/tables and the second /usr/bin/tables.
    const QString programDir = QCoreApplication::applicationDirPath();
    return {programDir + QStringLiteral("/../share/qofonwex/tables"), programDir + QStringLiteral("/tables")};
}

int presetsCommand(const Console &console, const QStringList &arguments)
{
    ParsedArguments parsed;
    int code = ExitOk;
    if (!parse(presetsSpec(), arguments, console, &parsed, &code))
        return code;
    for (const TablePreset &preset : tablePresets()) {
        // An empty path means that no file was found for the preset. It is still listed, with - in
        // the text line and null in the JSON object, so each line keeps its three fields.
        const QString file = presetFile(preset.name, presetDirs());
        // The fields are inserted by a single arg() call, so a % in a path or an expression is
        // left as it is.
        console.result(QStringLiteral("%1\t%2\t%3")
                           .arg(preset.name, file.isEmpty() ? QStringLiteral("-") : file, preset.expression),
                       QJsonObject{{QStringLiteral("name"), preset.name},
                                   {QStringLiteral("file"), file.isEmpty() ? QJsonValue() : QJsonValue(file)},
                                   {QStringLiteral("expression"), preset.expression}});
    }
    return ExitOk;
}

} // namespace

// Passes the list on whole, because parse looks at the subcommand's name and then drops it. An
// empty list gives an empty name, which matches no command and ends in the usage error.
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
    if (name == QLatin1String("presets"))
        return presetsCommand(console, arguments);
    // Reached only when help is the first word; after a subcommand's name, parse handles it. Help
    // that was asked for goes out as a result with ExitOk, or ExitIo if it cannot be written.
    if (name == QLatin1String("-h") || name == QLatin1String("--help"))
        return Console::write(overview().toUtf8()) ? ExitOk : ExitIo;
    // The name is filled in before overview() is appended, so arg() does not run over the long
    // text.
    return console.fail(ExitUsage,
                        (name.isEmpty() ? QStringLiteral("table needs a subcommand\n")
                                        : QStringLiteral("unknown table command \"%1\"\n").arg(name))
                            + overview());
}

// Works on the raw argv because the kind of application object has to be chosen before the options
// can be parsed. It may say true too often, as for "table make --png", which parse then judges.
bool tableNeedsGui(int argc, char **argv)
{
    bool table = false;
    for (int i = 1; i < argc; ++i) {
        // Options may stand before the word table, so it is searched for and then remembered. An
        // image option ahead of it does not count.
        table = table || std::strcmp(argv[i], "table") == 0;
        // Comparing five characters accepts both "--png OUT" and "--png=OUT".
        if (table && (std::strncmp(argv[i], "--png", 5) == 0 || std::strncmp(argv[i], "--svg", 5) == 0))
            return true;
    }
    return false;
}

} // namespace ddsctl
