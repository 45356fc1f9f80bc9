/*
 * Turns sweep logs and analysis results into text and back. Reading goes from file to bytes to a
 * line-by-line parse that fills one SweepLog, where the header line decides how the lines after it
 * are treated; writing builds the same JSON keys from a SweepLog, so a written log can be parsed
 * again. The result writers take one point, or a list for CSV, and treat NaN as "no figure": an
 * empty CSV field, a JSON null or missing key, or nothing in the text line.
 */
#include "responsefiles.h"

#include <QFile>
#include <QJsonDocument>
#include <QList>
#include <QStringList>

#include <cmath>

namespace response {

// Resets *log first and fills it as it goes, so after a false return it may hold the lines read
// before the failing one. Errors count lines from 1, blank ones included.
bool parseSweepLog(const QByteArray &text, SweepLog *log, QString *error)
{
    *log = SweepLog();
    // Looked at only after the loop, so the header need not come first for the parse to succeed;
    // lines before it are judged by a default SweepLog.
    bool header = false;
    const QList<QByteArray> lines = text.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        // Trimming drops the '\r' of CRLF files, and the empty piece after the last newline is
        // then skipped as blank.
        const QByteArray line = lines.at(i).trimmed();
        if (line.isEmpty())
            continue;
        QJsonParseError parseError;
        const QJsonDocument doc = QJsonDocument::fromJson(line, &parseError);
        // A line that fails to parse gives a null document, so this one test catches broken JSON
        // as well as arrays.
        if (!doc.isObject()) {
            *error = QStringLiteral("line %1 is not a JSON object").arg(i + 1);
            return false;
        }
        const QJsonObject object = doc.object();
        // A second header overwrites these fields but keeps the points already collected.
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
            log->timeS = plan.value(QLatin1String("time_s")).toDouble();
            // Read as a double because toInt falls back to its default above 2147483647, while a
            // tuning may use all 32 bits; a double holds each such value exactly. Without the key
            // the tuning is the start frequency times tuningPerHz, rounded down.
            log->startTuning = uint32_t(plan.value(QLatin1String("start_tuning"))
                                            .toDouble(std::floor(log->startHz * ddsproto::tuningPerHz)));
            log->stopTuning = uint32_t(plan.value(QLatin1String("stop_tuning"))
                                           .toDouble(std::floor(log->stopHz * ddsproto::tuningPerHz)));
            header = true;
            continue;
        }
        if (log->continuous())
            continue; // its start and end lines: the board keeps the time
        const QJsonValue tuning = object.value(QLatin1String("tuning"));
        const QJsonValue t = object.value(QLatin1String("t_ms"));
        // isDouble is false for a missing key and for a number written as a string. Only these two
        // keys are required; hz and step have fallbacks.
        if (!tuning.isDouble() || !t.isDouble()) {
            *error = QStringLiteral("line %1 has no tuning or t_ms").arg(i + 1);
            return false;
        }
        SweepLog::Point point;
        // Without hz, the frequency is worked out from the tuning.
        point.hz = object.value(QLatin1String("hz")).toDouble(playedHz(uint32_t(tuning.toDouble())));
        point.tuning = uint32_t(tuning.toDouble());
        point.tMs = t.toDouble();
        // Without a step, the point's index stands in: size() is taken before the push, so the
        // first point gets 0 and the third 2.
        point.step = long(object.value(QLatin1String("step")).toDouble(double(log->points.size())));
        log->points.push_back(point);
    }
    if (!header) {
        *error = QStringLiteral(
            "no {\"sweep\": ...} header line (the log of `ddsctl --json sweep` starts with one)");
        return false;
    }
    // A continuous sweep is complete with its header alone, so this must come before the checks on
    // dwell and points.
    if (log->continuous())
        return true;
    // A missing dwell_ms was read as 0 and ends up here.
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
        *error = QStringLiteral("cannot open %1: %2").arg(path, file.errorString());
        return false;
    }
    // Asking for one byte beyond the limit tells a file of exactly 64 MiB, which passes, from a
    // longer one, without reading the rest of it.
    const QByteArray text = file.read(maxSweepLogBytes + 1);
    if (text.size() > maxSweepLogBytes) {
        *error =
            QStringLiteral("%1: more than %2 MiB: not a sweep's log").arg(path).arg(maxSweepLogBytes >> 20);
        return false;
    }
    // The parser knows only line numbers, so the path is put in front here. Both strings go into
    // one arg call, which keeps a "%2" within the path from being taken for a placeholder.
    QString why;
    if (!parseSweepLog(text, log, &why)) {
        *error = QStringLiteral("%1: %2").arg(path, why);
        return false;
    }
    return true;
}

// The keys must stay those parseSweepLog looks up.
QJsonObject sweepHeader(const SweepLog &log)
{
    QJsonObject plan{
        {QStringLiteral("start"), log.startHz},    {QStringLiteral("stop"), log.stopHz},
        {QStringLiteral("steps"), log.steps},      {QStringLiteral("log"), log.log},
        {QStringLiteral("dwell_ms"), log.dwellMs}, {QStringLiteral("wave"), QString::fromStdString(log.wave)},
        {QStringLiteral("up_down"), log.upDown},   {QStringLiteral("repeat"), log.repeat}};
    // A stepped sweep's header leaves the tunings out; on reading they are derived again from
    // start and stop.
    if (log.continuous()) {
        plan.insert(QStringLiteral("time_s"), log.timeS);
        // Widened to qint64 so that tunings above 2147483647 stay positive.
        plan.insert(QStringLiteral("start_tuning"), qint64(log.startTuning));
        plan.insert(QStringLiteral("stop_tuning"), qint64(log.stopTuning));
    }
    return QJsonObject{{QStringLiteral("sweep"), plan}};
}

QByteArray sweepLogText(const SweepLog &log, const QString &port)
{
    // Compact output puts no line breaks inside an object, which the line-by-line parser depends
    // on.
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

// Clipped points count too: they are written out, and the JSON and text forms flag them.
bool isMeasured(const PointResult &point)
{
    return point.status == PointStatus::Measured || point.status == PointStatus::Clipped;
}

namespace {

// NaN gives an empty string, so a CSV row keeps its number of columns.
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
        // The order must match the header line above. Frequency gets ten significant digits rather
        // than fixed decimals, so 1000 is written as "1000".
        csv += QStringLiteral("%1,%2,%3,%4,%5,%6\n")
                   .arg(QString::number(p.hz, 'g', 10), QString::number(p.tuning), number(p.levelDbfs, 3),
                        number(p.gainDb, 3), number(p.phaseDeg, 2), number(p.thdnDb, 2))
                   .toUtf8();
    }
    return csv;
}

QJsonObject pointJson(const PointResult &p)
{
    // Scaling, rounding and dividing keeps a fixed number of decimals: -3.14159 becomes -3142,
    // then -3.142.
    QJsonObject o{{QStringLiteral("hz"), p.hz},
                  {QStringLiteral("tuning"), qint64(p.tuning)},
                  {QStringLiteral("step"), qint64(p.step)},
                  {QStringLiteral("level_dbfs"), std::round(p.levelDbfs * 1000) / 1000},
                  {QStringLiteral("thdn_db"), std::round(p.thdnDb * 100) / 100}};
    // The gain alone decides for both keys; phase is not tested separately.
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

QByteArray chirpCsv(const std::vector<ChirpPoint> &points)
{
    QByteArray csv = QByteArrayLiteral("hz,gain_db,phase_deg,h2_db,h3_db,h4_db,h5_db\n");
    for (const ChirpPoint &p : points) {
        // The harmonics follow in array order, so harmonicDb must match the h2 to h5 columns of
        // the header line.
        QStringList fields{QString::number(p.hz, 'f', 3), number(p.gainDb, 3), number(p.phaseDeg, 2)};
        for (double h : p.harmonicDb)
            fields << number(h, 2);
        csv += fields.join(QLatin1Char(',')).toUtf8() + '\n';
    }
    return csv;
}

QJsonObject chirpPointJson(const ChirpPoint &p)
{
    QJsonObject o{{QStringLiteral("hz"), std::round(p.hz * 1000) / 1000},
                  {QStringLiteral("gain_db"), std::round(p.gainDb * 1000) / 1000},
                  {QStringLiteral("phase_deg"), std::round(p.phaseDeg * 100) / 100}};
    for (int k = firstHarmonic; k <= lastHarmonic; ++k) {
        // The array starts at firstHarmonic, hence the offset: that harmonic is at index 0.
        const double h = p.harmonicDb[k - firstHarmonic];
        // A default QJsonValue is null, so the key is present even without a figure.
        o.insert(QStringLiteral("h%1_db").arg(k),
                 std::isnan(h) ? QJsonValue() : QJsonValue(std::round(h * 100) / 100));
    }
    return o;
}

QString chirpPointText(const ChirpPoint &p)
{
    QString text = QStringLiteral("%1 Hz  gain %2 dB  phase %3 deg")
                       .arg(p.hz, 0, 'f', 2)
                       .arg(p.gainDb, 0, 'f', 2)
                       .arg(p.phaseDeg, 0, 'f', 1);
    for (int k = firstHarmonic; k <= lastHarmonic; ++k) {
        const double h = p.harmonicDb[k - firstHarmonic];
        // Unlike the JSON form, a harmonic without a figure is left out altogether.
        if (!std::isnan(h))
            text += QStringLiteral("  H%1 %2 dB").arg(k).arg(h, 0, 'f', 1);
    }
    return text;
}

} // namespace response
