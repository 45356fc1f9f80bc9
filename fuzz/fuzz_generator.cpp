// Any byte stream, at any pace, into the generator core: replies stay bounded
// and well formed, and the state stays valid.
#include "generator.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    dds::Generator g;
    uint32_t now = 0;
    // Pairs of bytes: the gap before the byte (scaled to reach past 1 s), then the byte.
    for (size_t i = 0; i + 1 < size; i += 2) {
        now += uint32_t(data[i]) * uint32_t(data[i]) / 16;
        char reply[dds::Generator::maxReply + 8];
        std::memset(reply, 0x55, sizeof reply);
        dds::Generator::Event event;
        const unsigned n = g.feed(data[i + 1], now, reply, &event);
        if (n > dds::Generator::maxReply || reply[dds::Generator::maxReply] != 0x55)
            std::abort();
        if (n && (n < 3 || reply[n - 2] != '\r' || reply[n - 1] != '\n'))
            std::abort();
        if (n && event != dds::Generator::Event::Frame)
            std::abort();
        if (g.pendingFrameBytes() >= ddsproto::frameSize || (g.loading() && g.pendingFrameBytes()))
            std::abort();
        if (uint8_t(g.output().wave) > uint8_t(dds::Wave::Arbitrary) || g.output().tuning > 0xFFFFFF)
            std::abort();
        const dds::Wave w = g.output().wave;
        if (event == dds::Generator::Event::Frame && g.lastFrame()[3] != data[i + 1])
            std::abort();
        if (w == dds::Wave::Off && g.output().sample(now * 977u & 0xFFFFFF) != 0x80)
            std::abort();
    }
    return 0;
}
