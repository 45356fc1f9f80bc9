// The generator's output loop as arithmetic: the board's firmware runs it in
// assembly and the emulator in C++, and both must give the same samples.
#ifndef DDS_OSCILLATOR_H
#define DDS_OSCILLATOR_H

#include "generator.h"

#include <stdint.h>

namespace dds {

// The board's clock and the loop's fixed length: one DAC sample every
// cyclesPerSample cycles, 16 MHz / 59 = 271,186 samples a second.
constexpr uint32_t cpuHz = 16000000;
constexpr uint32_t cyclesPerSample = 59;
constexpr double sampleRate = double(cpuHz) / cyclesPerSample;

// The phase step per sample for tuning value N: the host's N = f * 45 assumes
// 2^24 / 45 updates a second, the loop makes sampleRate, so the step is
// N * 2^32 * 59 / (45 * 16 MHz), here in 16.16 fixed point: within 2e-8 of it.
uint32_t stepFor(uint32_t tuning);

// The phase accumulator: each sample adds the step, then plays the output at
// the new phase.
struct Oscillator {
    uint32_t phase = 0;
    uint32_t step = 0;

    // Takes on the generator's output after a frame: a waveform only changes
    // the step, so the phase carries on through a retune; a break rests and
    // the next waveform starts from phase 0.
    void follow(const Output &out)
    {
        if (out.wave == Wave::Off) {
            phase = 0;
            step = 0;
        } else {
            step = stepFor(out.tuning);
        }
    }

    uint8_t next(const Output &out)
    {
        phase += step;
        return out.sample(phase);
    }
};

} // namespace dds

#endif
