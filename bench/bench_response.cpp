// How long `ddsctl response` takes to analyse a sweep against how long the
// sweep itself takes: a 200-point sweep from 20 Hz to 20 kHz at 500 ms a
// point (100 s), two channels at 48 kHz through a band-pass, worked out as
// the response tests do. The analysis in process, and the whole command
// (reading the WAV, writing CSV and plot) as a process. Then a chirp's
// deconvolution: 5 s from 10 Hz to 22 kHz at 48 kHz against a reference channel,
// its time and its error against the analytic responses of a band-pass and
// of a polynomial's harmonics (tests/response/chirpsignal.h).
#include "../tests/response/chirpsignal.h"
#include "../tests/response/sweepsignal.h"
#include "recordingfile.h"
#include "responsefiles.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// The median keeps one slow run from shifting the result, while low and high still show it.
struct Stats {
    double median, low, high;
};

// Takes its own copy, because sorting would otherwise reorder the caller's values. The vector must
// hold at least one value: front(), back() and the middle index have nothing to read in an empty
// one.
Stats stats(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    // An odd count has a middle value, v[4] of 9 runs; an even count takes the mean of the two
    // middle ones, v[1] and v[2] of 4.
    return {n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.front(), v.back()};
}

QString spread(const Stats &s, int decimals)
{
    return QStringLiteral("%1 (%2..%3)")
        .arg(s.median, 0, 'f', decimals)
        .arg(s.low, 0, 'f', decimals)
        .arg(s.high, 0, 'f', decimals);
}

void row(const QString &what, const QString &value, const QString &share, const QString &target)
{
    // The widths are minimums: a longer text is printed whole and pushes the later columns to the
    // right.
    std::printf("%-44s %-28s %-22s %s\n", qPrintable(what), qPrintable(value), qPrintable(share),
                qPrintable(target));
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // An unset, non-numeric or non-positive BENCH_RUNS falls back to 9, so there is always at
    // least one run for stats() to work on.
    const int runs =
        qEnvironmentVariableIntValue("BENCH_RUNS") > 0 ? qEnvironmentVariableIntValue("BENCH_RUNS") : 9;
    const int points = 200;
    const double dwellMs = 500;
    const double sweepMs = points * dwellMs;
    const response::SweepLog log = sweepsignal::makeLog(20, 20000, points, dwellMs);
    const sweepsignal::Generator g(log, 0.5, 1.0, true);
    const response::Recording rec =
        sweepsignal::record(g, sweepsignal::Filter::BandPass2kQ2, 48000, 0, 300, sweepMs / 1000 + 0.6);
    response::AnalysisOptions options;
    // The index counts from 0 here, while the command below is given --reference 2 for the same
    // channel; change the two together.
    options.reference = 1;

    std::vector<double> analysis;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        const response::Analysis result = response::analyse(rec, log, options);
        // The time is taken before the result is checked, so the check does not count. Nanoseconds
        // over 1e6 are milliseconds.
        analysis.push_back(timer.nsecsElapsed() / 1e6);
        // An analysis that misses points would make the time per point meaningless, so it ends the
        // benchmark instead of entering the figures.
        if (!result.error.empty() || result.points.size() != size_t(points)) {
            std::fprintf(stderr, "bench_response: analysis failed: %s\n", result.error.c_str());
            return 1;
        }
    }

    // The directory and the files in it are removed when dir goes out of scope, on the early
    // returns too.
    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("sweep.wav")),
                  logPath = dir.filePath(QStringLiteral("sweep.jsonl"));
    QString error;
    QFile logFile(logPath);
    if (!response::writeWav(wav, rec, 16, &error) || !logFile.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "bench_response: %s\n", qPrintable(error));
        return 1;
    }
    logFile.write(response::sweepLogText(log, QStringLiteral("bench")));
    // Closing flushes what QFile still buffers; the command reads this file from another process
    // and could otherwise find it cut short.
    logFile.close();
    std::vector<double> command;
    // The whole command gets a third of the runs but at least three: 9 runs give 3, 30 give 10.
    for (int i = 0; i < std::max(3, runs / 3); ++i) {
        QProcess process;
        QElapsedTimer timer;
        // The timer starts before the process does, so the cost of launching the program is part
        // of the figure.
        timer.start();
        process.start(QStringLiteral(DDSCTL_RESPONSE),
                      {QStringLiteral("response"), QStringLiteral("analyse"), wav, QStringLiteral("--log"),
                       logPath, QStringLiteral("--reference"), QStringLiteral("2"), QStringLiteral("-o"),
                       dir.filePath(QStringLiteral("r.csv")), QStringLiteral("--png"),
                       dir.filePath(QStringLiteral("r.png"))});
        process.waitForFinished(120000);
        command.push_back(timer.nsecsElapsed() / 1e6);
        if (process.exitCode() != 0) {
            std::fprintf(stderr, "bench_response: the command failed: %s\n",
                         process.readAllStandardError().constData());
            return 1;
        }
    }

    std::printf(
        "%d runs; median (min..max). The sweep: %d points, %.0f ms each, %.0f s; 2 channels at 48 kHz.\n\n",
        runs, points, dwellMs, sweepMs / 1000);
    row(QStringLiteral("operation"), QStringLiteral("time"), QStringLiteral("of the sweep"),
        QStringLiteral("target"));
    const Stats a = stats(analysis);
    std::vector<double> perPoint;
    for (double ms : analysis)
        perPoint.push_back(ms / points);
    // Both the time and the dwell are per point here, so the share equals the whole sweep's: 100
    // ms of analysis is 0.5 ms a point, and 0.5 of 500 ms is 0.1 %, as is 100 ms of 100 s.
    row(QStringLiteral("analysis per point"), spread(stats(perPoint), 3) + " ms",
        QStringLiteral("%1 %").arg(stats(perPoint).median / dwellMs * 100, 0, 'f', 3), QString());
    row(QStringLiteral("analysis, 200-point sweep"), spread(a, 1) + " ms",
        QStringLiteral("%1 %").arg(a.median / sweepMs * 100, 0, 'f', 3), QStringLiteral("< 1 %"));
    const Stats c = stats(command);
    row(QStringLiteral("response analyse (process: WAV, CSV, PNG)"), spread(c, 1) + " ms",
        QStringLiteral("%1 %").arg(c.median / sweepMs * 100, 0, 'f', 3), QStringLiteral("< 1 %"));

    // The chirp: time and accuracy, 20 Hz to 20 kHz.
    using namespace chirpsignal;
    const unsigned rate = 48000;
    const response::Chirp chirp{10, 22000, 5};
    response::ChirpOptions chirpOptions;
    chirpOptions.lowHz = 20;
    chirpOptions.highHz = 20000;
    // At 48 kHz, 4800 samples are 0.1 s and 5.5 s are 264000 samples, which leaves room around the
    // 5 s chirp.
    const std::vector<double> played = sweep(chirp, 0.5, rate, 4800, size_t(5.5 * rate));
    const Biquad filter = bandPass(2000, 2, rate);
    std::vector<double> filtered = filter.apply(played), bent;
    // The polynomial at 192 kHz, so that no harmonic folds back into the band.
    const unsigned wideRate = 192000;
    // Four times the rate needs four times the samples for the same 0.1 s. The third harmonic of
    // the 22 kHz end is 66 kHz, still below the 96 kHz that this rate can hold.
    const std::vector<double> widePlayed = sweep(chirp, 0.5, wideRate, 4 * 4800, size_t(5.5 * wideRate));
    const Polynomial polynomial{1, 0.2, 0.1};
    for (double x : widePlayed)
        bent.push_back(polynomial(x));
    // The noise goes on the two outputs only; the references are made from the played samples
    // without it.
    addNoise(&filtered, 1e-4);
    addNoise(&bent, 1e-4);
    // The analyses are handed pointers into these vectors, so they must stay alive and unchanged
    // until the last call.
    const std::vector<float> reference = floats(played), filteredOut = floats(filtered),
                             bentOut = floats(bent), wideReference = floats(widePlayed);
    std::vector<double> chirpTimes;
    response::ChirpAnalysis bandPassResult, polynomialResult;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        // Each run overwrites the result of the one before; the input is the same, and the last
        // result is the one the errors are worked out from.
        bandPassResult =
            response::analyseChirp({filteredOut.data(), filteredOut.size(), 1},
                                   {reference.data(), reference.size(), 1}, rate, chirp, chirpOptions);
        chirpTimes.push_back(timer.nsecsElapsed() / 1e6);
    }
    // Run once and not timed: this result is used for the harmonic error alone.
    polynomialResult = response::analyseChirp({bentOut.data(), bentOut.size(), 1},
                                              {wideReference.data(), wideReference.size(), 1}, wideRate,
                                              chirp, chirpOptions);
    if (!bandPassResult.error.empty() || !polynomialResult.error.empty()) {
        std::fprintf(stderr, "bench_response: chirp analysis failed\n");
        return 1;
    }
    double gainError = 0, phaseError = 0, harmonicError = 0;
    const double excess = bandPassResult.latency; // against the channel: the filter's own
    for (const response::ChirpPoint &p : bandPassResult.points) {
        // Turns the analytic response ahead by the reported latency, so that it compares with a
        // phase measured with that delay taken out. A latency of 2 samples at 6 kHz and 48 kHz
        // turns it by 2 pi * 6000 * 2 / 48000, a quarter turn.
        const std::complex<double> h =
            filter.response(p.hz, rate) * std::polar(1.0, 2 * M_PI * p.hz * excess / rate);
        gainError = std::max(gainError, std::fabs(p.gainDb - 20 * std::log10(std::abs(h))));
        // The remainder brings the difference into -180..180, so the wrap does not count as an
        // error: 179 against -179 degrees is 358 apart, which becomes -2 and counts as 2.
        phaseError =
            std::max(phaseError, std::fabs(std::remainder(p.phaseDeg - std::arg(h) * 180 / M_PI, 360.0)));
    }
    const double fundamental = polynomial.fundamental(0.5);
    for (const response::ChirpPoint &p : polynomialResult.points) {
        // A harmonic is compared only while it lies within the 20 kHz that is read: the second for
        // points up to 10 kHz, the third up to about 6.67 kHz. Entry 0 of harmonicDb is the second
        // harmonic, entry 1 the third.
        if (2 * p.hz <= 20000)
            harmonicError =
                std::max(harmonicError,
                         std::fabs(p.harmonicDb[0] - 20 * std::log10(polynomial.second(0.5) / fundamental)));
        if (3 * p.hz <= 20000)
            harmonicError =
                std::max(harmonicError,
                         std::fabs(p.harmonicDb[1] - 20 * std::log10(polynomial.third(0.5) / fundamental)));
    }
    std::printf("\nThe chirp: 5 s, 10 Hz to 22 kHz, 48 kHz (the polynomial 192 kHz), against a reference "
                "channel; read 20 Hz to 20 kHz, "
                "%zu points.\n\n",
                bandPassResult.points.size());
    row(QStringLiteral("operation"), QStringLiteral("value"), QStringLiteral("of the chirp"),
        QStringLiteral("target"));
    const Stats t = stats(chirpTimes);
    // The share is of the chirp's 5000 ms, so a median of 100 ms reads 2 %.
    row(QStringLiteral("chirp analysis (deconvolution, 5 parts)"), spread(t, 1) + " ms",
        QStringLiteral("%1 %").arg(t.median / 5000 * 100, 0, 'f', 2),
        QStringLiteral("< 2 s with the chirp: 7 s"));
    row(QStringLiteral("band-pass: largest gain error"), QStringLiteral("%1 dB").arg(gainError, 0, 'f', 3),
        QString(), QStringLiteral("<= 0.3 dB"));
    row(QStringLiteral("band-pass: largest phase error"), QStringLiteral("%1 deg").arg(phaseError, 0, 'f', 2),
        QString(), QStringLiteral("<= 3 deg"));
    row(QStringLiteral("polynomial: largest H2/H3 error"),
        QStringLiteral("%1 dB").arg(harmonicError, 0, 'f', 2), QString(), QStringLiteral("<= 1 dB"));
    // The targets are printed for the reader to compare; missing one does not change the exit
    // code.
    return 0;
}
