// A recording from an ALSA capture device ("default", "hw:1", "pulse",
// "pipewire", ...) on a thread of its own, while the caller runs the sweep.
#ifndef DDSCTL_ALSACAPTURE_H
#define DDSCTL_ALSACAPTURE_H

#include "responseanalysis.h"

#include <QString>

#include <atomic>
#include <mutex>
#include <thread>

typedef struct _snd_pcm snd_pcm_t;

namespace response {

// The level at which a captured sample sits on the card's rail: 32-bit
// samples (wide) hold as many significant bits as the card has (24 for most,
// delivered in the top bits), 16-bit ones 16. significantBits of 0 or 32: all.
double captureClipLevel(bool wide, int significantBits);
// The WAV width that keeps such a capture exactly: 16, 24 or 32 bits.
int captureWavBits(bool wide, int significantBits);

class AlsaCapture
{
public:
    AlsaCapture() = default;
    ~AlsaCapture();
    AlsaCapture(const AlsaCapture &) = delete;
    AlsaCapture &operator=(const AlsaCapture &) = delete;

    // Opens the device at exactly rate and channels; false with *error that
    // says which of them the device refused. maxSeconds bounds the memory a
    // recording may take.
    bool open(const QString &device, unsigned rate, int channels, double maxSeconds, QString *error);
    void start();
    // Ends the recording; afterwards recording() holds all of it.
    void stop();
    const Recording &recording() const { return recording_; }
    // Set when frames were lost (an overrun) or the device failed: a gap
    // would shift every later point.
    QString failure() const;
    double seconds() const;

private:
    void run();

    snd_pcm_t *pcm_ = nullptr;
    bool wide_ = false; // 32-bit samples, else 16-bit
    size_t periodFrames_ = 0;
    size_t maxFrames_ = 0;
    Recording recording_;
    mutable std::mutex mutex_;
    QString failure_;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> frames_{0};
    std::thread thread_;
};

} // namespace response

#endif
