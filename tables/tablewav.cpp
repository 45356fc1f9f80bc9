#include "tablewav.h"

#include <algorithm>
#include <cmath>

namespace ddsctl {

namespace {

// A dip must fall this far below the mean difference to count as a period.
constexpr double dipThreshold = 0.2;

// d(tau) = sum over the window of (x[j] - x[j + tau])^2, for tau = 0..maxLag.
QVector<double> differences(const std::vector<float> &x, int window, int maxLag)
{
    QVector<double> d(maxLag + 1, 0.0);
    for (int tau = 1; tau <= maxLag; ++tau) {
        double sum = 0;
        for (int j = 0; j < window; ++j) {
            const double delta = double(x[j]) - x[j + tau];
            sum += delta * delta;
        }
        d[tau] = sum;
    }
    return d;
}

// The vertex of the parabola through (k-1, k, k+1): a dip between samples.
double vertex(const QVector<double> &f, int k)
{
    if (k <= 0 || k + 1 >= f.size())
        return k;
    const double a = f[k - 1], b = f[k], c = f[k + 1];
    const double curvature = a - 2 * b + c;
    return curvature > 0 ? k + 0.5 * (a - c) / curvature : k;
}

// The smallest difference of x against itself shifted by a lag near around.
double lagNear(const std::vector<float> &x, double around, int count)
{
    const int centre = int(std::lround(around));
    QVector<double> d(5, 0.0);
    for (int k = 0; k < 5; ++k) {
        const int tau = centre - 2 + k;
        double sum = 0;
        for (int j = 0; j < count; ++j) {
            const double delta = double(x[j]) - x[j + tau];
            sum += delta * delta;
        }
        d[k] = sum;
    }
    const int best = int(std::min_element(d.begin() + 1, d.end() - 1) - d.begin());
    return centre - 2 + vertex(d, best);
}

} // namespace

double rms(const std::vector<float> &samples)
{
    double sum = 0;
    for (double s : samples)
        sum += s * s;
    return samples.empty() ? 0 : std::sqrt(sum / samples.size());
}

double findPeriod(const std::vector<float> &samples, double rate)
{
    // Periods that fit twice: a window of one, shifted by up to one.
    const int longest = int(std::ceil(rate / lowestHz));
    const int maxLag = std::min(longest, (int(samples.size()) - 1) / 2);
    const int window = std::min(longest, int(samples.size()) - maxLag - 1);
    if (window < 16 || maxLag < 4)
        return 0;
    const QVector<double> d = differences(samples, window, maxLag);

    // Each lag's difference against the mean of those below it (YIN's d').
    QVector<double> normalized(maxLag + 1, 1.0);
    double running = 0;
    for (int tau = 1; tau <= maxLag; ++tau) {
        running += d[tau];
        normalized[tau] = running > 0 ? d[tau] * tau / running : 1.0;
    }
    int tau = 2;
    while (tau < maxLag && normalized[tau] >= dipThreshold)
        ++tau;
    if (tau >= maxLag)
        return 0;
    while (tau + 1 < maxLag && normalized[tau + 1] < normalized[tau])
        ++tau;
    const double rough = vertex(normalized, tau);

    // Refined on lags of 2, 4, 8 ... periods, each divided back: the error
    // of a fraction of a sample spread over many periods. Doubling keeps each
    // guess within the two samples lagNear looks around.
    double period = rough;
    for (int periods = 2;; periods *= 2) {
        const int count = int(samples.size()) - int(std::ceil(periods * period)) - 3;
        if (count < window / 2 || count < 16)
            return period;
        period = lagNear(samples, periods * period, count) / periods;
    }
}

QVector<double> samplePeriod(const std::vector<float> &samples, double period, int points)
{
    QVector<double> out(points);
    for (int i = 0; i < points; ++i) {
        const double position = period * i / points;
        const int k = std::min(int(position), int(samples.size()) - 2);
        const double fraction = position - k;
        out[i] = samples[k] + fraction * (double(samples[k + 1]) - samples[k]);
    }
    return out;
}

} // namespace ddsctl
