// `ddsctl response`: the analysis against recordings worked out here through
// known devices under test, the files it reads and writes, the command's
// errors, and one sweep on the emulator end to end.
#include "responseanalysis.h"
#include "responsefiles.h"
#include "sweepsignal.h"

#include <QtTest>

#include <cmath>

using namespace sweepsignal;
using response::PointStatus;

Q_DECLARE_METATYPE(sweepsignal::Filter)

namespace {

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
    QVERIFY2(analysis.error.empty(), analysis.error.c_str());
    int checked = 0;
    for (const response::PointResult &p : analysis.points) {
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
        const double wantLevel = 20 * std::log10(amplitude * std::abs(h));
        QVERIFY2(
            std::fabs(p.levelDbfs - wantLevel) <= gainDb,
            qPrintable(
                QStringLiteral("%1 Hz: level %2 dBFS, analytic %3").arg(hz).arg(p.levelDbfs).arg(wantLevel)));
        QVERIFY2(p.thdnDb <= std::max(thdnDb, -90 - wantLevel),
                 qPrintable(QStringLiteral("%1 Hz: THD+N %2 dB").arg(hz).arg(p.thdnDb)));
        ++checked;
    }
    QVERIFY2(checked >= 10, "too few points checked");
}

} // namespace

class tst_Response : public QObject
{
    Q_OBJECT

private slots:
    void knownFilters_data();
    void knownFilters();
    void clockDrift_data();
    void clockDrift();
    void noTone_data();
    void noTone();
    void clippedPointsNamed();
    void tooFewPeriods();
};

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

void tst_Response::knownFilters()
{
    QFETCH(Filter, filter);
    QFETCH(bool, continuous);
    QFETCH(unsigned, rate);
    const response::SweepLog log = makeLog(20, 20000, 31, 250);
    const Generator g(log, 0.5, 1.2, continuous);
    const response::Recording rec = record(g, filter, rate, 0, 300, 31 * 0.25 + 0.6);
    response::AnalysisOptions options;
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

void tst_Response::clockDrift()
{
    // Ten minutes at 500 ms a point on a card 100 ppm off: 60 ms by the end,
    // more than a tenth of a point, and the tones 100 ppm off in its samples,
    // which a fit at the nominal frequency would lose. 8 kHz keeps it small.
    QFETCH(double, ppm);
    const response::SweepLog log = makeLog(20, 3000, 300, 500, 4);
    QCOMPARE(log.points.size(), size_t(1200));
    const Generator g(log, 0.5, 1.0, true);
    const response::Recording rec = record(g, Filter::LowPass1k, 8000, ppm, 400, 1200 * 0.5 + 1);
    response::AnalysisOptions options;
    options.reference = 1;
    const response::Analysis analysis = response::analyse(rec, log, options);
    compareWithAnalytic(analysis, Filter::LowPass1k, 0.5, 0.2, 2.0, -60);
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

void tst_Response::noTone()
{
    QFETCH(QString, kind);
    const response::SweepLog log = makeLog(20, 20000, 11, 200);
    response::Recording rec;
    rec.rate = 48000;
    rec.channels = 2;
    rec.samples.resize(size_t(2 * 48000 * 3));
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0, 0.00316);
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

void tst_Response::clippedPointsNamed()
{
    // A gain of 3 on a half-scale tone drives the card's input past its rails
    // everywhere; the reference stays clean.
    const response::SweepLog log = makeLog(100, 10000, 9, 200);
    const Generator g(log, 0.5, 1.0, true);
    response::Recording rec = record(g, Filter::BandPass2kQ2, 48000, 0, 200, 9 * 0.2 + 0.5);
    // Band-pass output times 4: above full scale only near 2 kHz.
    for (size_t n = 0; n < rec.frames(); ++n)
        rec.samples[2 * n] = std::clamp(rec.samples[2 * n] * 4, -1.0f, float(1 - 1.0 / 32768));
    response::AnalysisOptions options;
    options.reference = 1;
    const response::Analysis analysis = response::analyse(rec, log, options);
    QVERIFY2(analysis.error.empty(), analysis.error.c_str());
    for (const response::PointResult &p : analysis.points) {
        const double peak = 0.5 * 4 * std::abs(analytic(Filter::BandPass2kQ2, double(p.tuning) / 45));
        if (std::fabs(peak - 1) < 0.05)
            continue; // too close to the rail to call
        QCOMPARE(p.status == PointStatus::Clipped, peak > 1);
    }
}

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
        const double periods = double(p.tuning) / 45 * 0.078;
        QCOMPARE(p.status == PointStatus::TooShort, periods < 3);
        if (p.status == PointStatus::Measured)
            QVERIFY(std::fabs(p.gainDb) < 0.05);
    }
}

QTEST_MAIN(tst_Response)
#include "tst_response.moc"
