// The files `ddsctl response` reads and writes beside its recordings
// (recordingfile.h): the sweep's JSON log and the results as CSV and JSON.
#ifndef DDSCTL_RESPONSEFILES_H
#define DDSCTL_RESPONSEFILES_H

#include "chirpanalysis.h"
#include "responseanalysis.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <vector>

namespace response {

// One JSON object a line: the {"sweep": {...}} header, then a point a line
// with hz, tuning, t_ms and step (other keys are ignored); a continuous
// sweep's header has time_s (and start_tuning, stop_tuning), and no points. False with *error
// naming the line that cannot be read.
bool parseSweepLog(const QByteArray &text, SweepLog *log, QString *error);
// A log is read as tables are, to a bound: more than this is no sweep's log.
constexpr qint64 maxSweepLogBytes = 64 * 1024 * 1024;
bool readSweepLog(const QString &path, SweepLog *log, QString *error);
// The header line for a sweep, as `ddsctl --json sweep` writes it.
QJsonObject sweepHeader(const SweepLog &log);
// The whole log in that form: the header, then a line per point.
QByteArray sweepLogText(const SweepLog &log, const QString &port);

// The CSV: a header line, then one line per point measured.
QByteArray responseCsv(const std::vector<PointResult> &points);
// A point as one JSON object (gain and phase only with a reference).
QJsonObject pointJson(const PointResult &point);
QString pointText(const PointResult &point);
// A chirp's response as CSV (hz,gain_db,phase_deg,h2_db..h5_db, a harmonic
// below the noise empty), as JSON (null there) and as a line of text.
QByteArray chirpCsv(const std::vector<ChirpPoint> &points);
QJsonObject chirpPointJson(const ChirpPoint &point);
QString chirpPointText(const ChirpPoint &point);
// Whether a point has figures worth writing out.
bool isMeasured(const PointResult &point);

} // namespace response

#endif
