#include "chirpanalysis.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <memory>

namespace response {

namespace {

using Complex = std::complex<double>;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Below this share of the reference's power in the chirp's band, a bin is
// taken as unplayed: the division would only lift noise.
constexpr double regularisation = 1e-7;
// Each part of the impulse response (the linear one, each harmonic's) starts
// this share of the gap to the next part before its own peak, and ends where
// the later part's starts.
constexpr double leadShare = 0.15;
// The noise floor at a frequency is read over a third of an octave.
constexpr double noiseOctaves = 1.0 / 3;
// A harmonic is told when its power is at least this far above the floor:
// the noise's, what the linear part's own ringing leaves in its window, and
// the method's own depth (rounding in the reference, its regularisation),
// taken as 100 dB below the fundamental.
constexpr double aboveFloor = 10; // 10 dB
constexpr double methodFloor = 1e-10;

struct FftwFree {
    void operator()(void *p) const { fftw_free(p); }
};
using Reals = std::unique_ptr<double[], FftwFree>;
using Spectrum = std::unique_ptr<fftw_complex[], FftwFree>;

Reals reals(size_t n)
{
    return Reals(fftw_alloc_real(n));
}
Spectrum spectrum(size_t n)
{
    return Spectrum(fftw_alloc_complex(n / 2 + 1));
}

// The smallest 2^a 3^b 5^c at or above n: sizes FFTW transforms fast.
size_t fftSize(size_t n)
{
    size_t best = size_t(1) << (64 - __builtin_clzll(std::max<size_t>(n, 2) - 1));
    for (size_t p5 = 1; p5 < best; p5 *= 5)
        for (size_t p35 = p5; p35 < best; p35 *= 3) {
            size_t m = p35;
            while (m < n)
                m *= 2;
            best = std::min(best, m);
        }
    return best;
}

// The real transform of one channel, zero-padded to n.
void transform(const Channel &c, size_t n, double *buffer, fftw_complex *out)
{
    const size_t count = std::min(c.count, n);
    for (size_t i = 0; i < count; ++i)
        buffer[i] = c.samples[i * c.stride];
    std::fill(buffer + count, buffer + n, 0.0);
    fftw_plan plan = fftw_plan_dft_r2c_1d(int(n), buffer, out, FFTW_ESTIMATE);
    fftw_execute(plan);
    fftw_destroy_plan(plan);
}

Complex at(const fftw_complex *s, size_t k)
{
    return {s[k][0], s[k][1]};
}

// 1 across the chirp's band, falling as half a cosine in log frequency to 0
// an octave below it and half an octave above (or at half the rate): a band
// edge without ringing that reaches into the parts' windows.
double bandWeight(double hz, double lowHz, double highHz, double nyquist)
{
    if (hz <= 0)
        return 0;
    if (hz < lowHz) {
        const double x = std::log2(lowHz / hz); // octaves below
        return x >= 1 ? 0 : 0.5 + 0.5 * std::cos(M_PI * x);
    }
    if (hz <= highHz)
        return 1;
    const double top = std::min(highHz * std::sqrt(2.0), nyquist);
    if (hz >= top)
        return 0;
    const double x = std::log2(hz / highHz) / std::log2(top / highHz);
    return 0.5 + 0.5 * std::cos(M_PI * x);
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::nth_element(v.begin(), v.begin() + ptrdiff_t(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// The impulse response, band-limited: h(t) between samples from the
// spectrum, as a sum over the bins that hold anything.
class Interpolator
{
public:
    Interpolator(const std::vector<Complex> &h, size_t n)
        : h_(h)
        , n_(n)
    {}
    double operator()(double t) const
    {
        const double w = 2 * M_PI * t / double(n_);
        double sum = h_[0].real();
        Complex turn = std::polar(1.0, w), phasor = turn;
        for (size_t k = 1; k < h_.size(); ++k) {
            if (k % 1024 == 0)
                phasor = std::polar(1.0, w * double(k)); // no drift from the recurrence
            const double term = (h_[k] * phasor).real();
            sum += k * 2 == n_ ? term : 2 * term;
            phasor *= turn;
        }
        return sum / double(n_);
    }

private:
    const std::vector<Complex> &h_;
    size_t n_;
};

// The peak of s * h(t) within [p - 0.6, p + 0.6] by golden-section search.
double refinePeak(const Interpolator &h, double p, double sign)
{
    const double g = (std::sqrt(5.0) - 1) / 2;
    double a = p - 0.6, b = p + 0.6;
    double c = b - g * (b - a), d = a + g * (b - a);
    double fc = sign * h(c), fd = sign * h(d);
    for (int i = 0; i < 32; ++i) {
        if (fc > fd) {
            b = d, d = c, fd = fc;
            c = b - g * (b - a), fc = sign * h(c);
        } else {
            a = c, c = d, fc = fd;
            d = a + g * (b - a), fd = sign * h(d);
        }
    }
    return (a + b) / 2;
}

// A stretch of the impulse response (circular, length n) between frames
// begin and end, faded in over its first fadeIn frames and out over its last
// fifth, transformed with its time origin at the frame origin.
class Part
{
public:
    Part(const double *h, size_t n, long begin, long end, long fadeIn, long origin, unsigned rate)
        : rate_(rate)
    {
        const long length = std::max(end - begin, 2L);
        size_ = 4096;
        while (size_ < size_t(2 * length))
            size_ *= 2;
        Reals buffer = reals(size_);
        std::fill(buffer.get(), buffer.get() + size_, 0.0);
        const long fadeOut = std::max(length / 5, 1L);
        const auto wrap = [](long i, long m) { return size_t(((i % m) + m) % m); };
        for (long i = 0; i < length; ++i) {
            double w = 1;
            if (i < fadeIn)
                w = 0.5 - 0.5 * std::cos(M_PI * double(i) / double(fadeIn));
            else if (i >= length - fadeOut)
                w = 0.5 - 0.5 * std::cos(M_PI * double(length - i) / double(fadeOut));
            buffer[wrap(begin + i - origin, long(size_))] = w * h[wrap(begin + i, long(n))];
        }
        spectrum_ = spectrum(size_);
        fftw_plan plan = fftw_plan_dft_r2c_1d(int(size_), buffer.get(), spectrum_.get(), FFTW_ESTIMATE);
        fftw_execute(plan);
        fftw_destroy_plan(plan);
    }

    double binHz() const { return double(rate_) / double(size_); }
    size_t bins() const { return size_ / 2 + 1; }
    Complex bin(size_t k) const { return at(spectrum_.get(), k); }

    // The spectrum at hz, between bins.
    Complex value(double hz) const
    {
        const double x = hz / binHz();
        const size_t k = std::min(size_t(x), bins() - 2);
        const double f = x - double(k);
        return (1 - f) * bin(k) + f * bin(k + 1);
    }

    // The bins within [lowHz, highHz]; empty when none falls there.
    std::pair<size_t, size_t> range(double lowHz, double highHz) const
    {
        const size_t first = size_t(std::ceil(lowHz / binHz()));
        const size_t last = std::min(size_t(std::floor(highHz / binHz())), bins() - 1);
        return {first, last + 1};
    }

    // The mean power over [lowHz, highHz], or at hz when no bin lies there.
    double power(double hz, double lowHz, double highHz) const
    {
        const auto [first, last] = range(lowHz, highHz);
        if (first >= last)
            return std::norm(value(hz));
        double sum = 0;
        for (size_t k = first; k < last; ++k)
            sum += std::norm(bin(k));
        return sum / double(last - first);
    }

private:
    unsigned rate_;
    size_t size_ = 0;
    Spectrum spectrum_;
};

double wrapDegrees(double radians)
{
    const double deg = std::remainder(radians * 180 / M_PI, 360.0);
    return deg <= -180 ? deg + 360 : deg;
}

} // namespace

double Chirp::rate() const
{
    return seconds / std::log(stopHz / startHz);
}

std::vector<double> logGrid(double lowHz, double highHz, int pointsPerOctave)
{
    std::vector<double> grid;
    if (!(lowHz > 0) || !(highHz >= lowHz) || pointsPerOctave <= 0)
        return grid;
    const double octaves = std::log2(highHz / lowHz);
    const long count = long(std::floor(octaves * pointsPerOctave + 1e-9));
    for (long i = 0; i <= count; ++i)
        grid.push_back(lowHz * std::exp2(double(i) / pointsPerOctave));
    if (grid.back() < highHz * (1 - 1e-9))
        grid.push_back(highHz);
    return grid;
}

ChirpAnalysis analyseChirp(const Channel &measured, const Channel &reference, unsigned rate,
                           const Chirp &chirp, const ChirpOptions &options)
{
    ChirpAnalysis result;
    result.rate = rate;
    const double nyquist = rate / 2.0;
    if (measured.count == 0 || reference.count == 0 || rate == 0) {
        result.error = "nothing to analyse";
        return result;
    }
    if (!(chirp.startHz > 0) || !(chirp.stopHz > chirp.startHz) || !(chirp.seconds > 0)) {
        result.error = "the chirp's start, stop and length make no sweep";
        return result;
    }
    const double bandTop = std::min(chirp.stopHz, 0.98 * nyquist);

    // The recording over the signal played, each bin where the chirp played.
    const size_t n = fftSize(measured.count + reference.count);
    const size_t bins = n / 2 + 1;
    Reals buffer = reals(n);
    Spectrum y = spectrum(n), x = spectrum(n);
    transform(measured, n, buffer.get(), y.get());
    transform(reference, n, buffer.get(), x.get());
    const double binHz = double(rate) / double(n);
    std::vector<double> inBand;
    for (size_t k = 0; k < bins; ++k) {
        const double hz = double(k) * binHz;
        if (hz >= chirp.startHz && hz <= bandTop)
            inBand.push_back(std::norm(at(x.get(), k)));
    }
    const double played = median(inBand);
    if (!(played > 0)) {
        result.error = "no chirp in the reference";
        return result;
    }
    std::vector<Complex> h(bins);
    for (size_t k = 0; k < bins; ++k) {
        const double weight = bandWeight(double(k) * binHz, chirp.startHz, bandTop, nyquist);
        if (weight == 0)
            continue;
        const Complex xk = at(x.get(), k);
        h[k] = weight * at(y.get(), k) * std::conj(xk) / (std::norm(xk) + regularisation * played);
    }
    Spectrum hs = spectrum(n);
    for (size_t k = 0; k < bins; ++k)
        hs[k][0] = bandWeight(double(k) * binHz, chirp.startHz, bandTop, nyquist), hs[k][1] = 0;
    // What the band's edges alone make of a perfect impulse: their ringing
    // before the peak, which each harmonic's window sees too.
    Reals edges = reals(n);
    fftw_plan edgePlan = fftw_plan_dft_c2r_1d(int(n), hs.get(), edges.get(), FFTW_ESTIMATE);
    fftw_execute(edgePlan);
    fftw_destroy_plan(edgePlan);
    for (size_t i = 0; i < n; ++i)
        edges[i] /= double(n);
    for (size_t k = 0; k < bins; ++k)
        hs[k][0] = h[k].real(), hs[k][1] = h[k].imag();
    fftw_plan inverse = fftw_plan_dft_c2r_1d(int(n), hs.get(), buffer.get(), FFTW_ESTIMATE);
    fftw_execute(inverse);
    fftw_destroy_plan(inverse);
    double *ir = buffer.get();
    double energy = 0;
    size_t peak = 0;
    for (size_t i = 0; i < n; ++i) {
        ir[i] /= double(n);
        energy += ir[i] * ir[i];
        if (std::fabs(ir[i]) > std::fabs(ir[peak]))
            peak = i;
    }
    // A chirp heard gathers into one peak; noise alone spreads over the whole.
    if (!(ir[peak] * ir[peak] > 1000 * energy / double(n))) {
        result.error = "no chirp in the recording";
        return result;
    }

    // The latency: the peak, between samples. A peak past the recording's end
    // lies before the reference's start (a lag below 0).
    const long signedPeak = peak >= measured.count ? long(peak) - long(n) : long(peak);
    const Interpolator band(h, n);
    result.latency = refinePeak(band, double(signedPeak), ir[peak] > 0 ? 1 : -1);

    // The parts: the linear one at the latency, harmonic k rate() * ln k before it.
    const double framesPerLn = chirp.rate() * rate;
    const auto position = [&](int k) { return result.latency - framesPerLn * std::log(double(k)); };
    const auto gap = [&](int k) { return framesPerLn * std::log(double(k + 1) / k); };
    const auto begin = [&](int k) { return long(std::floor(position(k) - leadShare * gap(k))); };
    std::vector<std::unique_ptr<Part>> parts, noise, ringing;
    const long linearEnd = long(std::ceil(result.latency + (1 - leadShare) * gap(1)));
    // The noise: stretches of each part's shape where no part lies, on
    // either side. Noise in the recording lands at a lag that depends on its
    // frequency and its time, so a stretch after the linear part misses the
    // noise of the chirp's last moments, one before the fifth harmonic's that
    // of its first: the floor is the larger of the two.
    const long earliest = begin(lastHarmonic);
    for (int k = 1; k <= lastHarmonic; ++k) {
        const long from = begin(k);
        const long to = k == 1 ? linearEnd : begin(k - 1);
        const long fadeIn = std::max(long(leadShare * gap(k) * 2 / 3), 1L);
        const long origin = k == 1 ? long(std::floor(result.latency)) : long(std::lround(position(k)));
        parts.push_back(std::make_unique<Part>(ir, n, from, to, fadeIn, origin, rate));
        const long peakAt = long(std::floor(result.latency));
        if (k >= firstHarmonic)
            ringing.push_back(std::make_unique<Part>(edges.get(), n, from - peakAt, to - peakAt, fadeIn,
                                                     origin - peakAt, rate));
        if (k >= firstHarmonic) {
            noise.push_back(
                std::make_unique<Part>(ir, n, linearEnd, linearEnd + (to - from), fadeIn, linearEnd, rate));
            noise.push_back(
                std::make_unique<Part>(ir, n, earliest - (to - from), earliest, fadeIn, earliest, rate));
        }
    }

    // Each frequency of the grid.
    const double lowHz = options.lowHz > 0 ? options.lowHz : chirp.startHz;
    const double highHz = std::min(options.highHz > 0 ? options.highHz : chirp.stopHz, bandTop);
    const double half = options.smoothing > 0 ? 0.5 / options.smoothing : 0;
    const double fraction = result.latency - std::floor(result.latency);
    const Part &linear = *parts[0];
    for (double hz : logGrid(lowHz, highHz, options.pointsPerOctave)) {
        ChirpPoint point;
        point.hz = hz;
        // The linear part with its origin moved from the whole frame to the latency.
        const auto shifted = [&](size_t k) {
            const double f = double(k) * linear.binHz();
            return linear.bin(k) * std::polar(1.0, 2 * M_PI * f * fraction / rate);
        };
        Complex value = linear.value(hz) * std::polar(1.0, 2 * M_PI * hz * fraction / rate);
        double fundamental = std::norm(value);
        if (half > 0) {
            const auto [first, last] = linear.range(hz * std::exp2(-half), hz * std::exp2(half));
            if (first < last) {
                Complex sum = 0;
                double power = 0;
                for (size_t k = first; k < last; ++k) {
                    sum += shifted(k);
                    power += std::norm(linear.bin(k));
                }
                value = sum;
                fundamental = power / double(last - first);
            }
        }
        point.gainDb = 10 * std::log10(std::max(fundamental, 1e-30));
        point.phaseDeg = wrapDegrees(std::arg(value));
        for (int k = firstHarmonic; k <= lastHarmonic; ++k) {
            double &level = point.harmonicDb[k - firstHarmonic];
            level = nan;
            const double at = hz * k;
            if (at > chirp.stopHz * (1 + 1e-9) || at >= 0.98 * nyquist)
                continue;
            const Part &part = *parts[size_t(k - 1)];
            const double power = half > 0 ? part.power(at, at * std::exp2(-half), at * std::exp2(half))
                                          : std::norm(part.value(at));
            const double lowAt = at * std::exp2(-noiseOctaves / 2), highAt = at * std::exp2(noiseOctaves / 2);
            const size_t i = size_t(k - firstHarmonic);
            const double floor =
                std::max(noise[2 * i]->power(at, lowAt, highAt), noise[2 * i + 1]->power(at, lowAt, highAt))
                + ringing[size_t(k - firstHarmonic)]->power(at, lowAt, highAt)
                      * linear.power(at, lowAt, highAt)
                + methodFloor * fundamental;
            if (power >= aboveFloor * floor && power > 0 && fundamental > 0)
                level = 10 * std::log10(power / fundamental);
        }
        result.points.push_back(point);
    }
    return result;
}

} // namespace response
