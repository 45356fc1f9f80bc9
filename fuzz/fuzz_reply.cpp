// Reply bytes -> the shown text, checked against a byte-by-byte reference.
#include "frames.h"

#include <cstdlib>

using namespace ddslink;

// Removes CR LF pairs and cuts at the first NUL by its own scan, then aborts when cleanReply()
// gives another text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray reply(reinterpret_cast<const char *>(data), int(size));
    QByteArray kept;
    for (int i = 0; i < reply.size(); ++i) {
        // CR CR LF LF leaves CR LF: bytes brought together by a removal are not scanned again.
        if (reply[i] == '\r' && i + 1 < reply.size() && reply[i + 1] == '\n') {
            ++i;
            continue;
        }
        kept.append(reply[i]);
    }
    const int nul = kept.indexOf('\0');
    const QString expected = QString::fromUtf8(nul < 0 ? kept : kept.left(nul));
    const QString shown = cleanReply(reply);
    if (shown != expected || shown.contains(QChar(0)))
        std::abort();
    return 0;
}
