// Table file bytes -> the 128-byte table, checked against a plain reference
// reading of the same bytes: the window's reading, and ddsctl's strict one.
#include "tablefile.h"

#include <QBuffer>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

using namespace ddslink;

// Splits the input into lines with a plain scan of its own and aborts when the table readers
// disagree with it. The same bytes are read twice: line by line through readTableLine() and
// tableByte(), then whole through readTableStrict(), whose verdict, count and table must match
// referenceStrict(). A line ends at LF, CR or CR LF, and text left without an end counts as a last
// line only when it is not empty.
static std::vector<std::string> referenceLines(const std::string &text, size_t most = 128)
{
    std::vector<std::string> lines;
    std::string line;
    size_t i = 0;
    while (i < text.size() && lines.size() < most) {
        const char c = text[i++];
        if (c == '\n' || c == '\r') {
            if (c == '\r' && i < text.size() && text[i] == '\n')
                ++i;
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (lines.size() < most && !line.empty())
        lines.push_back(line);
    return lines;
}

// The strict rule: every line blank, a '#' comment or an integer in int's range.
static bool referenceStrict(const std::string &text, std::vector<int> *values)
{
    // A text has no more lines than bytes, so this limit is never reached and lines past the 128th
    // are judged too.
    for (const std::string &raw : referenceLines(text, text.size() + 1)) {
        const QByteArray line = QByteArray::fromStdString(raw).trimmed();
        // Length is tested on the raw line, so an overlong comment is refused, not skipped.
        if (raw.size() <= 4096 && (line.isEmpty() || line.startsWith('#')))
            continue;
        bool ok = raw.size() <= 4096 && !line.isEmpty();
        // A sign needs something after it: "-5" passes, "-" and "5-" do not.
        for (int i = 0; ok && i < line.size(); ++i)
            ok = (line[i] >= '0' && line[i] <= '9')
                 || (i == 0 && line.size() > 1 && (line[0] == '-' || line[0] == '+'));
        // strtoll sets errno on overflow but never clears it, so an old ERANGE would refuse a good
        // number.
        errno = 0;
        const long long value = ok ? std::strtoll(line.constData(), nullptr, 10) : 0;
        if (!ok || errno == ERANGE || value < INT_MIN || value > INT_MAX)
            return false;
        values->push_back(int(value));
    }
    return !values->empty();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    QBuffer file(&bytes);
    file.open(QIODevice::ReadOnly);
    const std::vector<std::string> expected = referenceLines(bytes.toStdString());
    for (size_t i = 0; i < 128; ++i) {
        const QByteArray line = readTableLine(file);
        if (line.size() > 4096)
            std::abort();
        std::string want = i < expected.size() ? expected[i] : std::string();
        if (want.size() > 4096)
            want.clear(); // an overlong line holds no number
        if (line.toStdString() != want)
            std::abort();
        // Text that is no number reads as 0; the low byte is kept, so 300 becomes 44 and -1
        // becomes 255.
        const int value =
            QString::fromUtf8(line.left(line.indexOf('\0') < 0 ? line.size() : line.indexOf('\0')))
                .toInt(nullptr, 10);
        if (tableByte(line) != char(value & 0xFF))
            std::abort();
    }

    QBuffer strictFile(&bytes);
    strictFile.open(QIODevice::ReadOnly);
    QByteArray table;
    QString error;
    int count = 0;
    std::vector<int> values;
    const bool accepted = readTableStrict(strictFile, &table, &count, &error);
    if (accepted != referenceStrict(bytes.toStdString(), &values))
        std::abort();
    if (accepted) {
        if (count != int(values.size()) || table.size() != 128)
            std::abort();
        // Numbers past the 128th add to count but not to the table; missing ones are 0.
        for (size_t i = 0; i < 128; ++i)
            if (table[int(i)] != char(i < values.size() ? values[i] & 0xFF : 0))
                std::abort();
    }
    return 0;
}
