// What the generator's DAC puts out over time, computed from the exact number
// of phase updates, so long renders do not drift.
#ifndef DDS_RENDER_H
#define DDS_RENDER_H

#include "generator.h"

#include <cstddef>
#include <cstdint>

namespace dds {

// Phase updates per second of the device's accumulator: 2^24 / 45.
constexpr double updatesPerSecond = double(1u << ddsproto::phaseBits) / ddsproto::tuningPerHz;

// The accumulator's phase ns nanoseconds after the waveform started at phase 0.
uint32_t phaseAfter(uint32_t tuning, int64_t ns);

// The output ns nanoseconds after the waveform started.
uint8_t outputAt(const Output &output, int64_t ns);

// count samples at rate Hz, the first being sample number first since the start.
void render(const Output &output, unsigned rate, uint64_t first, uint8_t *out, size_t count);

// The step sequence the DAC holds: its value after each phase update, count of
// them from update number first after the waveform started (updatesPerSecond a second).
void renderUpdates(const Output &output, uint64_t first, uint8_t *out, size_t count);

} // namespace dds

#endif
