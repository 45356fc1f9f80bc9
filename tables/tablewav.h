// One period of a recording: the samples read with libsndfile, the period
// found from the signal itself (or given), resampled to the table's points.
#ifndef DDSCTL_TABLEWAV_H
#define DDSCTL_TABLEWAV_H

#include <QString>
#include <QVector>

namespace ddsctl {

// The periods looked for: 20 Hz to half the sample rate, as audio goes.
constexpr double lowestHz = 20.0;

struct Recording {
    QVector<double> samples; // one channel, -1..1
    double rate = 0;         // samples per second
    double start = 0;        // the first sample's time in the file, seconds
};

// Reads channel (counted from 1) of an audio file libsndfile knows, from
// start seconds on, at most seconds long. False with *error for a file that
// cannot be read, a channel it does not have or a start past its end.
bool readRecording(const QString &path, int channel, double start, double seconds, Recording *recording,
                   QString *error);

// The fundamental period of samples in samples (fractional): the first deep
// dip of the cumulative mean normalized difference (the YIN method), which
// holds on tones rich in harmonics and on noisy ones, refined over as many
// periods as the samples hold. 0 when there is no clear period (silence,
// noise, fewer than two periods of the lowest frequency).
double findPeriod(const QVector<double> &samples, double rate);

// The table's points: one period of period samples from the first sample on,
// read between samples linearly. Needs period + 1 samples.
QVector<double> samplePeriod(const QVector<double> &samples, double period, int points = 128);

// Root mean square of samples.
double rms(const QVector<double> &samples);

} // namespace ddsctl

#endif
