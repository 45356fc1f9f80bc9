// Records what the generator puts out as an 8-bit mono WAV file, following the
// device's changes in time.
#ifndef DDS_WAVRECORDER_H
#define DDS_WAVRECORDER_H

#include "ptydevice.h"

#include <cstdio>
#include <string>
#include <vector>

namespace dds {

class WavRecorder
{
public:
    ~WavRecorder();
    bool open(const std::string &path, unsigned rate, PtyDevice::Clock::time_point start,
              std::string *error = nullptr);
    // Appends the samples from where the file ends up to `until`.
    void renderUntil(PtyDevice::Clock::time_point until, const std::vector<PtyDevice::Change> &changes);
    // Completes the header; the file is a valid WAV after every call.
    void close();
    uint64_t samples() const { return samples_; }

private:
    void writeHeader();

    std::FILE *file_ = nullptr;
    unsigned rate_ = 48000;
    PtyDevice::Clock::time_point start_;
    uint64_t samples_ = 0;
    size_t nextChange_ = 0;
    Output current_;
    PtyDevice::Clock::time_point currentSince_;
};

} // namespace dds

#endif
