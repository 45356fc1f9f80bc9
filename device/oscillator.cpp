#include "oscillator.h"

namespace dds {

namespace {

// 2^48 * cyclesPerSample / (45 * 16 MHz), rounded: worked out by the compiler,
// so the board never divides.
constexpr uint64_t loopCyclesPerTurn = uint64_t(ddsproto::tuningPerHz) * cpuHz;
constexpr uint64_t stepPerTuning =
    ((uint64_t(1) << 48) * cyclesPerSample + loopCyclesPerTurn / 2) / loopCyclesPerTurn;
static_assert(stepPerTuning < (uint64_t(1) << 32), "the pieces below assume a 32-bit factor");

} // namespace

uint32_t stepFor(uint32_t tuning)
{
    // (tuning * stepPerTuning + 2^15) >> 16 modulo 2^32, in 32-bit pieces: the
    // board runs this while its output holds, and 64-bit products are slow there.
    const uint32_t kHigh = uint32_t(stepPerTuning >> 16), kLow = uint32_t(stepPerTuning & 0xFFFF);
    const uint32_t nHigh = tuning >> 16, nLow = tuning & 0xFFFF;
    return tuning * kHigh + nHigh * kLow + ((nLow * kLow + 0x8000) >> 16);
}

} // namespace dds
