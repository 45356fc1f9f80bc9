// File names, arguments and the environment are bytes on Linux, not always
// UTF-8 (a name copied from an old Latin-1 disk, a camera's card). Qt decodes
// them with the locale's codec, which under a UTF-8 locale turns each byte that
// is not UTF-8 into U+FFFD: such a file cannot be opened by the name given,
// and a file written is named otherwise. Here such a byte becomes one of
// U+DC80..U+DCFF, a lone low surrogate that no UTF-8 text decodes to, and goes
// back to the same byte when the name is encoded again.
#ifndef DDSCTL_NAMEBYTES_H
#define DDSCTL_NAMEBYTES_H

#include <QByteArray>
#include <QString>

namespace ddsctl {

// Bytes to text: UTF-8, with each byte that is not part of a well-formed
// sequence as U+DC00 + the byte.
QString decodeNameBytes(const char *bytes, int size);
// The way back: U+DC80..U+DCFF (alone, not half of a pair) to its byte, the
// rest as UTF-8.
QByteArray encodeNameBytes(const QChar *text, int size);

// For a message: each such byte as \xFF, not as a "?" that could be one.
QString shownBytes(const QString &text);

// Under a UTF-8 locale, makes the locale's codec the one above, so that
// QCoreApplication::arguments(), QFile and every QFile::encodeName() keep
// names byte for byte. Other locales (Latin-1, C) are lossless already and
// are left alone. Called once the application object is made.
void keepNamesAsBytes();

} // namespace ddsctl

#endif
