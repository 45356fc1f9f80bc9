// A sine's frequency and SINAD in a band, as an analyser measures them: a
// Blackman-Harris windowed FFT (fftw3), the sine's power being its peak's main
// lobe, the noise and distortion everything else from DC to the band's top.
// Needs no whole number of periods in the record.
#ifndef TEST_SINAD_H
#define TEST_SINAD_H

#include <fftw3.h>

#include <cmath>
#include <cstddef>
#include <numeric>
#include <vector>

struct SineMeasure {
    double hz = 0;
    double sinadDb = 0;
};

inline SineMeasure measureSine(const std::vector<double> &samples, double rate, double bandHz)
{
    const size_t n = samples.size();
    const double mean = std::accumulate(samples.begin(), samples.end(), 0.0) / double(n);
    double *in = fftw_alloc_real(n);
    fftw_complex *out = fftw_alloc_complex(n / 2 + 1);
    for (size_t i = 0; i < n; ++i) {
        const double t = 2 * M_PI * double(i) / double(n);
        const double window =
            0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
        in[i] = (samples[i] - mean) * window;
    }
    fftw_plan plan = fftw_plan_dft_r2c_1d(int(n), in, out, FFTW_ESTIMATE);
    fftw_execute(plan);
    const double binHz = rate / double(n);
    const size_t top = std::min(n / 2, size_t(bandHz / binHz));
    std::vector<double> power(top + 1);
    for (size_t k = 0; k <= top; ++k)
        power[k] = out[k][0] * out[k][0] + out[k][1] * out[k][1];
    fftw_destroy_plan(plan);
    fftw_free(in);
    fftw_free(out);

    // The window's main lobe is 4 bins either side; a little more keeps its skirts.
    const size_t lobe = 6;
    size_t peak = lobe + 1;
    for (size_t k = lobe + 1; k <= top; ++k)
        if (power[k] > power[peak])
            peak = k;
    double signal = 0, moment = 0, noise = 0;
    for (size_t k = lobe + 1; k <= top; ++k) {
        if (k + lobe >= peak && k <= peak + lobe) {
            signal += power[k];
            moment += double(k) * power[k];
        } else {
            noise += power[k];
        }
    }
    SineMeasure m;
    m.hz = moment / signal * binHz;
    m.sinadDb = 10 * std::log10(signal / noise);
    return m;
}

#endif
