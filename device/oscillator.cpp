#include "oscillator.h"

namespace dds {

namespace {

// 10^8 hundredths of a ppm: the whole clock.
constexpr uint32_t wholeClock = 100000000;

} // namespace

uint32_t stepFor(uint32_t tuning, uint32_t stepPerTuning)
{
    // (tuning * stepPerTuning + 2^15) >> 16 modulo 2^32, in 32-bit pieces: 64-bit
    // products are slow on the board.
    const uint32_t kHigh = stepPerTuning >> 16, kLow = stepPerTuning & 0xFFFF;
    const uint32_t nHigh = tuning >> 16, nLow = tuning & 0xFFFF;
    return tuning * kHigh + nHigh * kLow + ((nLow * kLow + 0x8000) >> 16);
}

uint32_t mulDivRounded(uint32_t a, uint32_t b, uint32_t d)
{
    // The 64-bit product a * b + d / 2 as high:low, from four 16-bit products.
    const uint32_t aH = a >> 16, aL = a & 0xFFFF, bH = b >> 16, bL = b & 0xFFFF;
    const uint32_t lowLow = aL * bL, cross1 = aH * bL, cross2 = aL * bH;
    uint32_t high = aH * bH + (cross1 >> 16) + (cross2 >> 16);
    uint32_t low = lowLow;
    const uint32_t crossLow1 = cross1 << 16, crossLow2 = cross2 << 16;
    low += crossLow1;
    high += low < crossLow1;
    low += crossLow2;
    high += low < crossLow2;
    low += d / 2;
    high += low < d / 2;
    // Long division a bit at a time, the dividend shifted out at the top: the
    // remainder stays below d < 2^31, so shifting it left cannot overflow.
    uint32_t remainder = 0, quotient = 0;
    for (uint8_t i = 0; i < 64; ++i) {
        remainder = remainder << 1 | high >> 31;
        high = high << 1 | low >> 31;
        low <<= 1;
        quotient <<= 1;
        if (remainder >= d) {
            remainder -= d;
            quotient |= 1;
        }
    }
    return quotient;
}

uint32_t calibratedStepPerTuning(int32_t centiPpm)
{
    if (centiPpm == ddsproto::noCalibration)
        return nominalStepPerTuning;
    return mulDivRounded(nominalStepPerTuning, wholeClock, uint32_t(int32_t(wholeClock) + centiPpm));
}

} // namespace dds
