#include "wavrecorder.h"

#include "render.h"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>

namespace dds {

namespace {

// DAC values go through the resampler in blocks of this many updates (11 ms).
constexpr size_t blockUpdates = 4096;

// One sample in 16-bit units from the resampler's output in DAC codes around
// mid-scale; an 8-bit file keeps the nearest of its 256 levels. The filter's
// overshoot at a ramp's edge goes beyond full scale and is clipped.
short toPcm(float codes, int bits)
{
    const float scaled = bits == 8 ? std::nearbyint(codes) * 256.0f : std::nearbyint(codes * 256.0f);
    return short(std::clamp(scaled, -32768.0f, 32767.0f));
}

} // namespace

// The number of phase updates from the start to ns nanoseconds later, rounded
// down, or up for a change: it takes effect at the first update at or after it.
uint64_t WavRecorder::updatesBy(int64_t ns, bool roundUp) const
{
    if (ns <= 0)
        return 0;
    const long double updates = (long double)ns * updatesPerSecond_ / 1e9L;
    return uint64_t(roundUp ? std::ceil(updates) : std::floor(updates));
}

WavRecorder::~WavRecorder()
{
    close();
}

bool WavRecorder::open(const std::string &path, unsigned rate, int bits, Clock::time_point start,
                       std::string *error, int32_t clockCentiPpm, int channels)
{
    channels_ = channels;
    SF_INFO info{};
    info.samplerate = int(rate);
    info.channels = channels;
    info.format = SF_FORMAT_WAV | (bits == 8 ? SF_FORMAT_PCM_U8 : SF_FORMAT_PCM_16);
    file_ = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file_) {
        if (error)
            *error = path + ": " + sf_strerror(nullptr);
        return false;
    }
    // A file that is read while recording, or left by a killed run, stays valid.
    sf_command(file_, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
    bits_ = bits;
    if (startResampler(rate, start, clockCentiPpm, error))
        return true;
    sf_close(file_);
    file_ = nullptr;
    return false;
}

bool WavRecorder::open(Sink sink, unsigned rate, Clock::time_point start, std::string *error,
                       int32_t clockCentiPpm)
{
    channels_ = 1;
    sink_ = std::move(sink);
    if (startResampler(rate, start, clockCentiPpm, error))
        return true;
    sink_ = nullptr;
    return false;
}

bool WavRecorder::startResampler(unsigned rate, Clock::time_point start, int32_t clockCentiPpm,
                                 std::string *error)
{
    updatesPerSecond_ = updatesPerSecondAt(clockCentiPpm);
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    // The default filter starts to fall at 91 % of half the rate and would take
    // the board's spurs near the top of the band out of the file.
    quality.passband_end = 0.98;
    soxr_error_t failed = nullptr;
    resampler_ = soxr_create(updatesPerSecond_, rate, 1, &failed, &io, &quality, nullptr);
    if (failed) {
        if (error)
            *error = std::string("soxr: ") + failed;
        return false;
    }
    ratio_ = rate / updatesPerSecond_;
    start_ = start;
    rendered_ = samples_ = 0;
    dac_ = DacModel();
    pending_.clear();
    return true;
}

void WavRecorder::applyChangesUpTo(uint64_t update)
{
    size_t taken = 0;
    for (; taken < pending_.size(); ++taken) {
        const PtyDevice::Change &change = pending_[taken];
        const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(change.at - start_).count();
        const uint64_t at = updatesBy(ns, true);
        if (at > update)
            break;
        dac_.follow(change.output);
    }
    pending_.erase(pending_.begin(), pending_.begin() + long(taken));
}

void WavRecorder::renderUntil(Clock::time_point until, const std::vector<PtyDevice::Change> &changes)
{
    if (!resampler_)
        return;
    pending_.insert(pending_.end(), changes.begin(), changes.end());
    const uint64_t target =
        updatesBy(std::chrono::duration_cast<std::chrono::nanoseconds>(until - start_).count(), false);
    uint8_t dac[blockUpdates];
    while (rendered_ < target) {
        applyChangesUpTo(rendered_);
        uint64_t end = std::min<uint64_t>(target, rendered_ + blockUpdates);
        if (!pending_.empty()) {
            const int64_t ns =
                std::chrono::duration_cast<std::chrono::nanoseconds>(pending_.front().at - start_).count();
            end = std::min(end, std::max(rendered_ + 1, updatesBy(ns, true)));
        }
        const size_t count = size_t(end - rendered_);
        dac_.render(dac, count);
        appendUpdates(dac, count);
        rendered_ = end;
    }
    applyChangesUpTo(rendered_);
}

void WavRecorder::appendUpdates(const uint8_t *dac, size_t count)
{
    float codes[blockUpdates];
    for (size_t done = 0; done < count;) {
        const size_t n = std::min(blockUpdates, count - done);
        for (size_t i = 0; i < n; ++i)
            codes[i] = float(dac[done + i]) - 128.0f;
        resample(codes, n);
        done += n;
    }
}

void WavRecorder::resample(const float *dac, size_t count)
{
    // A null input asks soxr for what its filter still holds.
    audio_.resize(dac ? size_t(double(count) * ratio_) + 256 : 8192);
    for (;;) {
        size_t used = 0, made = 0;
        soxr_process(resampler_, dac, count, &used, audio_.data(), audio_.size(), &made);
        write(audio_.data(), made);
        if (dac) {
            dac += used;
            count -= used;
            if (count == 0)
                break;
        } else if (made == 0) {
            break;
        }
    }
}

void WavRecorder::write(const float *audio, size_t count)
{
    if (count == 0)
        return;
    samples_ += count;
    if (sink_) {
        sink_(audio, count);
        return;
    }
    const auto channels = size_t(channels_);
    pcm_.resize(count * channels);
    for (size_t i = 0; i < count; ++i)
        std::fill_n(pcm_.begin() + ptrdiff_t(i * channels), channels, toPcm(audio[i], bits_));
    sf_write_short(file_, pcm_.data(), sf_count_t(count * channels));
}

void WavRecorder::close()
{
    if (!resampler_)
        return;
    resample(nullptr, 0);
    soxr_delete(resampler_);
    resampler_ = nullptr;
    if (file_)
        sf_close(file_);
    file_ = nullptr;
    sink_ = nullptr;
}

} // namespace dds
