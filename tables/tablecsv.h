// One column of numbers from a CSV file, as a spreadsheet or a scope exports
// them: comma, semicolon or tab between cells, optionally a header line.
#ifndef DDSCTL_TABLECSV_H
#define DDSCTL_TABLECSV_H

#include <QString>
#include <QStringList>
#include <QVector>

class QIODevice;

namespace ddsctl {

// Bounds on what is read: a table is 128 points, and a source far larger
// than any export of one waveform is a mistake (a wrong file, /dev/zero).
constexpr qint64 maxCsvBytes = 64 * 1024 * 1024;
constexpr int maxCsvValues = 1000000;
constexpr int maxCsvLine = 64 * 1024;

// The separator a line shows outside double quotes: a tab, else a
// semicolon, else a comma; 0 for none.
char csvSeparator(const QByteArray &line);
// The cells of one line, trimmed and unquoted (separator 0: one cell).
QStringList csvCells(const QByteArray &line, char separator);

// A cell's number; a decimal comma is taken too, so semicolon- and
// tab-separated files from locales that write 1,5 read as they look. False
// for anything else, NaN and infinity included.
bool csvNumber(const QString &cell, double *value);

// The numbers of column (counted from 1) in file, split at the separator
// of its first line that shows one (a header too). Blank lines and lines
// starting with '#' are skipped; empty cells at the end of the column end it
// (a column shorter than its neighbours). False with *error naming the line
// and the cell for a non-numeric cell, a missing column, a binary file, no
// numbers at all or too much input.
bool readCsvColumn(QIODevice &file, int column, bool skipHeader, QVector<double> *values, QString *error);

} // namespace ddsctl

#endif
