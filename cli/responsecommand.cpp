/*
 * Measures a device's frequency response, either live (the board plays while an ALSA device
 * records) or from a recording and its sweep log. responseCommand parses and picks liveMode or
 * analyseMode; both handle stepped sweeps themselves and pass a chirp on to liveChirpMode or
 * analyseChirpMode. Options and output paths are checked before samples are read or anything
 * plays. Live or stored, a recording and a log then go through the same analysis and end in report
 * or reportChirp, which print the points and write the files. Checks that return bool and take a
 * code pointer fill it when they return false.
 */
#include "responsecommand.h"

#include "alsacapture.h"
#include "chirpreference.h"
#include "commandline.h"
#include "devicesession.h"
#include "outputfile.h"
#include "recordingfile.h"
#include "responseanalysis.h"
#include "responsefiles.h"
#include "responseplot.h"
#include "sweepoptions.h"

#include "boardsweep.h"
#include "frames.h"
#include "sweep.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QThread>

#include <cmath>
#include <cstring>
#include <functional>

namespace ddsctl {

namespace {

// The recording before the sweep's first tone that `analyse` searches: a
// recorder started by hand a while before the sweep. What lies further in is
// not read, so that a long file costs no more than the sweep it holds.
constexpr double leadInSeconds = 60;
// Samples held in memory at most (4 bytes each): a sweep of hours at 192 kHz.
constexpr qint64 maxSamples = qint64(1) << 28;

// Appended to both specs, so the live command and analyse take the same outputs. The columns named
// here are a stepped sweep's; reportChirp writes a chirp's own through chirpCsv.
const QVector<OptionSpec> outputOptions{
    {{QStringLiteral("o"), QStringLiteral("output")},
     QStringLiteral("FILE.csv"),
     QStringLiteral("the results as CSV: hz,tuning,level_dbfs,gain_db,phase_deg,thdn_db"),
     QString()},
    {{QStringLiteral("png")}, QStringLiteral("FILE.png"), QStringLiteral("the Bode plot as PNG"), QString()},
    {{QStringLiteral("svg")}, QStringLiteral("FILE.svg"), QStringLiteral("the Bode plot as SVG"), QString()}};

const OptionSpec settleOption{{QStringLiteral("settle")},
                              QStringLiteral("MS"),
                              QStringLiteral("skipped after each retune before the fit"),
                              QStringLiteral("a fifth of the dwell")};
const OptionSpec smoothOption{{QStringLiteral("smooth")},
                              QStringLiteral("1/N"),
                              QStringLiteral("a chirp's response averaged over 1/N octave (N 1 to 96)"),
                              QStringLiteral("none")};
const OptionSpec referenceOption{
    {QStringLiteral("reference")},
    QStringLiteral("N"),
    QStringLiteral("the channel (1 or 2) wired to the generator too: gain and phase against it"),
    QString()};

// Covers stepped and chirp sweeps in one spec, so options that do not go together, such as --chirp
// with --steps, are both listed; chirpPlan and livePlan refuse such pairs afterwards.
CommandSpec liveSpec()
{
    CommandSpec spec{
        QStringLiteral("response"),
        QStringLiteral("START STOP --capture DEVICE [--steps N] [--log] [--dwell MS] [--settle MS] "
                       "[--chirp S] [--smooth 1/N] [--rate HZ] [--channels 1|2] [--reference N] "
                       "[-o FILE.csv] [--png FILE.png | --svg FILE.svg] [--keep-wav FILE.wav]"),
        QStringLiteral("Plays a sine sweep (as sweep does) while an ALSA capture device records the device\n"
                       "under test, then fits a sine at each point's exact frequency: level, THD+N and,\n"
                       "with a reference channel, gain and phase. One line a point on stdout.\n"
                       "With --chirp S the board plays an exponential sweep of S seconds by itself (as\n"
                       "sweep --time S --log does) and the recording is analysed as `analyse` analyses\n"
                       "a chirp: hz,gain_db,phase_deg,h2_db,h3_db,h4_db,h5_db. Also:\n"
                       "ddsctl response analyse --help, for a recording made with another program."),
        sweepRangeArguments(QStringLiteral("the first frequency, 0..50000 Hz")),
        {{{QStringLiteral("capture")},
          QStringLiteral("DEVICE"),
          QStringLiteral("the ALSA capture device: default, hw:1, pulse, pipewire ..."),
          QString()},
         stepsOption(QStringLiteral("points, START and STOP included")),
         logOption(),
         dwellOption(),
         settleOption,
         {{QStringLiteral("chirp")},
          QStringLiteral("S"),
          QStringLiteral("an exponential sweep the board plays in S seconds, 0.001 to 3600, instead of "
                         "the steps"),
          QString()},
         smoothOption,
         waveOption(QStringLiteral("sine only: a response is a sine's")),
         {{QStringLiteral("rate")},
          QStringLiteral("HZ"),
          QStringLiteral("the capture's sample rate"),
          QStringLiteral("48000")},
         {{QStringLiteral("channels")},
          QStringLiteral("N"),
          QStringLiteral("channels recorded, 1 or 2"),
          QStringLiteral("2 with --reference, else 1")},
         referenceOption},
        {QStringLiteral("ddsctl response 20 20k --steps 31 --log --dwell 300 --capture hw:1 --reference 2 "
                        "-o response.csv --png response.png"),
         QStringLiteral("ddsctl response 10 22k --chirp 5 --capture hw:1 -o chirp.csv --png chirp.png")},
        2,
        2};
    spec.options += outputOptions;
    spec.options.append({{QStringLiteral("keep-wav")},
                         QStringLiteral("FILE.wav"),
                         QStringLiteral("keep the recording (as many bits as the card has), and the sweep's "
                                        "log beside it as .jsonl (a chirp's "
                                        "as sweep --json --time S --log writes it)"),
                         QString()});
    return spec;
}

CommandSpec analyseSpec()
{
    CommandSpec spec{
        QStringLiteral("response analyse"),
        QStringLiteral("CAPTURE.wav --log SWEEP.jsonl [--settle MS] [--reference N] [--smooth 1/N] "
                       "[-o FILE.csv] [--png FILE.png | --svg FILE.svg]"),
        QStringLiteral("The analysis of `response` on a recording made by any recorder while\n"
                       "`ddsctl --json sweep` ran, with that command's output as the log. Only the\n"
                       "first minute before the sweep's first tone and the span the log covers are read.\n"
                       "The log of a board's sweep (`sweep --time S --log`) is analysed as a chirp:\n"
                       "hz,gain_db,phase_deg,h2_db,h3_db,h4_db,h5_db."),
        {{QStringLiteral("CAPTURE.wav"),
          QStringLiteral("the recording: WAV, FLAC ... as libsndfile reads them")}},
        {{{QStringLiteral("log")},
          QStringLiteral("SWEEP.jsonl"),
          QStringLiteral("the sweep's JSON Lines (at most 64 MiB); needed"),
          QString()},
         settleOption,
         referenceOption,
         smoothOption},
        {QStringLiteral("ddsctl response analyse capture.wav --log sweep.jsonl --reference 2 --svg "
                        "response.svg"),
         QStringLiteral("ddsctl response analyse chirp.wav --log chirp.jsonl --smooth 1/6 -o chirp.csv")},
        1,
        1};
    spec.options += outputOptions;
    return spec;
}

// What goes out after the analysis, common to both modes.
struct Outputs {
    // Empty means not wanted. At most one of png and svg is set, as responseCommand refuses both.
    QString csv, png, svg;
};

// The frequency comes from the tuning value, not from the one asked for, so it is the tone the
// board could really make: 2000 Hz asked for may read 1999.98 Hz.
QString pointName(const response::PointResult &p)
{
    return QStringLiteral("%1 Hz").arg(double(p.tuning) / ddsproto::tuningPerHz, 0, 'f', 2);
}

// Names points of one status: "3 point(s): 1999.98 Hz, 2517.84 Hz, ...".
QString namesOf(const std::vector<response::PointResult> &points, response::PointStatus status, int *count)
{
    // *count is set in every case and is what tells the caller whether there is anything to say,
    // since the text is never empty: with no match it reads 0 point(s).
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

// The CSV and the plot, each through the one writer; every output is tried,
// the first failure's code returned. plot(svg, &bytes, &error) draws it.
int writeOutputs(const Console &console, const Outputs &outputs, const QByteArray &csv,
                 const std::function<bool(bool svg, QByteArray *, QString *)> &plot)
{
    // keep holds on to the first failure without stopping the rest: when the CSV cannot be written
    // (ExitIo) the plot is still drawn, and a plot error does not replace that code.
    int code = ExitOk;
    const auto keep = [&code](int written) {
        if (code == ExitOk)
            code = written;
    };
    if (!outputs.csv.isEmpty())
        keep(writeOutput(outputs.csv, csv, console));
    const bool svg = !outputs.svg.isEmpty();
    if (svg || !outputs.png.isEmpty()) {
        QByteArray bytes;
        QString error;
        keep(plot(svg, &bytes, &error) ? writeOutput(svg ? outputs.svg : outputs.png, bytes, console)
                                       : console.fail(ExitUsage, error));
    }
    return code;
}

int writeResults(const Console &console, const response::Analysis &analysis, bool withReference,
                 const Outputs &outputs)
{
    return writeOutputs(console, outputs, response::responseCsv(analysis.points),
                        [&](bool svg, QByteArray *plot, QString *error) {
                            return response::bodePlot(svg, analysis.points, withReference, plot, error);
                        });
}

// An analysis that found nothing to measure; live: in a recording just made.
int analysisFailed(const Console &console, const std::string &error, bool live)
{
    return console.fail(
        ExitUsage, QString::fromStdString(error)
                       + (live ? QStringLiteral(" (is the capture input wired to the device?)") : QString()));
}

// Prints and writes what the analysis found; the exit code says whether all
// of it could be measured and written.
int report(const Console &console, const response::Analysis &analysis, unsigned rate, bool withReference,
           const Outputs &outputs, bool live)
{
    // An analysis that failed as a whole ends here, before any output file is replaced.
    if (!analysis.error.empty())
        return analysisFailed(console, analysis.error, live);
    for (const auto &p : analysis.points)
        if (response::isMeasured(p))
            console.result(response::pointText(p), response::pointJson(p));
    const int written = writeResults(console, analysis, withReference, outputs);
    // onset counts frames, so dividing by the rate gives seconds: 96000 at 48000 Hz is 2.000 s.
    // The two ppm figures are extra detail, shown only along with progress.
    if (console.showsProgress())
        console.message(QStringLiteral("first tone at %1 s; recording clock %2 ppm against the host's, "
                                       "tones %3 ppm")
                            .arg(double(analysis.onset) / rate, 0, 'f', 3)
                            .arg(analysis.timePpm, 0, 'f', 0)
                            .arg(analysis.frequencyPpm, 0, 'f', 0));

    int code = ExitOk;
    int count = 0;
    // The statuses that are told to the user, each with the start of its message; namesOf adds the
    // names. A new status needs a row here to be told and to affect the exit code.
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
    // A file that could not be written outranks points that could not be measured.
    return written != ExitOk ? written : code;
}

// The channels: the reference as asked (from 1), the measured one the other.
int channelOptions(const Console &console, const ParsedArguments &p, int channels,
                   response::AnalysisOptions *analysis)
{
    // Without --reference channel 0 is measured, and -1 stands for no reference. With it, channels
    // counted from 1 become indexes from 0: --reference 2 gives reference 1 and measured 0,
    // --reference 1 gives reference 0 and measured 1.
    analysis->reference = -1;
    analysis->measured = 0;
    if (p.isSet(QStringLiteral("reference"))) {
        int n = 0;
        // Tested before the number, since no number fits a single channel. Live, this is also what
        // catches --channels 1 given together with --reference.
        if (channels < 2)
            return console.fail(
                ExitUsage,
                QStringLiteral("--reference needs two channels; the recording has %1").arg(channels));
        if (!parseInt(p.value(QStringLiteral("reference")), 1, 2, &n))
            return console.fail(ExitUsage, QStringLiteral("--reference takes channel 1 or 2: %1")
                                               .arg(p.value(QStringLiteral("reference"))));
        analysis->reference = n - 1;
        analysis->measured = n == 1 ? 1 : 0;
    }
    if (p.isSet(QStringLiteral("settle"))) {
        int ms = 0;
        if (!parseInt(p.value(QStringLiteral("settle")), 0, 1000000, &ms))
            return console.fail(
                ExitUsage,
                QStringLiteral("--settle takes milliseconds: %1").arg(p.value(QStringLiteral("settle"))));
        analysis->settleMs = ms;
    }
    return ExitOk;
}

Outputs outputsOf(const ParsedArguments &p)
{
    // Order matters: the values fill csv, png and svg by position. An option not given has to come
    // out empty, as writeOutputs goes by that.
    return {p.value(QStringLiteral("o")), p.value(QStringLiteral("png")), p.value(QStringLiteral("svg"))};
}

QVector<NamedFile> namedOutputs(const ParsedArguments &p)
{
    // Collects the outputs with the options that named them, so that a clash can be told in the
    // user's words. A one-letter name gets one dash, the others two; keep-wav belongs to the live
    // command alone.
    QVector<NamedFile> files;
    for (const char *option : {"o", "png", "svg", "keep-wav"})
        if (p.isSet(QLatin1String(option)))
            files.append({QLatin1String(option).size() == 1 ? QStringLiteral("-o")
                                                            : QStringLiteral("--") + QLatin1String(option),
                          p.value(QLatin1String(option))});
    return files;
}

QString keptLogPath(const QString &wav)
{
    // take.wav and take.WAV both give take.jsonl. Another ending is kept, so take.flac gives
    // take.flac.jsonl, and a bare take gives take.jsonl.
    return (wav.endsWith(QLatin1String(".wav"), Qt::CaseInsensitive) ? wav.chopped(4) : wav)
           + QStringLiteral(".jsonl");
}

// Before anything is read or played: an output on an input, or two on one file.
bool outputsApart(const Console &console, const QVector<NamedFile> &inputs, const ParsedArguments &p,
                  int *code)
{
    // The kept log has no option of its own, so its derived path is added by hand: --keep-wav
    // a.wav with -o a.jsonl is refused, as both would write a.jsonl.
    QVector<NamedFile> outputs = namedOutputs(p);
    if (p.isSet(QStringLiteral("keep-wav")))
        outputs.append(
            {QStringLiteral("--keep-wav's log"), keptLogPath(p.value(QStringLiteral("keep-wav")))});
    QString error;
    if (checkOutputs(inputs, outputs, &error))
        return true;
    *code = console.fail(ExitUsage, error);
    return false;
}

// --smooth 1/N: N, 0 when not given; false with the exit code in *code.
bool smoothingOf(const Console &console, const ParsedArguments &p, int *smoothing, int *code)
{
    *smoothing = 0;
    if (!p.isSet(QStringLiteral("smooth")))
        return true;
    const QString text = p.value(QStringLiteral("smooth"));
    // mid(2) drops the 1/ and leaves N, so 1/6 gives 6. parseInt writes *smoothing even for a
    // number out of range, so the value counts only when this returns true.
    if (text.startsWith(QLatin1String("1/")) && parseInt(text.mid(2), 1, 96, smoothing))
        return true;
    *code =
        console.fail(ExitUsage, QStringLiteral("--smooth takes 1/N octave, N from 1 to 96: %1").arg(text));
    return false;
}

// Whether the recording touches its rail anywhere on the channels analysed.
bool recordingClips(const response::Recording &recording)
{
    // The samples of the channels lie interleaved in one array, so one pass covers them. The
    // absolute value catches both rails, and one sample at clipLevel is enough.
    for (float sample : recording.samples)
        if (std::fabs(sample) >= recording.clipLevel)
            return true;
    return false;
}

// Prints and writes a chirp's response; the exit code says whether it could
// be measured cleanly and written.
int reportChirp(const Console &console, const response::ChirpAnalysis &analysis, bool clipped,
                const Outputs &outputs, bool live)
{
    if (!analysis.error.empty())
        return analysisFailed(console, analysis.error, live);
    for (const auto &p : analysis.points)
        console.result(response::chirpPointText(p), response::chirpPointJson(p));
    // latency is in frames and may have a fraction: 480 frames at 48000 Hz are 10.000 ms. Told
    // without asking for progress, unlike report's line on the onset, because it says what was
    // taken out of the phase figures.
    console.message(QStringLiteral("latency %1 ms (%2 frames at %3 Hz), removed from the phase")
                        .arg(analysis.latency * 1000 / analysis.rate, 0, 'f', 3)
                        .arg(analysis.latency, 0, 'f', 2)
                        .arg(analysis.rate));
    const int code = writeOutputs(console, outputs, response::chirpCsv(analysis.points),
                                  [&](bool svg, QByteArray *plot, QString *error) {
                                      return response::chirpPlot(svg, analysis.points, plot, error);
                                  });
    // Clipping leaves the results in place, printed and written, and only changes the exit code,
    // unless a write already failed.
    if (clipped) {
        console.message(QStringLiteral("the recording clips (lower the level into the sound card): "
                                       "its harmonics are the card's too"));
        return code == ExitOk ? int(ExitUsage) : code;
    }
    return code;
}

// The chirp as the board played it: its ends' tuning values and its time.
response::Chirp chirpOf(const response::SweepLog &log)
{
    // The tuning values are turned back into frequencies because the board plays in tuning steps:
    // the chirp to compare with runs between the rounded ends, not between the startHz and stopHz
    // asked for.
    return {ddsproto::playedHz(log.startTuning), ddsproto::playedHz(log.stopTuning), log.timeS};
}

// `analyse` on a board's sweep: deconvolved against the reference channel,
// or against the signal the board played.
int analyseChirpMode(const Console &console, const ParsedArguments &p, const QString &capture,
                     const response::SweepLog &log, const response::WavInfo &info)
{
    int code = ExitOk;
    // The refusals down to the length check need only the options, the log and the capture's
    // format, so they come before the samples are read.
    if (!log.log)
        return console.fail(ExitUsage,
                            QStringLiteral("a chirp is a logarithmic sweep: the log is of a linear "
                                           "one (sweep --time S --log makes one)"));
    if (p.isSet(QStringLiteral("settle")))
        return console.fail(ExitUsage, QStringLiteral("--settle is for a stepped sweep's log"));
    if (log.wave != "sine")
        return console.fail(ExitUsage, QStringLiteral("a response is measured with a sine: the log's "
                                                      "sweep plays %1")
                                           .arg(QString::fromStdString(log.wave)));
    response::ChirpOptions chirpOptions;
    if (!smoothingOf(console, p, &chirpOptions.smoothing, &code))
        return code;
    response::AnalysisOptions options;
    if ((code = channelOptions(console, p, info.channels, &options)) != ExitOk)
        return code;
    // The file's channels to read, in the order wanted: the measured one comes back first and the
    // reference second, whatever their places in the file.
    std::vector<int> channels{options.measured};
    if (options.reference >= 0)
        channels.push_back(options.reference);
    // The limit for the read. A 5 s chirp at 48000 Hz has 60 s of lead-in, its own 5 s and 1 s to
    // spare, which make 66 s or 3168000 frames.
    const double frames = (leadInSeconds + log.timeS + 1) * info.rate;
    // Compared as double before the cast to qint64 below, and written with a not so that a NaN is
    // refused as well. Two channels at 192000 Hz reach the limit at 134217728 frames, about 699 s,
    // lead-in included.
    if (!(frames * double(channels.size()) <= double(maxSamples)))
        return console.fail(ExitUsage, QStringLiteral("the chirp lasts %1 s, too long to analyse at %2 Hz")
                                           .arg(log.timeS, 0, 'f', 0)
                                           .arg(info.rate));
    response::Recording recording;
    QString error;
    {
        // Held for the read alone, which may wait on a FIFO; the analysis and the output run after
        // it is gone.
        const ExitOnSignal exitOnSignal;
        if (!response::readWav(capture, &recording, &error, qint64(frames), channels))
            return console.fail(ExitUsage, error);
    }
    const response::Chirp chirp = chirpOf(log);
    // A Channel is given a pointer, a length and a step into samples held elsewhere, so played and
    // recording must outlive the analysis. played stays empty when a reference channel is used.
    std::vector<float> played;
    response::Channel reference;
    if (options.reference >= 0) {
        // Two channels were read, measured then reference, interleaved: the reference is samples
        // 1, 3, 5 and so on, hence the offset 1 and the step 2.
        reference = {recording.samples.data() + 1, recording.frames(), 2};
    } else {
        if (!response::playedChirp(log, recording.rate, &played, &error))
            return console.fail(ExitUsage, error);
        reference = {played.data(), played.size(), 1};
    }
    const response::Channel measured{recording.samples.data(), recording.frames(), channels.size()};
    return reportChirp(console,
                       response::analyseChirp(measured, reference, recording.rate, chirp, chirpOptions),
                       recordingClips(recording), outputsOf(p), false);
}

int analyseMode(const Console &console, const ParsedArguments &p)
{
    if (!p.isSet(QStringLiteral("log")))
        return console.fail(ExitUsage,
                            QStringLiteral("usage: ddsctl response analyse ") + analyseSpec().usage);
    const QString capture = p.positional(0);
    const QString logPath = p.value(QStringLiteral("log"));
    int code = ExitOk;
    // Both inputs are compared with the outputs, so that neither the recording nor its log can be
    // replaced by a result.
    if (!outputsApart(console, {{QStringLiteral("CAPTURE"), capture}, {QStringLiteral("--log"), logPath}}, p,
                      &code))
        return code;
    response::SweepLog log;
    QString error;
    response::WavInfo info;
    {
        const ExitOnSignal exitOnSignal; // a FIFO given as a file waits in its open
        // Just the capture's rate and channel count are wanted here, to check the options and to
        // bound the read that follows.
        if (!response::readSweepLog(logPath, &log, &error) || !response::readWavInfo(capture, &info, &error))
            return console.fail(ExitUsage, error);
    }
    if (log.continuous())
        return analyseChirpMode(console, p, capture, log, info);
    if (p.isSet(QStringLiteral("smooth")))
        return console.fail(ExitUsage,
                            QStringLiteral("--smooth is for a chirp: the log is of a stepped sweep"));
    response::AnalysisOptions options;
    if ((code = channelOptions(console, p, info.channels, &options)) != ExitOk)
        return code;
    // The channels analysed, and no more; read as channels 0 (measured) and 1 (reference).
    std::vector<int> channels{options.measured};
    if (options.reference >= 0)
        channels.push_back(options.reference);
    // The indexes now mean places in what is read, not in the file. With --reference 1, channels
    // is {1, 0}, so the file's second channel becomes 0 and its first becomes 1.
    options.measured = 0;
    options.reference = options.reference >= 0 ? 1 : -1;
    // From the first tone's start to the last one's, plus the last dwell and a second to spare.
    // Points from 0 to 9000 ms with a 300 ms dwell give 10300 ms, and with the lead-in 70.3 s, or
    // 3374400 frames at 48000 Hz.
    const double spanMs = log.points.back().tMs - log.points.front().tMs + log.dwellMs + 1000;
    const double frames = (leadInSeconds + spanMs / 1000) * info.rate;
    if (!(frames * double(channels.size()) <= double(maxSamples)))
        return console.fail(ExitUsage, QStringLiteral("%1: the log covers %2 s, too long to analyse at %3 Hz")
                                           .arg(logPath)
                                           .arg(spanMs / 1000, 0, 'f', 0)
                                           .arg(info.rate));
    response::Recording recording;
    {
        const ExitOnSignal exitOnSignal;
        if (!response::readWav(capture, &recording, &error, qint64(frames), channels))
            return console.fail(ExitUsage, error);
    }
    const response::Analysis analysis = response::analyse(recording, log, options);
    return report(console, analysis, recording.rate, options.reference >= 0, outputsOf(p), false);
}

// The capture's device, rate and channels; false with the exit code in *code.
bool captureSettings(const Console &console, const ParsedArguments &p, int *rate, int *channels, int *code)
{
    const auto fail = [&](const QString &text) {
        *code = console.fail(ExitUsage, text);
        return false;
    };
    if (!p.isSet(QStringLiteral("capture")))
        return fail(QStringLiteral("--capture DEVICE is needed (an ALSA device: default, "
                                   "hw:1, pulse, ...); or use: ddsctl response analyse"));
    *channels = p.isSet(QStringLiteral("reference")) ? 2 : 1;
    // Parsed without asking isSet, so an absent --rate has to come out as the 48000 the spec gives
    // as default.
    if (!parseInt(p.value(QStringLiteral("rate")), 1000, 768000, rate))
        return fail(
            QStringLiteral("--rate takes 1000 to 768000 Hz: %1").arg(p.value(QStringLiteral("rate"))));
    // An explicit count overrides the one --reference implied; 1 with --reference gets through
    // here and is refused by channelOptions.
    if (p.isSet(QStringLiteral("channels")) && !parseInt(p.value(QStringLiteral("channels")), 1, 2, channels))
        return fail(QStringLiteral("--channels takes 1 or 2: %1").arg(p.value(QStringLiteral("channels"))));
    return true;
}

// The sweep's plan and the capture's settings; false with the exit code in *code.
bool livePlan(const Console &console, const ParsedArguments &p, ddslink::SweepPlan *plan, int *rate,
              int *channels, int *code)
{
    QString error;
    const auto fail = [&](const QString &text) {
        *code = console.fail(ExitUsage, text);
        return false;
    };
    // Stops at the first problem, so error holds that one's text. The plan may be partly filled by
    // then and is not to be used after false.
    if (!readSweepRange(p, plan, &error) || !readSteps(p, int(ddsproto::maxSweepPoints), plan, &error)
        || !readDwell(p, int(ddsproto::maxDwellMs), plan, &error))
        return fail(error);
    const QString wave = p.value(QStringLiteral("wave"));
    if (wave != QLatin1String("sine") && wave != QLatin1String("sin"))
        return fail(QStringLiteral("a response is measured with a sine: --wave sine"));
    plan->log = p.isSet(QStringLiteral("log"));
    plan->opcode = ddsproto::opSine;
    if (p.isSet(QStringLiteral("smooth")))
        return fail(QStringLiteral("--smooth is for a chirp (--chirp S)"));
    return captureSettings(console, p, rate, channels, code);
}

// A dwell too short for the lowest tones is known before anything plays.
int checkDwellFits(const Console &console, const ddslink::SweepPlan &plan, const QVector<double> &frequencies,
                   double settle)
{
    // Tests the frequency the board will play, after rounding to a tuning value, but names the one
    // asked for. At 20 Hz three periods take 150 ms, so a 150 ms dwell with 30 ms of settling
    // leaves 120 ms and is too short.
    QStringList tooShort;
    for (double hz : frequencies)
        if (!response::enoughPeriods(ddslink::playedFrequency(ddslink::tuningValue(hz)), plan.dwellMs,
                                     settle))
            tooShort << QStringLiteral("%1 Hz").arg(hz);
    if (tooShort.isEmpty())
        return ExitOk;
    return console.fail(ExitUsage,
                        QStringLiteral("fewer than 3 periods fit a %1 ms dwell after %2 ms settling "
                                       "at %3 point(s): %4; lengthen --dwell")
                            .arg(plan.dwellMs)
                            .arg(settle)
                            .arg(tooShort.size())
                            .arg(tooShort.mid(0, 12).join(QStringLiteral(", "))));
}

// Plays the sweep while the capture records, into *log; false when the link
// was lost or a write did not go out. The output is off afterwards, on a signal too: the response owns it.
bool recordSweep(Session &session, response::AlsaCapture &capture, const Console &console,
                 const ddslink::SweepPlan &plan, const QVector<double> &frequencies, response::SweepLog *log)
{
    // The same structure analyseMode reads from a file, filled here by hand, so that both go
    // through one analysis.
    log->startHz = plan.startHz;
    log->stopHz = plan.stopHz;
    log->steps = frequencies.size();
    log->log = plan.log;
    log->dwellMs = plan.dwellMs;
    // Started before the first tone, so that its onset lies inside the recording, where the
    // analysis looks for it.
    capture.start();
    ddslink::SweepCallbacks callbacks;
    // Two unrelated causes end the sweep early through one answer; liveMode tells them apart
    // afterwards by asking about both again.
    callbacks.stop = [&capture] { return interrupted() || !capture.failure().isEmpty(); };
    // Adds a point as it is reported, so after an early end the log holds just the points that got
    // that far, and liveMode can still analyse them.
    callbacks.done = [&](const ddslink::SweepPoint &point, const QByteArray &, double tMs) {
        log->points.push_back({point.hz, point.tuning, tMs, long(point.index)});
        QString line = QStringLiteral("point %1 of %2, %3 Hz, %4 s recorded")
                           .arg(point.index + 1)
                           .arg(frequencies.size())
                           .arg(point.hz)
                           .arg(capture.seconds(), 0, 'f', 1);
        if (point.lateMs > 0)
            line += QStringLiteral(", late by %1 ms").arg(qRound(point.lateMs));
        console.progress(line);
    };
    const bool kept = ddslink::playSweep(session.link(), plan, frequencies, callbacks);
    // The last point plays out its dwell, and a little more for the device's delay.
    QElapsedTimer tail;
    tail.start();
    // With a 300 ms dwell the capture runs on for 400 ms. A lost link skips the wait, and a signal
    // or a capture failure cuts it short within about 5 ms.
    while (kept && tail.elapsed() < plan.dwellMs + 100 && !interrupted() && capture.failure().isEmpty())
        QThread::msleep(5);
    capture.stop();
    console.endProgress();
    // A closing break that does not go out leaves the output on: told as the link's failure.
    return kept && session.link().stop();
}

// --keep-wav: the recording as the card gave it, so that `analyse` finds the
// same figures in it, and beside it the sweep's log, which `analyse` takes.
int keepRecording(const Console &console, const QString &wav, const response::Recording &recording,
                  const QByteArray &logText)
{
    // The log is written even when the WAV could not be, and the first failure gives the code.
    // recording.bits passes on the depth the card delivered.
    QByteArray bytes;
    QString error;
    const int written = response::wavBytes(recording, recording.bits, &bytes, &error)
                            ? writeOutput(wav, bytes, console)
                            : console.fail(ExitIo, error);
    const int logWritten = writeOutput(keptLogPath(wav), logText, console);
    return written != ExitOk ? written : logWritten;
}

// --chirp: the board's exponential sweep from the arguments; false with the exit code in *code.
bool chirpPlan(const Console &console, const ParsedArguments &p, ddslink::BoardSweepPlan *plan, int *code)
{
    const auto fail = [&](const QString &text) {
        *code = console.fail(ExitUsage, text);
        return false;
    };
    // These describe steps and dwells, which a continuous sweep does not have. --log is not in the
    // list: it changes nothing, as plan->log is set below in any case.
    for (const char *stepped : {"steps", "dwell", "settle"})
        if (p.isSet(QLatin1String(stepped)))
            return fail(QStringLiteral("--chirp and --%1 exclude each other: the board sweeps continuously")
                            .arg(QLatin1String(stepped)));
    const QString wave = p.value(QStringLiteral("wave"));
    if (wave != QLatin1String("sine") && wave != QLatin1String("sin"))
        return fail(QStringLiteral("a response is measured with a sine: --wave sine"));
    QString error;
    if (!readBoardSpan(p, QStringLiteral("chirp"), plan, &error))
        return fail(error);
    plan->log = true;
    plan->opcode = ddsproto::opSine;
    const QString problem = ddslink::boardSweepProblem(*plan);
    // fail returns false, so this gives true without a problem and otherwise sets *code and gives
    // false.
    return problem.isEmpty() || fail(problem);
}

// What the board was asked to play, as `analyse` reads a chirp's log.
response::SweepLog chirpLogOf(const ddslink::BoardSweepPlan &plan)
{
    response::SweepLog log;
    log.startHz = plan.startHz;
    log.stopHz = plan.stopHz;
    log.log = true;
    // The time comes from boardSweepMs and the ends also go in as tuning values, the fields
    // chirpOf builds its comparison from. Dividing by 1000.0 keeps the fraction, so 1500 ms are
    // 1.5 s.
    log.timeS = ddslink::boardSweepMs(plan) / 1000.0;
    log.startTuning = ddslink::tuningValue(plan.startHz);
    log.stopTuning = ddslink::tuningValue(plan.stopHz);
    return log;
}

// The log as `ddsctl --json sweep START STOP --time S --log` writes it: the
// header, then the board's start and end lines.
QByteArray chirpLogText(const ddslink::BoardSweepPlan &plan, const response::SweepLog &log,
                        const QList<QJsonObject> &events)
{
    const QJsonObject header{
        {QStringLiteral("sweep"), QJsonObject{{QStringLiteral("start"), plan.startHz},
                                              {QStringLiteral("stop"), plan.stopHz},
                                              {QStringLiteral("time_s"), plan.seconds},
                                              {QStringLiteral("log"), true},
                                              {QStringLiteral("wave"), QStringLiteral("sine")},
                                              {QStringLiteral("repeat"), false},
                                              {QStringLiteral("continuous"), true},
                                              {QStringLiteral("start_tuning"), qint64(log.startTuning)},
                                              {QStringLiteral("stop_tuning"), qint64(log.stopTuning)}}}};
    // The compact form puts no line break inside an object, which the format of one object a line
    // depends on. events holds only what the board reported, so the end line can be absent.
    QByteArray text = QJsonDocument(header).toJson(QJsonDocument::Compact) + '\n';
    for (const QJsonObject &event : events)
        text += QJsonDocument(event).toJson(QJsonDocument::Compact) + '\n';
    return text;
}

// Has the board play its chirp while the capture records, and a little after
// its end for the device's delay and decay; the output is off afterwards.
ddslink::BoardSweepOutcome recordChirp(Session &session, response::AlsaCapture &capture,
                                       const Console &console, const ddslink::BoardSweepPlan &plan,
                                       QList<QJsonObject> *events)
{
    // object comes by value so that fields can be added to it; ended brings its t_s along this
    // way. The time is taken when the callback runs, in UTC.
    const auto event = [&](const QString &name, const QByteArray &reply, QJsonObject object) {
        object.insert(QStringLiteral("port"), session.port());
        object.insert(QStringLiteral("event"), name);
        object.insert(QStringLiteral("time"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
        object.insert(QStringLiteral("reply"), ddslink::cleanReply(reply).trimmed());
        events->append(object);
    };
    ddslink::BoardSweepCallbacks callbacks;
    callbacks.started = [&](const QByteArray &reply) { event(QStringLiteral("started"), reply, {}); };
    callbacks.waiting = [&](double seconds) {
        // The wait may run past the planned time until the board reports its end, so the time
        // shown stops at plan.seconds: 5.2 s into a 5 s chirp reads 5.0 of 5.0 s.
        console.progress(QStringLiteral("chirp, %1 of %2 s, %3 Hz, %4 s recorded")
                             .arg(std::min(seconds, plan.seconds), 0, 'f', 1)
                             .arg(plan.seconds, 0, 'f', 1)
                             .arg(qRound(ddslink::boardSweepHz(plan, seconds)))
                             .arg(capture.seconds(), 0, 'f', 1));
    };
    callbacks.stop = [&capture] { return interrupted() || !capture.failure().isEmpty(); };
    callbacks.ended = [&](const QByteArray &reply, double seconds) {
        event(QStringLiteral("ended"), reply, {{QStringLiteral("t_s"), seconds}});
    };
    capture.start();
    ddslink::BoardSweepOutcome outcome = ddslink::playBoardSweep(session.link(), plan, callbacks);
    QElapsedTimer tail;
    tail.start();
    // Only a chirp that ran to its end has a tail worth keeping, 250 ms of it; the other outcomes
    // are not analysed.
    while (outcome.end == ddslink::BoardSweepEnd::Ended && tail.elapsed() < 250 && !interrupted()
           && capture.failure().isEmpty())
        QThread::msleep(5);
    capture.stop();
    console.endProgress();
    // A closing break that does not go out leaves the output on: told as the link's failure.
    if (outcome.end != ddslink::BoardSweepEnd::Lost && !session.link().stop())
        outcome.end = ddslink::BoardSweepEnd::Lost;
    return outcome;
}

// The board's chirp recorded live, then analysed as `analyse` analyses one.
int liveChirpMode(const GlobalOptions &global, const Console &console, const ParsedArguments &p)
{
    ddslink::BoardSweepPlan plan;
    int rate = 48000, channels = 1, code = ExitOk, smoothing = 0;
    // What the arguments alone can decide is settled before the capture device or the board is
    // opened. The calls run left to right and stop at the first that fails, which has filled code.
    if (!chirpPlan(console, p, &plan, &code) || !captureSettings(console, p, &rate, &channels, &code)
        || !outputsApart(console, {}, p, &code) || !smoothingOf(console, p, &smoothing, &code))
        return code;
    response::AnalysisOptions options;
    if ((code = channelOptions(console, p, channels, &options)) != ExitOk)
        return code;
    QString error;
    response::AlsaCapture capture;
    // Opened before the session, so that a capture device that cannot be used fails before the
    // port is touched. The length in seconds leaves room over: a 5 s chirp gets 5 * 1.5 + 30, or
    // 37.5 s.
    if (!capture.open(p.value(QStringLiteral("capture")), unsigned(rate), channels, plan.seconds * 1.5 + 30,
                      &error))
        return console.fail(ExitPort, error);
    Session session;
    if ((code = session.connect(global, console)) != ExitOk)
        return code;
    if (session.served())
        return console.fail(ExitUsage, boardSweepServedText());
    QList<QJsonObject> events;
    const ddslink::BoardSweepOutcome outcome = recordChirp(session, capture, console, plan, &events);
    switch (outcome.end) {
    case ddslink::BoardSweepEnd::Ended: break;
    case ddslink::BoardSweepEnd::Stopped:
        // recordChirp stops for either of two causes. The capture's failure is asked about first;
        // what is left after that is a signal.
        if (!capture.failure().isEmpty())
            return console.fail(ExitPort, capture.failure());
        return session.interruptExit(console);
    case ddslink::BoardSweepEnd::Lost: return session.lostExit(console, QStringLiteral("during the chirp"));
    case ddslink::BoardSweepEnd::Silent:
        return console.fail(ExitDevice, QStringLiteral("the board did not say the chirp ended"));
    case ddslink::BoardSweepEnd::Refused:
        return console.fail(
            ExitUsage,
            QStringLiteral("the board cannot sweep by itself (it answered %1): its "
                           "firmware predates the sweep frames; a stepped "
                           "response (--steps) needs none")
                .arg(outcome.reply.trimmed().isEmpty()
                         ? QStringLiteral("nothing")
                         : QStringLiteral("\"%1\"").arg(ddslink::cleanReply(outcome.reply).trimmed())));
    }
    // The capture can also fail in the tail, after the board has reported its end; nothing is kept
    // or analysed then.
    if (!capture.failure().isEmpty())
        return console.fail(ExitPort, capture.failure());

    const response::SweepLog log = chirpLogOf(plan);
    const response::Recording &recording = capture.recording();
    int written = ExitOk;
    // Kept before the analysis, so that a recording that cannot be analysed is still there to look
    // into or to pass to analyse.
    if (p.isSet(QStringLiteral("keep-wav")))
        written = keepRecording(console, p.value(QStringLiteral("keep-wav")), recording,
                                chirpLogText(plan, log, events));
    std::vector<float> played;
    response::Channel reference;
    if (options.reference >= 0) {
        // Here the recording holds the channels as captured, unlike in analyseChirpMode, so the
        // offsets are the real indexes: --reference 1 puts the reference at 0 and the measured
        // channel at 1, both with step 2.
        reference = {recording.samples.data() + options.reference, recording.frames(),
                     size_t(recording.channels)};
    } else {
        if (!response::playedChirp(log, recording.rate, &played, &error))
            return console.fail(ExitUsage, error);
        reference = {played.data(), played.size(), 1};
    }
    const response::Channel measured{recording.samples.data() + options.measured, recording.frames(),
                                     size_t(recording.channels)};
    response::ChirpOptions chirpOptions;
    chirpOptions.smoothing = smoothing;
    const int reported = reportChirp(
        console, response::analyseChirp(measured, reference, recording.rate, chirpOf(log), chirpOptions),
        recordingClips(recording), outputsOf(p), true);
    return written != ExitOk ? written : reported;
}

int liveMode(const GlobalOptions &global, const Console &console, const ParsedArguments &p)
{
    if (p.isSet(QStringLiteral("chirp")))
        return liveChirpMode(global, console, p);
    ddslink::SweepPlan plan;
    int rate = 48000, channels = 1, code = ExitOk;
    if (!livePlan(console, p, &plan, &rate, &channels, &code) || !outputsApart(console, {}, p, &code))
        return code;
    response::AnalysisOptions options;
    if ((code = channelOptions(console, p, channels, &options)) != ExitOk)
        return code;
    QString error;
    const QVector<double> frequencies = ddslink::sweepFrequencies(plan, &error);
    if (frequencies.isEmpty())
        return console.fail(ExitUsage, error);
    // Uses the settle time the analysis will use, given or derived from the dwell, so that both
    // judge a point alike.
    if ((code = checkDwellFits(console, plan, frequencies, response::settleMs(options, plan.dwellMs)))
        != ExitOk)
        return code;

    // 31 points of 300 ms take 9.3 s, for which the capture is given 43.95 s.
    const double sweepSeconds = double(frequencies.size()) * plan.dwellMs / 1000;
    response::AlsaCapture capture;
    if (!capture.open(p.value(QStringLiteral("capture")), unsigned(rate), channels, sweepSeconds * 1.5 + 30,
                      &error))
        return console.fail(ExitPort, error);
    Session session;
    if ((code = session.connect(global, console)) != ExitOk)
        return code;
    response::SweepLog log;
    const bool kept = recordSweep(session, capture, console, plan, frequencies, &log);

    const response::Recording &recording = capture.recording();
    // The recording is kept whatever became of the sweep, even one cut short, since nothing has
    // returned yet.
    const int written = p.isSet(QStringLiteral("keep-wav"))
                            ? keepRecording(console, p.value(QStringLiteral("keep-wav")), recording,
                                            response::sweepLogText(log, session.port()))
                            : ExitOk;
    // Whatever was played and recorded is analysed before a failure is told.
    int reported = ExitOk;
    if (!log.points.empty())
        reported = report(console, response::analyse(recording, log, options), recording.rate,
                          options.reference >= 0, outputsOf(p), true);
    // Several things may have gone wrong at once, and the order of these tests picks the code: a
    // lost link, then a signal, then the capture, then a failed write, and last what the analysis
    // found.
    if (!kept)
        return session.lostExit(console, QStringLiteral("at point %1").arg(log.points.size()));
    if (interrupted())
        return session.interruptExit(console);
    if (!capture.failure().isEmpty())
        return console.fail(ExitPort, capture.failure());
    return written != ExitOk ? written : reported;
}

} // namespace

int responseCommand(const GlobalOptions &options, const Console &console, const QStringList &arguments)
{
    // value(0) gives an empty string for an empty list, where at(0) may not be called, so a bare
    // response goes on to the live spec and its parser.
    const bool analyse =
        arguments.value(0) == QLatin1String("analyse") || arguments.value(0) == QLatin1String("analyze");
    const CommandSpec spec = analyse ? analyseSpec() : liveSpec();
    ParsedArguments parsed;
    int code = ExitOk;
    // The word analyse is not an argument of the command, so it is dropped first. False means the
    // command is finished here, with code as its exit code.
    if (!beginCommand(spec, analyse ? QStringList(arguments.mid(1)) : arguments, console, &parsed, &code))
        return code;
    if (parsed.isSet(QStringLiteral("png")) && parsed.isSet(QStringLiteral("svg")))
        return console.fail(ExitUsage, QStringLiteral("--png and --svg exclude each other"));
    return analyse ? analyseMode(console, parsed) : liveMode(options, console, parsed);
}

// Looks at the raw arguments, so it can be asked before anything is parsed. Comparing five
// characters matches --png=FILE as well as --png FILE. The option counts only after the word
// response, and that word may stand behind global options.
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
