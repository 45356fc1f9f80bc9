// The arbitrary table's file: one integer a line, the first 128 lines used.
#ifndef DDSLINK_TABLEFILE_H
#define DDSLINK_TABLEFILE_H

#include <QByteArray>
#include <QString>

class QIODevice;

namespace ddslink {

constexpr int tableSize = 128;
// A line longer than this holds no number; the rest of it is skipped unread.
constexpr int maxTableLine = 4096;
// No table file comes near this; a source that goes on past it (/dev/zero, a
// FIFO that keeps writing) is not read to its end.
constexpr qint64 maxTableRead = 4 * 1024 * 1024;

QByteArray readTableLine(QIODevice &file); // one line without its CR/LF/CR LF end
char tableByte(const QByteArray &line);    // a line's value, low 8 bits

// Reads a whole table: 128 values, missing or unreadable lines 0. Returns
// false with a message in *error when the file cannot be opened or read, or
// runs past maxTableRead before its 128th line.
bool readTable(QIODevice &file, QByteArray *table, QString *error);
bool readTableFile(const QString &path, QByteArray *table, QString *error);

// ddsctl's reading, stricter than the window's: every line is an integer
// (taken modulo 256, as the window takes it), blank, or a '#' comment; CR LF,
// LF and CR line ends. Values past the 128th are counted, not used; missing
// ones are 0. False with *error ("not a table file: line 3 is not a number")
// for any other line, a binary file among them, no number at all, or more
// than maxTableRead.
// *values: how many numbers the file holds.
bool readTableStrict(QIODevice &file, QByteArray *table, int *values, QString *error);
bool readTableFileStrict(const QString &path, QByteArray *table, int *values, QString *error);

// The file form of a table: one value 0..255 a line, LF line ends.
QByteArray tableText(const QByteArray &table);

} // namespace ddslink

#endif
