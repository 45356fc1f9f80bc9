#include "render.h"

#include <algorithm>

namespace dds {

void DacModel::follow(const Output &output)
{
    if (sweeping_ && output.sweeping && output.sweepSerial == output_.sweepSerial) {
        // The same sweep with a new table: the board takes it at a segment's start.
        std::copy(output.table, output.table + ddsproto::arbitraryTableSize, table_);
        tableWaiting_ = true;
        return;
    }
    output_ = output;
    oscillator_.follow(output);
    sweeping_ = output.sweeping;
    tableWaiting_ = false;
    if (sweeping_) {
        sweep_ = output.sweep;
        left_ = sweep_.length();
        swept_ = 0;
    }
}

void DacModel::render(uint8_t *out, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        if (sweeping_ && left_ == 0) {
            sweeping_ = sweep_.advance();
            oscillator_.step = sweep_.step();
            left_ = sweep_.length();
            if (tableWaiting_) {
                std::copy(table_, table_ + ddsproto::arbitraryTableSize, output_.table);
                tableWaiting_ = false;
            }
        }
        if (sweeping_) {
            --left_;
            ++swept_;
        }
        out[i] = oscillator_.next(output_);
    }
}

namespace {

constexpr int64_t wholeClock = 100000000; // hundredths of a ppm

} // namespace

double updatesPerSecondAt(int32_t clockCentiPpm)
{
    return sampleRate * double(wholeClock + clockCentiPpm) / double(wholeClock);
}

uint64_t samplesAfter(int64_t ns, int32_t clockCentiPpm)
{
    if (ns < 0)
        return 0;
    // One sample every cyclesPerSample / (cpuHz * (1 + error)) seconds, exactly,
    // in 128-bit arithmetic: an hour's count is right to the sample.
    using u128 = unsigned __int128;
    const u128 cycles = u128(ns) * cpuHz * u128(wholeClock + clockCentiPpm);
    return uint64_t(cycles / (u128(cyclesPerSample) * 1000000000u * u128(wholeClock))) + 1;
}

uint32_t phaseAfter(uint32_t tuning, int64_t ns)
{
    // Only the count's low 32 bits matter: the phase wraps at 2^32.
    return uint32_t(uint32_t(samplesAfter(ns)) * stepFor(tuning));
}

uint8_t outputAt(const Output &output, int64_t ns)
{
    return ns < 0 ? uint8_t(0x80) : output.sample(phaseAfter(output.tuning, ns));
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
    const uint32_t step = stepFor(output.tuning);
    uint32_t phase = uint32_t(first) * step;
    for (size_t i = 0; i < count; ++i) {
        out[i] = output.sample(phase);
        phase += step;
    }
}

} // namespace dds
