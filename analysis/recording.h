// A recording in memory: what audio/ reads from files and captures, what the
// analysis and a table's period finder work on. Plain C++, so that the
// analysis stays free of Qt and of files.
#ifndef DDSCTL_RECORDING_H
#define DDSCTL_RECORDING_H

#include <cstddef>
#include <vector>

namespace response {

// Interleaved samples, full scale at +-1.
struct Recording {
    unsigned rate = 48000;
    int channels = 1;
    std::vector<float> samples;
    double clipLevel = 1.0; // a sample this far out sits on the converter's rail
    double start = 0;       // the first frame's time in the file it was read from, seconds
    int bits = 24;          // the converter's width: a WAV of as many bits holds every sample exactly
    size_t frames() const { return channels > 0 ? samples.size() / size_t(channels) : 0; }
};

} // namespace response

#endif
