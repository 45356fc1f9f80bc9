// Table file bytes -> the 128-byte table, checked against a plain reference
// reading of the same bytes.
#include "tablefile.h"

#include <QBuffer>

#include <cstdlib>
#include <string>
#include <vector>

using namespace ddslink;

static std::vector<std::string> referenceLines(const std::string &text)
{
    std::vector<std::string> lines;
    std::string line;
    size_t i = 0;
    while (i < text.size() && lines.size() < 128) {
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
    if (lines.size() < 128 && !line.empty())
        lines.push_back(line);
    return lines;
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
        const int value =
            QString::fromUtf8(line.left(line.indexOf('\0') < 0 ? line.size() : line.indexOf('\0')))
                .toInt(nullptr, 10);
        if (tableByte(line) != char(value & 0xFF))
            std::abort();
    }
    return 0;
}
