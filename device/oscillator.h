// The generator's output as arithmetic: the board's firmware runs it in its
// sample interrupt and the emulator in C++, and both must give the same samples.
#ifndef DDS_OSCILLATOR_H
#define DDS_OSCILLATOR_H

#include "generator.h"

#include <stdint.h>

namespace dds {

// The phase step for tuning value N: (N * stepPerTuning + 2^15) >> 16, within
// 2e-8 of the exact step for the nominal factor.
uint32_t stepFor(uint32_t tuning, uint32_t stepPerTuning = nominalStepPerTuning);

// The factor for a clock that runs centiPpm hundredths of a ppm fast
// (ddsproto::noCalibration: the nominal one): nominal / (1 + centiPpm * 1e-8),
// rounded, in 32-bit pieces only (the board has neither a divider nor time
// for 64-bit library routines). Within 0.03 ppm of the exact factor.
uint32_t calibratedStepPerTuning(int32_t centiPpm);

// floor((a * b + d / 2) / d) for d below 2^31, in 32-bit pieces.
uint32_t mulDivRounded(uint32_t a, uint32_t b, uint32_t d);

// The phase accumulator: each sample adds the step, then plays the output at
// the new phase.
struct Oscillator {
    uint32_t phase = 0;
    uint32_t step = 0;

    // Takes on the generator's output after a frame: a waveform only changes
    // the step, so the phase carries on through a retune; a break rests and
    // the next waveform starts from phase 0. A sweep starts at its first
    // segment's step (the caller moves it on).
    void follow(const Output &out)
    {
        if (out.wave == Wave::Off) {
            phase = 0;
            step = 0;
        } else {
            step = out.sweeping ? out.sweep.step() : stepFor(out.tuning, out.stepPerTuning);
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
