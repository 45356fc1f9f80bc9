// How long `ddsctl response` takes to analyse a sweep against how long the
// sweep itself takes: a 200-point sweep from 20 Hz to 20 kHz at 500 ms a
// point (100 s), two channels at 48 kHz through a band-pass, worked out as
// the response tests do. The analysis in process, and the whole command
// (reading the WAV, writing CSV and plot) as a process.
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

// Holds the middle value and the extremes in whatever unit the samples came in; here that is
// milliseconds.
struct Stats {
    double median, low, high;
};

// The vector is taken by value, so sorting leaves the caller's list in run order. It must hold at
// least one value, since the median, front() and back() all read from it.
Stats stats(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    // An even count has no middle sample, so the two around the middle are averaged: 1, 2, 4, 9
    // gives 3, while 1, 2, 9 gives 2.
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
    std::printf("%-44s %-28s %-22s %s\n", qPrintable(what), qPrintable(value), qPrintable(share),
                qPrintable(target));
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // An unset, non-numeric, zero or negative BENCH_RUNS falls back to 9, so there is at least one
    // run for stats() to work on.
    const int runs =
        qEnvironmentVariableIntValue("BENCH_RUNS") > 0 ? qEnvironmentVariableIntValue("BENCH_RUNS") : 9;
    const int points = 200;
    const double dwellMs = 500;
    // 200 points of 500 ms come to 100000 ms, the figure the shares in the table are taken of.
    const double sweepMs = points * dwellMs;
    const response::SweepLog log = sweepsignal::makeLog(20, 20000, points, dwellMs);
    const sweepsignal::Generator g(log, 0.5, 1.0, true);
    const response::Recording rec =
        sweepsignal::record(g, sweepsignal::Filter::BandPass2kQ2, 48000, 0, 300, sweepMs / 1000 + 0.6);
    response::AnalysisOptions options;
    options.reference = 1;

    std::vector<double> analysis;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        const response::Analysis result = response::analyse(rec, log, options);
        // The clock is read before the result is checked, so the check is not part of the time;
        // nanoseconds over 1e6 are milliseconds.
        analysis.push_back(timer.nsecsElapsed() / 1e6);
        // A result with an error or with points missing would time less work than a full sweep, so
        // it ends the benchmark instead of entering the figures.
        if (!result.error.empty() || result.points.size() != size_t(points)) {
            std::fprintf(stderr, "bench_response: analysis failed: %s\n", result.error.c_str());
            return 1;
        }
    }

    // The directory goes with its files when dir leaves scope, on the early returns too.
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
    // Closing flushes what QFile still buffers; the child process opens the log by name and must
    // find it whole.
    logFile.close();
    std::vector<double> command;
    // A third of the runs, but no fewer than three: the default 9 gives 3, and 30 gives 10.
    for (int i = 0; i < std::max(3, runs / 3); ++i) {
        QProcess process;
        QElapsedTimer timer;
        // Started before the process is, so creating it, loading its libraries and its exit all
        // count.
        timer.start();
        process.start(QStringLiteral(DDSCTL_RESPONSE),
                      {QStringLiteral("response"), QStringLiteral("analyse"), wav, QStringLiteral("--log"),
                       logPath, QStringLiteral("--reference"), QStringLiteral("2"), QStringLiteral("-o"),
                       dir.filePath(QStringLiteral("r.csv")), QStringLiteral("--png"),
                       dir.filePath(QStringLiteral("r.png"))});
        // Blocks without an event loop, which this program never starts, for at most two minutes.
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
    // Each run is divided before the statistics are taken, so the spread is per point too. The
    // share matches the next row's: 200 ms for the sweep is 1 ms a point, 0.2 % of 500 ms, just as
    // 200 ms is 0.2 % of 100 s.
    for (double ms : analysis)
        perPoint.push_back(ms / points);
    row(QStringLiteral("analysis per point"), spread(stats(perPoint), 3) + " ms",
        QStringLiteral("%1 %").arg(stats(perPoint).median / dwellMs * 100, 0, 'f', 3), QString());
    row(QStringLiteral("analysis, 200-point sweep"), spread(a, 1) + " ms",
        QStringLiteral("%1 %").arg(a.median / sweepMs * 100, 0, 'f', 3), QStringLiteral("< 1 %"));
    const Stats c = stats(command);
    row(QStringLiteral("response analyse (process: WAV, CSV, PNG)"), spread(c, 1) + " ms",
        QStringLiteral("%1 %").arg(c.median / sweepMs * 100, 0, 'f', 3), QStringLiteral("< 1 %"));
    return 0;
}
