// What the generator's DAC puts out, sample for sample as the board's output
// loop makes it (device/oscillator.h): sampleRate samples a second, counted
// exactly, so long renders do not drift.
#ifndef DDS_RENDER_H
#define DDS_RENDER_H

#include "generator.h"
#include "oscillator.h"

#include <cstddef>
#include <cstdint>

namespace dds {

// The DAC's updates a second: the board's sample rate.
constexpr double updatesPerSecond = sampleRate;

// The same for a board whose crystal runs clockCentiPpm hundredths of a ppm
// fast (dds-emulator --clock-ppm).
double updatesPerSecondAt(int32_t clockCentiPpm);

// The DAC's samples over a run of output changes: a waveform frame changes the
// step and keeps the phase, a break rests at mid-scale and starts the next
// waveform from phase 0, as on the board. A sweep changes the step at each of
// its segments as the board's does, and plays on at its stop tuning once it
// ends; a table loaded during it plays from its next segment on.
class DacModel
{
public:
    // Takes on the generator's output from the next sample on.
    void follow(const Output &output);
    // The next count samples.
    void render(uint8_t *out, size_t count);

    const Output &output() const { return output_; }
    uint32_t phase() const { return oscillator_.phase; }
    uint32_t step() const { return oscillator_.step; }
    // Whether a sweep plays, and the samples it has played in all.
    bool sweeping() const { return sweeping_; }
    uint64_t sweepSamples() const { return swept_; }

private:
    Output output_;
    Oscillator oscillator_;
    Sweep sweep_;
    bool sweeping_ = false;
    uint32_t left_ = 0; // samples left in the sweep's segment
    uint64_t swept_ = 0;
    bool tableWaiting_ = false;
    uint8_t table_[ddsproto::arbitraryTableSize] = {};
};

// The number of samples the DAC has made ns nanoseconds after a waveform
// started: the first comes at once. The clock as updatesPerSecondAt's.
uint64_t samplesAfter(int64_t ns, int32_t clockCentiPpm = 0);

// The accumulator's phase (a turn is 2^32) ns nanoseconds after the waveform
// started at phase 0 with this tuning value.
uint32_t phaseAfter(uint32_t tuning, int64_t ns);

// The output ns nanoseconds after the waveform started.
uint8_t outputAt(const Output &output, int64_t ns);

// count samples at rate Hz, the first being sample number first since the start.
void render(const Output &output, unsigned rate, uint64_t first, uint8_t *out, size_t count);

// The step sequence the DAC holds: its value after each update, count of them
// from update number first after the waveform started at phase 0.
void renderUpdates(const Output &output, uint64_t first, uint8_t *out, size_t count);

} // namespace dds

#endif
