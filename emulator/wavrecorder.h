// Records what the generator's DAC puts out as a WAV file, as a sound card
// connected to the board would hear it (on each of its channels, as when the
// generator is wired to a measured and a reference input alike): the DAC's step sequence, one value
// per phase update, band-limited and resampled to the file's rate (libsoxr).
// Point-sampling the steps instead would turn each step's timing into phase
// noise. The work of each call is proportional to the time and the changes it
// adds, so a long run costs the same per second as a short one.
#ifndef DDS_WAVRECORDER_H
#define DDS_WAVRECORDER_H

#include "ptydevice.h"
#include "render.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct sf_private_tag;
struct soxr;

namespace dds {

class WavRecorder
{
public:
    using Clock = PtyDevice::Clock;

    WavRecorder() = default;
    ~WavRecorder();
    WavRecorder(const WavRecorder &) = delete;
    WavRecorder &operator=(const WavRecorder &) = delete;

    // bits: 16 or 8 (unsigned, as 8-bit WAV files are). The output is mid-scale
    // until the first change; start is the moment of sample 0. clockCentiPpm:
    // the board's crystal that much fast, its DAC updates with it.
    // channels: 1 or 2, each the same signal.
    bool open(const std::string &path, unsigned rate, int bits, Clock::time_point start,
              std::string *error = nullptr, int32_t clockCentiPpm = 0, int channels = 1);
    // The same sound handed to sink as it is made, one channel in DAC codes
    // about mid-scale (+-128 is full scale), instead of a file: a sound card
    // that a test reads from.
    using Sink = std::function<void(const float *audio, size_t count)>;
    bool open(Sink sink, unsigned rate, Clock::time_point start, std::string *error = nullptr,
              int32_t clockCentiPpm = 0);
    // Appends the output up to `until`. `changes` are the device's changes since
    // the previous call, oldest first.
    void renderUntil(Clock::time_point until, const std::vector<PtyDevice::Change> &changes);
    // Appends DAC codes as they are, one per update: another DAC's samples
    // (the simulated board's) recorded as this one records its own.
    void appendUpdates(const uint8_t *dac, size_t count);
    // Lets the resampler's last samples out and completes the file.
    void close();
    // Samples written so far, on each channel.
    uint64_t samples() const { return samples_; }

private:
    bool startResampler(unsigned rate, Clock::time_point start, int32_t clockCentiPpm, std::string *error);
    void applyChangesUpTo(uint64_t update);
    uint64_t updatesBy(int64_t ns, bool roundUp) const;
    void resample(const float *dac, size_t count);
    void write(const float *audio, size_t count);

    sf_private_tag *file_ = nullptr;
    Sink sink_;
    soxr *resampler_ = nullptr;
    int bits_ = 16;
    int channels_ = 1;
    double ratio_ = 1; // file samples per DAC update
    double updatesPerSecond_ = updatesPerSecond;
    Clock::time_point start_;
    uint64_t rendered_ = 0;                  // DAC updates since start_ fed to the resampler
    DacModel dac_;                           // the board's samples, the phase carried over retunes
    std::vector<PtyDevice::Change> pending_; // changes not yet reached
    std::vector<float> audio_;
    std::vector<short> pcm_;
    uint64_t samples_ = 0;
};

} // namespace dds

#endif
