// Measuring a rendered or recorded waveform.
#ifndef TEST_MEASURE_H
#define TEST_MEASURE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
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

// How many slopes of a ramp or triangle pass from code 0 to 255 (or back) in
// steps of one code or none; a slope that skips or reverses a code is written
// to *fault. Slopes end where the direction turns or a ramp wraps; pieces
// shorter than 256 samples (cut by the record's ends) are not counted.
inline int fullSlopes(const std::vector<uint8_t> &samples, std::string *fault)
{
    std::vector<std::vector<uint8_t>> slopes{{samples.front()}};
    int direction = 0;
    for (size_t i = 1; i < samples.size(); ++i) {
        const int step = samples[i] - samples[i - 1];
        const int d = step > 0 ? 1 : step < 0 ? -1 : 0;
        if (std::abs(step) >= 128) {
            slopes.push_back({}); // a ramp's wrap
        } else if (d != 0 && direction != 0 && d != direction) {
            slopes.push_back({samples[i - 1]}); // a triangle's turn belongs to both slopes
            direction = d;
        } else if (d != 0) {
            direction = d;
        }
        slopes.back().push_back(samples[i]);
    }
    int full = 0;
    for (const std::vector<uint8_t> &slope : slopes) {
        if (slope.size() < 256)
            continue;
        for (size_t i = 1; i < slope.size(); ++i)
            if (std::abs(slope[i] - slope[i - 1]) > 1) {
                *fault = std::to_string(slope[i - 1]) + " to " + std::to_string(slope[i]);
                return full;
            }
        const auto [low, high] = std::minmax_element(slope.begin(), slope.end());
        if (*low == 0 && *high == 255)
            ++full;
    }
    return full;
}

#endif
