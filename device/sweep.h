// A sweep the board runs by itself: the step of its phase accumulator
// changed every 0.2 ms along a linear or exponential curve, so that the
// frequency follows f(t) = f1 + (f2 - f1) t / T or f1 (f2 / f1)^(t / T) and
// the phase never jumps. Shared by the firmware, which hands each step to
// its sample interrupt, and the emulator, which plays the same steps.
//
// Integer arithmetic in 32-bit pieces only, wide values passed by reference:
// the board's compiler makes library calls of 64-bit arithmetic and passes
// wide arguments in registers the sample interrupt owns, and both sides must
// compute the very same steps.
#ifndef DDS_SWEEP_H
#define DDS_SWEEP_H

#include <stdint.h>

namespace dds {

// 64 bits as two halves. Fixed point as each use says (32.32 for a step with
// its fraction, 8.56 for the logarithms and ratios).
struct Wide {
    uint32_t hi = 0, lo = 0;
};

// What the sweep frames ask for.
struct SweepSettings {
    uint32_t from = 0, to = 0; // tuning values, f = N / 45 Hz
    uint32_t ms = 0;           // duration
    bool log = false;          // exponential, else linear
    bool repeat = false;       // from the start again at the end, until stopped
};

class Sweep
{
public:
    // The step changes every segmentSamples samples (0.40 ms); the last
    // segment takes the rest, 16 to 79 samples (0.10 to 0.499 ms), so that the
    // sweep lasts exactly samples() samples.
    static constexpr uint16_t segmentSamples = 64;
    static constexpr uint8_t minLastSamples = 16;
    static constexpr uint32_t minMs = 1, maxMs = 3600000;
    // The highest tuning value a sweep may reach: 50 kHz.
    static constexpr uint32_t maxTuning = 2250000;

    // Whether these settings make a sweep: 1 ms to 1 h, tunings up to
    // maxTuning, a logarithmic one from and to above 0 Hz.
    static bool valid(const SweepSettings &settings);

    // Works the sweep out for the board's step factor (device/clock.h) and
    // its clock correction (hundredths of a ppm, ddsproto::noCalibration for
    // none): the duration counts samples of a clock that runs that much fast.
    // Starts at the first segment; false (and nothing changed) for settings
    // that are not valid().
    bool begin(const SweepSettings &settings, uint32_t stepPerTuning, int32_t calibration);

    // The step of the segment playing, and its length in samples; once a
    // sweep that does not repeat has ended, the stop tuning's step.
    uint32_t step() const { return step_; }
    uint16_t length() const { return isLast() ? lastLength_ : segmentSamples; }
    // On to the next segment (from the last one, back to the first when the
    // sweep repeats); false once it has ended.
    bool advance();
    bool ended() const { return ended_; }

    const SweepSettings &settings() const { return settings_; }
    // The sweep's duration in samples.
    uint32_t samples() const { return samples_; }
    // The segments in one pass of the sweep.
    uint32_t segments() const { return segments_; }
    uint32_t segment() const { return segment_; }

private:
    bool isLast() const { return segment_ + 1 == segments_; }
    void planLinear(uint32_t fromStep);
    void planExponential(uint32_t fromStep);

    SweepSettings settings_;
    uint32_t samples_ = 0, segments_ = 0, segment_ = 0;
    uint32_t endStep_ = 0;
    uint8_t lastLength_ = 0;
    bool falling_ = false; // the tuning goes down
    bool ended_ = true;
    // The segment's step as 32.32, and what each segment adds to it (linear)
    // or multiplies it by less 1 (logarithmic, 8.56).
    Wide first_, delta_, now_;
    // The last segment's step: as it is (linear), or as the one before's
    // times 1 plus this (logarithmic, 8.56), its middle being off the grid.
    Wide last_;
    uint32_t step_ = 0;
};

// The arithmetic, for the tests.
namespace sweepmath {

// a * b as 64 bits.
Wide multiply(uint32_t a, uint32_t b);
// (a * b) >> 56 without the product of the low halves (below 256 of the
// result's last places): the 32.32 or 8.56 product of an 8.56 ratio. Both
// below 2^64 and the result too.
Wide multiplyQ56(const Wide &a, const Wide &b);
// The same result with a small stack frame and slower: the sweep's setup.
Wide multiplyQ56Lean(const Wide &a, const Wide &b);
// floor(a * 2^shift / d) for 0 < d < 2^31; the result must fit 64 bits.
Wide divide(const Wide &a, uint8_t shift, uint32_t d);
// ln(to / from) in 8.56, its sign apart; from and to above 0. In steps:
// ln(to / from) = octaves ln 2 +- 2 atanh(z) (minus when below), the parts
// from atanhArgument(), then octavesPlus(octaves, twiceAtanh(z), below).
Wide logRatio(uint32_t from, uint32_t to, bool *negative);
struct LogParts {
    Wide z;
    uint32_t octaves = 0;
    bool below = false, negative = false;
};
void atanhArgument(uint32_t from, uint32_t to, LogParts *parts);
Wide twiceAtanh(const Wide &z);
Wide octavesPlus(uint32_t octaves, const Wide &rest, bool below);
// e^x - 1 in 8.56 for |x| below 5, signs apart.
Wide expMinusOne(const Wide &x, bool negative, bool *resultNegative);

} // namespace sweepmath

} // namespace dds

#endif
