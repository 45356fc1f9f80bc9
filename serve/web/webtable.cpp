/*
 * Turns an uploaded body in one of three formats into the generator's table bytes. The text and
 * JSON readers demand exactly one whole number per point and refuse anything else, while the CSV
 * reader takes a column of any accepted length and has it resampled and scaled. Each assigns
 * *table only once the whole body has passed, so a refused upload leaves the caller's bytes alone.
 */
#include "webtable.h"

#include "tablecsv.h"
#include "tablefile.h"
#include "tablevalues.h"

#include <QBuffer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace ddsctl {

namespace {

bool wholeByte(double value)
{
    // The finite test turns away NaN and infinity; the comparison with floor() turns away
    // fractions such as 127.5.
    return std::isfinite(value) && value >= 0 && value <= 255 && value == std::floor(value);
}

// The first line with content shows whether the file starts with a header.
bool startsWithHeader(const QByteArray &body)
{
    for (QByteArray line : body.split('\n')) {
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const QStringList cells = csvCells(line, csvSeparator(line));
        double value = 0;
        // A first cell like "time" makes the line a header, and so does an empty one, since
        // neither reads as a number. Only this first line with content decides.
        return cells.isEmpty() || !csvNumber(cells.first(), &value);
    }
    return false;
}

} // namespace

bool tableFromText(const QByteArray &body, QByteArray *table, QString *error)
{
    QList<QByteArray> lines = body.split('\n');
    // split() yields an empty last piece after a final LF, so a proper file of 128 lines arrives
    // as 129 pieces.
    while (!lines.isEmpty() && lines.last().trimmed().isEmpty())
        lines.removeLast();
    if (lines.size() != ddslink::tableSize) {
        *error = QStringLiteral("a table file has %1 lines, one value each; this one has %2")
                     .arg(ddslink::tableSize)
                     .arg(lines.size());
        return false;
    }
    QByteArray bytes;
    for (int i = 0; i < lines.size(); ++i) {
        const QByteArray text = lines.at(i).trimmed();
        bool ok = false;
        const uint value = text.toUInt(&ok);
        // toUInt() accepts a leading plus sign, which this format does not, hence the separate
        // test.
        if (!ok || value > 255 || text.startsWith('+')) {
            *error = QStringLiteral("line %1: \"%2\" is not a whole number 0..255")
                         .arg(i + 1)
                         .arg(QString::fromUtf8(text.left(40)));
            return false;
        }
        bytes.append(char(value));
    }
    *table = bytes;
    return true;
}

bool tableFromCsv(const QByteArray &body, QByteArray *table, QString *error)
{
    // QBuffer wants a modifiable array, so it reads from a copy of the const body.
    QByteArray bytes = body;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QVector<double> values;
    if (!readCsvColumn(buffer, 1, startsWithHeader(body), &values, error))
        return false;
    *table = scaleToTable(resamplePeriod(values, ddslink::tableSize));
    return true;
}

bool tableFromJson(const QByteArray &body, QByteArray *table, QString *error)
{
    QJsonParseError parse;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parse);
    if (parse.error != QJsonParseError::NoError) {
        *error = QStringLiteral("not JSON: %1 at %2").arg(parse.errorString()).arg(parse.offset);
        return false;
    }
    const QJsonObject object = document.object();
    // object() is empty for a document that is an array, so these tests cover both a wrong outer
    // type and extra or missing keys.
    if (!document.isObject() || object.size() != 1 || !object.value(QStringLiteral("values")).isArray()) {
        *error = QStringLiteral("the body is {\"values\": [128 numbers 0..255]}");
        return false;
    }
    const QJsonArray values = object.value(QStringLiteral("values")).toArray();
    if (values.size() != ddslink::tableSize) {
        *error =
            QStringLiteral("\"values\" has %1 numbers, not %2").arg(values.size()).arg(ddslink::tableSize);
        return false;
    }
    QByteArray bytes;
    for (int i = 0; i < values.size(); ++i) {
        if (!values.at(i).isDouble() || !wholeByte(values.at(i).toDouble())) {
            *error = QStringLiteral("\"values\"[%1] is not a whole number 0..255").arg(i);
            return false;
        }
        // Going through int keeps values above 127 defined: 200 becomes the byte 0xC8, whereas a
        // double that does not fit a signed char has no defined conversion.
        bytes.append(char(int(values.at(i).toDouble())));
    }
    *table = bytes;
    return true;
}

} // namespace ddsctl
