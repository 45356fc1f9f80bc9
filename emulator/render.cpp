#include "render.h"

namespace dds {

uint32_t phaseAfter(uint32_t tuning, int64_t ns)
{
    if (ns <= 0)
        return 0;
    // updates = ns * 2^24 / (45 * 1e9), exactly, in 128-bit arithmetic.
    using u128 = unsigned __int128;
    const u128 updates = (u128(ns) << ddsproto::phaseBits) / (u128(ddsproto::tuningPerHz) * 1000000000u);
    const uint32_t mask = (1u << ddsproto::phaseBits) - 1;
    return uint32_t((uint64_t(updates & mask) * tuning) & mask);
}

uint8_t outputAt(const Output &output, int64_t ns)
{
    return output.sample(phaseAfter(output.tuning, ns));
}

void render(const Output &output, unsigned rate, uint64_t first, uint8_t *out, size_t count)
{
    using u128 = unsigned __int128;
    for (size_t i = 0; i < count; ++i) {
        const int64_t ns = int64_t(u128(first + i) * 1000000000u / rate);
        out[i] = outputAt(output, ns);
    }
}

void renderUpdates(const Output &output, uint64_t first, uint8_t *out, size_t count)
{
    const uint32_t mask = (1u << ddsproto::phaseBits) - 1;
    uint32_t phase = uint32_t(((first & mask) * output.tuning) & mask);
    for (size_t i = 0; i < count; ++i) {
        out[i] = output.sample(phase);
        phase = (phase + output.tuning) & mask;
    }
}

} // namespace dds
