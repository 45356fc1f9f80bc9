#include "tablefile.h"

#include <QFile>
#include <QIODevice>

#include <algorithm>

namespace ddslink {

namespace {

// Reads a table source and counts what it took, since a pipe or a device
// has no position to ask for.
struct LineReader {
    QIODevice &file;
    qint64 taken = 0;
    bool overlong = false; // the last line was longer than maxTableLine
    bool ended = false;    // the input ended (or reached maxTableRead) in the last line

    bool getChar(char *c)
    {
        if (taken >= maxTableRead || !file.getChar(c))
            return false;
        ++taken;
        return true;
    }

    // Takes what ends a line (LF, CR or CR LF) after c was read.
    bool takeLineEnd(char c)
    {
        if (c == '\r') {
            char next;
            if (file.peek(&next, 1) == 1 && next == '\n')
                getChar(&next);
            return true;
        }
        return c == '\n';
    }

    // Skips to the next line end in blocks, not a byte at a time, without
    // holding more than one block.
    void skipToLineEnd()
    {
        char block[16 * 1024];
        qint64 n;
        while (taken < maxTableRead && (n = file.peek(block, sizeof block)) > 0) {
            const char *end = std::find_if(block, block + n, [](char b) { return b == '\n' || b == '\r'; });
            file.skip(end - block);
            taken += end - block;
            if (end != block + n)
                return;
        }
    }

    QByteArray line()
    {
        QByteArray text;
        overlong = false;
        char c;
        while (getChar(&c)) {
            if (takeLineEnd(c))
                return text;
            if (text.size() == maxTableLine) {
                skipToLineEnd();
                if (getChar(&c))
                    takeLineEnd(c);
                overlong = true;
                return QByteArray(); // no number is this long
            }
            text.append(c);
        }
        ended = true;
        return text;
    }
};

} // namespace

QByteArray readTableLine(QIODevice &file)
{
    return LineReader{file}.line();
}

char tableByte(const QByteArray &line)
{
    QByteArray text = line;
    const int nul = text.indexOf('\0');
    if (nul >= 0)
        text.truncate(nul);
    const int value = QString::fromUtf8(text).toInt(nullptr, 10);
    return char(qint8(value));
}

bool readTable(QIODevice &file, QByteArray *table, QString *error)
{
    LineReader reader{file};
    QByteArray values(tableSize, '\0');
    for (int i = 0; i < tableSize; ++i) {
        values[i] = tableByte(reader.line());
        if (reader.taken >= maxTableRead) {
            *error = QStringLiteral("Not a table file: more than %1 MiB read before its %2 lines")
                         .arg(maxTableRead / (1024 * 1024))
                         .arg(tableSize);
            return false;
        }
    }
    *table = values;
    return true;
}

bool readTableFile(const QString &path, QByteArray *table, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return false;
    }
    return readTable(file, table, error);
}

namespace {

// A table line's integer, or false: digits with an optional sign, spaces
// around them allowed.
bool strictNumber(const QByteArray &line, int *value)
{
    const QByteArray text = line.trimmed();
    int digits = text.startsWith('-') || text.startsWith('+') ? 1 : 0;
    if (digits == text.size())
        return false;
    for (int i = digits; i < text.size(); ++i)
        if (text.at(i) < '0' || text.at(i) > '9')
            return false;
    bool ok = false;
    *value = text.toInt(&ok, 10);
    return ok;
}

} // namespace

bool readTableStrict(QIODevice &file, QByteArray *table, int *values, QString *error)
{
    LineReader reader{file};
    QByteArray read(tableSize, '\0');
    int count = 0;
    for (int number = 1; !reader.ended; ++number) {
        const QByteArray line = reader.line();
        if (reader.taken >= maxTableRead) {
            *error = QStringLiteral("not a table file: more than %1 MiB").arg(maxTableRead / (1024 * 1024));
            return false;
        }
        const QByteArray text = line.trimmed();
        if (!reader.overlong && (text.isEmpty() || text.startsWith('#')))
            continue;
        int value = 0;
        if (reader.overlong || !strictNumber(text, &value)) {
            *error = QStringLiteral("not a table file: line %1 is not a number").arg(number);
            return false;
        }
        if (count < tableSize)
            read[count] = char(qint8(value));
        ++count;
    }
    if (count == 0) {
        *error = QStringLiteral("not a table file: it holds no numbers");
        return false;
    }
    *table = read;
    *values = count;
    return true;
}

bool readTableFileStrict(const QString &path, QByteArray *table, int *values, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return false;
    }
    return readTableStrict(file, table, values, error);
}

QByteArray tableText(const QByteArray &table)
{
    QByteArray text;
    for (char value : table)
        text += QByteArray::number(uint8_t(value)) + '\n';
    return text;
}

} // namespace ddslink
