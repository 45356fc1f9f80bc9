#include "tablevalues.h"

#include <algorithm>
#include <cmath>

namespace ddsctl {

QVector<double> resamplePeriod(const QVector<double> &values, int points)
{
    // Read on values divided by the largest magnitude: the difference of two
    // neighbours such as 1e308 and -1e308 overflows, their halves' sum does not.
    double largest = 0;
    for (double v : values)
        largest = std::max(largest, std::fabs(v));
    const double unit = largest > 0 ? largest : 1;
    QVector<double> out(points);
    const int n = values.size();
    for (int i = 0; i < points; ++i) {
        const double position = double(i) * n / points;
        const int k = std::min(int(position), n - 1);
        const double fraction = position - k;
        const double a = values[k] / unit, b = values[(k + 1) % n] / unit;
        // Between two values of -1..1, kept there against rounding, so that
        // scaling back cannot pass the largest double.
        out[i] = std::clamp(a + fraction * (b - a), -1.0, 1.0) * unit;
    }
    return out;
}

bool isConstant(const QVector<double> &values)
{
    const auto range = std::minmax_element(values.begin(), values.end());
    return range.first == values.end() || *range.first == *range.second;
}

QVector<double> normalised(const QVector<double> &values)
{
    double largest = 0;
    for (double v : values)
        largest = std::max(largest, std::fabs(v));
    if (!(largest > 0))
        return values;
    QVector<double> out(values.size());
    for (int i = 0; i < values.size(); ++i)
        out[i] = values[i] / largest;
    return out;
}

QByteArray scaleToTable(const QVector<double> &values)
{
    QByteArray table(values.size(), char(128));
    if (isConstant(values))
        return table;
    // On values divided by the largest magnitude: the span of -1.7e308 to
    // 1.7e308 stays finite, and that of two subnormal numbers is not lost.
    const QVector<double> unit = normalised(values);
    const auto range = std::minmax_element(unit.begin(), unit.end());
    const double low = *range.first;
    const double span = *range.second - low;
    if (!(span > 0))
        return table;
    for (int i = 0; i < unit.size(); ++i)
        table[i] = char(uchar(std::clamp(std::lround((unit[i] - low) / span * 255.0), 0L, 255L)));
    return table;
}

QByteArray limitToTable(const QVector<double> &values, int *limited)
{
    QByteArray table(values.size(), '\0');
    *limited = 0;
    for (int i = 0; i < values.size(); ++i) {
        const double rounded = std::round(values[i]);
        if (rounded < 0 || rounded > 255)
            ++*limited;
        table[i] = char(uchar(std::clamp(rounded, 0.0, 255.0)));
    }
    return table;
}

} // namespace ddsctl
