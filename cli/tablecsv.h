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

// The cells of one line; the separator is the first tab, else semicolon,
// else comma found outside double quotes (none: one cell). Cells are trimmed
// and unquoted.
QStringList csvCells(const QByteArray &line);

// A cell's number; with a semicolon or tab between cells a decimal comma is
// taken too. False for anything else, NaN and infinity included.
bool csvNumber(const QString &cell, double *value);

// The numbers of column (counted from 1) in file. Blank lines and lines
// starting with '#' are skipped; empty cells at the end of the column end it
// (a column shorter than its neighbours). False with *error naming the line
// and the cell for a non-numeric cell, a missing column, a binary file, no
// numbers at all or too much input.
bool readCsvColumn(QIODevice &file, int column, bool skipHeader, QVector<double> *values, QString *error);

} // namespace ddsctl

#endif
