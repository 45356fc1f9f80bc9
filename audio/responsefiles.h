// The files `ddsctl response` reads and writes: the sweep's JSON log, WAV
// recordings (libsndfile) and the CSV of the results.
#ifndef DDSCTL_RESPONSEFILES_H
#define DDSCTL_RESPONSEFILES_H

#include "responseanalysis.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <vector>

namespace response {

// One JSON object a line: the {"sweep": {...}} header, then a point a line
// with hz, tuning, t_ms and step (other keys are ignored). False with *error
// naming the line that cannot be read.
bool parseSweepLog(const QByteArray &text, SweepLog *log, QString *error);
// A log is read as tables are, to a bound: more than this is no sweep's log.
constexpr qint64 maxSweepLogBytes = 64 * 1024 * 1024;
bool readSweepLog(const QString &path, SweepLog *log, QString *error);
// The header line for a sweep, as `ddsctl --json sweep` writes it.
QJsonObject sweepHeader(const SweepLog &log);
// The whole log in that form: the header, then a line per point.
QByteArray sweepLogText(const SweepLog &log, const QString &port);

// What a recording's header says.
struct WavInfo {
    unsigned rate = 0;
    int channels = 0;
    qint64 frames = 0;
    double clipLevel = 1.0;
};
bool readWavInfo(const QString &path, WavInfo *info, QString *error);
// The first maxFrames frames (all when below 0) of the channels listed (from
// 0, in that order; all when empty), read a block at a time: memory follows
// what the file holds, not what its header claims. False with *error naming
// the file when it cannot be read, or holds fewer frames than its header
// claims (a header that lies).
bool readWav(const QString &path, Recording *recording, QString *error, qint64 maxFrames = -1,
             const std::vector<int> &channels = {});
// bits: 16, 24 or 32 (float). The file's bytes (ddsctl's commands write them
// through their one output writer), and for tests and benchmarks the file.
bool wavBytes(const Recording &recording, int bits, QByteArray *bytes, QString *error);
bool writeWav(const QString &path, const Recording &recording, int bits, QString *error);

// The CSV: a header line, then one line per point measured.
QByteArray responseCsv(const std::vector<PointResult> &points);
// A point as one JSON object (gain and phase only with a reference).
QJsonObject pointJson(const PointResult &point);
QString pointText(const PointResult &point);
// Whether a point has figures worth writing out.
bool isMeasured(const PointResult &point);

} // namespace response

#endif
