/*
 * Records from an ALSA device into a float Recording on a worker thread. open() settles format,
 * channels, rate and buffer sizes; start() launches run(), which blocks in reads and appends
 * samples until stop() raises stopping_, or until it notes a failure and returns. The sample
 * vector grows without a lock, so recording() is to be read only once stop() has joined the
 * thread. failure_ is guarded by mutex_ and frames_ is atomic, so failure() and seconds() can be
 * polled meanwhile.
 */
#include "alsacapture.h"

#include <alsa/asoundlib.h>

#include <vector>

namespace response {

namespace {

QString alsaError(int code)
{
    return QString::fromUtf8(snd_strerror(code));
}

} // namespace

double captureClipLevel(bool wide, int significantBits)
{
    // A 24-bit card delivers its samples in a 32-bit container: its rails are
    // the 24-bit ones, as in a 24-bit WAV of the same sound.
    if (!wide)
        return railLevel(16);
    // ALSA answers with a negative code when the significant bits are unknown; that, like 0, falls
    // back to the full 32-bit rail.
    return railLevel(significantBits > 0 && significantBits < 32 ? significantBits : 32);
}

int captureWavBits(bool wide, int significantBits)
{
    if (!wide)
        return 16;
    // 20 significant bits go into a 24-bit WAV, while 25 to 32, or an unknown count, need 32.
    return significantBits > 0 && significantBits <= 24 ? 24 : 32;
}

AlsaCapture::~AlsaCapture()
{
    // The thread must be joined before the handle is closed, because run() reads from pcm_;
    // destroying a joinable std::thread would also terminate the program.
    stop();
    if (pcm_)
        snd_pcm_close(pcm_);
}

bool AlsaCapture::open(const QString &device, unsigned rate, int channels, double maxSeconds, QString *error)
{
    int code = snd_pcm_open(&pcm_, device.toUtf8().constData(), SND_PCM_STREAM_CAPTURE, 0);
    if (code < 0) {
        // Null keeps start(), stop() and the destructor off a handle that never opened. After the
        // later failures pcm_ stays set, and the destructor closes it.
        pcm_ = nullptr;
        *error = QStringLiteral("cannot open capture device %1: %2").arg(device, alsaError(code));
        return false;
    }
    snd_pcm_hw_params_t *hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_hw_params_any(pcm_, hw);
    snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    // 32-bit where the card has more than 16 bits, so nothing of it is lost.
    wide_ = snd_pcm_hw_params_set_format(pcm_, hw, SND_PCM_FORMAT_S32_LE) == 0;
    if (!wide_ && (code = snd_pcm_hw_params_set_format(pcm_, hw, SND_PCM_FORMAT_S16_LE)) < 0) {
        *error = QStringLiteral("%1 records neither 16- nor 32-bit samples: %2").arg(device, alsaError(code));
        return false;
    }
    if ((code = snd_pcm_hw_params_set_channels(pcm_, hw, unsigned(channels))) < 0) {
        *error = QStringLiteral("%1 cannot record %2 channel(s): %3")
                     .arg(device)
                     .arg(channels)
                     .arg(alsaError(code));
        return false;
    }
    // A direction of 0 accepts this rate only, not a neighbouring one; seconds() and the frame
    // limit both count on it.
    if ((code = snd_pcm_hw_params_set_rate(pcm_, hw, rate, 0)) < 0) {
        *error = QStringLiteral("%1 cannot record at %2 Hz: %3").arg(device).arg(rate).arg(alsaError(code));
        return false;
    }
    // Periods of about 20 ms in a buffer of half a second: room for a busy
    // machine without an overrun.
    snd_pcm_uframes_t period = rate / 50, buffer = rate / 2;
    // At 48000 Hz this asks for 960 frames a period and 24000 in the buffer. The device may settle
    // on other sizes, so the period is read back once the parameters are installed.
    snd_pcm_hw_params_set_period_size_near(pcm_, hw, &period, nullptr);
    snd_pcm_hw_params_set_buffer_size_near(pcm_, hw, &buffer);
    if ((code = snd_pcm_hw_params(pcm_, hw)) < 0) {
        *error = QStringLiteral("%1 cannot record at %2 Hz with %3 channel(s): %4")
                     .arg(device)
                     .arg(rate)
                     .arg(channels)
                     .arg(alsaError(code));
        return false;
    }
    snd_pcm_hw_params_get_period_size(hw, &period, nullptr);
    periodFrames_ = std::max<size_t>(period, 64);
    recording_ = Recording();
    recording_.rate = rate;
    recording_.channels = channels;
    recording_.clipLevel = captureClipLevel(wide_, snd_pcm_hw_params_get_sbits(hw));
    recording_.bits = captureWavBits(wide_, snd_pcm_hw_params_get_sbits(hw));
    maxFrames_ = size_t(maxSeconds * rate);
    // Reserves ten minutes at most; a longer recording makes the vector grow while capturing. At
    // 48000 Hz and 2 channels the cap is 57.6 million floats.
    recording_.samples.reserve(std::min<size_t>(maxFrames_, size_t(rate) * 600) * size_t(channels));
    return true;
}

void AlsaCapture::start()
{
    // A thread that ended by itself on a failure is still joinable, so stop() has to come before
    // another start().
    if (!pcm_ || thread_.joinable())
        return;
    stopping_ = false;
    snd_pcm_prepare(pcm_);
    snd_pcm_start(pcm_);
    thread_ = std::thread([this] { run(); });
}

void AlsaCapture::stop()
{
    // run() looks at the flag between reads, so the join can wait for the read in progress. The
    // device is dropped only after that.
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
    if (pcm_)
        snd_pcm_drop(pcm_);
}

QString AlsaCapture::failure() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
}

double AlsaCapture::seconds() const
{
    return recording_.rate ? double(frames_) / recording_.rate : 0;
}

void AlsaCapture::run()
{
    const size_t channels = size_t(recording_.channels);
    std::vector<int32_t> wide(wide_ ? periodFrames_ * channels : 0);
    std::vector<int16_t> narrow(wide_ ? 0 : periodFrames_ * channels);
    while (!stopping_) {
        const snd_pcm_sframes_t got = wide_ ? snd_pcm_readi(pcm_, wide.data(), periodFrames_)
                                            : snd_pcm_readi(pcm_, narrow.data(), periodFrames_);
        if (got == -EAGAIN || got == -EINTR)
            continue;
        if (got < 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            failure_ = got == -EPIPE
                           ? QStringLiteral("the recording lost frames (overrun) after %1 s")
                                 .arg(double(frames_) / recording_.rate, 0, 'f', 1)
                           : QStringLiteral("the capture device failed: %1").arg(alsaError(int(got)));
            return;
        }
        const size_t n = size_t(got) * channels;
        // Dividing by 2^15 or 2^31 puts the lowest code at exactly -1. The highest 16-bit code,
        // 32767, gives 0.99997, which is railLevel(16).
        for (size_t i = 0; i < n; ++i)
            recording_.samples.push_back(wide_ ? float(double(wide[i]) / 2147483648.0)
                                               : float(double(narrow[i]) / 32768.0));
        frames_ += size_t(got);
        // Checked after a whole read has been stored, so the recording can end up to one period
        // less a frame beyond maxFrames_.
        if (frames_ >= maxFrames_) {
            std::lock_guard<std::mutex> lock(mutex_);
            failure_ = QStringLiteral("the recording grew beyond the sweep's length; stopped");
            return;
        }
    }
}

} // namespace response
