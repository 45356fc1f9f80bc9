#include "responsefiles.h"

#include <QFile>
#include <QJsonDocument>
#include <QList>
#include <QSaveFile>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

namespace response {

bool parseSweepLog(const QByteArray &text, SweepLog *log, QString *error)
{
    *log = SweepLog();
    bool header = false;
    const QList<QByteArray> lines = text.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        if (line.isEmpty())
            continue;
        QJsonParseError parseError;
        const QJsonDocument doc = QJsonDocument::fromJson(line, &parseError);
        if (!doc.isObject()) {
            *error = QStringLiteral("line %1 is not a JSON object").arg(i + 1);
            return false;
        }
        const QJsonObject object = doc.object();
        if (object.contains(QLatin1String("sweep"))) {
            const QJsonObject plan = object.value(QLatin1String("sweep")).toObject();
            log->startHz = plan.value(QLatin1String("start")).toDouble();
            log->stopHz = plan.value(QLatin1String("stop")).toDouble();
            log->steps = plan.value(QLatin1String("steps")).toInt();
            log->log = plan.value(QLatin1String("log")).toBool();
            log->dwellMs = plan.value(QLatin1String("dwell_ms")).toDouble();
            log->wave = plan.value(QLatin1String("wave")).toString(QStringLiteral("sine")).toStdString();
            log->upDown = plan.value(QLatin1String("up_down")).toBool();
            log->repeat = plan.value(QLatin1String("repeat")).toInt(1);
            header = true;
            continue;
        }
        const QJsonValue tuning = object.value(QLatin1String("tuning"));
        const QJsonValue t = object.value(QLatin1String("t_ms"));
        if (!tuning.isDouble() || !t.isDouble()) {
            *error = QStringLiteral("line %1 has no tuning or t_ms").arg(i + 1);
            return false;
        }
        SweepLog::Point point;
        point.hz = object.value(QLatin1String("hz")).toDouble(playedHz(uint32_t(tuning.toDouble())));
        point.tuning = uint32_t(tuning.toDouble());
        point.tMs = t.toDouble();
        point.step = long(object.value(QLatin1String("step")).toDouble(double(log->points.size())));
        log->points.push_back(point);
    }
    if (!header) {
        *error = QStringLiteral(
            "no {\"sweep\": ...} header line (the log of `ddsctl --json sweep` starts with one)");
        return false;
    }
    if (!(log->dwellMs > 0)) {
        *error = QStringLiteral("the header gives no dwell_ms");
        return false;
    }
    if (log->points.empty()) {
        *error = QStringLiteral("no points in the log");
        return false;
    }
    return true;
}

bool readSweepLog(const QString &path, SweepLog *log, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return false;
    }
    const QByteArray text = file.read(maxSweepLogBytes + 1);
    if (text.size() > maxSweepLogBytes) {
        *error =
            QStringLiteral("%1: more than %2 MiB: not a sweep's log").arg(path).arg(maxSweepLogBytes >> 20);
        return false;
    }
    QString why;
    if (!parseSweepLog(text, log, &why)) {
        *error = QStringLiteral("%1: %2").arg(path, why);
        return false;
    }
    return true;
}

QJsonObject sweepHeader(const SweepLog &log)
{
    QJsonObject plan{
        {QStringLiteral("start"), log.startHz},    {QStringLiteral("stop"), log.stopHz},
        {QStringLiteral("steps"), log.steps},      {QStringLiteral("log"), log.log},
        {QStringLiteral("dwell_ms"), log.dwellMs}, {QStringLiteral("wave"), QString::fromStdString(log.wave)},
        {QStringLiteral("up_down"), log.upDown},   {QStringLiteral("repeat"), log.repeat}};
    return QJsonObject{{QStringLiteral("sweep"), plan}};
}

QByteArray sweepLogText(const SweepLog &log, const QString &port)
{
    QByteArray text = QJsonDocument(sweepHeader(log)).toJson(QJsonDocument::Compact) + '\n';
    for (const SweepLog::Point &p : log.points)
        text += QJsonDocument(QJsonObject{{QStringLiteral("port"), port},
                                          {QStringLiteral("wave"), QString::fromStdString(log.wave)},
                                          {QStringLiteral("hz"), p.hz},
                                          {QStringLiteral("tuning"), qint64(p.tuning)},
                                          {QStringLiteral("t_ms"), p.tMs},
                                          {QStringLiteral("step"), qint64(p.step)}})
                    .toJson(QJsonDocument::Compact)
                + '\n';
    return text;
}

namespace {

// The level at which a converter of the file's format is at its rail.
double clipLevelOf(int format)
{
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

SoundFile openSound(const QString &path, SF_INFO *info, QString *error)
{
    SoundFile file(sf_open(QFile::encodeName(path).constData(), SFM_READ, info));
    if (!file)
        *error = QStringLiteral("%1: %2").arg(path, QString::fromUtf8(sf_strerror(nullptr)));
    else if (info->channels < 1 || info->samplerate < 1 || info->frames < 0)
        *error = QStringLiteral("%1: the header gives no channels, rate or length").arg(path);
    else
        return file;
    return nullptr;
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
    if (m->at + count > std::numeric_limits<int>::max() - 64)
        return 0; // a QByteArray holds up to 2 GiB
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
    // Blocks of about a MiB whatever the channel count; only the channels kept are stored.
    const sf_count_t blockFrames = std::max<sf_count_t>(1, (1 << 18) / info.channels);
    std::vector<float> block(size_t(blockFrames) * size_t(info.channels));
    sf_count_t got = 0;
    while (got < wanted) {
        const sf_count_t n = sf_readf_float(file.get(), block.data(), std::min(blockFrames, wanted - got));
        if (n <= 0)
            break;
        for (sf_count_t i = 0; i < n; ++i)
            for (int c : keep)
                r.samples.push_back(block[size_t(i) * size_t(info.channels) + size_t(c)]);
        got += n;
    }
    if (got < wanted) {
        *error = QStringLiteral("%1: the header claims %2 frames, the file holds %3: a damaged or cut file")
                     .arg(path)
                     .arg(qint64(info.frames))
                     .arg(qint64(got));
        return false;
    }
    *recording = std::move(r);
    return true;
}

bool wavBytes(const Recording &recording, int bits, QByteArray *bytes, QString *error)
{
    SF_INFO info{};
    info.samplerate = int(recording.rate);
    info.channels = recording.channels;
    info.format = SF_FORMAT_WAV
                  | (bits == 16   ? SF_FORMAT_PCM_16
                     : bits == 24 ? SF_FORMAT_PCM_24
                                  : SF_FORMAT_FLOAT);
    SF_VIRTUAL_IO io{memoryLength, memorySeek, memoryRead, memoryWrite, memoryTell};
    MemoryFile memory;
    SNDFILE *file = sf_open_virtual(&io, SFM_WRITE, &info, &memory);
    if (!file) {
        *error = QStringLiteral("cannot make a WAV: %1").arg(QString::fromUtf8(sf_strerror(nullptr)));
        return false;
    }
    const sf_count_t frames = sf_count_t(recording.frames());
    const bool whole = sf_writef_float(file, recording.samples.data(), frames) == frames;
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
    if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.flush() && file.commit())
        return true;
    *error = QStringLiteral("%1: %2").arg(path, file.errorString());
    return false;
}

bool isMeasured(const PointResult &point)
{
    return point.status == PointStatus::Measured || point.status == PointStatus::Clipped;
}

namespace {

QString number(double value, int decimals)
{
    return std::isnan(value) ? QString() : QString::number(value, 'f', decimals);
}

} // namespace

QByteArray responseCsv(const std::vector<PointResult> &points)
{
    QByteArray csv = QByteArrayLiteral("hz,tuning,level_dbfs,gain_db,phase_deg,thdn_db\n");
    for (const PointResult &p : points) {
        if (!isMeasured(p))
            continue;
        csv += QStringLiteral("%1,%2,%3,%4,%5,%6\n")
                   .arg(QString::number(p.hz, 'g', 10), QString::number(p.tuning), number(p.levelDbfs, 3),
                        number(p.gainDb, 3), number(p.phaseDeg, 2), number(p.thdnDb, 2))
                   .toUtf8();
    }
    return csv;
}

QJsonObject pointJson(const PointResult &p)
{
    QJsonObject o{{QStringLiteral("hz"), p.hz},
                  {QStringLiteral("tuning"), qint64(p.tuning)},
                  {QStringLiteral("step"), qint64(p.step)},
                  {QStringLiteral("level_dbfs"), std::round(p.levelDbfs * 1000) / 1000},
                  {QStringLiteral("thdn_db"), std::round(p.thdnDb * 100) / 100}};
    if (!std::isnan(p.gainDb)) {
        o.insert(QStringLiteral("gain_db"), std::round(p.gainDb * 1000) / 1000);
        o.insert(QStringLiteral("phase_deg"), std::round(p.phaseDeg * 100) / 100);
    }
    if (p.status == PointStatus::Clipped)
        o.insert(QStringLiteral("clipped"), true);
    return o;
}

QString pointText(const PointResult &p)
{
    QString text = QStringLiteral("%1 Hz  level %2 dBFS").arg(p.hz, 0, 'f', 2).arg(p.levelDbfs, 0, 'f', 2);
    if (!std::isnan(p.gainDb))
        text +=
            QStringLiteral("  gain %1 dB  phase %2 deg").arg(p.gainDb, 0, 'f', 2).arg(p.phaseDeg, 0, 'f', 1);
    text += QStringLiteral("  THD+N %1 dB").arg(p.thdnDb, 0, 'f', 1);
    if (p.status == PointStatus::Clipped)
        text += QStringLiteral("  CLIPPED");
    return text;
}

} // namespace response
