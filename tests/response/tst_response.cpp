// `ddsctl response`: the analysis against recordings worked out here through
// known devices under test, the files it reads and writes, the command's
// errors, and one sweep on the emulator end to end.
#include "../support/lyingaudio.h"
#include "../support/program.h"
#include "alsacapture.h"
#include "chirpreference.h"
#include "chirpsignal.h"
#include "recordingfile.h"
#include "responseanalysis.h"
#include "responsefiles.h"
#include "sweepsignal.h"

#include "frames.h"
#include "generatorlink.h"
#include "ptydevice.h"
#include "render.h"
#include "sweep.h"
#include "wavrecorder.h"

#include <QImage>
#include <QProcess>
#include <QSerialPort>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace sweepsignal;
using response::PointStatus;

// Lets a Filter travel through a test table's QVariant columns. The macro specialises a Qt
// template, so it has to stand outside any namespace and ahead of the first QFETCH or addColumn
// that uses the type.
Q_DECLARE_METATYPE(sweepsignal::Filter)

namespace {

// The devices under test of the chirp's analysis.
enum class ChirpSystem { Peaking, BandPass, Delay, Polynomial, Linear };

} // namespace

// The unnamed namespace is closed before this line and opened again after it, because the macro
// must be used at global scope even for a type from an unnamed namespace.
Q_DECLARE_METATYPE(ChirpSystem)

namespace {

// Brings an angle into (-180, 180], so that two phases can be subtracted and compared across the
// wrap: 179 - (-179) = 358 becomes -2. std::remainder may return -180 itself, which is turned into
// 180 to keep one value for the half turn.
double wrapDegrees(double deg)
{
    deg = std::remainder(deg, 360.0);
    return deg <= -180 ? deg + 360 : deg;
}

// Every point from 20 Hz to 20 kHz within the bounds of the analytic response:
// gain and phase against the reference, the level of a tone of `amplitude`
// through the filter, and THD+N no worse than thdnDb (or what a 16-bit
// converter's steps allow at the level, for deep attenuation).
void compareWithAnalytic(const response::Analysis &analysis, Filter filter, double amplitude, double gainDb,
                         double phaseDeg, double thdnDb)
{
    // The checks in this helper return from the helper alone. A failure marks the test as failed,
    // but the calling test carries on with its next statement.
    QVERIFY2(analysis.error.empty(), analysis.error.c_str());
    int checked = 0;
    for (const response::PointResult &p : analysis.points) {
        // The frequency really played, not the one asked for: makeLog() truncates hz * 45 to a
        // whole tuning value and Generator plays tuning / 45. A point asked for at 1778.28 Hz gets
        // tuning 80022 and sounds at 1778.27 Hz.
        const double hz = double(p.tuning) / 45;
        if (hz < 20 || hz > 20000)
            continue;
        QVERIFY2(p.status == PointStatus::Measured,
                 qPrintable(QStringLiteral("%1 Hz: status %2").arg(hz).arg(int(p.status))));
        const std::complex<double> h = analytic(filter, hz);
        const double wantGain = 20 * std::log10(std::abs(h));
        const double wantPhase = std::arg(h) * 180 / M_PI;
        QVERIFY2(
            std::fabs(p.gainDb - wantGain) <= gainDb,
            qPrintable(
                QStringLiteral("%1 Hz: gain %2 dB, analytic %3 dB").arg(hz).arg(p.gainDb).arg(wantGain)));
        QVERIFY2(std::fabs(wrapDegrees(p.phaseDeg - wantPhase)) <= phaseDeg,
                 qPrintable(QStringLiteral("%1 Hz: phase %2 deg, analytic %3 deg")
                                .arg(hz)
                                .arg(p.phaseDeg)
                                .arg(wantPhase)));
        // An amplitude of 1 is 0 dBFS, so 0.5 through a gain of 1 is expected at -6.02 dBFS.
        const double wantLevel = 20 * std::log10(amplitude * std::abs(h));
        QVERIFY2(
            std::fabs(p.levelDbfs - wantLevel) <= gainDb,
            qPrintable(
                QStringLiteral("%1 Hz: level %2 dBFS, analytic %3").arg(hz).arg(p.levelDbfs).arg(wantLevel)));
        // The allowance follows the level once the tone gets weak. At 20 kHz the 1 kHz low-pass
        // leaves 0.5 at about -32 dBFS, so the bound is -90 + 32 = -58 dB instead of -60; at -6
        // dBFS the second term is -84 and thdnDb decides.
        QVERIFY2(p.thdnDb <= std::max(thdnDb, -90 - wantLevel),
                 qPrintable(QStringLiteral("%1 Hz: THD+N %2 dB").arg(hz).arg(p.thdnDb)));
        ++checked;
    }
    // An analysis that returned no points, or none inside the band, would otherwise pass without a
    // single comparison.
    QVERIFY2(checked >= 10, "too few points checked");
}

// The log as `ddsctl --json sweep` prints it: the header, then a line a point.
QByteArray sweepJsonLines(const response::SweepLog &log, bool header = true)
{
    // Each JSON object is written compact and ends in a newline, so that one line is one document.
    // Without the header the text starts at the first point, which is the case analyseErrors()
    // uses to see the log refused.
    QByteArray text;
    if (header)
        text += QJsonDocument(QJsonObject{{QStringLiteral("sweep"),
                                           QJsonObject{{QStringLiteral("start"), log.startHz},
                                                       {QStringLiteral("stop"), log.stopHz},
                                                       {QStringLiteral("steps"), log.steps},
                                                       {QStringLiteral("log"), log.log},
                                                       {QStringLiteral("dwell_ms"), log.dwellMs},
                                                       {QStringLiteral("wave"), QStringLiteral("sine")},
                                                       {QStringLiteral("up_down"), false},
                                                       {QStringLiteral("repeat"), log.repeat}}}})
                    .toJson(QJsonDocument::Compact)
                + '\n';
    // The tuning and the step are cast to qint64 because QJsonValue has no constructor for their
    // own integer types and the choice among its others would be ambiguous. The step runs on
    // across passes, as makeLog() numbers the points through the whole log.
    for (const auto &p : log.points)
        text += QJsonDocument(QJsonObject{{QStringLiteral("port"), QStringLiteral("/dev/pts/9")},
                                          {QStringLiteral("wave"), QStringLiteral("sine")},
                                          {QStringLiteral("hz"), p.hz},
                                          {QStringLiteral("tuning"), qint64(p.tuning)},
                                          {QStringLiteral("reply"), QStringLiteral("OK")},
                                          {QStringLiteral("t_ms"), p.tMs},
                                          {QStringLiteral("step"), qint64(p.step)}})
                    .toJson(QJsonDocument::Compact)
                + '\n';
    return text;
}

// The file is closed when the function returns, so its content has left Qt's buffer before a test
// starts the process that reads it. False means that it could not be opened or that fewer bytes
// were taken than given.
bool writeText(const QString &path, const QByteArray &text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

// Puts the command word first, so options that a test passes, such as --json or --port, come after
// it on the command line. DDSCTL_RESPONSE is the program's path, given by the build. The default
// limit is one minute for a run.
Outcome runResponse(const QStringList &arguments,
                    const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment(),
                    int timeoutMs = 60000)
{
    return runProgram(QStringLiteral(DDSCTL_RESPONSE), QStringList(QStringLiteral("response")) + arguments,
                      env, timeoutMs);
}

// Splitting text that ends in a newline yields an empty last piece: "a\nb\n" gives three. Dropping
// those at the end makes the size the number of lines, and 0 for empty output; empty lines in the
// middle stay and are counted.
QList<QByteArray> lines(const QByteArray &text)
{
    QList<QByteArray> result = text.split('\n');
    while (!result.isEmpty() && result.last().isEmpty())
        result.removeLast();
    return result;
}

// A recording and its log in files, as a user hands them to `analyse`.
struct CaseFiles {
    // Declared first because the paths below are initialised from it, and members are initialised
    // in the order of their declaration. The directory is removed with the object, so a CaseFiles
    // must outlive the runs that read its files.
    QTemporaryDir dir;
    QString wav = dir.filePath(QStringLiteral("capture.wav"));
    QString log = dir.filePath(QStringLiteral("sweep.jsonl"));
    // Just a name here: the command creates this file if it gets as far as writing results, and
    // analyseErrors() checks that it is absent where nothing should have been written.
    QString csv = dir.filePath(QStringLiteral("response.csv"));
    CaseFiles(const response::SweepLog &sweep, const response::Recording &rec, bool header = true)
    {
        QString error;
        // 16 bits is the depth that record() already rounds its samples to, so writing the file
        // adds no further rounding to them.
        if (!response::writeWav(wav, rec, 16, &error))
            qWarning("%s", qPrintable(error));
        writeText(log, sweepJsonLines(sweep, header));
    }
};

// The emulated generator's output as a sound card's input: ALSA's file plugin
// reads its capture stream from a FIFO that this writes at the clock's pace,
// heard from the device's changes as the emulator's recorder hears them, as
// 32-bit stereo at 48 kHz: channel 1 the device under test (half the
// level and 48 samples later: -6.02 dB, -360 degrees per kHz), channel 2 the
// generator itself. silent: the cable not connected.
class LiveInput
{
public:
    // channels 1: the generator alone, as `calibrate capture` records it.
    LiveInput(dds::PtyDevice &device, const QString &fifo, bool silent, int channels = 2)
        : device_(device)
        , fifo_(QFile::encodeName(fifo))
        , silent_(silent)
        , channels_(channels)
    {
        ::mkfifo(fifo_.constData(), 0600);
        // Started last, when the FIFO exists and the members are initialised: run() opens the FIFO
        // by name and uses the history, the flags and the device at once.
        thread_ = std::thread([this] { run(); });
    }
    ~LiveInput()
    {
        // Set before the FIFO is opened below. A writer still blocked in open() is released by
        // that and then finds the flag at its first loop test, so it ends instead of streaming to
        // a reader that never reads.
        stop_ = true;
        // A writer still waiting for its reader is let through.
        const int fd = ::open(fifo_.constData(), O_RDONLY | O_NONBLOCK);
        // The members and the borrowed device are used by the thread until it returns, so nothing
        // may be torn down before this join.
        thread_.join();
        if (fd >= 0)
            ::close(fd);
    }

private:
    // The thread's body. Opening a FIFO for writing blocks until somebody opens it for reading, so
    // the stream, and the clock passed to the recorder below, start when the capture does and not
    // when the test creates this object.
    void run()
    {
        const int fd = ::open(fifo_.constData(), O_WRONLY);
        if (fd < 0)
            return;
        // The DAC band-limited to the card's rate as the emulator's recorder
        // hears it, on the board's clock: a card's input filter, without
        // which the DAC's images would fold into the band.
        std::vector<int32_t> block;
        // Set by the callback when a write fails, and tested both by its own loop and by the loop
        // below, so a capture that closes the FIFO ends the thread without waiting for stop_.
        bool gone = false;
        // Receives the rendered audio in chunks of any length and cuts it into periods itself;
        // what does not fill a period stays in block for the next call.
        const auto heard = [&](const float *audio, size_t count) {
            for (size_t i = 0; i < count && !gone; ++i) {
                // The recorder's samples run to 128 at full scale. The clamp keeps an overshoot of
                // the band-limiting filter from passing the rails.
                const double level = silent_ ? 0.0 : std::clamp(double(audio[i]) / 128, -1.0, 1.0);
                // Full scale times 2^31 is one more than an int32_t can hold, and converting such
                // a value would be undefined. The second clamp turns +1.0 into 2147483647, while
                // -1.0 fits exactly.
                const auto full = int32_t(std::clamp(level * 2147483648.0, -2147483648.0, 2147483647.0));
                // With 49 slots the one after the slot just written is the oldest, 48 samples
                // back. At written_ = 48 the sample goes to slot 48 and the read takes slot (48 +
                // 1) % 49 = 0, the very first sample. Until then the reads find the zeros the
                // array starts with.
                history_[written_ % delay] = full;
                if (channels_ == 2)
                    block.push_back(history_[(written_ + 1) % delay] / 2);
                // The generator's own sample goes last in the frame, which makes it channel 2 of a
                // stereo stream and the sole channel of a mono one.
                block.push_back(full);
                ++written_;
                // The file plugin reads the FIFO once per period (20 ms here)
                // and takes a short read as if whole: the stream goes in whole
                // periods, each in one write, which a reader sees all of or nothing.
                if (block.size() == size_t(channels_) * period) {
                    // A stereo period is 960 frames of two 4-byte samples, 7680 bytes; a mono one
                    // is half that.
                    const ssize_t bytes = ssize_t(block.size() * sizeof(int32_t));
                    // Writing to a FIFO whose reader has closed raises SIGPIPE, which by default
                    // would end the whole test process. The live tests therefore ignore that
                    // signal before they create a LiveInput, and the write reports an error here
                    // instead.
                    gone = ::write(fd, block.data(), size_t(bytes)) != bytes; // the reader is gone
                    block.clear();
                }
            }
        };
        // The recorder is given the device's own clock error, in hundredths of a ppm. That is how
        // calibrateCapture() gets to hear a board that runs fast or slow against the capture's 48
        // kHz.
        dds::WavRecorder card;
        if (!card.open(heard, rate, dds::PtyDevice::Clock::now(), nullptr, device_.options().clockCentiPpm)) {
            ::close(fd);
            return;
        }
        // Every 2 ms the audio is rendered up to the present from the changes the device has
        // collected since the last turn. The pace comes from the clock and not from the sleep, so
        // a late wake-up renders a longer stretch and loses nothing.
        while (!stop_ && !gone) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            card.renderUntil(dds::PtyDevice::Clock::now(), device_.takeChanges());
        }
        ::close(fd);
    }

    // liveSweep() and liveChirp() count on this rate: the 48 samples of delay are 1 ms at 48 kHz,
    // hence -360 degrees per kHz and a latency of 48 frames.
    static constexpr unsigned rate = 48000;
    static constexpr size_t period = rate / 50; // what the capture asks for at a time
    static constexpr size_t delay = 48 + 1;
    int32_t history_[delay] = {};
    uint64_t written_ = 0;
    dds::PtyDevice &device_;
    QByteArray fifo_;
    bool silent_;
    int channels_;
    // Atomic because the destructor sets it on the test's thread while run() polls it on its own.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// An ALSA capture device "emulated" that records what the FIFO holds.
QByteArray emulatedDevice(const QString &fifo)
{
    // What is played to this device goes to /dev/null, and what is captured comes raw from the
    // FIFO. The tests put the text into a file of its own and name it after the system's alsa.conf
    // in ALSA_CONFIG_PATH, so the standard definitions it builds on are loaded first.
    return "pcm.emulated {\n type file\n slave.pcm \"null\"\n file \"/dev/null\"\n infile \""
           + QFile::encodeName(fifo) + "\"\n format \"raw\"\n}\n";
}

} // namespace

// Some tests call the analysis directly on signals built in memory and compare with formulas.
// Others run the program on files, or live against an emulated board, and look at its exit code,
// stdout, stderr and written files. captureRails() and keptCapture() check the capture's scaling
// helpers without a sound device. A slot with a _data() partner runs once per row of that table.
class tst_Response : public QObject
{
    Q_OBJECT

private slots:
    void chirpKnownSystems_data();
    void chirpKnownSystems();
    void chirpSmoothing();
    void chirpAnalyseCommand_data();
    void chirpAnalyseCommand();
    void chirpAnalyseErrors_data();
    void chirpAnalyseErrors();
    void knownFilters_data();
    void knownFilters();
    void clockDrift_data();
    void clockDrift();
    void noTone_data();
    void noTone();
    void clippedPointsNamed();
    void tooFewPeriods();
    void analyseCommand();
    void analyseErrors_data();
    void analyseErrors();
    void liveErrors_data();
    void liveErrors();
    void liveSweep_data();
    void liveSweep();
    void liveChirp_data();
    void liveChirp();
    void liveInterrupted_data();
    void liveInterrupted();
    void emulatorWav();
    void lyingInputs_data();
    void lyingInputs();
    void captureRails_data();
    void captureRails();
    void keptCapture_data();
    void keptCapture();
    void calibrateCapture_data();
    void calibrateCapture();
};

// The rows vary the device, the kind of reference, the rate and the position of the chirp. lead
// and delay are in frames and may be fractions, because the signals are computed from a formula
// and need no interpolation.
void tst_Response::chirpKnownSystems_data()
{
    QTest::addColumn<ChirpSystem>("system");
    QTest::addColumn<bool>("channel"); // the reference a recorded channel, else the exact signal
    QTest::addColumn<unsigned>("rate");
    QTest::addColumn<double>("lead");  // frames of recording before the chirp starts
    QTest::addColumn<double>("delay"); // the delay device's frames
    QTest::newRow("peaking +6 dB at 1 kHz Q 1.4, exact reference, 0.3 s lead-in")
        << ChirpSystem::Peaking << false << 48000u << 14400.0 << 0.0;
    QTest::newRow("band-pass 2 kHz Q 2, reference channel")
        << ChirpSystem::BandPass << true << 48000u << 9600.0 << 0.0;
    QTest::newRow("delay 149 frames, reference channel")
        << ChirpSystem::Delay << true << 48000u << 4800.0 << 149.0;
    QTest::newRow("delay 148.8 frames, exact reference, a fraction of a frame lead-in")
        << ChirpSystem::Delay << false << 44100u << 22050.37 << 148.8;
    // The third harmonic of the chirp's 22 kHz end is 66 kHz, below the 96 kHz that this rate can
    // carry. At 48 kHz it would lie beyond 24 kHz and fold back into the band being read.
    QTest::newRow("polynomial x + 0.2x^2 + 0.1x^3, exact reference (192 kHz: no harmonic folds back)")
        << ChirpSystem::Polynomial << false << 192000u << 57600.0 << 0.0;
    QTest::newRow("polynomial, reference channel")
        << ChirpSystem::Polynomial << true << 192000u << 9600.0 << 0.0;
    QTest::newRow("a plain gain: no harmonic anywhere")
        << ChirpSystem::Linear << false << 48000u << 4800.0 << 0.0;
}

// The swept-sine deconvolution against devices whose responses are known:
// gain within 0.3 dB and phase within 3 degrees of the analytic response from
// 20 Hz to 20 kHz, the latency found, the polynomial's second and third
// harmonics within 1 dB of their levels by the identities, and no harmonic
// told where there is none.
void tst_Response::chirpKnownSystems()
{
    QFETCH(ChirpSystem, system);
    QFETCH(bool, channel);
    QFETCH(unsigned, rate);
    QFETCH(double, lead);
    QFETCH(double, delay);
    using namespace chirpsignal;
    // An octave below the band read and a little above it: the band's edges
    // are then read as accurately as its middle.
    const response::Chirp chirp{10, 22000, 5};
    response::ChirpOptions options;
    options.lowHz = 20;
    options.highHz = 20000;
    const double amplitude = 0.5;
    // Half a second is recorded past the chirp's end, so that a delayed or ringing output is still
    // inside the recording.
    const size_t frames = size_t(lead + (chirp.seconds + 0.5) * rate);
    const std::vector<double> played = sweep(chirp, amplitude, rate, lead, frames);
    // For the other systems the default Biquad is just a place holder: it passes its input
    // through, and its impulse response peaks at sample 0. It is neither applied nor read for
    // them.
    const Biquad filter = system == ChirpSystem::Peaking    ? peaking(1000, 6, 1.4, rate)
                          : system == ChirpSystem::BandPass ? bandPass(2000, 2, rate)
                                                            : Biquad();
    // Used by the polynomial and the plain gain. With 0.7 x alone the expected gain is 20
    // log10(0.7) = -3.1 dB at any frequency, with no harmonics.
    const Polynomial polynomial = system == ChirpSystem::Polynomial
                                      ? Polynomial{1, 0.2, 0.1}
                                      : Polynomial{system == ChirpSystem::Linear ? 0.7 : 1, 0, 0};
    std::vector<double> out;
    // The delayed output is the same formula started later. A delay of 148.8 frames is therefore
    // exact, which shifting samples could not give.
    if (system == ChirpSystem::Delay) {
        out = sweep(chirp, amplitude, rate, lead + delay, frames);
    } else if (system == ChirpSystem::Peaking || system == ChirpSystem::BandPass) {
        out = filter.apply(played);
    } else {
        for (double x : played)
            out.push_back(polynomial(x));
    }
    addNoise(&out, 1e-4); // -80 dBFS: a floor below which harmonics go unsaid
    const std::vector<float> measured = floats(out);
    // A reference channel holds the chirp where the recording has it, lead-in included. The exact
    // reference starts at its own frame 0 and is as long as the chirp alone, so the lead-in then
    // shows up in the latency.
    const std::vector<float> reference =
        floats(channel ? played : sweep(chirp, amplitude, rate, 0, size_t(chirp.seconds * rate)));
    QElapsedTimer timer;
    timer.start();
    const response::ChirpAnalysis analysis = response::analyseChirp(
        {measured.data(), measured.size(), 1}, {reference.data(), reference.size(), 1}, rate, chirp, options);
    qInfo("analysed in %lld ms; latency %.3f frames", timer.elapsed(), analysis.latency);
    QVERIFY2(analysis.error.empty(), analysis.error.c_str());

    // The latency: where the device's response starts, past the chirp's own start.
    const double placed = channel ? 0 : lead;
    // What the device itself adds. With the exact reference, a lead of 22050.37 and a delay of
    // 148.8 frames, the analysis should report 22199.17, which leaves 148.8 here; with a reference
    // channel both signals share the lead and nothing is subtracted.
    const double excess = analysis.latency - placed;
    // A delay must be found to a fiftieth of a frame. The band-pass builds up slowly, so its
    // latency is taken as the largest sample of its impulse response, known to a whole sample. The
    // other devices respond at once and must show practically none.
    if (system == ChirpSystem::Delay)
        QVERIFY2(std::fabs(excess - delay) < 0.02, qPrintable(QString::number(excess)));
    else if (system == ChirpSystem::BandPass)
        QVERIFY2(std::fabs(excess - double(filter.peak())) <= 1, qPrintable(QString::number(excess)));
    else
        QVERIFY2(std::fabs(excess) < 0.05, qPrintable(QString::number(excess)));

    int checked = 0, second = 0, third = 0;
    for (size_t i = 0; i < analysis.points.size(); ++i) {
        const response::ChirpPoint &p = analysis.points[i];
        // Neighbouring points may be at most 1/48 octave apart; the small addition allows for
        // rounding in the logarithm.
        if (i > 0)
            QVERIFY2(std::log2(p.hz / analysis.points[i - 1].hz) <= 1.0 / 48 + 1e-9, "48 points an octave");
        if (p.hz < 20 || p.hz > 20000)
            continue;
        // The analytic response, its latency removed as the analysis removes it.
        std::complex<double> h = 1;
        // Turning the response forward by the latency found takes the same delay out of the
        // expected phase. It uses the measured excess, so a latency found half a frame off does
        // not count as a phase error. A pure delay keeps h = 1: nothing remains of it once its
        // latency is gone.
        if (system == ChirpSystem::Peaking || system == ChirpSystem::BandPass)
            h = filter.response(p.hz, rate) * std::polar(1.0, 2 * M_PI * p.hz * excess / rate);
        else if (system != ChirpSystem::Delay)
            h = polynomial.fundamental(amplitude) / amplitude;
        // For the polynomial at amplitude 0.5 the cubic term adds to the fundamental: 1 + 0.75 *
        // 0.1 * 0.25 = 1.01875, so 0.16 dB is expected and not 0.
        const double gain = 20 * std::log10(std::abs(h)), phase = std::arg(h) * 180 / M_PI;
        QVERIFY2(std::fabs(p.gainDb - gain) <= 0.3,
                 qPrintable(
                     QStringLiteral("%1 Hz: gain %2 dB, analytic %3 dB").arg(p.hz).arg(p.gainDb).arg(gain)));
        QVERIFY2(
            std::fabs(wrapDegrees(p.phaseDeg - phase)) <= 3,
            qPrintable(
                QStringLiteral("%1 Hz: phase %2 deg, analytic %3 deg").arg(p.hz).arg(p.phaseDeg).arg(phase)));
        ++checked;
        if (system == ChirpSystem::Polynomial) {
            // Well above the -80 dBFS noise: every second and third harmonic
            // within the band read is told (the chirp's last 0.1 octave is its edge).
            const double want2 =
                20 * std::log10(polynomial.second(amplitude) / polynomial.fundamental(amplitude));
            // Harmonic levels are relative to the fundamental at the output. At amplitude 0.5 that
            // is 0.509375; the second is 0.025 or -26.2 dB against it, the third 0.003125 or -44.2
            // dB.
            const double want3 =
                20 * std::log10(polynomial.third(amplitude) / polynomial.fundamental(amplitude));
            // The harmonic's own frequency has to lie in the band read, not just the
            // fundamental's, so the second is checked up to 10 kHz and the third up to 6.67 kHz.
            if (2 * p.hz <= options.highHz) {
                QVERIFY2(std::fabs(p.harmonicDb[0] - want2) <= 1,
                         qPrintable(QStringLiteral("%1 Hz: H2 %2 dB, identity %3 dB")
                                        .arg(p.hz)
                                        .arg(p.harmonicDb[0])
                                        .arg(want2)));
                ++second;
            }
            if (3 * p.hz <= options.highHz) {
                QVERIFY2(std::fabs(p.harmonicDb[1] - want3) <= 1,
                         qPrintable(QStringLiteral("%1 Hz: H3 %2 dB, identity %3 dB")
                                        .arg(p.hz)
                                        .arg(p.harmonicDb[1])
                                        .arg(want3)));
                ++third;
            }
        }
        // harmonicDb[k] is harmonic k + 2, from the second to the fifth. A cubic makes no fourth
        // or fifth, so those must be NaN for the polynomial as well. A second or third that falls
        // between highHz and stopHz is neither required nor ruled out here.
        for (int k = 0; k < 4; ++k) {
            const bool has = system == ChirpSystem::Polynomial && k < 2;
            // Past the chirp's end a harmonic is not measured; without one, none is told.
            if (!has || (k + 2) * p.hz > chirp.stopHz)
                QVERIFY2(
                    std::isnan(p.harmonicDb[k]),
                    qPrintable(
                        QStringLiteral("%1 Hz: H%2 told, %3 dB").arg(p.hz).arg(k + 2).arg(p.harmonicDb[k])));
        }
    }
    // 20 Hz to 20 kHz is log2(1000) = 9.97 octaves, and 48 points in each make 478.
    QVERIFY2(checked >= 478, qPrintable(QString::number(checked))); // ten octaves at 48 a octave
    // The second harmonic can be read over 8.97 octaves, about 430 points, and the third over
    // 8.38, about 402. The limits sit a little below, so a loop that skipped most of them would
    // fail.
    if (system == ChirpSystem::Polynomial)
        QVERIFY2(second > 400 && third > 380, qPrintable(QStringLiteral("%1 %2").arg(second).arg(third)));
}

// --smooth 1/3: the power averaged over a third of an octave around each
// frequency, worked out here from the filter's transfer function; a narrow
// notch read unsmoothed at its full depth.
void tst_Response::chirpSmoothing()
{
    using namespace chirpsignal;
    // The notch is 20 dB deep at 1 kHz with Q 10, much narrower than a third of an octave.
    // Smoothing has to change its reading visibly, while without smoothing the full depth must
    // survive.
    const unsigned rate = 48000;
    const response::Chirp chirp{10, 22000, 3};
    const Biquad notch = peaking(1000, -20, 10, rate);
    const std::vector<double> played = sweep(chirp, 0.5, rate, 4800, size_t(3.5 * rate));
    // Both signals come from the same played samples, so they share the lead-in of 4800 frames and
    // only the notch lies between them. No noise is added.
    const std::vector<float> measured = floats(notch.apply(played)), reference = floats(played);
    response::ChirpOptions options;
    options.lowHz = 100;
    options.highHz = 10000;
    // 0 asks for no smoothing and 3 for a third of an octave, the N of the command's 1/N.
    for (int smoothing : {0, 3}) {
        options.smoothing = smoothing;
        const response::ChirpAnalysis analysis =
            response::analyseChirp({measured.data(), measured.size(), 1},
                                   {reference.data(), reference.size(), 1}, rate, chirp, options);
        QVERIFY2(analysis.error.empty(), analysis.error.c_str());
        for (const response::ChirpPoint &p : analysis.points) {
            double want = 20 * std::log10(std::abs(notch.response(p.hz, rate)));
            if (smoothing > 0) {
                // The window reaches a sixth of an octave to each side: around 1000 Hz from 891 to
                // 1122 Hz.
                const double low = p.hz * std::exp2(-1.0 / 6), high = p.hz * std::exp2(1.0 / 6);
                double sum = 0;
                const int steps = 2000;
                for (int i = 0; i < steps; ++i)
                    sum += std::norm(notch.response(low + (high - low) * (i + 0.5) / steps, rate));
                // std::norm is the squared magnitude, a power, hence 10 and not 20 in front of the
                // logarithm. The sum takes the middle of 2000 equal slices, evenly spaced in
                // frequency and not in octaves.
                want = 10 * std::log10(sum / steps);
            }
            QVERIFY2(std::fabs(p.gainDb - want) <= 0.3,
                     qPrintable(QStringLiteral("1/%1 octave, %2 Hz: %3 dB, want %4 dB")
                                    .arg(smoothing)
                                    .arg(p.hz)
                                    .arg(p.gainDb)
                                    .arg(want)));
        }
    }
}

// The log of a board's sweep, as `ddsctl --json sweep --time S --log` writes its header.
QByteArray chirpLogText(const response::SweepLog &log)
{
    // One header line and no points, as a chirp has no steps to list. "log" is written as true
    // whatever the struct says; chirpAnalyseErrors() edits the text where it wants a linear sweep.
    return QJsonDocument(QJsonObject{{QStringLiteral("sweep"),
                                      QJsonObject{{QStringLiteral("start"), log.startHz},
                                                  {QStringLiteral("stop"), log.stopHz},
                                                  {QStringLiteral("time_s"), log.timeS},
                                                  {QStringLiteral("log"), true},
                                                  {QStringLiteral("wave"), QStringLiteral("sine")},
                                                  {QStringLiteral("start_tuning"), qint64(log.startTuning)},
                                                  {QStringLiteral("stop_tuning"), qint64(log.stopTuning)}}}})
               .toJson(QJsonDocument::Compact)
           + '\n';
}

// The frames of the latency `response analyse` reports on stderr.
double reportedLatency(const QByteArray &err)
{
    // Picks the frames from inside the brackets and leaves the milliseconds. If the text does not
    // match, the result is NaN, which fails any comparison, so a missing latency line fails the
    // caller's check and is not taken for 0.
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("latency [-0-9.]+ ms \\(([-0-9.]+) frames"))
            .match(QString::fromUtf8(err));
    return m.hasMatch() ? m.captured(1).toDouble() : std::nan("");
}

void tst_Response::chirpAnalyseCommand_data()
{
    QTest::addColumn<bool>("channel");
    QTest::newRow("against the reference channel") << true;
    QTest::newRow("against the signal the board played") << false;
}

// `response analyse` on a chirp's recording and log: the board's sweep from
// the shared core through a band-pass, as CSV, JSON Lines and a plot.
void tst_Response::chirpAnalyseCommand()
{
    QFETCH(bool, channel);
    using namespace chirpsignal;
    response::SweepLog log;
    log.startHz = 10;
    log.stopHz = 22000;
    log.timeS = 3;
    log.log = true;
    // The end frequencies in tuning units of 1/45 Hz: 10 * 45 = 450 and 22000 * 45 = 990000.
    log.startTuning = 450;
    log.stopTuning = 990000;
    const unsigned rate = 48000;
    // Against a channel any chirp will do; against the signal played, it is the board's.
    std::vector<float> played = floats(sweep({10, 22000, 3}, 0.5, rate, 0, 3 * rate));
    if (!channel) {
        QString why;
        QVERIFY2(response::playedChirp(log, rate, &played, &why), qPrintable(why));
        // The signal computed for the board's sweep must last the 3 s that the log states, to
        // within two frames.
        QVERIFY(std::fabs(double(played.size()) - 3.0 * rate) < 2);
    }
    const size_t lead = 12000;
    // A quarter of a second of silence, the chirp, then half a second for the filter to ring out.
    // The vector starts as zeros, so only the chirp has to be copied in.
    std::vector<double> input(lead + played.size() + rate / 2);
    std::copy(played.begin(), played.end(), input.begin() + long(lead));
    const Biquad filter = bandPass(2000, 2, rate);
    const std::vector<double> output = filter.apply(input);
    response::Recording rec;
    rec.rate = rate;
    rec.channels = channel ? 2 : 1;
    // Frames are interleaved: the filter's output first, and with a reference channel the
    // unfiltered input after it. Without one the recording is mono, and the command has to work
    // out the played signal from the log.
    for (size_t n = 0; n < input.size(); ++n) {
        rec.samples.push_back(float(output[n]));
        if (channel)
            rec.samples.push_back(float(input[n]));
    }
    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("chirp.wav")),
                  logPath = dir.filePath(QStringLiteral("chirp.jsonl")),
                  csv = dir.filePath(QStringLiteral("chirp.csv")),
                  png = dir.filePath(QStringLiteral("chirp.png"));
    QString error;
    QVERIFY2(response::writeWav(wav, rec, 24, &error), qPrintable(error));
    QVERIFY(writeText(logPath, chirpLogText(log)));
    QStringList arguments{QStringLiteral("analyse"), wav, QStringLiteral("--log"), logPath,
                          QStringLiteral("-o"),      csv, QStringLiteral("--png"), png};
    // The command numbers channels from 1, while the analysis options used elsewhere in these
    // tests count from 0: 2 here is what options.reference = 1 means there.
    if (channel)
        arguments << QStringLiteral("--reference") << QStringLiteral("2");
    const Outcome out = runResponse(arguments);
    QVERIFY2(out.code == 0, out.err.constData());
    const double latency = reportedLatency(out.err);
    // Without a reference channel the latency is counted from the recording's start and includes
    // the 12000 frames of lead-in; with one it is the filter's alone.
    const double placed = channel ? 0 : double(lead);
    QVERIFY2(std::fabs(latency - placed - double(filter.peak())) <= 1, out.err.constData());

    QFile file(csv);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> rows = lines(file.readAll());
    QCOMPARE(rows.at(0), QByteArray("hz,gain_db,phase_deg,h2_db,h3_db,h4_db,h5_db"));
    // Standard output lists the points without the CSV's heading, hence one line fewer.
    QCOMPARE(lines(out.out).size(), rows.size() - 1);
    int checked = 0;
    for (int i = 1; i < rows.size(); ++i) {
        const QList<QByteArray> f = rows.at(i).split(',');
        QCOMPARE(f.size(), 7);
        const double hz = f.at(0).toDouble();
        for (int k = 3; k < 7; ++k)
            QVERIFY2(f.at(k).isEmpty(), rows.at(i).constData()); // a filter makes no harmonics
        if (hz < 20 || hz > 20000)
            continue;
        // As in chirpKnownSystems(), the reported latency is taken out of the expected phase, here
        // with the figure parsed from the message.
        const std::complex<double> h =
            filter.response(hz, rate) * std::polar(1.0, 2 * M_PI * hz * (latency - placed) / rate);
        QVERIFY2(std::fabs(f.at(1).toDouble() - 20 * std::log10(std::abs(h))) <= 0.3, rows.at(i).constData());
        QVERIFY2(std::fabs(wrapDegrees(f.at(2).toDouble() - std::arg(h) * 180 / M_PI)) <= 3,
                 rows.at(i).constData());
        ++checked;
    }
    QVERIFY2(checked >= 478, qPrintable(QString::number(checked)));
    QCOMPARE(QImage(png).size(), QSize(960, 800));

    // JSON Lines: the same fields, a harmonic below the noise null.
    arguments.removeAt(arguments.indexOf(QStringLiteral("-o")) + 1);
    arguments.removeOne(QStringLiteral("-o"));
    // The first four arguments are the subcommand, the recording, --log and the log's path.
    // Neither -o nor --png is among them, so this run reports on standard output alone.
    const Outcome json = runResponse(
        QStringList{QStringLiteral("--json")} + arguments.mid(0, 4)
        + (channel ? QStringList{QStringLiteral("--reference"), QStringLiteral("2")} : QStringList()));
    QVERIFY2(json.code == 0, json.err.constData());
    const QList<QByteArray> objects = lines(json.out);
    QCOMPARE(objects.size(), rows.size() - 1);
    for (const QByteArray &line : objects) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        // QJsonObject returns its keys sorted, so the expected list is alphabetical and not in the
        // CSV's order. The comparison also fails on an extra field.
        QCOMPARE(o.keys(), QStringList({"gain_db", "h2_db", "h3_db", "h4_db", "h5_db", "hz", "phase_deg"}));
        QVERIFY2(o.value(QLatin1String("h2_db")).isNull(), line.constData());
    }
    // What follows overwrites the first of two interleaved channels and asks for channel 2 as
    // reference, which a mono recording does not have.
    if (!channel)
        return;

    // The README's example: a polynomial, then the band-pass (a device that
    // distorts before it filters). Its second harmonic at the output is the
    // identity's level through the filter at twice the frequency.
    const Polynomial bend{1, 0.1, 0.03};
    std::vector<double> bent;
    for (double x : input)
        bent.push_back(bend(x));
    const std::vector<double> distorted = filter.apply(bent);
    // Only the device's channel is replaced. The reference keeps the undistorted chirp, so the
    // distortion counts as the device's own.
    for (size_t n = 0; n < input.size(); ++n)
        rec.samples[2 * n] = float(distorted[n]);
    QVERIFY2(response::writeWav(wav, rec, 24, &error), qPrintable(error));
    // Drawn into EXAMPLE_DIR and not into the temporary directory, so running the test rewrites
    // the picture kept there.
    const QString example = QStringLiteral(EXAMPLE_DIR "/chirp-example.png");
    const Outcome drawn = runResponse({QStringLiteral("analyse"), wav, QStringLiteral("--log"), logPath,
                                       QStringLiteral("--reference"), QStringLiteral("2"),
                                       QStringLiteral("-o"), csv, QStringLiteral("--png"), example});
    QVERIFY2(drawn.code == 0, drawn.err.constData());
    QFile distortedCsv(csv);
    QVERIFY(distortedCsv.open(QIODevice::ReadOnly));
    const QList<QByteArray> distortedRows = lines(distortedCsv.readAll());
    int told = 0;
    for (int i = 1; i < distortedRows.size(); ++i) {
        const QList<QByteArray> f = distortedRows.at(i).split(',');
        const double hz = f.at(0).toDouble();
        // Up to 5 kHz: above 8 kHz the third harmonic folds back at 48 kHz.
        if (hz < 20 || hz > 5000 || f.at(3).isEmpty())
            continue;
        // The distortion comes before the filter, so the second harmonic passes it at 2 f and the
        // fundamental at f. Before the filter the ratio is 0.0125 / 0.5028, or -32.1 dB. At 1 kHz
        // the filter lets 2 kHz through whole and takes about 10 dB off the fundamental, so about
        // -22 dB is expected.
        const double want = 20
                            * std::log10(bend.second(0.5) * std::abs(filter.response(2 * hz, rate))
                                         / (bend.fundamental(0.5) * std::abs(filter.response(hz, rate))));
        QVERIFY2(std::fabs(f.at(3).toDouble() - want) <= 1, distortedRows.at(i).constData());
        ++told;
    }
    // 20 Hz to 5 kHz is about 382 points at 48 an octave. Rows with an empty harmonic are skipped
    // above, and this limit keeps the skipping from hiding a harmonic that is hardly ever
    // reported.
    QVERIFY2(told > 300, qPrintable(QString::number(told)));
    QCOMPARE(QImage(example).size(), QSize(960, 800));
}

// kind selects what is done to the recording or the log, extra is added to the command line, and
// message must appear somewhere in stderr; it may be just the beginning of what is printed.
void tst_Response::chirpAnalyseErrors_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<QString>("message");
    QTest::newRow("smoothing over 1/0 octave")
        << QStringLiteral("clean") << QStringList{"--smooth", "1/0"}
        << QStringLiteral("--smooth takes 1/N octave, N from 1 to 96: 1/0");
    QTest::newRow("smoothing given as a plain number")
        << QStringLiteral("clean") << QStringList{"--smooth", "3"}
        << QStringLiteral("--smooth takes 1/N octave");
    QTest::newRow("--settle on a chirp's log") << QStringLiteral("clean") << QStringList{"--settle", "20"}
                                               << QStringLiteral("--settle is for a stepped sweep's log");
    QTest::newRow("a linear sweep's log")
        << QStringLiteral("linear") << QStringList() << QStringLiteral("a chirp is a logarithmic sweep");
    QTest::newRow("no chirp: the cable not connected")
        << QStringLiteral("silence") << QStringList() << QStringLiteral("no chirp in the recording");
    QTest::newRow("the card clips") << QStringLiteral("clipped") << QStringList()
                                    << QStringLiteral(
                                           "the recording clips (lower the level into the sound card)");
}

// What `analyse` refuses in a chirp's log and recording: exit 2, said.
void tst_Response::chirpAnalyseErrors()
{
    QFETCH(QString, kind);
    QFETCH(QStringList, extra);
    QFETCH(QString, message);
    using namespace chirpsignal;
    response::SweepLog log;
    log.startHz = 20;
    log.stopHz = 20000;
    log.timeS = 1;
    log.log = kind != QLatin1String("linear");
    log.startTuning = 900;
    log.stopTuning = 900000;
    // One second of chirp that starts 0.1 s into a recording of 1.5 s, with peaks at 0.5.
    const std::vector<double> played = sweep({20, 20000, 1}, 0.5, 48000, 4800, 72000);
    response::Recording rec;
    rec.channels = 2;
    // 1 - 2/65536 is 32767/32768, the top code of a 16-bit converter.
    rec.clipLevel = 1 - 2.0 / 65536;
    for (double x : played) {
        // Three times 0.5 is 1.5, which the clamp on the next line cuts to the 16-bit rails. The
        // reference channel stays as it was, so the clipping is the measured channel's.
        const double y = kind == QLatin1String("silence") ? 0 : kind == QLatin1String("clipped") ? 3 * x : x;
        rec.samples.push_back(float(std::clamp(y, -1.0, 1 - 1.0 / 32768)));
        rec.samples.push_back(float(x));
    }
    QByteArray text = chirpLogText(log);
    // chirpLogText() writes "log":true for any log, so the linear case is made by editing the
    // text. The pattern matches because the JSON is compact, with no space after the colon.
    if (!log.log)
        text.replace("\"log\":true", "\"log\":false");
    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("chirp.wav")),
                  logPath = dir.filePath(QStringLiteral("chirp.jsonl"));
    QString error;
    QVERIFY2(response::writeWav(wav, rec, 16, &error), qPrintable(error));
    QVERIFY(writeText(logPath, text));
    const Outcome out = runResponse(QStringList{QStringLiteral("analyse"), wav, QStringLiteral("--log"),
                                                logPath, QStringLiteral("--reference"), QStringLiteral("2")}
                                    + extra);
    QVERIFY2(out.code == 2, out.err.constData());
    QVERIFY2(out.err.contains(message.toUtf8()), out.err.constData());
}

void tst_Response::knownFilters_data()
{
    QTest::addColumn<Filter>("filter");
    QTest::addColumn<bool>("continuous");
    QTest::addColumn<unsigned>("rate");
    QTest::newRow("low-pass 1 kHz, phase kept across retunes") << Filter::LowPass1k << true << 48000u;
    QTest::newRow("low-pass 1 kHz, phase restarted at each retune") << Filter::LowPass1k << false << 48000u;
    QTest::newRow("band-pass 2 kHz Q 2, phase kept") << Filter::BandPass2kQ2 << true << 48000u;
    QTest::newRow("band-pass 2 kHz Q 2, phase restarted, 96 kHz") << Filter::BandPass2kQ2 << false << 96000u;
    QTest::newRow("delay 3.1 ms, phase kept") << Filter::Delay3ms1 << true << 48000u;
    QTest::newRow("delay 3.1 ms, phase restarted, 44.1 kHz") << Filter::Delay3ms1 << false << 44100u;
}

// Each row puts a stepped sweep through a device integrated in the time domain by record() and
// compares with that device's transfer function from analytic(), so the two sides share no filter
// code. The rows cover both ways a generator may retune, with the phase carried on or started
// again.
void tst_Response::knownFilters()
{
    QFETCH(Filter, filter);
    QFETCH(bool, continuous);
    QFETCH(unsigned, rate);
    const response::SweepLog log = makeLog(20, 20000, 31, 250);
    const Generator g(log, 0.5, 1.2, continuous);
    // 31 points of 250 ms last 7.75 s. The 0.6 s on top cover the 300 ms before the first frame
    // and leave about as much after the last tone.
    const response::Recording rec = record(g, filter, rate, 0, 300, 31 * 0.25 + 0.6);
    response::AnalysisOptions options;
    // Channels count from 0 here: record() puts the device's output at 0 and the generator's
    // signal at 1.
    options.measured = 0;
    options.reference = 1;
    const response::Analysis analysis = response::analyse(rec, log, options);
    compareWithAnalytic(analysis, filter, 0.5, 0.2, 2.0, -60);
    // The first tone starts 300 ms into the recording, 1.2 ms after its frame.
    QVERIFY2(std::fabs(double(analysis.onset) - 0.3012 * rate) < 0.0005 * rate,
             qPrintable(QStringLiteral("onset at frame %1").arg(analysis.onset)));
}

void tst_Response::clockDrift_data()
{
    QTest::addColumn<double>("ppm");
    QTest::newRow("card 100 ppm fast") << 100.0;
    QTest::newRow("card 100 ppm slow: windows would run into the next point") << -100.0;
}

// Checks that the analysis follows a card whose clock drifts from the host's over a long sweep,
// and that it reports the drift with the right sign.
void tst_Response::clockDrift()
{
    // Ten minutes at 500 ms a point on a card 100 ppm off: 60 ms by the end,
    // more than a tenth of a point, and the tones 100 ppm off in its samples,
    // which a fit at the nominal frequency would lose. 8 kHz keeps it small.
    QFETCH(double, ppm);
    // Four passes over 300 steps give the 1200 points checked below. The top of 3 kHz stays under
    // 4 kHz, half the recording's rate.
    const response::SweepLog log = makeLog(20, 3000, 300, 500, 4);
    QCOMPARE(log.points.size(), size_t(1200));
    const Generator g(log, 0.5, 1.0, true);
    const response::Recording rec = record(g, Filter::LowPass1k, 8000, ppm, 400, 1200 * 0.5 + 1);
    response::AnalysisOptions options;
    options.reference = 1;
    const response::Analysis analysis = response::analyse(rec, log, options);
    compareWithAnalytic(analysis, Filter::LowPass1k, 0.5, 0.2, 2.0, -60);
    // The two figures have opposite signs. A card 100 ppm fast takes more samples in the same
    // time, so the recording looks 100 ppm long, while a 1000 Hz tone read at the nominal rate
    // looks like 999.9 Hz, 100 ppm low.
    QVERIFY2(std::fabs(analysis.timePpm - ppm) < 10, qPrintable(QString::number(analysis.timePpm)));
    QVERIFY2(std::fabs(analysis.frequencyPpm + ppm) < 2, qPrintable(QString::number(analysis.frequencyPpm)));
}

void tst_Response::noTone_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("silence") << QStringLiteral("silence");
    QTest::newRow("noise at -50 dBFS") << QStringLiteral("noise");
    QTest::newRow("mains hum, no generator") << QStringLiteral("hum");
}

// A recording without the sweep must give the one error and no made-up points, whether it holds
// nothing, noise, or a steady tone that does not follow the log.
void tst_Response::noTone()
{
    QFETCH(QString, kind);
    const response::SweepLog log = makeLog(20, 20000, 11, 200);
    response::Recording rec;
    rec.rate = 48000;
    rec.channels = 2;
    // Three seconds of two channels, longer than the 2.2 s that the log's 11 points take, so the
    // recording's length cannot be the reason for the refusal. The samples start as zeros, which
    // is the silent case.
    rec.samples.resize(size_t(2 * 48000 * 3));
    std::mt19937 random(7);
    // 0.00316 rms is -50 dBFS.
    std::normal_distribution<double> noise(0, 0.00316);
    // The index runs over interleaved samples. i / 2 is the frame, so the hum is the same in both
    // channels, while the noise is drawn afresh for each sample.
    for (size_t i = 0; i < rec.samples.size(); ++i) {
        if (kind == QLatin1String("noise"))
            rec.samples[i] = float(noise(random));
        else if (kind == QLatin1String("hum"))
            rec.samples[i] = float(0.1 * std::sin(2 * M_PI * 50 * double(i / 2) / 48000));
    }
    response::AnalysisOptions options;
    options.reference = 1;
    const response::Analysis analysis = response::analyse(rec, log, options);
    QCOMPARE(QString::fromStdString(analysis.error), QStringLiteral("no tone in the recording"));
}

// The clipped points must be marked and the others left alone. The expected set is worked out from
// the filter's gain instead of being listed.
void tst_Response::clippedPointsNamed()
{
    // A resonance that overdrives the card's input near its peak; the
    // reference stays clean.
    const response::SweepLog log = makeLog(100, 10000, 9, 200);
    const Generator g(log, 0.5, 1.0, true);
    // Not const: the first channel is amplified and cut below, after record() has already
    // converted it.
    response::Recording rec = record(g, Filter::BandPass2kQ2, 48000, 0, 200, 9 * 0.2 + 0.5);
    // Band-pass output times 4: above full scale only near 2 kHz.
    for (size_t n = 0; n < rec.frames(); ++n)
        rec.samples[2 * n] = std::clamp(rec.samples[2 * n] * 4, -1.0f, float(1 - 1.0 / 32768));
    response::AnalysisOptions options;
    options.reference = 1;
    const response::Analysis analysis = response::analyse(rec, log, options);
    QVERIFY2(analysis.error.empty(), analysis.error.c_str());
    for (const response::PointResult &p : analysis.points) {
        // The tone's peak before the cut: 0.5 from the generator, times 4, times the filter's
        // gain. It passes full scale where the gain is above one half, and reaches 2 at the 2 kHz
        // resonance.
        const double peak = 0.5 * 4 * std::abs(analytic(Filter::BandPass2kQ2, double(p.tuning) / 45));
        if (std::fabs(peak - 1) < 0.05)
            continue; // too close to the rail to call
        QCOMPARE(p.status == PointStatus::Clipped, peak > 1);
    }
}

// A point whose dwell holds too few periods is marked as such, and the points above it in the same
// sweep are still measured.
void tst_Response::tooFewPeriods()
{
    // 100 ms a point, 20 ms settling: below 38 Hz three periods do not fit.
    const response::SweepLog log = makeLog(20, 200, 5, 100);
    const Generator g(log, 0.5, 1.0, true);
    const response::Recording rec = record(g, Filter::Gain, 48000, 0, 200, 5 * 0.1 + 0.5);
    response::AnalysisOptions options;
    options.reference = 1;
    const response::Analysis analysis = response::analyse(rec, log, options);
    QVERIFY2(analysis.error.empty(), analysis.error.c_str());
    for (const response::PointResult &p : analysis.points) {
        // The test reckons with 78 ms of each 100 ms point, so three periods need 38.5 Hz. Of the
        // five points, 20 and 35.6 Hz get 1.6 and 2.8 periods and are too short; 63.2 Hz gets 4.9
        // and is measured.
        const double periods = double(p.tuning) / 45 * 0.078;
        QCOMPARE(p.status == PointStatus::TooShort, periods < 3);
        if (p.status == PointStatus::Measured)
            QVERIFY(std::fabs(p.gainDb) < 0.05);
    }
}

// The whole path through files: recording and log in, CSV, JSON Lines and both plot formats out,
// with the figures compared with the band-pass's formula again.
void tst_Response::analyseCommand()
{
    const response::SweepLog log = makeLog(20, 20000, 16, 250);
    const Generator g(log, 0.5, 1.0, true);
    CaseFiles files(log, record(g, Filter::BandPass2kQ2, 48000, 0, 250, 16 * 0.25 + 0.5));
    const QString png = files.dir.filePath(QStringLiteral("bode.png"));
    const QString svg = files.dir.filePath(QStringLiteral("bode.svg"));
    const Outcome out = runResponse({QStringLiteral("analyse"), files.wav, QStringLiteral("--log"), files.log,
                                     QStringLiteral("--reference"), QStringLiteral("2"), QStringLiteral("-o"),
                                     files.csv, QStringLiteral("--png"), png});
    QVERIFY2(out.code == 0, out.err.constData());
    // One line per point without a heading, printed even though -o sends the CSV to a file; the
    // file has 17 lines with its heading.
    QCOMPARE(lines(out.out).size(), 16);

    QFile csv(files.csv);
    QVERIFY(csv.open(QIODevice::ReadOnly));
    const QList<QByteArray> rows = lines(csv.readAll());
    QCOMPARE(rows.size(), 17);
    QCOMPARE(rows.at(0), QByteArray("hz,tuning,level_dbfs,gain_db,phase_deg,thdn_db"));
    for (int i = 1; i < rows.size(); ++i) {
        const QList<QByteArray> f = rows.at(i).split(',');
        QCOMPARE(f.size(), 6);
        // The rows keep the log's order and carry its tuning values unchanged. That value, and not
        // the rounded hz column, gives the frequency for the formula below.
        QCOMPARE(f.at(1).toUInt(), log.points[size_t(i - 1)].tuning);
        const std::complex<double> h = analytic(Filter::BandPass2kQ2, f.at(1).toDouble() / 45);
        QVERIFY2(std::fabs(f.at(3).toDouble() - 20 * std::log10(std::abs(h))) < 0.2, rows.at(i).constData());
        QVERIFY2(std::fabs(wrapDegrees(f.at(4).toDouble() - std::arg(h) * 180 / M_PI)) < 2,
                 rows.at(i).constData());
    }
    const QImage image(png);
    QCOMPARE(image.size(), QSize(960, 640));

    // JSON Lines with --json, and the plot as SVG.
    const Outcome json = runResponse({QStringLiteral("--json"), QStringLiteral("analyse"), files.wav,
                                      QStringLiteral("--log"), files.log, QStringLiteral("--reference"),
                                      QStringLiteral("2"), QStringLiteral("--svg"), svg});
    QVERIFY2(json.code == 0, json.err.constData());
    const QList<QByteArray> objects = lines(json.out);
    QCOMPARE(objects.size(), 16);
    for (const QByteArray &line : objects) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        // The fields of the CSV, and "step" besides, which the CSV does not have.
        for (const char *key : {"hz", "tuning", "level_dbfs", "gain_db", "phase_deg", "thdn_db", "step"})
            QVERIFY2(o.contains(QLatin1String(key)), line.constData());
    }
    QFile svgFile(svg);
    QVERIFY(svgFile.open(QIODevice::ReadOnly));
    const QByteArray svgText = svgFile.readAll();
    // The axis titles are looked for as plain text, so the SVG has to keep its labels as text and
    // not as outlines.
    QVERIFY(svgText.contains("<svg"));
    QVERIFY(svgText.contains("Frequency (Hz)"));
    QVERIFY(svgText.contains("Phase (deg)"));
}

// kind selects the damage done in analyseErrors(), and rows tells the two sorts of failure apart:
// -1 where nothing can be analysed, otherwise the points still written although the exit code is
// 2.
void tst_Response::analyseErrors_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("rows"); // CSV lines after the header; -1: no CSV written
    QTest::newRow("no tone: the cable not connected") << QStringLiteral("silence") << QStringList() << 2
                                                      << QStringLiteral("no tone in the recording") << -1;
    // Only the point nearest the resonance clips: at 1778 Hz the band-pass passes 0.90, and 0.5 *
    // 3 * 0.90 = 1.36. The next point up, 3162 Hz, reaches about 0.70. The clipped point keeps its
    // row, so all 9 are there.
    QTest::newRow("clipping: the points are named, all measured kept")
        << QStringLiteral("clipped") << QStringList() << 2
        << QStringLiteral("clipping (lower the level into the sound card) at 1 point(s): 1778.27 Hz\n") << 9;
    // 150 ms less 20 ms settling leaves about 130 ms: 2.6 periods at 20 Hz, but 3.5 at the next
    // point, 26.7 Hz. One row is missing.
    QTest::newRow("dwell too short for the lowest points, the others kept")
        << QStringLiteral("short") << QStringList() << 2
        << QStringLiteral("fewer than 3 periods fit the dwell (lengthen --dwell) at 1 point(s): 20.00 Hz\n")
        << 8;
    // The recording is cut 0.1 s into the seventh of nine points, so six are complete and three
    // are reported missing.
    QTest::newRow("recording stops early: the points before kept")
        << QStringLiteral("early") << QStringList() << 2
        << QStringLiteral("the recording ends before 3 point(s)") << 6;
    QTest::newRow("log without its header line") << QStringLiteral("headerless") << QStringList() << 2
                                                 << QStringLiteral("no {\"sweep\": ...} header line") << -1;
    QTest::newRow("no such recording")
        << QStringLiteral("nowav") << QStringList() << 2 << QStringLiteral("nothing.wav") << -1;
    // The message counts channels from 1, as the option does.
    QTest::newRow("reference channel 3 of 2")
        << QStringLiteral("clean") << QStringList({QStringLiteral("--reference"), QStringLiteral("3")}) << 2
        << QStringLiteral("--reference takes channel 1 or 2: 3") << -1;
    // --capture belongs to the live measurement; analyse is expected to reject it as unknown and
    // not to ignore it.
    QTest::newRow("a live option given to analyse")
        << QStringLiteral("clean") << QStringList({QStringLiteral("--capture"), QStringLiteral("hw:1")}) << 2
        << QStringLiteral("Unknown option 'capture'") << -1;
    QTest::newRow("two plots asked for") << QStringLiteral("clean")
                                         << QStringList({QStringLiteral("--png"), QStringLiteral("a.png"),
                                                         QStringLiteral("--svg"), QStringLiteral("a.svg")})
                                         << 2 << QStringLiteral("--png and --svg exclude each other") << -1;
    QTest::newRow("analyse without --log")
        << QStringLiteral("nolog") << QStringList() << 2 << QStringLiteral("usage: ddsctl response") << -1;
}

// Builds one good sweep through the band-pass, spoils it as the row's kind says, runs the command
// and checks the exit code, the message and what was left in the CSV.
void tst_Response::analyseErrors()
{
    QFETCH(QString, kind);
    QFETCH(QStringList, extra);
    QFETCH(int, code);
    QFETCH(QString, message);
    QFETCH(int, rows);
    response::SweepLog log = makeLog(100, 10000, 9, 200);
    if (kind == QLatin1String("short"))
        log = makeLog(20, 200, 9, 150);
    const Generator g(log, 0.5, 1.0, true);
    response::Recording rec =
        record(g, Filter::BandPass2kQ2, 48000, 0, 200, double(log.points.size()) * log.dwellMs / 1000 + 0.5);
    if (kind == QLatin1String("silence"))
        std::fill(rec.samples.begin(), rec.samples.end(), 0.0f);
    if (kind == QLatin1String("clipped")) // a resonance at 2 kHz that overdrives the input
        for (size_t n = 0; n < rec.frames(); ++n)
            rec.samples[2 * n] = std::clamp(rec.samples[2 * n] * 3, -1.0f, float(1 - 1.0 / 32768));
    // 0.2 s of lead, six points of 0.2 s and half of the seventh: 1.5 s in all.
    if (kind == QLatin1String("early"))
        rec.samples.resize(size_t(2 * 48000 * (0.2 + 6 * 0.2 + 0.1)));
    CaseFiles files(log, rec, kind != QLatin1String("headerless"));
    QStringList arguments{QStringLiteral("analyse"),
                          kind == QLatin1String("nowav") ? files.dir.filePath(QStringLiteral("nothing.wav"))
                                                         : files.wav,
                          QStringLiteral("--reference"),
                          QStringLiteral("2"),
                          QStringLiteral("-o"),
                          files.csv};
    if (kind != QLatin1String("nolog"))
        arguments << QStringLiteral("--log") << files.log;
    // The row's own options come last, after a command line that is complete without them.
    const Outcome out = runResponse(arguments + extra);
    QVERIFY2(out.code == code, out.err.constData());
    QVERIFY2(out.err.contains(message.toUtf8()), out.err.constData());
    QFile csv(files.csv);
    // Where nothing could be analysed the output file must not exist at all. Otherwise it holds
    // the heading and the rows that could be saved, so a partial result survives the error.
    if (rows < 0) {
        QVERIFY(!csv.exists());
    } else {
        QVERIFY(csv.open(QIODevice::ReadOnly));
        QCOMPARE(lines(csv.readAll()).size(), rows + 1);
    }
}

// The codes tell two kinds of failure apart: 3 when the capture device cannot be used, 2 when the
// request itself makes no sense.
void tst_Response::liveErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");
    const QStringList sweep{QStringLiteral("100"), QStringLiteral("1k"), QStringLiteral("--steps"),
                            QStringLiteral("3")};
    QTest::newRow("no such capture device")
        << sweep + QStringList{QStringLiteral("--capture"), QStringLiteral("hw:97")} << 3
        << QStringLiteral("cannot open capture device hw:97");
    // "mono" is the device that liveErrors() defines in its ALSA configuration. Asking for channel
    // 2 as reference needs two channels, which it does not have.
    QTest::newRow("a device that records one channel, two asked for")
        << sweep
               + QStringList{QStringLiteral("--capture"), QStringLiteral("mono"),
                             QStringLiteral("--reference"), QStringLiteral("2")}
        << 3 << QStringLiteral("mono cannot record 2 channel(s)");
    QTest::newRow("no capture device named") << sweep << 2 << QStringLiteral("--capture DEVICE is needed");
    // The capture device named here does not exist, so exit code 2 instead of 3 shows that the
    // dwell is checked before the device is opened.
    QTest::newRow("dwell too short for 20 Hz, said before anything plays")
        << QStringList{QStringLiteral("20"),      QStringLiteral("20k"), QStringLiteral("--log"),
                       QStringLiteral("--dwell"), QStringLiteral("100"), QStringLiteral("--capture"),
                       QStringLiteral("hw:97")}
        << 2 << QStringLiteral("fewer than 3 periods fit a 100 ms dwell after 20 ms settling at");
    // ALSA's null device always opens, so the wave is left as the one thing to complain about.
    QTest::newRow("a triangle has no single sine to fit")
        << sweep
               + QStringList{QStringLiteral("--wave"), QStringLiteral("triangle"),
                             QStringLiteral("--capture"), QStringLiteral("null")}
        << 2 << QStringLiteral("a response is measured with a sine");
    QTest::newRow("a chirp has no steps")
        << sweep
               + QStringList{QStringLiteral("--chirp"), QStringLiteral("5"), QStringLiteral("--capture"),
                             QStringLiteral("null")}
        << 2 << QStringLiteral("--chirp and --steps exclude each other");
    QTest::newRow("a chirp from 0 Hz")
        << QStringList{QStringLiteral("0"), QStringLiteral("20k"),       QStringLiteral("--chirp"),
                       QStringLiteral("5"), QStringLiteral("--capture"), QStringLiteral("null")}
        << 2 << QStringLiteral("a logarithmic sweep needs START and STOP above 0 Hz");
}

// Runs the command with arguments that must fail early. --port names a path inside the empty
// temporary directory, so no generator can be reached.
void tst_Response::liveErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, code);
    QFETCH(QString, message);
    QTemporaryDir dir;
    const QString config = dir.filePath(QStringLiteral("asound.conf"));
    // A multi device with a single binding offers exactly one channel, which gives a card that
    // cannot record in stereo without needing one in the machine.
    writeText(config, "pcm.mono {\n type multi\n slaves.a.pcm \"null\"\n slaves.a.channels 1\n"
                      " bindings.0.slave a\n bindings.0.channel 0\n}\n");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // ALSA takes a colon-separated list here. The system's file is named first, because the test's
    // own file builds on the definitions in it.
    env.insert(QStringLiteral("ALSA_CONFIG_PATH"), QStringLiteral("/usr/share/alsa/alsa.conf:") + config);
    // No generator: every case ends before a port is opened.
    env.insert(QStringLiteral("QOFONWEX_EXTRA_PORTS"), QString());
    const Outcome out = runResponse(
        QStringList{QStringLiteral("--port"), dir.filePath(QStringLiteral("none"))} + arguments, env);
    QVERIFY2(out.code == code, out.err.constData());
    QVERIFY2(out.err.contains(message.toUtf8()), out.err.constData());
}

void tst_Response::liveSweep_data()
{
    QTest::addColumn<bool>("silent");
    QTest::addColumn<int>("code");
    QTest::newRow("the emulator through a -6 dB device, reference on channel 2") << false << 0;
    QTest::newRow("no tone: the cable not connected") << true << 2;
}

// Runs the measurement as a user would: the command plays the sweep on an emulated board and
// records LiveInput's stream through ALSA at the same time. The kept recording is then analysed
// again from its files.
void tst_Response::liveSweep()
{
    QFETCH(bool, silent);
    QFETCH(int, code);
    std::signal(SIGPIPE, SIG_IGN); // the capture closes the FIFO when it is done
    dds::PtyDevice device;
    std::string error;
    QVERIFY2(device.start(&error), error.c_str());
    QTemporaryDir dir;
    const QString fifo = dir.filePath(QStringLiteral("input.raw"));

    const QString config = dir.filePath(QStringLiteral("asound.conf"));
    QVERIFY(writeText(config, emulatedDevice(fifo)));
    // Declared after the device so that it is destroyed first: its thread uses the device until
    // the destructor joins it. It also creates the FIFO, so it has to exist before the command
    // opens the capture.
    LiveInput input(device, fifo, silent);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ALSA_CONFIG_PATH"), QStringLiteral("/usr/share/alsa/alsa.conf:") + config);
    const QString csv = dir.filePath(QStringLiteral("live.csv"));
    const QString wav = dir.filePath(QStringLiteral("live.wav"));
    const Outcome out = runResponse(
        {QStringLiteral("--json"), QStringLiteral("--port"), QString::fromStdString(device.path()),
         QStringLiteral("100"), QStringLiteral("10k"), QStringLiteral("--steps"), QStringLiteral("9"),
         QStringLiteral("--log"), QStringLiteral("--dwell"), QStringLiteral("200"),
         QStringLiteral("--capture"), QStringLiteral("emulated"), QStringLiteral("--reference"),
         QStringLiteral("2"), QStringLiteral("-o"), csv, QStringLiteral("--keep-wav"), wav},
        env);
    QVERIFY2(out.code == code, out.err.constData());
    // With the cable out the measurement fails as a whole, and the message adds a hint that the
    // file-based analysis in noTone() does not give. There are no points to check after that.
    if (silent) {
        QVERIFY2(out.err.contains("no tone in the recording (is the capture input wired to the device?)"),
                 out.err.constData());
        return;
    }
    const QList<QByteArray> points = lines(out.out);
    QCOMPARE(points.size(), 9);
    for (const QByteArray &line : points) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        QVERIFY2(std::fabs(o.value(QLatin1String("gain_db")).toDouble() - 20 * std::log10(0.5)) < 0.2,
                 line.constData());
        // 48 samples at 48 kHz are 1 ms, so the phase is -360 degrees for each kHz: -36 at 100 Hz,
        // and ten whole turns at 10 kHz, which wrapDegrees() brings back to 0.
        const double phase = -360.0 * o.value(QLatin1String("tuning")).toDouble() / 45 * 48 / 48000;
        QVERIFY2(std::fabs(wrapDegrees(o.value(QLatin1String("phase_deg")).toDouble() - phase)) < 2,
                 line.constData());
    }
    // What was kept analyses to the same figures afterwards.
    const QString log = dir.filePath(QStringLiteral("live.jsonl"));
    // No option asked for this file: --keep-wav saves the log beside the recording, under the same
    // name with another ending.
    QVERIFY(QFile::exists(log));
    const Outcome again =
        runResponse({QStringLiteral("--json"), QStringLiteral("analyse"), wav, QStringLiteral("--log"), log,
                     QStringLiteral("--reference"), QStringLiteral("2")});
    QVERIFY2(again.code == 0, again.err.constData());
    // Compared as text and not within a tolerance, so any loss in saving the recording or the
    // times of the log that alters a printed digit fails here.
    QCOMPARE(lines(again.out), points);
}

void tst_Response::liveChirp_data()
{
    QTest::addColumn<bool>("reference");
    QTest::newRow("the -6 dB device, the generator on channel 2") << true;
    QTest::newRow("the generator alone, against what the board played") << false;
}

// The board's own chirp played on the emulator while ALSA's file plugin
// records it, timed end to end; then what was kept analysed again to the
// same figures.
void tst_Response::liveChirp()
{
    std::signal(SIGPIPE, SIG_IGN);
    dds::PtyDevice device;
    std::string error;
    QVERIFY2(device.start(&error), error.c_str());
    QTemporaryDir dir;
    const QString fifo = dir.filePath(QStringLiteral("input.raw"));
    const QString config = dir.filePath(QStringLiteral("asound.conf"));
    QVERIFY(writeText(config, emulatedDevice(fifo)));
    QFETCH(bool, reference);
    // Without a reference the stream has one channel, the generator undelayed and at full level.
    // The stereo stream has the delayed half-level copy first.
    LiveInput input(device, fifo, false, reference ? 2 : 1);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ALSA_CONFIG_PATH"), QStringLiteral("/usr/share/alsa/alsa.conf:") + config);
    const QString csv = dir.filePath(QStringLiteral("chirp.csv"));
    const QString wav = dir.filePath(QStringLiteral("chirp.wav"));
    const QStringList referenceOption =
        reference ? QStringList{QStringLiteral("--reference"), QStringLiteral("2")} : QStringList();
    QElapsedTimer wall;
    wall.start();
    const Outcome out = runResponse(
        QStringList{QStringLiteral("--json"), QStringLiteral("--port"), QString::fromStdString(device.path()),
                    QStringLiteral("10"), QStringLiteral("22000"), QStringLiteral("--chirp"),
                    QStringLiteral("5"), QStringLiteral("--capture"), QStringLiteral("emulated"),
                    QStringLiteral("-o"), csv, QStringLiteral("--keep-wav"), wav}
            + referenceOption,
        env);
    qInfo("a 5 s chirp measured and analysed in %.2f s", double(wall.elapsed()) / 1000);
    QVERIFY2(out.code == 0, out.err.constData());
    // The command has to leave the generator silent when it is done.
    QCOMPARE(device.output().wave, dds::Wave::Off);
    // Against the reference channel the latency is the device's 48 samples;
    // against what the board played, the time from the capture's start to
    // the sweep's: the command's handshake and frames, well within 3 s.
    const double latency = reportedLatency(out.err);
    QVERIFY2(reference ? std::fabs(latency - 48) <= 1 : latency > 0 && latency < 3 * 48000,
             out.err.constData());
    // The device halves the level against the reference channel. The generator alone is compared
    // with the signal computed for it, so 0 dB is expected.
    const double gainDb = reference ? 20 * std::log10(0.5) : 0.0;

    QFile file(csv);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> rows = lines(file.readAll());
    QCOMPARE(rows.at(0), QByteArray("hz,gain_db,phase_deg,h2_db,h3_db,h4_db,h5_db"));
    QCOMPARE(lines(out.out).size(), rows.size() - 1);
    int checked = 0;
    double worstDb = 0, worstDegrees = 0;
    for (int i = 1; i < rows.size(); ++i) {
        const QList<QByteArray> f = rows.at(i).split(',');
        const double hz = f.at(0).toDouble();
        if (hz < 100 || hz > 15000)
            continue;
        QVERIFY2(std::fabs(f.at(1).toDouble() - gainDb) <= 0.3, rows.at(i).constData());
        // The phase is reported with the latency taken out, and a pure delay or a direct cable has
        // nothing else to add, so 0 is expected at all frequencies.
        QVERIFY2(std::fabs(wrapDegrees(f.at(2).toDouble())) <= 3, rows.at(i).constData());
        // Kept for the printed summary only; the limits are enforced by the two checks above.
        worstDb = std::max(worstDb, std::fabs(f.at(1).toDouble() - gainDb));
        worstDegrees = std::max(worstDegrees, std::fabs(wrapDegrees(f.at(2).toDouble())));
        ++checked;
    }
    qInfo("100 Hz to 15 kHz: off by %.3f dB and %.2f degrees at most", worstDb, worstDegrees);
    // 100 Hz to 15 kHz: over 7 octaves at 48 points or more each.
    QVERIFY2(checked >= 340, qPrintable(QString::number(checked)));

    // The log kept beside the recording is the one `sweep --time --log` writes.
    const QString log = dir.filePath(QStringLiteral("chirp.jsonl"));
    QFile logFile(log);
    QVERIFY(logFile.open(QIODevice::ReadOnly));
    const QList<QByteArray> logLines = lines(logFile.readAll());
    // The header, one event when the sweep started and one when it ended. A chirp has no lines for
    // points.
    QCOMPARE(logLines.size(), 3);
    const QJsonObject header =
        QJsonDocument::fromJson(logLines.at(0)).object().value(QLatin1String("sweep")).toObject();
    QCOMPARE(header.value(QLatin1String("time_s")).toDouble(), 5.0);
    QVERIFY(header.value(QLatin1String("continuous")).toBool());
    QCOMPARE(QJsonDocument::fromJson(logLines.at(1)).object().value(QLatin1String("event")).toString(),
             QStringLiteral("started"));
    QCOMPARE(QJsonDocument::fromJson(logLines.at(2)).object().value(QLatin1String("event")).toString(),
             QStringLiteral("ended"));
    const Outcome again = runResponse(
        QStringList{QStringLiteral("--json"), QStringLiteral("analyse"), wav, QStringLiteral("--log"), log}
        + referenceOption);
    QVERIFY2(again.code == 0, again.err.constData());
    // The same figures: the recording is kept as the card gave it.
    QCOMPARE(lines(again.out), lines(out.out));
}

void tst_Response::liveInterrupted_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("chirp");
    QTest::newRow("Ctrl-C") << int(SIGINT) << false;
    QTest::newRow("SIGTERM") << int(SIGTERM) << false;
    QTest::newRow("Ctrl-C in a chirp") << int(SIGINT) << true;
}

// A signal mid-sweep: the output stops, and the points measured so far are
// written all the same; a chirp cut short has no response to write.
void tst_Response::liveInterrupted()
{
    // Drives the process itself and not through runResponse(), because it has to send a signal
    // while the command is still running.
    QFETCH(int, signal);
    QFETCH(bool, chirp);
    std::signal(SIGPIPE, SIG_IGN);
    dds::PtyDevice device;
    std::string error;
    QVERIFY2(device.start(&error), error.c_str());
    QTemporaryDir dir;
    const QString fifo = dir.filePath(QStringLiteral("input.raw"));
    const QString config = dir.filePath(QStringLiteral("asound.conf"));
    QVERIFY(writeText(config, emulatedDevice(fifo)));
    LiveInput input(device, fifo, false);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ALSA_CONFIG_PATH"), QStringLiteral("/usr/share/alsa/alsa.conf:") + config);
    const QString csv = dir.filePath(QStringLiteral("live.csv"));
    QProcess process;
    process.setProcessEnvironment(env);
    const QStringList plan =
        chirp ? QStringList{QStringLiteral("--chirp"), QStringLiteral("10")}
              : QStringList{QStringLiteral("--steps"), QStringLiteral("20"), QStringLiteral("--log"),
                            QStringLiteral("--dwell"), QStringLiteral("200")};
    process.start(QStringLiteral(DDSCTL_RESPONSE),
                  QStringList{QStringLiteral("--port"), QString::fromStdString(device.path()),
                              QStringLiteral("response"), QStringLiteral("100"), QStringLiteral("10k")}
                      + plan
                      + QStringList{QStringLiteral("--capture"), QStringLiteral("emulated"),
                                    QStringLiteral("--reference"), QStringLiteral("2"), QStringLiteral("-o"),
                                    csv});
    QVERIFY(process.waitForStarted(5000));
    // The handshake takes about 1.5 s, the break before the first point 250 ms:
    // at 3 s the sweep is a few points in.
    QTest::qWait(3000);
    ::kill(pid_t(process.processId()), signal);
    // The command catches the signal, stops the output and then exits by itself with 128 plus the
    // signal's number, as shells report it: 130 for SIGINT and 143 for SIGTERM.
    QVERIFY(process.waitForFinished(20000));
    const QByteArray err = process.readAllStandardError();
    QVERIFY2(process.exitCode() == 128 + signal, err.constData());
    QVERIFY2(err.contains("interrupted; output stopped"), err.constData());
    QCOMPARE(device.output().wave, dds::Wave::Off);
    QFile file(csv);
    // A stepped sweep has complete points to save, but a chirp is analysed as a whole, so here not
    // even an empty CSV may be left behind.
    if (chirp) {
        QVERIFY2(!file.exists(), err.constData());
        return;
    }
    QVERIFY2(file.open(QIODevice::ReadOnly), err.constData());
    const QList<QByteArray> rows = lines(file.readAll());
    // The heading and at least two points, but not all 20: more rows would mean that the sweep had
    // finished before the signal came.
    QVERIFY2(rows.size() >= 3 && rows.size() <= 20, qPrintable(QString::number(rows.size())));
    for (int i = 1; i < rows.size(); ++i)
        QVERIFY2(std::fabs(rows.at(i).split(',').at(3).toDouble() - 20 * std::log10(0.5)) < 0.2,
                 rows.at(i).constData());
}

// The emulator's own recording of a sweep played on it with the link
// library, as `ddsctl sweep` plays it; analysed from the files. The devices
// under test work on the WAV's samples, so that their response is known
// exactly there: a quarter of the level 149 samples (3.104 ms) later, and a
// biquad band-pass.
void tst_Response::emulatorWav()
{
    // The board is emulated in a separate process here, which writes its own output to a WAV; no
    // ALSA and no capture in real time are involved. The test plays the sweep through the link
    // library and builds the log itself.
    QTemporaryDir dir;
    const QString raw = dir.filePath(QStringLiteral("emulator.wav"));
    QProcess emulator;
    emulator.start(QStringLiteral(EMULATOR), {QStringLiteral("--wav"), raw});
    QVERIFY(emulator.waitForStarted(5000));
    // The emulator prints the path of its port on its first line. Waiting for that line also makes
    // sure that the port exists before it is opened.
    QVERIFY(emulator.waitForReadyRead(5000));
    const QByteArray banner = emulator.readLine().trimmed();
    QVERIFY2(banner.startsWith("DDS emulator on "), banner.constData());
    const QString path = QString::fromUtf8(banner.mid(int(strlen("DDS emulator on "))));

    QSerialPort serial;
    ddslink::GeneratorLink link(&serial);
    QVERIFY(link.open(path));
    ddslink::SweepPlan plan;
    plan.startHz = 20;
    plan.stopHz = 20000;
    plan.steps = 31;
    plan.log = true;
    plan.dwellMs = 250;
    QString error;
    const QVector<double> frequencies = ddslink::sweepFrequencies(plan, &error);
    response::SweepLog log;
    log.startHz = plan.startHz;
    log.stopHz = plan.stopHz;
    log.steps = plan.steps;
    log.log = true;
    log.dwellMs = plan.dwellMs;
    ddslink::SweepCallbacks callbacks;
    // Called for the points as they are played. It stores the frequency, the tuning sent, the time
    // and the index, which is what a log line of the command holds.
    callbacks.done = [&log](const ddslink::SweepPoint &point, const QByteArray &, double tMs) {
        log.points.push_back({point.hz, point.tuning, tMs, long(point.index)});
    };
    QVERIFY(ddslink::playSweep(link, plan, frequencies, callbacks));
    // At least one full dwell passes before stop() silences the output, so the last point is
    // recorded whole.
    QTest::qWait(plan.dwellMs + 200);
    QVERIFY(link.stop());
    serial.close();
    // The WAV is read only after the emulator has ended, when it has finished writing the file.
    emulator.terminate();
    QVERIFY(emulator.waitForFinished(5000));

    response::Recording mono;
    QVERIFY2(response::readWav(raw, &mono, &error), qPrintable(error));
    QCOMPARE(mono.channels, 1);
    response::Recording rec;
    rec.rate = mono.rate;
    rec.channels = 2;
    rec.samples.resize(2 * mono.samples.size());
    const size_t delay = 149;
    for (size_t n = 0; n < mono.samples.size(); ++n) {
        // The device's channel is silent for the first 149 frames and has a quarter of the level.
        // The reference below has half, so the gain between them is one half, -6.02 dB, while the
        // level against full scale is about -12 dBFS.
        rec.samples[2 * n] = n >= delay ? mono.samples[n - delay] / 4 : 0;
        rec.samples[2 * n + 1] = mono.samples[n] / 2;
    }
    CaseFiles files(log, rec);
    const Outcome out =
        runResponse({QStringLiteral("analyse"), files.wav, QStringLiteral("--log"), files.log,
                     QStringLiteral("--reference"), QStringLiteral("2"), QStringLiteral("-o"), files.csv});
    QVERIFY2(out.code == 0, out.err.constData());
    QFile csv(files.csv);
    QVERIFY(csv.open(QIODevice::ReadOnly));
    const QList<QByteArray> rows = lines(csv.readAll());
    QCOMPARE(rows.size(), 32);
    for (int i = 1; i < rows.size(); ++i) {
        const QList<QByteArray> f = rows.at(i).split(',');
        const double hz = f.at(1).toDouble() / 45;
        // The phase of 149 frames of delay. At 48 kHz and 1 kHz that is -1117.5 degrees, or -37.5
        // after three whole turns are taken out.
        const double phase = -360.0 * hz * double(delay) / rec.rate;
        QVERIFY2(std::fabs(f.at(3).toDouble() - 20 * std::log10(0.5)) < 0.2, rows.at(i).constData());
        QVERIFY2(std::fabs(wrapDegrees(f.at(4).toDouble() - phase)) < 2, rows.at(i).constData());
        // The DAC's full swing is 255 of 256 codes; a quarter of it.
        QVERIFY2(std::fabs(f.at(2).toDouble() - 20 * std::log10(127.5 / 128 / 4)) < 0.2,
                 rows.at(i).constData());
    }

    // The README's example: the same recording through a digital band-pass
    // at 2 kHz, Q 2 (a biquad: exact on samples, so its response on the unit
    // circle is the reference), drawn as a plot.
    const double w0 = 2 * M_PI * 2000 / mono.rate, alpha = std::sin(w0) / 4;
    // The coefficients are divided by 1 + alpha so that the leading one is 1. This band-pass has
    // no b1 term, which is why the loop below reads x2 but not x1 in its sum.
    const double b0 = alpha / (1 + alpha), b2 = -b0;
    const double a1 = -2 * std::cos(w0) / (1 + alpha), a2 = (1 - alpha) / (1 + alpha);
    // A copy, so the reference channel stays the same and just the device's channel is rewritten.
    response::Recording band = rec;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (size_t n = 0; n < mono.samples.size(); ++n) {
        const double x = mono.samples[n] / 2;
        const double y = b0 * x + b2 * x2 - a1 * y1 - a2 * y2;
        // The older values are moved first; storing the new sample first would lose the one that
        // x2 and y2 need next time.
        x2 = x1, x1 = x, y2 = y1, y1 = y;
        band.samples[2 * n] = float(y);
    }
    CaseFiles example(log, band);
    // Written to EXAMPLE_DIR, so a test run replaces the picture there, while the CSV stays in the
    // temporary directory.
    const QString png = QStringLiteral(EXAMPLE_DIR "/response-example.png");
    const Outcome drawn = runResponse({QStringLiteral("analyse"), example.wav, QStringLiteral("--log"),
                                       example.log, QStringLiteral("--reference"), QStringLiteral("2"),
                                       QStringLiteral("--png"), png, QStringLiteral("-o"), example.csv});
    QVERIFY2(drawn.code == 0, drawn.err.constData());
    QFile bandCsv(example.csv);
    QVERIFY(bandCsv.open(QIODevice::ReadOnly));
    const QList<QByteArray> bandRows = lines(bandCsv.readAll());
    QCOMPARE(bandRows.size(), 32);
    for (int i = 1; i < bandRows.size(); ++i) {
        const QList<QByteArray> f = bandRows.at(i).split(',');
        // z lies on the unit circle at the point's frequency. Dividing by z and z * z gives the
        // delays by one and two samples, and with them the exact response of the difference
        // equation above.
        const std::complex<double> z = std::polar(1.0, 2 * M_PI * f.at(1).toDouble() / 45 / mono.rate);
        const std::complex<double> h = (b0 + b2 / (z * z)) / (1.0 + a1 / z + a2 / (z * z));
        QVERIFY2(std::fabs(f.at(3).toDouble() - 20 * std::log10(std::abs(h))) < 0.2,
                 bandRows.at(i).constData());
        QVERIFY2(std::fabs(wrapDegrees(f.at(4).toDouble() - std::arg(h) * 180 / M_PI)) < 2,
                 bandRows.at(i).constData());
    }
    QCOMPARE(QImage(png).size(), QSize(960, 640));
}

namespace {

// A mono 16-bit WAV header whose data chunk runs to totalBytes.
QByteArray wavHeader(quint64 totalBytes)
{
    QByteArray h;
    // Writes the bytes from the lowest up, as WAV requires, whatever the byte order of the
    // machine.
    const auto le32 = [&h](quint32 v) {
        for (int i = 0; i < 4; ++i)
            h += char(v >> (8 * i));
    };
    h += "RIFF";
    // The RIFF size leaves out the first 8 bytes. For the 4 GiB file this is 4294967288, which
    // still fits in 32 bits, where the full size would not.
    le32(quint32(totalBytes - 8));
    h += "WAVEfmt ";
    le32(16);
    h += QByteArray::fromHex("01000100"); // PCM, one channel
    le32(48000);
    // Bytes per second: 48000 frames of 2 bytes.
    le32(96000);
    h += QByteArray::fromHex("02001000"); // 2 bytes a frame, 16 bits
    h += "data";
    // The data size is what follows the 44 bytes of this header.
    le32(quint32(totalBytes - 44));
    return h;
}

} // namespace

// Each row is a small or endless input whose stated size is huge, together with the refusal
// expected for it.
void tst_Response::lyingInputs_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message");
    QTest::newRow("a 42-byte FLAC that claims 2^36 frames of 8 channels")
        << "flac-huge"
        << "capture.flac: the header claims 68719476735 frames";
    QTest::newRow("a 42-byte FLAC that claims 200 M stereo frames")
        << "flac-200m"
        << "capture.flac: the header claims 200000000 frames";
    QTest::newRow("a 4 GiB sparse WAV whose log covers 2.4 s: the span alone is read")
        << "sparse"
        << "no tone in the recording";
    QTest::newRow("a log that never ends: /dev/zero") << "zero"
                                                      << "/dev/zero: more than 64 MiB";
}

// What a file's header or a log claims is not what gets allocated: under a
// 1 GiB address-space limit each of these is answered with exit 2.
void tst_Response::lyingInputs()
{
    QFETCH(QString, kind);
    QFETCH(QString, message);
    QTemporaryDir dir;
    // A valid log for all kinds but "zero", which is handed /dev/zero in its place.
    const response::SweepLog log = makeLog(1000, 2000, 12, 200); // 2.4 s
    const QString logPath = dir.filePath(QStringLiteral("sweep.jsonl"));
    QVERIFY(writeText(logPath, sweepJsonLines(log)));
    QString capture = dir.filePath(QStringLiteral("capture.flac"));
    if (kind.startsWith(QLatin1String("flac"))) {
        QVERIFY(writeText(capture, kind == QLatin1String("flac-huge") ? flacHeader((quint64(1) << 36) - 1, 8)
                                                                      : flacHeader(200000000, 2)));
    } else {
        // Used for "sparse" and for "zero"; in the latter the log is what must be refused, as the
        // message names it.
        capture = dir.filePath(QStringLiteral("capture.wav"));
        const quint64 size = quint64(4) << 30;
        QFile file(capture);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(wavHeader(size)) == 44);
        QVERIFY(file.resize(qint64(size))); // sparse: zeros that take no room
    }
    QStringList arguments{"response", "analyse", capture, "--log",
                          kind == QLatin1String("zero") ? QStringLiteral("/dev/zero") : logPath};
#if defined(__SANITIZE_ADDRESS__)
    // Empty here, so the shell sets no limit in such a build and the messages and exit codes alone
    // are checked.
    const QString limit; // AddressSanitizer reserves terabytes of address space
#else
    // The shell counts in KiB: 1048576 of them are 1 GiB.
    const QString limit = QStringLiteral("ulimit -v 1048576; ");
#endif
    QElapsedTimer timer;
    timer.start();
    // The first argument after the script becomes $0, the program, and the rest become "$@". exec
    // replaces the shell, so the limit holds for the program itself and the exit code is its own.
    const Outcome out = runProgram(
        QStringLiteral("sh"),
        QStringList{"-c", limit + QStringLiteral("exec \"$0\" \"$@\""), DDSCTL_RESPONSE} + arguments,
        QProcessEnvironment::systemEnvironment(), 120000);
    qInfo("answered in %lld ms", timer.elapsed());
    QVERIFY2(out.code == 2, out.err.constData());
    QVERIFY2(out.err.contains(message.toUtf8()), out.err.constData());
}

// code is the integer as ALSA hands it over. A 24-bit card in 32-bit samples fills the upper bits
// and leaves the lowest 8 at zero, so its highest value is 0x7FFFFF00 and not 0x7FFFFFFF.
void tst_Response::captureRails_data()
{
    QTest::addColumn<bool>("wide");   // 32-bit samples from ALSA, else 16-bit
    QTest::addColumn<int>("bits");    // the card's significant bits, as ALSA says
    QTest::addColumn<qint64>("code"); // a sample as the card delivers it
    QTest::addColumn<bool>("clipped");
    QTest::newRow("24-bit card: its top code (0x7FFFFF in the top 24 bits)")
        << true << 24 << 0x7FFFFF00LL << true;
    QTest::newRow("24-bit card: one code below the top") << true << 24 << 0x7FFFFE00LL << false;
    QTest::newRow("24-bit card: its bottom code") << true << 24 << -0x80000000LL << true;
    QTest::newRow("32-bit card: its top code") << true << 32 << 0x7FFFFFFFLL << true;
    // The same code as in the first row, but here higher ones exist. It becomes 1 - 2^-23, which a
    // float can still tell from the 1.0 that 0x7FFFFFFF rounds to.
    QTest::newRow("32-bit card: the 24-bit top is no clip") << true << 32 << 0x7FFFFF00LL << false;
    QTest::newRow("no significant bits said: all 32") << true << 0 << 0x7FFFFF00LL << false;
    QTest::newRow("16-bit card: its top code") << false << 0 << 32767LL << true;
    QTest::newRow("16-bit card: one code below") << false << 0 << 32766LL << false;
}

// Live capture finds clipping at the card's own rails, as `analyse` does on a
// WAV of the same depth.
void tst_Response::captureRails()
{
    QFETCH(bool, wide);
    QFETCH(int, bits);
    QFETCH(qint64, code);
    QFETCH(bool, clipped);
    // As the capture turns ALSA's samples into the recording's floats.
    const float sample = wide ? float(double(code) / 2147483648.0) : float(double(code) / 32768.0);
    // The magnitude is compared, so the negative rail, which scales to exactly -1, counts as
    // clipping as well.
    QCOMPARE(std::fabs(sample) >= response::captureClipLevel(wide, bits), clipped);
}

void tst_Response::keptCapture_data()
{
    QTest::addColumn<bool>("wide");
    QTest::addColumn<int>("bits"); // the card's significant bits, as ALSA says
    QTest::newRow("16-bit card") << false << 16;
    QTest::newRow("24-bit card in 32-bit samples") << true << 24;
    QTest::newRow("32-bit card") << true << 32;
}

// What --keep-wav writes of a capture reads back as the very samples the live
// analysis saw, its rails still rails: `analyse` of it finds the same figures.
void tst_Response::keptCapture()
{
    QFETCH(bool, wide);
    QFETCH(int, bits);
    // Codes as the card delivers them: both rails, their neighbours, a tone.
    const int shift = wide ? 32 - bits : 0;
    // Clears the bits a card does not deliver: with 24 bits the shift is 8 and 0x7FFFFFFF becomes
    // 0x7FFFFF00.
    const qint64 top = wide ? 0x7FFFFFFFLL >> shift << shift : 32767;
    const qint64 bottom = wide ? -0x80000000LL : -32768;
    // The distance between neighbouring codes: 256 for 24 bits in a 32-bit sample, 1 for the other
    // two cards.
    const qint64 step = qint64(1) << shift;
    // The order is relied on below, where index 0 is taken as the top rail and index 2 as the
    // bottom one.
    std::vector<qint64> codes{top, top - step, bottom, bottom + step, 0, step, -step};
    // The tone is rounded to whole steps, so it holds just values the card could deliver.
    for (int i = 0; i < 4000; ++i)
        codes.push_back(qint64(std::lround(0.7 * std::sin(i * 0.0137) * double(top) / double(step))) * step);
    response::Recording rec;
    rec.channels = 1;
    rec.clipLevel = response::captureClipLevel(wide, bits);
    // The depth to write is chosen from the capture's format by the same kind of helper as the
    // clip level, and passed on to writeWav() below.
    rec.bits = response::captureWavBits(wide, bits);
    for (qint64 code : codes) // as the capture turns them into floats
        rec.samples.push_back(wide ? float(double(code) / 2147483648.0) : float(double(code) / 32768.0));

    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("kept.wav"));
    QString error;
    QVERIFY2(response::writeWav(wav, rec, rec.bits, &error), qPrintable(error));
    response::Recording back;
    QVERIFY2(response::readWav(wav, &back, &error), qPrintable(error));
    QCOMPARE(back.samples.size(), rec.samples.size());
    // Counted and compared once at the end, so a failure shows how many samples changed. The
    // comparison is exact, since a tolerance would hide a wrong scale in the last bit.
    int differing = 0;
    for (size_t i = 0; i < rec.samples.size(); ++i)
        differing += back.samples[i] != rec.samples[i];
    QCOMPARE(differing, 0);
    QCOMPARE(back.clipLevel, rec.clipLevel);
    // After the round trip both rails must still count as clipped by the clip level that was read
    // from the file, not the one that was written.
    QVERIFY(std::fabs(back.samples[0]) >= back.clipLevel && std::fabs(back.samples[2]) >= back.clipLevel);
}

// The first column is in hundredths of a ppm, so 8000 is a board 80 ppm fast. In the last row the
// 50 ppm given for the card are added to the 80 measured, and 130 is expected.
void tst_Response::calibrateCapture_data()
{
    QTest::addColumn<int>("clockCentiPpm");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<double>("stored");
    QTest::newRow("a board 80 ppm fast") << 8000 << QStringList() << 80.0;
    QTest::newRow("300 ppm slow at 10 kHz") << -30000 << QStringList{"--at", "10k"} << -300.0;
    QTest::newRow("--card-ppm 50: the card's own error added")
        << 8000 << QStringList{"--card-ppm", "50"} << 130.0;
}

// calibrate capture: the emulated board, its crystal off, plays into the ALSA
// file plugin's capture at the test's clock; the correction stored is the
// board's error, and with it the board's tones are true.
void tst_Response::calibrateCapture()
{
    QFETCH(int, clockCentiPpm);
    QFETCH(QStringList, options);
    QFETCH(double, stored);
    std::signal(SIGPIPE, SIG_IGN);
    dds::PtyDevice::Options deviceOptions;
    // Set before the device is created from these options. LiveInput reads the same value back
    // from the device, so the recorded tone is off by the same amount.
    deviceOptions.clockCentiPpm = clockCentiPpm;
    dds::PtyDevice device(deviceOptions);
    std::string error;
    QVERIFY2(device.start(&error), error.c_str());
    QTemporaryDir dir;
    const QString fifo = dir.filePath(QStringLiteral("input.raw"));
    const QString config = dir.filePath(QStringLiteral("asound.conf"));
    QVERIFY(writeText(config, emulatedDevice(fifo)));
    LiveInput input(device, fifo, false, 1);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ALSA_CONFIG_PATH"), QStringLiteral("/usr/share/alsa/alsa.conf:") + config);
    // calibrate is a command of its own, so this goes through runProgram() and not through
    // runResponse(), which would put the word "response" in front.
    const Outcome out =
        runProgram(QStringLiteral(DDSCTL_RESPONSE),
                   QStringList{"--json", "--port", QString::fromStdString(device.path()), "calibrate",
                               "capture", "--capture", "emulated", "--seconds", "3"}
                       + options,
                   env, 60000);
    QVERIFY2(out.code == 0, out.err.constData());
    const QJsonObject result = QJsonDocument::fromJson(out.out).object();
    const double ppm = result.value(QLatin1String("ppm")).toDouble();
    const double uncertainty = result.value(QLatin1String("uncertainty_ppm")).toDouble();
    qInfo("%s", out.out.trimmed().constData());
    // The correction has to be within 2 ppm of the true error, and the command's own estimate of
    // its uncertainty has to be above 0 and below 1 ppm. An estimate of exactly 0 counts as a
    // failure.
    QVERIFY2(std::fabs(ppm - stored) <= 2, out.out.constData());
    QVERIFY2(uncertainty > 0 && uncertainty < 1, out.out.constData());
    // The board keeps it and plays with it.
    QCOMPARE(device.output().stepPerTuning, dds::calibratedStepPerTuning(int32_t(std::lround(ppm * 100))));
    QCOMPARE(device.output().wave, dds::Wave::Off); // the tone stopped after the recording
}

QTEST_MAIN(tst_Response)
#include "tst_response.moc"
