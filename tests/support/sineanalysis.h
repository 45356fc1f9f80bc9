// What an analyser reads off a record of a sine: its frequency, its SINAD in a
// band (DC excluded) and its largest spur, from a Blackman-Harris windowed FFT
// (fftw3). The window's side lobes are 92 dB down, far below an 8-bit DAC's
// spurs, so the record needs no whole number of periods.
#ifndef TEST_SINEANALYSIS_H
#define TEST_SINEANALYSIS_H

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

struct SineSpectrum {
    double hz = 0;      // the sine's frequency, from its peak's centroid
    double sinadDb = 0; // the sine's power over everything else in the band
    double spurDbc = 0; // the highest other peak in the band against the sine's
};

// The analysis from DC up to bandHz.
inline SineSpectrum measureSine(const std::vector<double> &samples, double rate, double bandHz)
{
    const size_t n = samples.size();
    const double mean = std::accumulate(samples.begin(), samples.end(), 0.0) / double(n);
    double *in = fftw_alloc_real(n);
    fftw_complex *out = fftw_alloc_complex(n / 2 + 1);
    for (size_t i = 0; i < n; ++i) {
        const double t = 2 * M_PI * double(i) / double(n);
        const double w =
            0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
        in[i] = (samples[i] - mean) * w;
    }
    fftw_plan plan = fftw_plan_dft_r2c_1d(int(n), in, out, FFTW_ESTIMATE);
    fftw_execute(plan);
    const double binHz = rate / double(n);
    std::vector<double> power(std::min(n / 2, size_t(bandHz / binHz)) + 1);
    for (size_t k = 0; k < power.size(); ++k)
        power[k] = out[k][0] * out[k][0] + out[k][1] * out[k][1];
    fftw_destroy_plan(plan);
    fftw_free(in);
    fftw_free(out);

    // The window's main lobe is 4 bins either side; 6 keeps its skirts.
    const size_t lobe = 6;
    const auto peakIn = [&](size_t skipFrom, size_t skipTo) {
        size_t best = lobe + 1;
        for (size_t k = lobe + 1; k < power.size(); ++k)
            if ((k < skipFrom || k > skipTo) && power[k] > power[best])
                best = k;
        return best;
    };
    const size_t peak = peakIn(0, 0);
    const size_t lo = peak - std::min(peak, lobe), hi = peak + lobe;
    double signal = 0, moment = 0, rest = 0;
    for (size_t k = lobe + 1; k < power.size(); ++k) {
        if (k >= lo && k <= hi) {
            signal += power[k];
            moment += double(k) * power[k];
        } else {
            rest += power[k];
        }
    }
    const size_t spur = peakIn(lo, hi);
    SineSpectrum s;
    s.hz = moment / signal * binHz;
    s.sinadDb = 10 * std::log10(signal / rest);
    s.spurDbc = 10 * std::log10(power[spur] / power[peak]);
    return s;
}

// The analysis of DAC codes over the whole band.
inline SineSpectrum analyseSine(const std::vector<uint8_t> &samples, double rate)
{
    return measureSine(std::vector<double>(samples.begin(), samples.end()), rate, rate / 2);
}

// The SINAD of an ideal 8-bit DAC playing a sine of this amplitude in codes:
// its only error is rounding, uniform over one code.
inline double quantisationLimitDb(double amplitude)
{
    return 10 * std::log10(amplitude * amplitude / 2 / (1.0 / 12));
}

#endif
