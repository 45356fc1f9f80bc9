// The frequency response from one exponential sine sweep (a chirp), by the
// swept-sine deconvolution: the recording divided by the signal that was
// played, in the frequency domain, gives an impulse response in which the
// linear part and each harmonic's part lie apart in time. Out come gain and
// phase on a log grid, the latency removed, and the levels of harmonics 2 to 5.
// Plain C++ on samples in memory (FFTW for the transforms).
#ifndef DDSCTL_CHIRPANALYSIS_H
#define DDSCTL_CHIRPANALYSIS_H

#include <cstddef>
#include <string>
#include <vector>

namespace response {

// f(t) = startHz * (stopHz / startHz)^(t / seconds), as the board sweeps.
struct Chirp {
    double startHz = 20;
    double stopHz = 20000;
    double seconds = 5;
    // Seconds from one octave to the next, over ln 2: the harmonic n's
    // response lies rate() * ln(n) before the linear one.
    double rate() const;
};

// One channel of samples: count of them, stride apart.
struct Channel {
    const float *samples = nullptr;
    size_t count = 0;
    size_t stride = 1;
};

struct ChirpOptions {
    int smoothing = 0;        // 1/N octave; 0: none
    int pointsPerOctave = 48; // the grid's density
    double lowHz = 0;         // the grid's span; 0: the chirp's
    double highHz = 0;
};

constexpr int firstHarmonic = 2;
constexpr int lastHarmonic = 5;

struct ChirpPoint {
    double hz = 0;
    double gainDb = 0;   // the measured against the reference
    double phaseDeg = 0; // in (-180, 180], the latency removed
    // Harmonics 2..5 in dB against the fundamental at the output; NaN where
    // below the noise, or where the harmonic lies above the chirp's end.
    double harmonicDb[lastHarmonic - firstHarmonic + 1] = {};
};

struct ChirpAnalysis {
    std::string error;  // set when nothing could be measured
    double latency = 0; // frames from the reference to the response's peak, to a fraction of one
    unsigned rate = 0;  // the samples' rate
    std::vector<ChirpPoint> points;
};

// The frequencies of the grid: lowHz, then pointsPerOctave a octave up to
// highHz.
std::vector<double> logGrid(double lowHz, double highHz, int pointsPerOctave);

// measured: the device's output as recorded. reference: the signal that drove
// it: the exact one played (from its first sample on; the recording may start
// earlier, by up to the recording's length) or a channel recorded beside the
// measured one. Both at rate.
ChirpAnalysis analyseChirp(const Channel &measured, const Channel &reference, unsigned rate,
                           const Chirp &chirp, const ChirpOptions &options);

} // namespace response

#endif
