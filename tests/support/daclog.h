// Reading the simulated board's DAC log ("CYCLE VALUE" per change): the
// changes, the samples they make on the loop's grid, and the places where the
// loop stopped for received bytes.
#ifndef TEST_DACLOG_H
#define TEST_DACLOG_H

#include "oscillator.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct DacChange {
    uint64_t cycle;
    int value;
};

// The complete lines of the log from byte offset on: the board keeps writing.
inline std::vector<DacChange> readDacLog(const std::string &path, long offset = 0)
{
    std::vector<DacChange> changes;
    std::FILE *f = std::fopen(path.c_str(), "r");
    if (!f)
        return changes;
    std::fseek(f, offset, SEEK_SET);
    char line[64];
    while (std::fgets(line, sizeof line, f)) {
        unsigned long long cycle;
        int value;
        if (std::string(line).back() != '\n' || std::sscanf(line, "%llu %d", &cycle, &value) != 2)
            break; // still being written
        changes.push_back({cycle, value});
    }
    std::fclose(f);
    return changes;
}

// The cycle of the last complete line of the log, 0 if there is none: the
// simulated board's time while its output changes.
inline uint64_t lastLoggedCycle(const std::string &path)
{
    std::FILE *f = std::fopen(path.c_str(), "r");
    if (!f)
        return 0;
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::fseek(f, size > 64 ? size - 64 : 0, SEEK_SET);
    char tail[80] = {};
    const size_t n = std::fread(tail, 1, 64, f);
    std::fclose(f);
    std::string text(tail, n);
    const size_t end = text.rfind('\n');
    if (end == std::string::npos)
        return 0;
    const size_t start = text.rfind('\n', end - 1);
    unsigned long long cycle = 0;
    std::sscanf(text.c_str() + (start == std::string::npos ? 0 : start + 1), "%llu", &cycle);
    return cycle;
}

// The DAC's value at each sample from the change at index first on, while the
// loop keeps its grid: up to the last change before `until` cycles, at most
// max samples.
inline std::vector<uint8_t> gridSamples(const std::vector<DacChange> &changes, size_t first, size_t max,
                                        uint64_t until = UINT64_MAX)
{
    std::vector<uint8_t> samples;
    const uint64_t period = dds::cyclesPerSample;
    for (size_t i = first; i + 1 < changes.size() && changes[i + 1].cycle < until; ++i) {
        const uint64_t run = (changes[i + 1].cycle - changes[i].cycle) / period;
        for (uint64_t k = 0; k < run && samples.size() < max; ++k)
            samples.push_back(uint8_t(changes[i].value));
    }
    return samples;
}

// The longest time the DAC held one value, between the changes at first and last.
inline uint64_t longestHold(const std::vector<DacChange> &changes, size_t first, size_t last)
{
    uint64_t longest = 0;
    for (size_t i = first + 1; i <= last && i < changes.size(); ++i)
        longest = std::max<uint64_t>(longest, changes[i].cycle - changes[i - 1].cycle);
    return longest;
}

// Where the loop left its grid (it stopped for bytes), as groups of such places
// closer than gapCycles to each other: for each group the index of the first
// change after its first stop, and of the first change after its last.
struct Stops {
    size_t first, last;
};

inline std::vector<Stops> loopStops(const std::vector<DacChange> &changes, size_t from,
                                    uint64_t gapCycles = 128000)
{
    std::vector<Stops> stops;
    for (size_t i = from + 1; i < changes.size(); ++i) {
        if ((changes[i].cycle - changes[i - 1].cycle) % dds::cyclesPerSample == 0)
            continue;
        if (!stops.empty() && changes[i].cycle - changes[stops.back().last].cycle < gapCycles)
            stops.back().last = i;
        else
            stops.push_back({i, i});
    }
    return stops;
}

#endif
