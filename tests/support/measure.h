// Measuring a rendered or recorded waveform.
#ifndef TEST_MEASURE_H
#define TEST_MEASURE_H

#include <cstddef>
#include <cstdint>
#include <vector>

// Frequency of a periodic 8-bit signal from its rising crossings of mid-scale,
// interpolated between samples; 0 when fewer than two crossings are found.
inline double measureFrequency(const uint8_t *samples, size_t count, double rate)
{
    const double mid = 127.5;
    double first = -1, last = -1;
    long crossings = 0;
    for (size_t i = 1; i < count; ++i) {
        const double a = samples[i - 1], b = samples[i];
        if (a < mid && b >= mid) {
            const double at = (i - 1) + (mid - a) / (b - a);
            if (first < 0)
                first = at;
            last = at;
            ++crossings;
        }
    }
    if (crossings < 2)
        return 0;
    return (crossings - 1) * rate / (last - first);
}

inline double measureFrequency(const std::vector<uint8_t> &samples, double rate)
{
    return measureFrequency(samples.data(), samples.size(), rate);
}

#endif
