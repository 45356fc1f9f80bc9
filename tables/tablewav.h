// One period of a recording (read by audio/, one channel): the period found
// from the signal itself (or given), resampled to the table's points.
#ifndef DDSCTL_TABLEWAV_H
#define DDSCTL_TABLEWAV_H

#include <QVector>

#include <vector>

namespace ddsctl {

// The periods looked for: 20 Hz to half the sample rate, as audio goes.
constexpr double lowestHz = 20.0;

// The fundamental period of samples in samples (fractional): the first deep
// dip of the cumulative mean normalized difference (the YIN method), which
// holds on tones rich in harmonics and on noisy ones, refined over as many
// periods as the samples hold. 0 when there is no clear period (silence,
// noise, fewer than two periods of the lowest frequency).
double findPeriod(const std::vector<float> &samples, double rate);

// The table's points: one period of period samples from the first sample on,
// read between samples linearly. Needs period + 1 samples.
QVector<double> samplePeriod(const std::vector<float> &samples, double period, int points = 128);

// Root mean square of samples.
double rms(const std::vector<float> &samples);

} // namespace ddsctl

#endif
