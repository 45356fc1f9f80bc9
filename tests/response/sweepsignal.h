// A sweep as a sound card would record it, worked out in the test: the
// generator's tones from the same tuning values the log holds, a device under
// test given as a differential equation, and a card whose clock runs off.
#ifndef TEST_SWEEPSIGNAL_H
#define TEST_SWEEPSIGNAL_H

#include "responseanalysis.h"

#include <cmath>
#include <complex>
#include <functional>
#include <random>
#include <vector>

namespace sweepsignal {

// A log for a plan as `ddsctl --json sweep` writes it, with the host's
// timing jitter on each point (uniform, 0..jitterMs late).
inline response::SweepLog makeLog(double startHz, double stopHz, int steps, double dwellMs, int passes = 1,
                                  double jitterMs = 1.5, unsigned seed = 1)
{
    response::SweepLog log;
    log.startHz = startHz;
    log.stopHz = stopHz;
    log.steps = steps;
    log.log = true;
    log.dwellMs = dwellMs;
    log.repeat = passes;
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> late(0, jitterMs);
    for (int pass = 0; pass < passes; ++pass) {
        for (int i = 0; i < steps; ++i) {
            response::SweepLog::Point p;
            p.hz = startHz * std::pow(stopHz / startHz, double(i) / (steps - 1));
            p.tuning = uint32_t(p.hz * 45); // the window's truncation
            p.step = long(log.points.size());
            p.tMs = double(p.step) * dwellMs + (p.step == 0 ? 0.05 : late(random));
            log.points.push_back(p);
        }
    }
    return log;
}

// The generator's output: a sine per point from when its frame reached the
// device, silent before the first. continuous: the phase carries on across a
// retune; otherwise every retune starts at phase 0.
class Generator
{
public:
    Generator(const response::SweepLog &log, double amplitude, double latencyMs, bool continuous)
        : amplitude_(amplitude)
    {
        double phase = 0;
        for (size_t i = 0; i < log.points.size(); ++i) {
            const double start = (log.points[i].tMs + latencyMs) / 1000;
            const double hz = double(log.points[i].tuning) / 45;
            if (i > 0 && continuous) {
                const Tone &prev = tones_.back();
                phase = prev.phase + 2 * M_PI * prev.hz * (start - prev.start);
            }
            tones_.push_back({start, hz, continuous ? std::fmod(phase, 2 * M_PI) : 0});
        }
    }
    double operator()(double t) const
    {
        if (tones_.empty() || t < tones_.front().start)
            return 0;
        size_t lo = 0, hi = tones_.size();
        while (hi - lo > 1) {
            const size_t mid = (lo + hi) / 2;
            (tones_[mid].start <= t ? lo : hi) = mid;
        }
        const Tone &tone = tones_[lo];
        return amplitude_ * std::sin(tone.phase + 2 * M_PI * tone.hz * (t - tone.start));
    }

private:
    struct Tone {
        double start, hz, phase;
    };
    double amplitude_;
    std::vector<Tone> tones_;
};

// The devices under test, each as the time-domain system it is (integrated
// with RK4) and, apart from it, its textbook transfer function.
enum class Filter { LowPass1k, BandPass2kQ2, Delay3ms1, Gain };

inline std::complex<double> analytic(Filter filter, double hz, double gain = 1)
{
    const std::complex<double> j(0, 1);
    switch (filter) {
    case Filter::LowPass1k: return 1.0 / (1.0 + j * hz / 1000.0);
    case Filter::BandPass2kQ2: {
        const double x = hz / 2000.0;
        return (j * x / 2.0) / (1.0 - x * x + j * x / 2.0);
    }
    case Filter::Delay3ms1: return std::exp(-j * 2.0 * M_PI * hz * 3.1e-3);
    case Filter::Gain: return gain;
    }
    return 0;
}

// Records channel 0 = the device's output, channel 1 = the generator's, at
// rate as the card's clock counts it: ppm fast against true time. The card
// starts leadMs before the first frame; lengthS seconds in all.
// g: any signal of time in seconds (a Generator, or a recording's samples).
template <typename Signal>
response::Recording record(const Signal &g, Filter filter, unsigned rate, double ppm, double leadMs,
                           double lengthS, double gain = 1)
{
    response::Recording rec;
    rec.rate = rate;
    rec.channels = 2;
    rec.clipLevel = 1 - 2.0 / 65536;
    const size_t frames = size_t(lengthS * rate);
    rec.samples.resize(2 * frames);
    const double dt = 1.0 / (rate * (1 + ppm * 1e-6));
    const double t0 = -leadMs / 1000;
    // State for the ODE filters; four RK4 steps per sample keep the error far
    // below the tolerances at 20 kHz.
    const int sub = 4;
    const double h = dt / sub;
    const double wc = 2 * M_PI * 1000, w0 = 2 * M_PI * 2000, q = 2;
    double y1 = 0, x1 = 0, x2 = 0;
    const auto lowPass = [wc](double y, double u) { return wc * (u - y); };
    for (size_t n = 0; n < frames; ++n) {
        const double t = t0 + double(n) * dt;
        double out = 0;
        switch (filter) {
        case Filter::LowPass1k:
            out = y1;
            for (int s = 0; s < sub; ++s) {
                const double ts = t + s * h;
                const double k1 = lowPass(y1, g(ts)), k2 = lowPass(y1 + h / 2 * k1, g(ts + h / 2));
                const double k3 = lowPass(y1 + h / 2 * k2, g(ts + h / 2)),
                             k4 = lowPass(y1 + h * k3, g(ts + h));
                y1 += h / 6 * (k1 + 2 * k2 + 2 * k3 + k4);
            }
            break;
        case Filter::BandPass2kQ2: {
            out = w0 / q * x2;
            const auto f1 = [](double, double b) { return b; };
            const auto f2 = [w0, q](double a, double b, double u) { return -w0 * w0 * a - w0 / q * b + u; };
            for (int s = 0; s < sub; ++s) {
                const double ts = t + s * h;
                const double a1 = f1(x1, x2), b1 = f2(x1, x2, g(ts));
                const double a2 = f1(x1 + h / 2 * a1, x2 + h / 2 * b1),
                             b2 = f2(x1 + h / 2 * a1, x2 + h / 2 * b1, g(ts + h / 2));
                const double a3 = f1(x1 + h / 2 * a2, x2 + h / 2 * b2),
                             b3 = f2(x1 + h / 2 * a2, x2 + h / 2 * b2, g(ts + h / 2));
                const double a4 = f1(x1 + h * a3, x2 + h * b3), b4 = f2(x1 + h * a3, x2 + h * b3, g(ts + h));
                x1 += h / 6 * (a1 + 2 * a2 + 2 * a3 + a4);
                x2 += h / 6 * (b1 + 2 * b2 + 2 * b3 + b4);
            }
            break;
        }
        case Filter::Delay3ms1: out = g(t - 3.1e-3); break;
        case Filter::Gain: out = gain * g(t); break;
        }
        // A 16-bit converter: rounded to its steps, held at its rails.
        const auto convert = [](double v) {
            return float(std::clamp(std::round(v * 32768), -32768.0, 32767.0) / 32768);
        };
        rec.samples[2 * n] = convert(out);
        rec.samples[2 * n + 1] = convert(g(t));
    }
    return rec;
}

} // namespace sweepsignal

#endif
