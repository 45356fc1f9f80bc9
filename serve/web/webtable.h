// The bodies PUT /api/table takes, each turned into the generator's 128
// bytes or refused with a reason: a table file, a CSV column, JSON values.
#ifndef DDSCTL_WEBTABLE_H
#define DDSCTL_WEBTABLE_H

#include <QByteArray>
#include <QString>

namespace ddsctl {

// text/plain: a table file, 128 lines of one whole number 0..255 each
// (LF or CR LF; blank lines at the end ignored).
bool tableFromText(const QByteArray &body, QByteArray *table, QString *error);

// text/csv: the first column as `ddsctl table from-csv` reads it, a header
// line skipped when its first cell is not a number, resampled to 128 points
// and scaled to 0..255.
bool tableFromCsv(const QByteArray &body, QByteArray *table, QString *error);

// application/json: {"values": [128 whole numbers 0..255]}.
bool tableFromJson(const QByteArray &body, QByteArray *table, QString *error);

} // namespace ddsctl

#endif
