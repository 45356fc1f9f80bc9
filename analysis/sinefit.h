// Least-squares sine fits to a stretch of samples, the small numerics under
// `ddsctl response`. Plain C++: no Qt, no I/O.
#ifndef DDSCTL_SINEFIT_H
#define DDSCTL_SINEFIT_H

#include <cstddef>
#include <vector>

namespace response {

// y[k] ~ amplitude * cos(omega * k + phase) + dc over the stretch, k counted
// from its first sample; omega in radians per sample.
struct SineFit {
    double amplitude = 0;
    double phase = 0; // radians
    double dc = 0;
    double omega = 0;
    double residualPower = 0; // mean square of what the sine and dc leave
    double signalPower = 0;   // amplitude^2 / 2
    bool valid = false;
};

// The fit at a known frequency (three parameters: cos, sin, dc).
SineFit fitSine(const float *y, size_t count, size_t stride, double omega);

// The fit with the frequency refined too (Gauss-Newton from omega); for
// estimating how far the recording's clock lies from the generator's.
SineFit fitSineAndFrequency(const float *y, size_t count, size_t stride, double omega, int iterations = 6);

// The strongest sine between omegaLow and omegaHigh, on a grid fine enough
// for the stretch's length; a start for fitSineAndFrequency.
double searchFrequency(const float *y, size_t count, size_t stride, double omegaLow, double omegaHigh);

// Where a stretch changes from a sine at omegaBefore to one at omegaAfter
// (omegaBefore 0: from silence). Candidates are [from, to) relative to the
// stretch's start. sharpness compares the best split with splits 1 ms away:
// near 0 when the change cannot be told apart from noise.
struct Split {
    size_t at = 0;
    double sharpness = 0;
};
Split findSplit(const float *y, size_t count, size_t stride, double omegaBefore, double omegaAfter,
                size_t from, size_t to, size_t probe);

} // namespace response

#endif
