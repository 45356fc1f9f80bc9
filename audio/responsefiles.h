// The files `ddsctl response` reads and writes: the sweep's JSON log, WAV
// recordings (libsndfile) and the CSV of the results.
#ifndef DDSCTL_RESPONSEFILES_H
#define DDSCTL_RESPONSEFILES_H

#include "responseanalysis.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace response {

// One JSON object a line: the {"sweep": {...}} header, then a point a line
// with hz, tuning, t_ms and step (other keys are ignored). False with *error
// naming the line that cannot be read.
bool parseSweepLog(const QByteArray &text, SweepLog *log, QString *error);
bool readSweepLog(const QString &path, SweepLog *log, QString *error);
// The header line for a sweep, as `ddsctl --json sweep` writes it.
QJsonObject sweepHeader(const SweepLog &log);
// The whole log in that form: the header, then a line per point.
QByteArray sweepLogText(const SweepLog &log, const QString &port);

bool readWav(const QString &path, Recording *recording, QString *error);
// bits: 16, 24 or 32 (float).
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
