// The board's clock and what the output makes of it, shared by the generator
// core, the firmware and the emulator's model.
#ifndef DDS_CLOCK_H
#define DDS_CLOCK_H

#include "../protocol/ddsprotocol.h"

#include <stdint.h>

namespace dds {

// One DAC sample every cyclesPerSample cycles of the 16 MHz crystal, from a
// timer interrupt: 158,416 samples a second, whatever else the board does.
// A prime period: no audio frequency of a few significant digits then has a
// whole number of samples per period, which would gather the 8-bit rounding
// into harmonics (at 160 kHz a 10 kHz sine's would reach -52 dBc).
constexpr uint32_t cpuHz = 16000000;
constexpr uint32_t cyclesPerSample = 101;
constexpr double sampleRate = double(cpuHz) / cyclesPerSample;

// The phase step per unit of tuning value in 16.16 fixed point: the host's
// N = f * 45 assumes 2^24 / 45 updates a second, the board makes sampleRate,
// so the step is N * 2^32 * cyclesPerSample / (45 * 16 MHz). Worked out by
// the compiler, so the board never divides.
constexpr uint32_t nominalStepPerTuning =
    uint32_t(((uint64_t(1) << 48) * cyclesPerSample + uint64_t(ddsproto::tuningPerHz) * cpuHz / 2)
             / (uint64_t(ddsproto::tuningPerHz) * cpuHz));

} // namespace dds

#endif
