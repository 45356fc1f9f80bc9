// Chirps and devices under test worked out in the test, apart from the
// analysis: the ideal exponential sweep from its formula, digital filters as
// difference equations with their transfer functions on the unit circle, and
// a memoryless polynomial whose harmonics follow from the power-reduction
// identities.
#ifndef TEST_CHIRPSIGNAL_H
#define TEST_CHIRPSIGNAL_H

#include "chirpanalysis.h"

#include <cmath>
#include <complex>
#include <random>
#include <vector>

namespace chirpsignal {

// amplitude * sin(2 pi f1 L (e^(t/L) - 1)), L = T / ln(f2 / f1): its
// frequency f1 e^(t/L) is f1 (f2/f1)^(t/T); silent outside [0, T).
inline double sweepAt(const response::Chirp &chirp, double amplitude, double t)
{
    if (t < 0 || t >= chirp.seconds)
        return 0;
    const double l = chirp.seconds / std::log(chirp.stopHz / chirp.startHz);
    return amplitude * std::sin(2 * M_PI * chirp.startHz * l * (std::exp(t / l) - 1));
}

// frames samples at rate, the sweep starting `at` frames in (a fraction too).
inline std::vector<double> sweep(const response::Chirp &chirp, double amplitude, unsigned rate, double at,
                                 size_t frames)
{
    std::vector<double> out(frames);
    for (size_t n = 0; n < frames; ++n)
        out[n] = sweepAt(chirp, amplitude, (double(n) - at) / rate);
    return out;
}

// y[n] = b0 x[n] + b1 x[n-1] + b2 x[n-2] - a1 y[n-1] - a2 y[n-2].
struct Biquad {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;

    std::complex<double> response(double hz, unsigned rate) const
    {
        const std::complex<double> z1 = std::polar(1.0, -2 * M_PI * hz / rate); // z^-1
        return (b0 + b1 * z1 + b2 * z1 * z1) / (1.0 + a1 * z1 + a2 * z1 * z1);
    }
    std::vector<double> apply(const std::vector<double> &x) const
    {
        std::vector<double> y(x.size());
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (size_t n = 0; n < x.size(); ++n) {
            y[n] = b0 * x[n] + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
            x2 = x1, x1 = x[n], y2 = y1, y1 = y[n];
        }
        return y;
    }
    // The sample of its impulse response farthest from 0.
    size_t peak() const
    {
        std::vector<double> impulse(4096);
        impulse[0] = 1;
        const std::vector<double> h = apply(impulse);
        size_t best = 0;
        for (size_t n = 1; n < h.size(); ++n)
            if (std::fabs(h[n]) > std::fabs(h[best]))
                best = n;
        return best;
    }
};

// Two of the audio cookbook's designs, normalised so that a0 = 1.
inline Biquad peaking(double hz, double gainDb, double q, unsigned rate)
{
    const double a = std::pow(10.0, gainDb / 40), w = 2 * M_PI * hz / rate, alpha = std::sin(w) / (2 * q);
    const double a0 = 1 + alpha / a;
    return {(1 + alpha * a) / a0, -2 * std::cos(w) / a0, (1 - alpha * a) / a0, -2 * std::cos(w) / a0,
            (1 - alpha / a) / a0};
}
inline Biquad bandPass(double hz, double q, unsigned rate)
{
    const double w = 2 * M_PI * hz / rate, alpha = std::sin(w) / (2 * q), a0 = 1 + alpha;
    return {alpha / a0, 0, -alpha / a0, -2 * std::cos(w) / a0, (1 - alpha) / a0};
}

// y = a1 x + a2 x^2 + a3 x^3. For x = A sin(theta): x^2 = A^2 (1 - cos 2theta) / 2
// and x^3 = A^3 (3 sin theta - sin 3theta) / 4, so the output holds
// a1 A + 3/4 a3 A^3 at the fundamental, a2 A^2 / 2 at the second harmonic
// and a3 A^3 / 4 at the third.
struct Polynomial {
    double a1 = 1, a2 = 0, a3 = 0;

    double operator()(double x) const { return a1 * x + a2 * x * x + a3 * x * x * x; }
    double fundamental(double amplitude) const { return a1 * amplitude + 0.75 * a3 * std::pow(amplitude, 3); }
    double second(double amplitude) const { return a2 * amplitude * amplitude / 2; }
    double third(double amplitude) const { return a3 * std::pow(amplitude, 3) / 4; }
};

// Gaussian noise of rms sigma added, the same every run.
inline void addNoise(std::vector<double> *v, double sigma, unsigned seed = 3)
{
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0, sigma);
    for (double &s : *v)
        s += noise(random);
}

inline std::vector<float> floats(const std::vector<double> &v)
{
    return std::vector<float>(v.begin(), v.end());
}

} // namespace chirpsignal

#endif
