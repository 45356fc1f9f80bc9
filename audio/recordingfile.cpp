#include "recordingfile.h"

#include "responseanalysis.h"

#include <QFile>
#include <QSaveFile>

#include <sndfile.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

namespace response {

namespace {

// The level at which a converter of the file's format is at its rail.
double clipLevelOf(int format)
{
    // The mask leaves only the sample encoding, without container or byte order. Float and
    // compressed encodings take the default, full scale.
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_S8: return railLevel(8);
    case SF_FORMAT_PCM_16: return railLevel(16);
    case SF_FORMAT_PCM_24: return railLevel(24);
    case SF_FORMAT_PCM_32: return railLevel(32);
    default: return 1.0;
    }
}

struct CloseFile {
    void operator()(SNDFILE *file) const { sf_close(file); }
};
using SoundFile = std::unique_ptr<SNDFILE, CloseFile>;

// *error names the file: "cannot open PATH: REASON" as every input's, else
// what libsndfile makes of it.
SoundFile openSound(const QString &path, SF_INFO *info, QString *error)
{
    // Opened here, not by libsndfile, whose open errors read "System error : ...";
    // - is stdin, which libsndfile opens. libsndfile closes fd, on a failure too.
    SoundFile file;
    if (path == QLatin1String("-")) {
        file.reset(sf_open("-", SFM_READ, info));
    } else {
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            *error =
                QStringLiteral("cannot open %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
            return nullptr;
        }
        file.reset(sf_open_fd(fd, SFM_READ, info, SF_TRUE));
    }
    if (!file) {
        *error = QStringLiteral("%1: %2").arg(path, QString::fromUtf8(sf_strerror(nullptr)));
    } else if (info->channels < 1 || info->samplerate < 1 || info->frames < 0) {
        *error = QStringLiteral("%1: the header gives no channels, rate or length").arg(path);
    } else {
        return file;
    }
    return nullptr;
}

// Up to wanted frames of the channels kept, from where the file stands, in
// blocks of about a MiB whatever the channel count; only the channels kept
// are stored. The frames read.
sf_count_t readFrames(SNDFILE *file, const SF_INFO &info, sf_count_t wanted, const std::vector<int> &keep,
                      std::vector<float> *samples)
{
    // 2^18 floats of 4 bytes make the MiB: a stereo file gets 131072 frames a block. The lower
    // bound of 1 keeps the loop moving at very high channel counts.
    const sf_count_t blockFrames = std::max<sf_count_t>(1, (1 << 18) / info.channels);
    std::vector<float> block(size_t(blockFrames) * size_t(info.channels));
    sf_count_t got = 0;
    while (got < wanted) {
        const sf_count_t n = sf_readf_float(file, block.data(), std::min(blockFrames, wanted - got));
        if (n <= 0)
            break;
        // The order of keep is the order stored, so {1, 0} swaps a stereo pair. Its indices are
        // not checked here; the callers do that first.
        for (sf_count_t i = 0; i < n; ++i)
            for (int c : keep)
                samples->push_back(block[size_t(i) * size_t(info.channels) + size_t(c)]);
        got += n;
    }
    return got;
}

QString cutFile(qint64 claimed, qint64 held)
{
    return QStringLiteral("the header claims %1 frames, the file holds %2: a damaged or cut file")
        .arg(claimed)
        .arg(held);
}

// libsndfile's virtual I/O onto a growing byte array, so that a WAV is made in
// memory and written out whole.
struct MemoryFile {
    QByteArray bytes;
    sf_count_t at = 0;
};

sf_count_t memoryLength(void *user)
{
    return static_cast<MemoryFile *>(user)->bytes.size();
}

sf_count_t memorySeek(sf_count_t offset, int whence, void *user)
{
    auto *m = static_cast<MemoryFile *>(user);
    const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->at : m->bytes.size();
    // A position before the start is held at 0, but one beyond the end is kept, which is why
    // memoryRead() clamps its count at 0.
    m->at = std::max<sf_count_t>(0, base + offset);
    return m->at;
}

sf_count_t memoryRead(void *out, sf_count_t count, void *user)
{
    auto *m = static_cast<MemoryFile *>(user);
    const sf_count_t n = std::max<sf_count_t>(0, std::min<sf_count_t>(count, m->bytes.size() - m->at));
    memcpy(out, m->bytes.constData() + m->at, size_t(n));
    m->at += n;
    return n;
}

sf_count_t memoryWrite(const void *in, sf_count_t count, void *user)
{
    auto *m = static_cast<MemoryFile *>(user);
    // A count of 0 tells libsndfile that the write failed.
    if (m->at + count > std::numeric_limits<int>::max() - 64)
        return 0; // a QByteArray holds up to 2 GiB
    // Grows only when the write passes the end. libsndfile returns to the header once the length
    // is known, and that must overwrite bytes in place, not append.
    if (m->at + count > m->bytes.size())
        m->bytes.resize(int(m->at + count));
    memcpy(m->bytes.data() + m->at, in, size_t(count));
    m->at += count;
    return count;
}

sf_count_t memoryTell(void *user)
{
    return static_cast<MemoryFile *>(user)->at;
}

// Each sample as the nearest code of a bits-wide converter, in the top bits
// of an int as libsndfile takes them. libsndfile's own float writer scales
// by 2^(bits-1) - 1 and so moves every sample off the grid it is read back
// on, its rails too: a kept recording would analyse differently.
std::vector<int> sampleCodes(const std::vector<float> &samples, int bits)
{
    const double scale = std::ldexp(1.0, bits - 1);
    const int shift = 32 - bits;
    std::vector<int> codes(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        const double wanted = std::isnan(samples[i]) ? 0.0 : std::nearbyint(double(samples[i]) * scale);
        const double code = std::clamp(wanted, -scale, scale - 1);
        codes[i] = int(std::uint32_t(std::int64_t(code)) << shift);
    }
    return codes;
}

} // namespace

bool readWavInfo(const QString &path, WavInfo *wav, QString *error)
{
    SF_INFO info{};
    if (!openSound(path, &info, error))
        return false;
    wav->rate = unsigned(info.samplerate);
    wav->channels = info.channels;
    wav->frames = info.frames;
    wav->clipLevel = clipLevelOf(info.format);
    return true;
}

bool readWav(const QString &path, Recording *recording, QString *error, qint64 maxFrames,
             const std::vector<int> &channels)
{
    SF_INFO info{};
    const SoundFile file = openSound(path, &info, error);
    if (!file)
        return false;
    std::vector<int> keep = channels;
    if (keep.empty())
        for (int c = 0; c < info.channels; ++c)
            keep.push_back(c);
    for (int c : keep)
        if (c < 0 || c >= info.channels) {
            *error =
                QStringLiteral("%1: no channel %2 (the file has %3)").arg(path).arg(c + 1).arg(info.channels);
            return false;
        }
    const sf_count_t wanted = maxFrames < 0 ? info.frames : std::min<sf_count_t>(info.frames, maxFrames);
    Recording r;
    r.rate = unsigned(info.samplerate);
    r.channels = int(keep.size());
    r.clipLevel = clipLevelOf(info.format);
    const sf_count_t got = readFrames(file.get(), info, wanted, keep, &r.samples);
    if (got < wanted) {
        *error = QStringLiteral("%1: %2").arg(path, cutFile(info.frames, got));
        return false;
    }
    *recording = std::move(r);
    return true;
}

bool readChannel(const QString &path, int channel, double start, double seconds, Recording *recording,
                 QString *error)
{
    SF_INFO info{};
    const SoundFile file = openSound(path, &info, error);
    if (!file)
        return false;
    if (channel < 1 || channel > info.channels) {
        *error =
            QStringLiteral("%1: no channel %2: the file has %3").arg(path).arg(channel).arg(info.channels);
        return false;
    }
    if (info.frames <= 0) {
        *error = QStringLiteral("%1: the file holds no samples").arg(path);
        return false;
    }
    // In doubles first: a start of 1e300 s is past any end, not an overflow.
    const double firstFrame = std::round(start * info.samplerate);
    if (!(firstFrame >= 0 && firstFrame < double(info.frames))) {
        *error = QStringLiteral("%1: --start %2 s is past the end (%3 s)")
                     .arg(path)
                     .arg(start)
                     .arg(double(info.frames) / info.samplerate);
        return false;
    }
    const auto first = sf_count_t(firstFrame);
    if (first > 0 && sf_seek(file.get(), first, SEEK_SET) < 0) {
        *error = QStringLiteral("%1: %2").arg(path, QString::fromUtf8(sf_strerror(file.get())));
        return false;
    }
    const auto wanted =
        sf_count_t(std::min(double(info.frames - first), std::ceil(seconds * info.samplerate)));
    Recording r;
    r.rate = unsigned(info.samplerate);
    r.channels = 1;
    r.clipLevel = clipLevelOf(info.format);
    r.start = double(first) / info.samplerate;
    const sf_count_t got = readFrames(file.get(), info, wanted, {channel - 1}, &r.samples);
    // A pipe's header is written before its length is known.
    if (got < wanted && info.seekable) {
        *error = QStringLiteral("%1: %2").arg(path, cutFile(info.frames, first + got));
        return false;
    }
    *recording = std::move(r);
    return true;
}

bool wavBytes(const Recording &recording, int bits, QByteArray *bytes, QString *error)
{
    if (bits != 16 && bits != 24 && bits != 32) {
        *error = QStringLiteral("a WAV of %1-bit samples is not made here").arg(bits);
        return false;
    }
    SF_INFO info{};
    info.samplerate = int(recording.rate);
    info.channels = recording.channels;
    info.format = SF_FORMAT_WAV
                  | (bits == 16   ? SF_FORMAT_PCM_16
                     : bits == 24 ? SF_FORMAT_PCM_24
                                  : SF_FORMAT_PCM_32);
    SF_VIRTUAL_IO io{memoryLength, memorySeek, memoryRead, memoryWrite, memoryTell};
    MemoryFile memory;
    SNDFILE *file = sf_open_virtual(&io, SFM_WRITE, &info, &memory);
    if (!file) {
        *error = QStringLiteral("cannot make a WAV: %1").arg(QString::fromUtf8(sf_strerror(nullptr)));
        return false;
    }
    const std::vector<int> codes = sampleCodes(recording.samples, bits);
    const sf_count_t frames = sf_count_t(recording.frames());
    const bool whole = sf_writef_int(file, codes.data(), frames) == frames;
    sf_close(file);
    if (!whole) {
        *error = QStringLiteral("cannot make a WAV of the whole recording");
        return false;
    }
    *bytes = std::move(memory.bytes);
    return true;
}

bool writeWav(const QString &path, const Recording &recording, int bits, QString *error)
{
    QByteArray bytes;
    if (!wavBytes(recording, bits, &bytes, error))
        return false;
    QSaveFile file(path);
    // QSaveFile writes to a temporary file and commit() renames it to path; if a step before that
    // fails, a file already there stays as it was.
    if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.flush() && file.commit())
        return true;
    *error = QStringLiteral("%1: %2").arg(path, file.errorString());
    return false;
}

} // namespace response
