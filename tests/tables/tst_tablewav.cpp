// ddsctl table from-wav: the period found in recordings made here with
// libsndfile (clean, with harmonics, with noise; 8/16/24-bit and float; mono
// and stereo), the table taken from it, and recordings with no period.
#include "tablerun.h"

#include "../support/lyingaudio.h"
#include "recordingfile.h"
#include "tablewav.h"

#include <QTemporaryDir>
#include <QtTest>

#include <sndfile.h>

#include <cmath>
#include <random>
#include <vector>

using Harmonics = QVector<double>; // amplitude of harmonic 1, 2, 3 ...

namespace {

// One channel's signal. The defaults make short initialisers enough: {441} is a clean sine, {330,
// squareLike, 20} a tone with harmonics and noise 20 dB below it. The noise level comes from the
// harmonics even when hz is 0, so {0, {1.0}, 1e-9} gives noise with no tone under it.
struct Tone {
    double hz = 0;
    Harmonics harmonics{1.0};
    double snrDb = 0; // 0: no noise
};

// Sum of the harmonics with each starting at phase 0, so the value at 0 s is 0. Index k holds
// harmonic k + 1. The result is not scaled: writeWav multiplies it by gainOf, while table() uses
// it raw and rescales it itself.
double toneAt(const Tone &tone, double seconds)
{
    double v = 0;
    for (int k = 0; k < tone.harmonics.size(); ++k)
        v += tone.harmonics[k] * std::sin(2 * M_PI * (k + 1) * tone.hz * seconds);
    return v;
}

// Peak 0.5 of full scale for the sum of the harmonics, so nothing clips.
double gainOf(const Tone &tone)
{
    // The sum of the absolute amplitudes bounds the peak whatever the phases do. {0.5, 1.0, 0.3}
    // sums to 1.8 and gets a gain of about 0.28. An empty or all-zero list yields 0 instead of a
    // division by zero. Noise comes on top of this bound.
    double sum = 0;
    for (double a : tone.harmonics)
        sum += std::abs(a);
    return sum > 0 ? 0.5 / sum : 0;
}

// Writes seconds of one tone a channel (hz 0: silence); white noise added at
// the tone's SNR, from a fixed seed.
bool writeWav(const QString &path, int format, int rate, const QVector<Tone> &channels, double seconds)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels.size();
    info.format = format;
    SNDFILE *file = sf_open(path.toLocal8Bit().constData(), SFM_WRITE, &info);
    if (!file)
        return false;
    std::mt19937 random(12345);
    // Rounding matters for the shortest file: 1.0 / 44100 s times 44100 may come out just under 1,
    // and truncation would then write no frame at all.
    const auto frames = sf_count_t(std::llround(seconds * rate));
    // Interleaved, as sf_writef_double expects: frame i of channel c sits at i * channels + c.
    std::vector<double> samples(size_t(frames) * size_t(channels.size()));
    // The generator runs on from one channel to the next, so two noisy channels get different
    // noise, yet each run of the test writes the same file.
    for (int c = 0; c < channels.size(); ++c) {
        const Tone &tone = channels[c];
        const double gain = gainOf(tone);
        // The mean power of a sine of amplitude A is A * A / 2, and the powers of different
        // harmonics add. For a single harmonic the amplitude is 0.5 and the power 0.125; at 20 dB
        // the noise power is 0.125 / 100 = 0.00125, a standard deviation of about 0.035.
        double power = 0;
        for (double a : tone.harmonics)
            power += a * gain * a * gain / 2;
        std::normal_distribution<double> noise(
            0.0, tone.snrDb > 0 ? std::sqrt(power / std::pow(10, tone.snrDb / 10)) : 0);
        for (sf_count_t i = 0; i < frames; ++i) {
            double v = tone.hz > 0 ? gain * toneAt(tone, double(i) / rate) : 0;
            if (tone.snrDb > 0)
                v += noise(random);
            samples[size_t(i) * size_t(channels.size()) + size_t(c)] = v;
        }
    }
    const bool written = sf_writef_double(file, samples.data(), frames) == frames;
    // sf_close stands first so that the file is closed after a failed write too; its own result
    // counts because data may be flushed to disk only there.
    return sf_close(file) == 0 && written;
}

} // namespace

// Lets Tone travel in a QVariant, which is how the rows of period_data() reach QFETCH;
// QVector<Tone> becomes a metatype through its element type. The macro has to stand outside the
// unnamed namespace.
Q_DECLARE_METATYPE(Tone)

class TestTableWav : public QObject
{
    Q_OBJECT

private slots:
    void period_data();
    void period();
    void table_data();
    void table();
    void givenPeriod();
    void noPeriod_data();
    void noPeriod();

private:
    // Shared by the whole run: the tests reuse names such as tone.wav, and each row that needs a
    // recording writes its own over the last one. Removed with the test object.
    QTemporaryDir dir;
};

void TestTableWav::period_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<int>("rate");
    QTest::addColumn<QVector<Tone>>("channels");
    QTest::addColumn<int>("channel");

    // The expected period is rate / hz in samples: 44100 / 441 is exactly 100, but 48000 / 1234.5
    // is about 38.88, which a search over whole samples cannot hit.
    const int wav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    const Harmonics squareLike{1, 0, 1.0 / 3, 0, 1.0 / 5, 0, 1.0 / 7, 0, 1.0 / 9};
    // With the 2nd harmonic at twice the fundamental, the signal nearly repeats after half a
    // period, about 92 samples at 261.63 Hz. The right answer is still the full 183.5.
    const Harmonics strongSecond{0.5, 1.0, 0.3};
    QTest::newRow("clean, 16-bit, 441 Hz: 100 samples a period")
        << wav16 << 44100 << QVector<Tone>{{441}} << 1;
    QTest::newRow("clean, float, 1234.5 Hz: a fractional period")
        << (SF_FORMAT_WAV | SF_FORMAT_FLOAT) << 48000 << QVector<Tone>{{1234.5}} << 1;
    QTest::newRow("clean, 8-bit, 200 Hz")
        << (SF_FORMAT_WAV | SF_FORMAT_PCM_U8) << 8000 << QVector<Tone>{{200}} << 1;
    QTest::newRow("clean, 24-bit, 97.3 Hz")
        << (SF_FORMAT_WAV | SF_FORMAT_PCM_24) << 96000 << QVector<Tone>{{97.3}} << 1;
    QTest::newRow("low: 25 Hz") << wav16 << 44100 << QVector<Tone>{{25}} << 1;
    QTest::newRow("high: 5 kHz, under 10 samples a period") << wav16 << 48000 << QVector<Tone>{{5000}} << 1;
    QTest::newRow("harmonics: odd ones, as a square's")
        << wav16 << 44100 << QVector<Tone>{{330, squareLike}} << 1;
    QTest::newRow("harmonics: a 2nd stronger than the fundamental")
        << wav16 << 48000 << QVector<Tone>{{261.63, strongSecond}} << 1;
    QTest::newRow("noise: 20 dB SNR") << wav16 << 44100 << QVector<Tone>{{440, {1.0}, 20}} << 1;
    QTest::newRow("noise: 20 dB SNR on harmonics")
        << wav16 << 44100 << QVector<Tone>{{330, squareLike, 20}} << 1;
    // 440 and 660 Hz have periods of about 100.2 and 66.8 samples, while their mix repeats at 220
    // Hz, after about 200.5. Reading the wrong channel or a mix of both therefore shows in the
    // result.
    QTest::newRow("stereo: the first channel") << wav16 << 44100 << QVector<Tone>{{440}, {660}} << 1;
    QTest::newRow("stereo: the second channel") << wav16 << 44100 << QVector<Tone>{{440}, {660}} << 2;
}

void TestTableWav::period()
{
    QFETCH(int, format);
    QFETCH(int, rate);
    QFETCH(QVector<Tone>, channels);
    QFETCH(int, channel);
    const QString path = dir.filePath(QStringLiteral("tone.wav"));
    QVERIFY(writeWav(path, format, rate, channels, 1.5));
    response::Recording recording;
    QString error;
    QVERIFY2(response::readChannel(path, channel, 0, 1.0, &recording, &error), qPrintable(error));
    QCOMPARE(double(recording.rate), double(rate));
    // Channels count from 1, as in the --channel option, hence the - 1. The tolerance is relative:
    // 0.01 of a sample for a period of 100, under 0.001 for the 9.6 samples of 5 kHz.
    const double expected = rate / channels[channel - 1].hz;
    const double found = ddsctl::findPeriod(recording.samples, recording.rate);
    QVERIFY2(
        std::abs(found - expected) < expected * 1e-4,
        qPrintable(
            QStringLiteral("period %1 samples, expected %2").arg(found, 0, 'g', 8).arg(expected, 0, 'g', 8)));
}

void TestTableWav::table_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<double>("hz");
    QTest::addColumn<Harmonics>("harmonics");
    QTest::addColumn<double>("start");

    QTest::newRow("sine, 16-bit") << (SF_FORMAT_WAV | SF_FORMAT_PCM_16) << 441.0 << Harmonics{1} << 0.0;
    QTest::newRow("sine, float, fractional period")
        << (SF_FORMAT_WAV | SF_FORMAT_FLOAT) << 1234.5 << Harmonics{1} << 0.0;
    // 0.2525 s is 25.25 periods of 100 Hz and falls exactly on sample 12120 at 48 kHz. The table
    // must then begin at the crest of the sine instead of at its rising zero crossing.
    QTest::newRow("sine from --start 0.25: a quarter period on")
        << (SF_FORMAT_WAV | SF_FORMAT_PCM_24) << 100.0 << Harmonics{1} << 0.2525;
    QTest::newRow("odd harmonics") << (SF_FORMAT_WAV | SF_FORMAT_PCM_16) << 330.0
                                   << Harmonics{1, 0, 1.0 / 3, 0, 1.0 / 5} << 0.0;
}

// The table is the tone's own period: compared with the tone's formula at
// the 128 points, scaled to fill 0..255 the same way.
void TestTableWav::table()
{
    QFETCH(int, format);
    QFETCH(double, hz);
    QFETCH(Harmonics, harmonics);
    QFETCH(double, start);
    const int rate = 48000;
    const QString in = dir.filePath(QStringLiteral("tone.wav"));
    const QString out = dir.filePath(QStringLiteral("tone.table"));
    QVERIFY(writeWav(in, format, rate, {{hz, harmonics}}, 1.5));
    const TableRun run = runTable({QStringLiteral("from-wav"), in, QStringLiteral("--start"),
                                   QString::number(start), QStringLiteral("-o"), out});
    QVERIFY2(run.code == 0, run.messages.constData());
    QVERIFY2(run.messages.contains("Hz"), run.messages.constData()); // the period found is said

    const Tone tone{hz, harmonics};
    // The start is rounded to a sample.
    const double first = std::round(start * rate) / rate;
    // The 128 points divide one period evenly, whatever its length in samples. At 1234.5 Hz they
    // lie between the recorded samples, so this compares with the true curve and not with recorded
    // values.
    QVector<double> expected(128);
    for (int i = 0; i < 128; ++i)
        expected[i] = toneAt(tone, first + i / (128 * hz));
    const auto range = std::minmax_element(expected.begin(), expected.end());
    const QByteArray table = tableOf(out);
    // Checked before the loop, which indexes the table up to 127.
    QCOMPARE(table.size(), 128);
    for (int i = 0; i < 128; ++i) {
        // The lowest expected point maps to 0 and the highest to 255, so the gain used in writeWav
        // drops out. The margin of 3 steps leaves room for the sample format, the interpolation
        // and the rounding to a byte.
        const double want = (expected[i] - *range.first) / (*range.second - *range.first) * 255;
        QVERIFY2(
            std::abs(uchar(table[i]) - want) <= 3,
            qPrintable(QStringLiteral("point %1: %2, expected %3").arg(i).arg(uchar(table[i])).arg(want)));
    }
}

void TestTableWav::givenPeriod()
{
    // Two tones an octave apart: auto finds the common period; a given one is used as it is.
    const QString in = dir.filePath(QStringLiteral("given.wav"));
    const QString out = dir.filePath(QStringLiteral("given.table"));
    // 0.1 s at 48 kHz is 4800 frames. The period given below, 2 / 480 s, is about 200 samples or
    // two cycles of the tone, twice what a search would find, so the table shows which of the two
    // was used.
    QVERIFY(writeWav(in, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, {{480}}, 0.1));
    const TableRun run = runTable({QStringLiteral("from-wav"), in, QStringLiteral("--period"),
                                   QString::number(2.0 / 480), QStringLiteral("-o"), out});
    QVERIFY2(run.code == 0, run.messages.constData());
    QVERIFY(run.messages.isEmpty()); // nothing found, nothing said
    // Two periods of the sine in 128 points: peaks at points 16 and 80, lows at 48 and 112.
    const QByteArray table = tableOf(out);
    QCOMPARE(table.size(), 128);
    // Each cycle takes 64 points, so the crest is a quarter of that in, at 16, and again 64 later.
    // A table of one cycle would have its crest at 32 and be at mid-scale at 64.
    for (int i : {16, 80})
        QVERIFY(uchar(table[i]) >= 253);
    for (int i : {48, 112})
        QVERIFY(uchar(table[i]) <= 2);
}

void TestTableWav::noPeriod_data()
{
    // kind selects the input that noPeriod() prepares, and message is a part of the expected
    // error. suggestsPeriod is true where the file could be read but the search had nothing to go
    // on; there the error also has to point to --period.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("suggestsPeriod");

    QTest::newRow("silence") << "silence" << QStringList() << "silent from 0 s" << true;
    QTest::newRow("one sample") << "one sample" << QStringList() << "only 1 sample(s)" << true;
    QTest::newRow("white noise") << "noise" << QStringList() << "no clear period" << true;
    QTest::newRow("a text file") << "text" << QStringList() << "tone.wav: " << false;
    QTest::newRow("a directory") << "directory" << QStringList() << "is a directory" << false;
    QTest::newRow("no such file") << "missing" << QStringList() << "missing.wav: " << false;
    QTest::newRow("channel 3 of 2") << "stereo" << QStringList{"--channel", "3"}
                                    << "no channel 3: the file has 2" << false;
    QTest::newRow("start past the end") << "stereo" << QStringList{"--start", "9"} << "past the end" << false;
    QTest::newRow("a given period longer than the file")
        << "stereo" << QStringList{"--period", "2"} << "ends before one period" << false;
    // 0.001 s is about 44 samples at 44100 Hz, against the single one in the file.
    QTest::newRow("one sample with a given period")
        << "one sample" << QStringList{"--period", "0.001"} << "ends before one period" << false;
    QTest::newRow("period 0") << "stereo" << QStringList{"--period", "0"} << "--period takes auto or seconds"
                              << false;
    // The file lasts 0.5 s, so a period of 61 s is also longer than the recording. Expecting the
    // range message pins down that the limit of 60 is tested first.
    QTest::newRow("a period over a minute")
        << "stereo" << QStringList{"--period", "61"} << "up to 60" << false;
    // 1e300 s times the rate fits no integer frame number; the command still has to answer as for
    // an ordinary start past the end.
    QTest::newRow("a start beyond any file")
        << "stereo" << QStringList{"--start", "1e300"} << "past the end" << false;
    QTest::newRow("a header that claims ten seconds over none")
        << "cut" << QStringList() << "the header claims 480000 frames, the file holds 0" << false;
    QTest::newRow("a negative start")
        << "stereo" << QStringList{"--start=-1"} << "--start takes seconds" << false;
}

void TestTableWav::noPeriod()
{
    QFETCH(QString, kind);
    QFETCH(QStringList, options);
    QFETCH(QString, message);
    QFETCH(bool, suggestsPeriod);
    // The default input; the directory and missing kinds replace it. The text and cut kinds write
    // other contents under the same .wav name, so these rows depend on what is in the file and not
    // on its extension.
    QString in = dir.filePath(QStringLiteral("tone.wav"));
    const int wav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    if (kind == QLatin1String("silence"))
        QVERIFY(writeWav(in, wav16, 44100, {{0}}, 1.0));
    else if (kind == QLatin1String("one sample"))
        QVERIFY(writeWav(in, wav16, 44100, {{441}}, 1.0 / 44100));
    else if (kind == QLatin1String("noise"))
        QVERIFY(writeWav(in, wav16, 44100, {{0, {1.0}, 1e-9}}, 1.0)); // noise far above the silent tone
    else if (kind == QLatin1String("text"))
        QVERIFY(writeFile(in, "1\n2\n3\n"));
    else if (kind == QLatin1String("directory"))
        in = dir.path();
    else if (kind == QLatin1String("missing"))
        in = dir.filePath(QStringLiteral("missing.wav"));
    else if (kind == QLatin1String("cut"))
        QVERIFY(writeFile(in, flacHeader(480000, 1)));
    else
        QVERIFY(writeWav(in, wav16, 44100, {{440}, {660}}, 0.5));
    // The same path for each row, and none may create it: a table left behind by one failing row
    // would make the later ones fail too.
    const QString out = dir.filePath(QStringLiteral("out.table"));
    const TableRun run =
        runTable(QStringList{QStringLiteral("from-wav"), in} + options + QStringList{"-o", out});
    // A refused input has to end with code 2, a message under the program's own name and no table
    // on disk.
    QCOMPARE(run.code, 2);
    QVERIFY2(run.messages.startsWith("ddsctl: ") && run.messages.contains(message.toUtf8()),
             run.messages.constData());
    QCOMPARE(run.messages.contains("--period SECONDS"), suggestsPeriod);
    QVERIFY(!QFile::exists(out));
}

QTEST_MAIN(TestTableWav)
#include "tst_tablewav.moc"
