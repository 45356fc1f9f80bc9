// The SCPI framer and parser on arbitrary bytes: no crash, no unbounded
// buffer, overruns placed among the messages, a message ended by a flag
// (VXI-11's END) wherever the scan is, and every command either an error or
// a whole table when it is one. What the raw socket refuses as HTTP is never
// a message whose every command parses.
#include "scpiguard.h"
#include "scpiparser.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    ddsctl::ScpiFramer framer;
    int overruns = 0;
    QVector<int> overrunAt;
    // Fed in two pieces, as a socket may split it, and ended as END ends it.
    const int half = bytes.size() / 2;
    QVector<QByteArray> messages = framer.feed(bytes.left(half), &overruns, &overrunAt);
    if (overrunAt.size() != overruns)
        std::abort();
    for (int k = 1; k < overrunAt.size(); ++k)
        if (overrunAt.at(k) < overrunAt.at(k - 1) || overrunAt.at(k) > messages.size())
            std::abort();
    messages += framer.feed(bytes.mid(half), &overruns);
    if (framer.pending() > ddsctl::scpiMaxMessage)
        std::abort();
    const QByteArray ended = framer.endMessage();
    if (framer.pending() != 0 || ended.size() > ddsctl::scpiMaxMessage)
        std::abort();
    if (!ended.isEmpty())
        messages.append(ended);
    messages.append(bytes); // the whole input as one message too
    for (const QByteArray &message : messages) {
        if (ddsctl::looksLikeHttp(message)) {
            const QVector<ddsctl::ScpiCommand> commands = ddsctl::parseScpiMessage(message);
            if (std::all_of(commands.cbegin(), commands.cend(),
                            [](const ddsctl::ScpiCommand &command) { return command.error == 0; }))
                std::abort();
        }
        bool answers = false;
        for (const ddsctl::ScpiCommand &command : ddsctl::parseScpiMessage(message)) {
            if (command.error == 0 && command.header == ddsctl::ScpiHeader::Data && !command.query
                && command.table.size() != ddsctl::scpiTableSize)
                std::abort();
            if (command.error && ddsctl::scpiErrorText(command.error) == "Unknown error")
                std::abort();
            answers = answers || (!command.error && command.query);
        }
        if (answers != ddsctl::scpiMessageQueries(message))
            std::abort();
    }
    return 0;
}
