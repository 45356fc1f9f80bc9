// The SCPI framer and parser on arbitrary bytes: no crash, no unbounded
// buffer, and every command either an error or a whole table when it is one.
#include "scpiparser.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    ddsctl::ScpiFramer framer;
    int overruns = 0;
    // Fed in two pieces, as a socket may split it.
    const int half = bytes.size() / 2;
    QVector<QByteArray> messages = framer.feed(bytes.left(half), &overruns);
    messages += framer.feed(bytes.mid(half), &overruns);
    if (framer.pending() > ddsctl::scpiMaxMessage)
        std::abort();
    messages.append(bytes); // the whole input as one message too
    for (const QByteArray &message : messages)
        for (const ddsctl::ScpiCommand &command : ddsctl::parseScpiMessage(message)) {
            if (command.error == 0 && command.header == ddsctl::ScpiHeader::Data && !command.query
                && command.table.size() != ddsctl::scpiTableSize)
                std::abort();
            if (command.error && ddsctl::scpiErrorText(command.error) == "Unknown error")
                std::abort();
        }
    return 0;
}
