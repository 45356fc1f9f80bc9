// The emulator's WAV recording against the board's DAC: the file holds what
// the DAC's step sequence holds below half the file's rate, and follows the
// device's changes however often it is called.
#include "../support/sineanalysis.h"
#include "render.h"
#include "wavrecorder.h"

#include <QTemporaryDir>
#include <QtTest>

#include <sndfile.h>

#include <cmath>
#include <vector>

using Clock = dds::WavRecorder::Clock;
using std::chrono::milliseconds;

namespace {

dds::Output sine(double hz)
{
    dds::Output out;
    out.wave = dds::Wave::Sine;
    out.tuning = uint32_t(std::lround(hz * ddsproto::tuningPerHz));
    return out;
}

dds::PtyDevice::Change change(Clock::time_point at, const dds::Output &output)
{
    return {at, output};
}

// The file's samples in DAC codes around mid-scale (interleaved when it has
// more than one channel), with its format.
struct Recording {
    std::vector<double> samples;
    int rate = 0;
    int format = 0;
    int channels = 0;
};

Recording readWav(const QString &path)
{
    Recording r;
    SF_INFO info{};
    SNDFILE *file = sf_open(path.toLocal8Bit().constData(), SFM_READ, &info);
    if (!file)
        return r;
    r.rate = info.samplerate;
    r.format = info.format;
    r.channels = info.channels;
    std::vector<short> pcm(size_t(info.frames) * size_t(info.channels));
    pcm.resize(size_t(sf_read_short(file, pcm.data(), sf_count_t(pcm.size()))));
    sf_close(file);
    for (short s : pcm)
        r.samples.push_back(s / 256.0);
    return r;
}

// Records `changes` (times from start) for `length`, in steps of `step`.
Recording record(const QString &path, unsigned rate, int bits,
                 const std::vector<std::pair<milliseconds, dds::Output>> &changes, milliseconds length,
                 milliseconds step, int channels = 1)
{
    const Clock::time_point start{};
    dds::WavRecorder recorder;
    if (!recorder.open(path.toStdString(), rate, bits, start, nullptr, 0, channels))
        return {};
    size_t next = 0;
    for (milliseconds t = step; t < length + step; t += step) {
        const milliseconds until = std::min(t, length);
        std::vector<dds::PtyDevice::Change> due;
        for (; next < changes.size() && changes[next].first <= until; ++next)
            due.push_back(change(start + changes[next].first, changes[next].second));
        recorder.renderUntil(start + until, due);
    }
    recorder.close();
    return readWav(path);
}

} // namespace

class TestWavRecorder : public QObject
{
    Q_OBJECT

private slots:
    void soundsLikeTheBoard_data();
    void soundsLikeTheBoard();
    void eightBitsAreSixteenRounded();
    void sameFileHoweverOftenCalled();
    void stereoIsTheOutputTwice();
    void followsChanges();
    void sweepKeepsThePhase();
};

void TestWavRecorder::soundsLikeTheBoard_data()
{
    QTest::addColumn<unsigned>("rate");
    QTest::addColumn<double>("hz");
    for (unsigned rate : {48000u, 96000u})
        for (double hz : {1000.0, 10000.0, 20000.0})
            QTest::addRow("%u Hz file, %g Hz sine", rate, hz) << rate << hz;
}

void TestWavRecorder::soundsLikeTheBoard()
{
    QFETCH(unsigned, rate);
    QFETCH(double, hz);
    const dds::Output out = sine(hz);

    // The board: its DAC's steps, analysed up to half the file's rate.
    std::vector<uint8_t> dac(size_t(1) << 21);
    dds::renderUpdates(out, 0, dac.data(), dac.size());
    const SineSpectrum board =
        measureSine(std::vector<double>(dac.begin(), dac.end()), dds::updatesPerSecond, rate / 2.0);

    QTemporaryDir dir;
    const Recording wav = record(dir.filePath("out.wav"), rate, 16, {{milliseconds(0), out}},
                                 milliseconds(3000), milliseconds(20));
    QCOMPARE(wav.rate, int(rate));
    QCOMPARE(wav.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    QVERIFY2(std::abs(double(wav.samples.size()) - 3.0 * rate) < 0.01 * rate,
             qPrintable(QString::number(wav.samples.size())));
    // Away from the start, where the filter sees the output begin.
    const size_t skip = rate / 10;
    const std::vector<double> steady(wav.samples.begin() + long(skip),
                                     wav.samples.begin() + long(skip + (size_t(1) << 17)));
    const SineSpectrum file = measureSine(steady, rate, rate / 2.0);
    const QString figures = QStringLiteral("SINAD board %1 dB in band, file %2 dB; %3 Hz")
                                .arg(board.sinadDb, 0, 'f', 2)
                                .arg(file.sinadDb, 0, 'f', 2)
                                .arg(file.hz, 0, 'f', 3);
    qInfo("%s", qPrintable(figures));
    QVERIFY2(std::abs(file.sinadDb - board.sinadDb) <= 1.0, qPrintable(figures));
    QVERIFY2(std::abs(file.hz - hz) < 2.0 * rate / steady.size(), qPrintable(figures));
}

void TestWavRecorder::eightBitsAreSixteenRounded()
{
    const std::vector<std::pair<milliseconds, dds::Output>> changes = {{milliseconds(0), sine(1234.5)}};
    QTemporaryDir dir;
    const Recording wide =
        record(dir.filePath("16.wav"), 48000, 16, changes, milliseconds(500), milliseconds(20));
    const Recording narrow =
        record(dir.filePath("8.wav"), 48000, 8, changes, milliseconds(500), milliseconds(20));
    QCOMPARE(narrow.format, SF_FORMAT_WAV | SF_FORMAT_PCM_U8);
    QCOMPARE(narrow.samples.size(), wide.samples.size());
    QVERIFY(wide.samples.size() > 20000);
    size_t between = 0;
    for (size_t i = 0; i < wide.samples.size(); ++i) {
        QCOMPARE(narrow.samples[i], std::round(narrow.samples[i]));
        if (std::abs(wide.samples[i]) > 127) // the filter's ringing where the tone ends, clipped
            continue;
        QVERIFY2(
            std::abs(narrow.samples[i] - wide.samples[i]) <= 0.5 + 1 / 512.0,
            qPrintable(
                QStringLiteral("sample %1: %2 and %3").arg(i).arg(narrow.samples[i]).arg(wide.samples[i])));
        between += wide.samples[i] != std::round(wide.samples[i]);
    }
    // The 16-bit file holds the levels between the codes that the 8-bit one rounds away.
    QVERIFY(between > wide.samples.size() / 2);
}

void TestWavRecorder::sameFileHoweverOftenCalled()
{
    dds::Output ramp;
    ramp.wave = dds::Wave::RampUp;
    ramp.tuning = 45 * 700;
    const std::vector<std::pair<milliseconds, dds::Output>> changes = {{milliseconds(0), sine(1000)},
                                                                       {milliseconds(333), ramp},
                                                                       {milliseconds(334), sine(440)},
                                                                       {milliseconds(900), dds::Output()},
                                                                       {milliseconds(1200), sine(15000)}};
    QTemporaryDir dir;
    const Recording once =
        record(dir.filePath("once.wav"), 48000, 16, changes, milliseconds(1500), milliseconds(1500));
    const Recording often =
        record(dir.filePath("often.wav"), 48000, 16, changes, milliseconds(1500), milliseconds(7));
    QVERIFY(once.samples.size() > 70000);
    QCOMPARE(often.samples.size(), once.samples.size());
    QVERIFY(often.samples == once.samples);
}

// With two channels (a sound card's measured and reference inputs both on
// the generator) each holds what the mono file holds, sample for sample.
void TestWavRecorder::stereoIsTheOutputTwice()
{
    const std::vector<std::pair<milliseconds, dds::Output>> changes = {
        {milliseconds(0), sine(1000)}, {milliseconds(200), sine(7000)}, {milliseconds(400), dds::Output()}};
    QTemporaryDir dir;
    const Recording mono =
        record(dir.filePath("mono.wav"), 48000, 16, changes, milliseconds(500), milliseconds(20));
    const Recording stereo =
        record(dir.filePath("stereo.wav"), 48000, 16, changes, milliseconds(500), milliseconds(20), 2);
    QCOMPARE(mono.channels, 1);
    QCOMPARE(stereo.channels, 2);
    QVERIFY(mono.samples.size() > 20000);
    QCOMPARE(stereo.samples.size(), 2 * mono.samples.size());
    for (size_t i = 0; i < mono.samples.size(); ++i) {
        QCOMPARE(stereo.samples[2 * i], mono.samples[i]);
        QCOMPARE(stereo.samples[2 * i + 1], mono.samples[i]);
    }
}

void TestWavRecorder::followsChanges()
{
    // A second of 1 kHz, a break, half a second at rest, then 3 kHz.
    QTemporaryDir dir;
    const Recording wav = record(dir.filePath("out.wav"), 48000, 16,
                                 {{milliseconds(0), sine(1000)},
                                  {milliseconds(1000), dds::Output()},
                                  {milliseconds(1500), sine(3000)}},
                                 milliseconds(2500), milliseconds(20));
    QVERIFY(wav.samples.size() >= 2500 * 48);
    const auto part = [&wav](int fromMs, int toMs) {
        return std::vector<double>(wav.samples.begin() + fromMs * 48, wav.samples.begin() + toMs * 48);
    };
    const auto peak = [](const std::vector<double> &v) {
        double m = 0;
        for (double x : v)
            m = std::max(m, std::abs(x));
        return m;
    };
    QVERIFY(peak(part(100, 990)) > 120);
    QVERIFY2(peak(part(1010, 1490)) < 0.01, qPrintable(QString::number(peak(part(1010, 1490)))));
    QVERIFY(peak(part(1510, 2490)) > 120);
    QCOMPARE(std::lround(measureSine(part(100, 990), 48000, 24000).hz / 10), 100L);
    QCOMPARE(std::lround(measureSine(part(1510, 2490), 48000, 24000).hz / 10), 300L);
}

// The phase (radians) at time t (s) of the sine at hz that best fits
// samples[from, to): a least-squares fit of a cos + b sin, the mean removed.
double fittedPhaseAt(const std::vector<double> &samples, double rate, size_t from, size_t to, double hz,
                     double t)
{
    double mean = 0;
    for (size_t i = from; i < to; ++i)
        mean += samples[i];
    mean /= double(to - from);
    double cc = 0, ss = 0, cs = 0, xc = 0, xs = 0;
    for (size_t i = from; i < to; ++i) {
        const double w = 2 * M_PI * hz * (double(i) / rate - t);
        const double c = std::cos(w), s = std::sin(w), x = samples[i] - mean;
        cc += c * c, ss += s * s, cs += c * s, xc += x * c, xs += x * s;
    }
    const double det = cc * ss - cs * cs;
    const double a = (xc * ss - xs * cs) / det, b = (xs * cc - xc * cs) / det;
    return std::atan2(a, b); // x = A sin(w + phase)
}

// Frames without breaks, 1 to 2 kHz every 10 ms, as ddsctl sweep sends them:
// at each point the sine before and the sine after meet in phase. A phase
// that started again at each frame would jump there.
void TestWavRecorder::sweepKeepsThePhase()
{
    QTemporaryDir dir;
    std::vector<std::pair<milliseconds, dds::Output>> changes;
    const auto hzOf = [](int point) { return 1000.0 + 50 * point; };
    for (int point = 0; point < 20; ++point)
        changes.push_back({milliseconds(10 * point + 5), sine(hzOf(point))});
    const Recording r =
        record(dir.filePath("sweep.wav"), 48000, 16, changes, milliseconds(215), milliseconds(7));
    QVERIFY(r.samples.size() > 10000);
    for (int point = 1; point < 20; ++point) {
        const double t = (10 * point + 5) / 1000.0; // the frame
        const size_t at = size_t(t * 48000);
        // Each side's fit over 8 ms, 1 ms clear of the frame and the resampler's ringing.
        const double before = fittedPhaseAt(r.samples, 48000, at - 432, at - 48, hzOf(point - 1), t);
        const double after = fittedPhaseAt(r.samples, 48000, at + 48, at + 432, hzOf(point), t);
        const double jump = std::remainder(after - before, 2 * M_PI);
        QVERIFY2(std::abs(jump) < 0.1, qPrintable(QStringLiteral("point %1 (%2 Hz): the phase jumps %3 rad")
                                                      .arg(point)
                                                      .arg(hzOf(point))
                                                      .arg(jump, 0, 'f', 3)));
    }
}

QTEST_MAIN(TestWavRecorder)
#include "tst_wavrecorder.moc"
