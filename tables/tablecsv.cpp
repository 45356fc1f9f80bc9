/*
 * Reads one column of numbers from delimited text, with bounds on line length, total size and
 * value count. readCsvColumn() pulls checked lines from Lines, fixes the separator at the first
 * line that shows one, splits with csvCells() and converts with csvNumber(). The caller's error
 * string doubles as state: Lines::next() returns false both at the end and on a failure, and only
 * a non-empty text tells them apart. The values are handed over only when the whole input has been
 * accepted.
 */
#include "tablecsv.h"

#include <QIODevice>

#include <cmath>

namespace ddsctl {

namespace {} // namespace

char csvSeparator(const QByteArray &line)
{
    bool quoted = false;
    char found = 0;
    for (char c : line) {
        // Quotes hide separators that belong to a cell's text. Outside them a stronger separator
        // replaces a weaker one: in 1,5;2,5 the comma is found first, the semicolon takes over,
        // and the later comma changes nothing, so the commas remain decimal ones.
        if (c == '"')
            quoted = !quoted;
        else if (!quoted && (c == '\t' || c == ';' || c == ','))
            if (found == 0 || c == '\t' || (c == ';' && found == ','))
                found = c;
    }
    return found;
}

namespace {

QString unquoted(QString cell)
{
    cell = cell.trimmed();
    // The outer quotes go first, then each doubled quote inside becomes a single one: "a ""b"""
    // gives a "b". The size test keeps a lone quote from counting as both ends.
    if (cell.size() >= 2 && cell.startsWith(QLatin1Char('"')) && cell.endsWith(QLatin1Char('"')))
        cell = cell.mid(1, cell.size() - 2).replace(QLatin1String("\"\""), QLatin1String("\"")).trimmed();
    return cell;
}

// A cell as it can be shown in a message: printable and short.
QString shown(const QString &cell)
{
    QString text;
    for (QChar c : cell.left(40))
        text += c.isPrint() ? c : QChar(0xFFFD);
    return cell.size() > 40 ? text + QStringLiteral("...") : text;
}

// Reads lines up to a bound, so that a file with no line ends cannot fill memory.
struct Lines {
    QIODevice &file;
    qint64 taken = 0;
    int number = 0;
    QString *error;

    // False at the end or on an error (*error set then).
    bool next(QByteArray *line)
    {
        if (file.atEnd())
            return false;
        *line = file.readLine(maxCsvLine);
        ++number;
        taken += line->size();
        // An empty result before the end means that the read failed, because even a blank line
        // brings its LF.
        if (line->isEmpty() && !file.atEnd()) {
            *error = QStringLiteral("cannot read: %1").arg(file.errorString());
            return false;
        }
        // Checked after each bounded read, so input without an end is stopped at most one line's
        // bound past the limit.
        if (taken > maxCsvBytes) {
            *error = QStringLiteral("more than %1 MiB: not one waveform's data").arg(maxCsvBytes >> 20);
            return false;
        }
        if (line->contains('\0')) {
            *error = QStringLiteral("line %1 holds a NUL byte: not a text file").arg(number);
            return false;
        }
        // A missing LF with data still to come means readLine() stopped at its bound. A last line
        // without an LF is fine, as the file is at its end then.
        if (!line->endsWith('\n') && !file.atEnd()) {
            *error = QStringLiteral("line %1 is longer than %2 KiB: not a CSV file")
                         .arg(number)
                         .arg(maxCsvLine >> 10);
            return false;
        }
        while (line->endsWith('\n') || line->endsWith('\r'))
            line->chop(1);
        // readLine() ends lines at LF only: an old-Mac file comes as one line.
        if (line->contains('\r')) {
            *error = QStringLiteral("line %1 has a CR inside: use LF or CR LF line ends").arg(number);
            return false;
        }
        return true;
    }
};

} // namespace

QStringList csvCells(const QByteArray &line, char separator)
{
    const QString text = QString::fromUtf8(line);
    if (separator == 0)
        return {unquoted(text)};
    QStringList cells;
    QString cell;
    bool quoted = false;
    for (QChar c : text) {
        // The quote character stays in the cell for unquoted() to strip. A doubled quote flips the
        // state twice, which leaves it as it was.
        if (c == QLatin1Char('"'))
            quoted = !quoted;
        if (!quoted && c == QLatin1Char(separator)) {
            cells << unquoted(cell);
            cell.clear();
        } else {
            cell += c;
        }
    }
    // The last cell has no separator after it, so it is added here; a line ending in a separator
    // thus yields an empty last cell.
    cells << unquoted(cell);
    return cells;
}

bool csvNumber(const QString &cell, double *value)
{
    bool ok = false;
    double v = cell.toDouble(&ok);
    // The second try takes one comma as the decimal point: 1,5 becomes 1.5. Text with two commas,
    // or with a comma and a point such as 1,234.5, stays refused rather than guessed at.
    if (!ok && cell.count(QLatin1Char(',')) == 1 && !cell.contains(QLatin1Char('.')))
        v = QString(cell).replace(QLatin1Char(','), QLatin1Char('.')).toDouble(&ok);
    if (!ok || !std::isfinite(v))
        return false;
    *value = v;
    return true;
}

bool readCsvColumn(QIODevice &file, int column, bool skipHeader, QVector<double> *values, QString *error)
{
    Lines lines{file, 0, 0, error};
    QVector<double> out;
    QByteArray line;
    int endedAt = 0;    // the line where the column's empty tail began
    char separator = 0; // the first one seen holds for the file
    // Cleared because the check after the loop takes any text in it as a failure of this read.
    error->clear();
    while (lines.next(&line)) {
        if (line.trimmed().isEmpty() || line.trimmed().startsWith('#'))
            continue;
        if (separator == 0)
            separator = csvSeparator(line);
        // This skip comes after the separator is taken, so a header's separator counts for the
        // data below it.
        if (skipHeader && lines.number == 1)
            continue;
        const QStringList cells = csvCells(line, separator);
        // value() gives an empty string past the end of the list, so a row that is too short is
        // handled like an empty cell.
        const QString cell = cells.value(column - 1);
        if (cell.isEmpty()) {
            // Only a short row before any number or empty cell means that the column is missing;
            // later on it may be the column's end.
            if (cells.size() < column && endedAt == 0 && out.isEmpty()) {
                *error = QStringLiteral("line %1 has %2 column(s), not column %3")
                             .arg(lines.number)
                             .arg(cells.size())
                             .arg(column);
                return false;
            }
            if (endedAt == 0)
                endedAt = lines.number;
            continue;
        }
        double value;
        if (!csvNumber(cell, &value)) {
            *error = QStringLiteral("line %1, column %2: \"%3\" is not a number")
                         .arg(lines.number)
                         .arg(column)
                         .arg(shown(cell));
            if (lines.number == 1 && !skipHeader)
                *error += QStringLiteral(" (a header? --skip-header skips it)");
            return false;
        }
        if (endedAt != 0) {
            *error =
                QStringLiteral("line %1, column %2: empty cell inside the column").arg(endedAt).arg(column);
            return false;
        }
        if (out.size() == maxCsvValues) {
            *error = QStringLiteral("more than %1 values: not one waveform's data").arg(maxCsvValues);
            return false;
        }
        out.append(value);
    }
    if (!error->isEmpty())
        return false;
    if (out.isEmpty()) {
        *error = QStringLiteral("no numbers in column %1").arg(column);
        return false;
    }
    *values = out;
    return true;
}

} // namespace ddsctl
