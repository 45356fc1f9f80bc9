// Turning a run of numbers into the generator's table: one period resampled
// to 128 points, scaled to the DAC's 0..255 or rounded as they are.
#ifndef DDSCTL_TABLEVALUES_H
#define DDSCTL_TABLEVALUES_H

#include <QByteArray>
#include <QVector>

namespace ddsctl {

// values taken as one period of a periodic signal, read at 128 evenly spaced
// points (point i at i * size / 128), linearly between neighbours and from
// the last value back to the first. Needs at least one value; any finite
// values work, up to the largest doubles.
QVector<double> resamplePeriod(const QVector<double> &values, int points = 128);

// values divided by the largest magnitude (as they are when all are 0): the
// same table after scaling, from numbers that any arithmetic can take.
QVector<double> normalised(const QVector<double> &values);

// The smallest value to 0, the largest to 255, rounded; any finite values. A constant run has
// no range to fill: every value becomes the mid-scale 128.
QByteArray scaleToTable(const QVector<double> &values);
bool isConstant(const QVector<double> &values);

// Each value rounded and limited to 0..255; *limited counts the values that
// lay outside.
QByteArray limitToTable(const QVector<double> &values, int *limited);

} // namespace ddsctl

#endif
