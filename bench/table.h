// The figures the benchmarks print: median and spread over runs, one table row
// an operation.
#ifndef BENCH_TABLE_H
#define BENCH_TABLE_H

#include <QString>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Stats {
    double median, low, high;
};

// Works on its own copy, so the caller's order survives the sort. An empty vector is not allowed,
// as the median and both ends are read from it.
inline Stats stats(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    // With an even count the two middle values are averaged: 1, 2, 4, 9 gives 3.
    const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {median, v.front(), v.back()};
}

inline QString spread(const Stats &s, int decimals = 1)
{
    return QStringLiteral("%1 (%2..%3)")
        .arg(s.median, 0, 'f', decimals)
        .arg(s.low, 0, 'f', decimals)
        .arg(s.high, 0, 'f', decimals);
}

inline QString spread(const std::vector<double> &v, int decimals = 1)
{
    return spread(stats(v), decimals);
}

inline void row(const QString &what, const QString &value, const QString &floorText, const QString &overhead,
                const QString &target)
{
    std::printf("%-38s %-30s %-24s %-26s %s\n", qPrintable(what), qPrintable(value), qPrintable(floorText),
                qPrintable(overhead), qPrintable(target));
    // Flushed so that a finished row shows at once even when stdout is a pipe or a file, which
    // would otherwise be buffered in full.
    std::fflush(stdout);
}

} // namespace bench

#endif
