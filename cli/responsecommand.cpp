#include "responsecommand.h"

#include "alsacapture.h"
#include "responseanalysis.h"
#include "responsefiles.h"
#include "responseplot.h"
#include "session.h"

#include "frames.h"
#include "sweep.h"

#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <cmath>
#include <cstring>

namespace ddsctl {

namespace {

const QString usage =
    QStringLiteral("response START STOP [--steps N] [--log] [--dwell MS] [--settle MS] [--wave sine]\n"
                   "        --capture DEVICE [--rate HZ] [--channels 1|2] [--reference N]\n"
                   "        [-o FILE.csv] [--png FILE.png | --svg FILE.svg] [--keep-wav FILE.wav]\n"
                   "ddsctl response analyse CAPTURE.wav --log SWEEP.jsonl [--settle MS] [--reference N]\n"
                   "        [-o FILE.csv] [--png FILE.png | --svg FILE.svg]");

// What goes out after the analysis, common to both modes.
struct Outputs {
    QString csv, png, svg;
};

QString pointName(const response::PointResult &p)
{
    return QStringLiteral("%1 Hz").arg(double(p.tuning) / ddsproto::tuningPerHz, 0, 'f', 2);
}

// Names points of one status: "3 point(s): 1999.98 Hz, 2517.84 Hz, ...".
QString namesOf(const std::vector<response::PointResult> &points, response::PointStatus status, int *count)
{
    QStringList names;
    for (const auto &p : points)
        if (p.status == status)
            names << pointName(p);
    *count = names.size();
    const int shown = 12;
    QString text = QStringLiteral("%1 point(s): ").arg(names.size())
                   + QStringList(names.mid(0, shown)).join(QStringLiteral(", "));
    if (names.size() > shown)
        text += QStringLiteral(", ...");
    return text;
}

bool writeFile(const QString &path, const QByteArray &bytes, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) {
        *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

// Prints and writes what the analysis found; the exit code says whether all
// of it could be measured.
int report(const Console &console, const response::Analysis &analysis, unsigned rate, bool withReference,
           const Outputs &outputs, bool live)
{
    if (!analysis.error.empty())
        return console.fail(
            ExitUsage,
            QString::fromStdString(analysis.error)
                + (live ? QStringLiteral(" (is the capture input wired to the device?)") : QString()));
    for (const auto &p : analysis.points)
        if (response::isMeasured(p))
            console.result(response::pointText(p), response::pointJson(p));
    QString error;
    if (!outputs.csv.isEmpty() && !writeFile(outputs.csv, response::responseCsv(analysis.points), &error))
        return console.fail(ExitUsage, error);
    const QString plot = outputs.svg.isEmpty() ? outputs.png : outputs.svg;
    if (!plot.isEmpty()
        && !response::writeBodePlot(plot, !outputs.svg.isEmpty(), analysis.points, withReference, &error))
        return console.fail(ExitUsage, error);
    if (console.showsProgress())
        console.message(QStringLiteral("first tone at %1 s; recording clock %2 ppm against the host's, "
                                       "tones %3 ppm")
                            .arg(double(analysis.onset) / rate, 0, 'f', 3)
                            .arg(analysis.timePpm, 0, 'f', 0)
                            .arg(analysis.frequencyPpm, 0, 'f', 0));

    int code = ExitOk;
    int count = 0;
    const struct {
        response::PointStatus status;
        const char *what;
    } problems[] = {
        {response::PointStatus::Clipped, "clipping (lower the level into the sound card) at "},
        {response::PointStatus::TooShort, "fewer than 3 periods fit the dwell (lengthen --dwell) at "},
        {response::PointStatus::NoSignal, "no tone on the reference channel at "},
        {response::PointStatus::Missing, "the recording ends before "},
    };
    for (const auto &problem : problems) {
        const QString names = namesOf(analysis.points, problem.status, &count);
        if (count > 0) {
            console.message(QString::fromLatin1(problem.what) + names);
            code = ExitUsage;
        }
    }
    return code;
}

// The options of both modes; analyse takes only those that apply to a
// recording, and there --log names the sweep's log instead of spacing points.
struct Parsed {
    explicit Parsed(bool analyse)
        : log(analyse ? QCommandLineOption(QStringLiteral("log"), QStringLiteral("The sweep's log."),
                                           QStringLiteral("FILE"))
                      : QCommandLineOption(QStringLiteral("log"), QStringLiteral("Geometric spacing.")))
    {
        parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
        parser.addOptions({help, log, settle, reference, csv, png, svg});
        if (!analyse)
            parser.addOptions({steps, dwell, wave, capture, rate, channels, keepWav});
    }

    QCommandLineParser parser;
    QCommandLineOption log;
    QCommandLineOption help{{QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("This help.")};
    QCommandLineOption steps{QStringLiteral("steps"), QStringLiteral("Points."), QStringLiteral("N")};
    QCommandLineOption dwell{QStringLiteral("dwell"), QStringLiteral("Time per point."),
                             QStringLiteral("MS")};
    QCommandLineOption settle{QStringLiteral("settle"), QStringLiteral("Skipped after each retune."),
                              QStringLiteral("MS")};
    QCommandLineOption wave{QStringLiteral("wave"), QStringLiteral("Waveform (sine)."),
                            QStringLiteral("WAVE")};
    QCommandLineOption capture{QStringLiteral("capture"), QStringLiteral("ALSA capture device."),
                               QStringLiteral("DEVICE")};
    QCommandLineOption rate{QStringLiteral("rate"), QStringLiteral("Sample rate."), QStringLiteral("HZ")};
    QCommandLineOption channels{QStringLiteral("channels"), QStringLiteral("1 or 2."), QStringLiteral("N")};
    QCommandLineOption reference{QStringLiteral("reference"), QStringLiteral("Reference channel, from 1."),
                                 QStringLiteral("N")};
    QCommandLineOption csv{
        {QStringLiteral("o"), QStringLiteral("output")}, QStringLiteral("CSV file."), QStringLiteral("FILE")};
    QCommandLineOption png{QStringLiteral("png"), QStringLiteral("Bode plot as PNG."),
                           QStringLiteral("FILE")};
    QCommandLineOption svg{QStringLiteral("svg"), QStringLiteral("Bode plot as SVG."),
                           QStringLiteral("FILE")};
    QCommandLineOption keepWav{QStringLiteral("keep-wav"), QStringLiteral("Keep the recording."),
                               QStringLiteral("FILE")};
};

// The channels: the reference as asked (from 1), the measured one the other.
int channelOptions(const Console &console, const Parsed &p, int channels, response::AnalysisOptions *analysis)
{
    analysis->reference = -1;
    analysis->measured = 0;
    if (p.parser.isSet(p.reference)) {
        int n = 0;
        if (channels < 2)
            return console.fail(
                ExitUsage,
                QStringLiteral("--reference needs two channels; the recording has %1").arg(channels));
        if (!parseInt(p.parser.value(p.reference), 1, 2, &n))
            return console.fail(
                ExitUsage,
                QStringLiteral("--reference takes channel 1 or 2: %1").arg(p.parser.value(p.reference)));
        analysis->reference = n - 1;
        analysis->measured = n == 1 ? 1 : 0;
    }
    if (p.parser.isSet(p.settle)) {
        int ms = 0;
        if (!parseInt(p.parser.value(p.settle), 0, 1000000, &ms))
            return console.fail(
                ExitUsage, QStringLiteral("--settle takes milliseconds: %1").arg(p.parser.value(p.settle)));
        analysis->settleMs = ms;
    }
    return ExitOk;
}

Outputs outputsOf(const Parsed &p)
{
    return {p.parser.value(p.csv), p.parser.value(p.png), p.parser.value(p.svg)};
}

int analyseMode(const Console &console, const Parsed &p)
{
    if (p.parser.positionalArguments().size() != 2 || !p.parser.isSet(p.log))
        return console.fail(ExitUsage, QStringLiteral("usage: ddsctl ") + usage);
    response::SweepLog log;
    QString error;
    if (!response::readSweepLog(p.parser.value(p.log), &log, &error))
        return console.fail(ExitUsage, error);
    response::Recording recording;
    if (!response::readWav(p.parser.positionalArguments().at(1), &recording, &error))
        return console.fail(ExitUsage, error);
    response::AnalysisOptions options;
    const int code = channelOptions(console, p, recording.channels, &options);
    if (code != ExitOk)
        return code;
    const response::Analysis analysis = response::analyse(recording, log, options);
    return report(console, analysis, recording.rate, options.reference >= 0, outputsOf(p), false);
}

int liveMode(const GlobalOptions &global, const Console &console, const Parsed &p)
{
    const QCommandLineParser &parser = p.parser;
    if (parser.positionalArguments().size() != 2)
        return console.fail(ExitUsage, QStringLiteral("usage: ddsctl ") + usage);
    ddslink::SweepPlan plan;
    QString error;
    if (!parseFrequency(parser.positionalArguments().at(0), &plan.startHz, &error)
        || !parseFrequency(parser.positionalArguments().at(1), &plan.stopHz, &error))
        return console.fail(ExitUsage, error);
    if (parser.isSet(p.steps) && !parseInt(parser.value(p.steps), 1, 1000000, &plan.steps))
        return console.fail(
            ExitUsage, QStringLiteral("--steps takes a count of 1 or more: %1").arg(parser.value(p.steps)));
    if (parser.isSet(p.dwell) && !parseInt(parser.value(p.dwell), 1, 3600000, &plan.dwellMs))
        return console.fail(
            ExitUsage,
            QStringLiteral("--dwell takes milliseconds, 1 or more: %1").arg(parser.value(p.dwell)));
    if (parser.isSet(p.wave) && parser.value(p.wave) != QLatin1String("sine")
        && parser.value(p.wave) != QLatin1String("sin"))
        return console.fail(ExitUsage, QStringLiteral("a response is measured with a sine: --wave sine"));
    plan.log = parser.isSet(p.log);
    plan.opcode = ddsproto::opSine;
    if (!parser.isSet(p.capture))
        return console.fail(ExitUsage, QStringLiteral("--capture DEVICE is needed (an ALSA device: default, "
                                                      "hw:1, pulse, ...); or use: ddsctl response analyse"));
    int rate = 48000, channels = parser.isSet(p.reference) ? 2 : 1;
    if (parser.isSet(p.rate) && !parseInt(parser.value(p.rate), 1000, 768000, &rate))
        return console.fail(ExitUsage,
                            QStringLiteral("--rate takes 1000 to 768000 Hz: %1").arg(parser.value(p.rate)));
    if (parser.isSet(p.channels) && !parseInt(parser.value(p.channels), 1, 2, &channels))
        return console.fail(ExitUsage,
                            QStringLiteral("--channels takes 1 or 2: %1").arg(parser.value(p.channels)));
    response::AnalysisOptions options;
    int code = channelOptions(console, p, channels, &options);
    if (code != ExitOk)
        return code;
    const QVector<double> frequencies = ddslink::sweepFrequencies(plan, &error);
    if (frequencies.isEmpty())
        return console.fail(ExitUsage, error);
    // A dwell too short for the lowest tones is known before anything plays.
    const double settle = response::settleMs(options, plan.dwellMs);
    QStringList short_;
    for (double hz : frequencies)
        if (!response::enoughPeriods(ddslink::playedFrequency(ddslink::tuningValue(hz)), plan.dwellMs,
                                     settle))
            short_ << QStringLiteral("%1 Hz").arg(hz);
    if (!short_.isEmpty())
        return console.fail(ExitUsage,
                            QStringLiteral("fewer than 3 periods fit a %1 ms dwell after %2 ms settling "
                                           "at %3 point(s): %4; lengthen --dwell")
                                .arg(plan.dwellMs)
                                .arg(settle)
                                .arg(short_.size())
                                .arg(short_.mid(0, 12).join(QStringLiteral(", "))));

    const double sweepSeconds = double(frequencies.size()) * plan.dwellMs / 1000;
    response::AlsaCapture capture;
    if (!capture.open(parser.value(p.capture), unsigned(rate), channels, sweepSeconds * 1.5 + 30, &error))
        return console.fail(ExitPort, error);

    Session session;
    code = session.connect(global, console);
    if (code != ExitOk)
        return code;

    response::SweepLog log;
    log.startHz = plan.startHz;
    log.stopHz = plan.stopHz;
    log.steps = frequencies.size();
    log.log = plan.log;
    log.dwellMs = plan.dwellMs;
    capture.start();
    ddslink::SweepCallbacks callbacks;
    callbacks.stop = [&capture] { return interrupted() || !capture.failure().isEmpty(); };
    callbacks.done = [&](const ddslink::SweepPoint &point, const QByteArray &, double tMs) {
        log.points.push_back({point.hz, point.tuning, tMs, long(point.index)});
        console.progress(QStringLiteral("point %1 of %2, %3 Hz, %4 s recorded")
                             .arg(point.index + 1)
                             .arg(frequencies.size())
                             .arg(point.hz)
                             .arg(capture.seconds(), 0, 'f', 1));
    };
    const bool kept = ddslink::playSweep(session.link(), plan, frequencies, callbacks);
    // The last point plays out its dwell, and a little more for the device's delay.
    QElapsedTimer tail;
    tail.start();
    while (kept && tail.elapsed() < plan.dwellMs + 100 && !interrupted() && capture.failure().isEmpty())
        QThread::msleep(5);
    capture.stop();
    console.endProgress();
    if (kept && !interrupted())
        session.link().stop();

    const response::Recording &recording = capture.recording();
    // The recording and, beside it, the sweep's log: what `analyse` takes.
    if (parser.isSet(p.keepWav)) {
        const QString wav = parser.value(p.keepWav);
        const QString logPath =
            (wav.endsWith(QLatin1String(".wav"), Qt::CaseInsensitive) ? wav.chopped(4) : wav)
            + QStringLiteral(".jsonl");
        if (!response::writeWav(wav, recording, 24, &error)
            || !writeFile(logPath, response::sweepLogText(log, session.port()), &error))
            console.message(error);
    }
    // Whatever was played and recorded is analysed before a failure is told.
    int reported = ExitOk;
    if (!log.points.empty())
        reported = report(console, response::analyse(recording, log, options), recording.rate,
                          options.reference >= 0, outputsOf(p), true);
    if (!kept)
        return session.lostExit(console, QStringLiteral("at point %1").arg(log.points.size()));
    if (interrupted())
        return session.interruptExit(console);
    if (!capture.failure().isEmpty())
        return console.fail(ExitPort, capture.failure());
    return reported;
}

} // namespace

int responseCommand(const GlobalOptions &options, const Console &console, const QStringList &arguments)
{
    const bool analyse =
        arguments.value(0) == QLatin1String("analyse") || arguments.value(0) == QLatin1String("analyze");
    Parsed p(analyse);
    if (!p.parser.parse(QStringList(QStringLiteral("ddsctl")) + arguments))
        return console.fail(ExitUsage, p.parser.errorText() + QStringLiteral("\nusage: ddsctl ") + usage);
    if (p.parser.isSet(p.help)) {
        Console::write((QStringLiteral("usage: ddsctl ") + usage + QLatin1Char('\n')).toUtf8());
        return ExitOk;
    }
    if (p.parser.isSet(p.png) && p.parser.isSet(p.svg))
        return console.fail(ExitUsage, QStringLiteral("--png and --svg exclude each other"));
    return analyse ? analyseMode(console, p) : liveMode(options, console, p);
}

bool responseNeedsGui(int argc, char **argv)
{
    bool response = false;
    for (int i = 1; i < argc; ++i) {
        response = response || std::strcmp(argv[i], "response") == 0;
        if (response && (std::strncmp(argv[i], "--png", 5) == 0 || std::strncmp(argv[i], "--svg", 5) == 0))
            return true;
    }
    return false;
}

} // namespace ddsctl
