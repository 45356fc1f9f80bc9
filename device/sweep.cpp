#include "sweep.h"

#include "oscillator.h"

#ifdef __AVR__
#include <avr/pgmspace.h>
#define DDS_FLASH PROGMEM // constants read from flash, as the RAM is short
// The board's stack is one page of 256 bytes (-mtiny-stack, so that no frame
// needs interrupts off): the small helpers are inlined, so that their frames
// do not stack up, and the routines deepest down keep their wide values in
// RAM of their own (none of them runs twice at once on the board).
#define DDS_INLINE __attribute__((always_inline)) inline
#define DDS_SCRATCH static
#else
#define DDS_FLASH
#define DDS_INLINE inline
#define DDS_SCRATCH
#endif

namespace dds {

namespace sweepmath {

namespace {

#ifdef __AVR__
Wide fromFlash(const Wide &w)
{
    return Wide{pgm_read_dword(&w.hi), pgm_read_dword(&w.lo)};
}
#else
Wide fromFlash(const Wide &w)
{
    return w;
}
#endif

constexpr Wide wideOf(uint64_t v)
{
    return Wide{uint32_t(v >> 32), uint32_t(v)};
}

// ln 2 in 8.56, rounded.
constexpr Wide ln2 = {0x00B17217, 0xF7D1CF7A};
// 2 in 8.56.
constexpr Wide two = {uint32_t(2) << 24, 0};

// 1 / n and 1 / n! in 8.56, worked out by the compiler (in integers, so
// that the board's 32-bit double plays no part).
constexpr Wide inverse(uint64_t n)
{
    return wideOf((uint64_t(1) << 56) / n);
}
constexpr uint64_t factorial(unsigned n)
{
    return n <= 1 ? 1 : n * factorial(n - 1);
}
constexpr unsigned expTerms = 9;
constexpr Wide inverseFactorial[expTerms + 1] DDS_FLASH = {
    inverse(factorial(0)), inverse(factorial(1)), inverse(factorial(2)), inverse(factorial(3)),
    inverse(factorial(4)), inverse(factorial(5)), inverse(factorial(6)), inverse(factorial(7)),
    inverse(factorial(8)), inverse(factorial(9)),
};
// The odd powers of atanh's series up to z^17.
constexpr unsigned atanhTerms = 8;
constexpr Wide inverseOdd[atanhTerms + 1] DDS_FLASH = {
    inverse(1),  inverse(3),  inverse(5),  inverse(7),  inverse(9),
    inverse(11), inverse(13), inverse(15), inverse(17),
};

// a * b as 64 bits into out, from 16-bit halves: the board multiplies those
// with its own instruction. A call of its own everywhere, so that the frames
// stacked on the board stay small.
__attribute__((noinline)) void multiplyInto(Wide &out, uint32_t a, uint32_t b)
{
#ifdef __AVR__
    // Byte by byte, a column of the product at a time into a three-byte sum
    // (t0 the column's byte, t1 and t2 its carries): 16 mul instructions and
    // about 130 cycles, where the compiler's code of the lines below takes
    // five times that, and a logarithmic sweep's step needs three of these
    // while a segment plays. The bytes go out as the Wide's layout has them:
    // hi at offset 0, lo at 4, each least significant byte first.
    uint8_t t0, t1, t2, zero;
    static_assert(sizeof(Wide) == 8, "hi then lo, 32 bits each");
    asm volatile("clr %[zero]\n\t"
                 "mul %A[a], %A[b]\n\t"
                 "mov %[t0], r0\n\t"
                 "mov %[t1], r1\n\t"
                 "clr %[t2]\n\t"
                 "std Z+4, %[t0]\n\t"
                 "mov %[t0], %[t1]\n\t"
                 "mov %[t1], %[t2]\n\t"
                 "clr %[t2]\n\t"
                 "mul %A[a], %B[b]\n\t"
                 "add %[t0], r0\n\t"
                 "adc %[t1], r1\n\t"
                 "adc %[t2], %[zero]\n\t"
                 "mul %B[a], %A[b]\n\t"
                 "add %[t0], r0\n\t"
                 "adc %[t1], r1\n\t"
                 "adc %[t2], %[zero]\n\t"
                 "std Z+5, %[t0]\n\t"
                 "mov %[t0], %[t1]\n\t"
                 "mov %[t1], %[t2]\n\t"
                 "clr %[t2]\n\t"
                 "mul %A[a], %C[b]\n\t"
                 "add %[t0], r0\n\t"
                 "adc %[t1], r1\n\t"
                 "adc %[t2], %[zero]\n\t"
                 "mul %B[a], %B[b]\n\t"
                 "add %[t0], r0\n\t"
                 "adc %[t1], r1\n\t"
                 "adc %[t2], %[zero]\n\t"
                 "mul %C[a], %A[b]\n\t"
                 "add %[t0], r0\n\t"
                 "adc %[t1], r1\n\t"
                 "adc %[t2], %[zero]\n\t"
                 "std Z+6, %[t0]\n\t"
                 "mov %[t0], %[t1]\n\t"
                 "mov %[t1], %[t2]\n\t"
                 "clr %[t2]\n\t"
                 "mul %A[a], %D[b]\n\t"
                 "add %[t0], r0\n\t"
                 "adc %[t1], r1\n\t"
                 "adc %[t2], %[zero]\n\t"
                 "mul %B[a], %C[b]\n\t"
                 "add %[t0], r0\n\t"
                 "adc %[t1], r1\n\t"
                 "adc %[t2], %[zero]\n\t"
                 "mul %C[a], %B[b]\n\t"
                 "add %[t0], r0\n\t"
                 "adc %[t1], r1\n\t"
                 "adc %[t2], %[zero]\n\t"
                 "mul %D[a], %A[b]\n\t"
                 "add %[t0], r0\n\t"
                 "adc %[t1], r1\n\t"
                 "adc %[t2], %[zero]\n\t"
                 "std Z+7, %[t0]\n\t"
                 "mov %[t0], %[t1]\n\t"
                 "mov %[t1], %[t2]\n\t"
                 "clr %[t2]\n\t"
                 "mul %B[a], %D[b]\n\t"
                 "add %[t0], r0\n\t"
                 "adc %[t1], r1\n\t"
                 "adc %[t2], %[zero]\n\t"
                 "mul %C[a], %C[b]\n\t"
                 "add %[t0], r0\n\t"
                 "adc %[t1], r1\n\t"
                 "adc %[t2], %[zero]\n\t"
                 "mul %D[a], %B[b]\n\t"
                 "add %[t0], r0\n\t"
                 "adc %[t1], r1\n\t"
                 "adc %[t2], %[zero]\n\t"
                 "std Z+0, %[t0]\n\t"
                 "mov %[t0], %[t1]\n\t"
                 "mov %[t1], %[t2]\n\t"
                 "clr %[t2]\n\t"
                 "mul %C[a], %D[b]\n\t"
                 "add %[t0], r0\n\t"
                 "adc %[t1], r1\n\t"
                 "adc %[t2], %[zero]\n\t"
                 "mul %D[a], %C[b]\n\t"
                 "add %[t0], r0\n\t"
                 "adc %[t1], r1\n\t"
                 "adc %[t2], %[zero]\n\t"
                 "std Z+1, %[t0]\n\t"
                 "mov %[t0], %[t1]\n\t"
                 "mov %[t1], %[t2]\n\t"
                 "clr %[t2]\n\t"
                 "mul %D[a], %D[b]\n\t"
                 "add %[t0], r0\n\t"
                 "adc %[t1], r1\n\t"
                 "adc %[t2], %[zero]\n\t"
                 "std Z+2, %[t0]\n\t"
                 "mov %[t0], %[t1]\n\t"
                 "mov %[t1], %[t2]\n\t"
                 "clr %[t2]\n\t"
                 "std Z+3, %[t0]\n\t"
                 "clr __zero_reg__"
                 : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [zero] "=&r"(zero)
                 : [a] "r"(a), [b] "r"(b), "z"(&out)
                 : "r0", "memory");
#else
    const uint16_t aH = uint16_t(a >> 16), aL = uint16_t(a), bH = uint16_t(b >> 16), bL = uint16_t(b);
    const uint32_t lowLow = uint32_t(aL) * bL;
    const uint32_t middle = uint32_t(aL) * bH + (lowLow >> 16);
    const uint32_t middle2 = (middle & 0xFFFF) + uint32_t(aH) * bL;
    out.hi = uint32_t(aH) * bH + (middle >> 16) + (middle2 >> 16);
    out.lo = middle2 << 16 | (lowLow & 0xFFFF);
#endif
}

DDS_INLINE Wide add(const Wide &a, const Wide &b)
{
    Wide sum{a.hi + b.hi, a.lo + b.lo};
    sum.hi += sum.lo < a.lo;
    return sum;
}

// a - b for a >= b.
DDS_INLINE Wide subtract(const Wide &a, const Wide &b)
{
    Wide difference{a.hi - b.hi, a.lo - b.lo};
    difference.hi -= a.lo < b.lo;
    return difference;
}

DDS_INLINE bool less(const Wide &a, const Wide &b)
{
    return a.hi < b.hi || (a.hi == b.hi && a.lo < b.lo);
}

DDS_INLINE Wide halved(const Wide &a)
{
    return Wide{a.hi >> 1, a.lo >> 1 | a.hi << 31};
}

// a * n for a small n, the result below 2^64.
Wide times(const Wide &a, uint32_t n)
{
    Wide product;
    multiplyInto(product, a.lo, n);
    product.hi += a.hi * n;
    return product;
}

// a plus or minus b, each with its sign.
__attribute__((noinline)) Wide signedAdd(const Wide &a, bool aNegative, const Wide &b, bool bNegative,
                                         bool *negative)
{
    if (aNegative == bNegative) {
        *negative = aNegative;
        return add(a, b);
    }
    if (less(a, b)) {
        *negative = bNegative;
        return subtract(b, a);
    }
    *negative = aNegative;
    return subtract(a, b);
}

Wide multiplyQ56Flash(const Wide &a, const Wide &inFlash)
{
    return multiplyQ56Lean(a, fromFlash(inFlash));
}

} // namespace

Wide multiply(uint32_t a, uint32_t b)
{
    Wide product;
    multiplyInto(product, a, b);
    return product;
}

Wide multiplyQ56(const Wide &a, const Wide &b)
{
    // a * b is hi*hi 2^64 + (hi*lo + lo*hi) 2^32 + lo*lo: bits 56 up of the
    // first three, summed in words w1 (bits 32..63) to w3. The last one's
    // share is below 256 of the result's last places: 2^-24 of a step, 2^-48
    // of a ratio.
    Wide part;
    uint32_t w1, w2, w3;
    multiplyInto(part, a.hi, b.lo);
    w1 = part.lo;
    w2 = part.hi;
    w3 = 0;
    multiplyInto(part, a.lo, b.hi);
    w1 += part.lo;
    const uint32_t carry = w1 < part.lo;
    w2 += carry;
    w3 += w2 < carry;
    w2 += part.hi;
    w3 += w2 < part.hi;
    multiplyInto(part, a.hi, b.hi);
    w2 += part.lo;
    w3 += w2 < part.lo;
    w3 += part.hi;
    return Wide{w3 << 8 | w2 >> 24, w2 << 8 | w1 >> 24};
}

Wide multiplyQ56Lean(const Wide &a, const Wide &b)
{
    // The same products 16 bits at a time, each added into the 16-bit limbs
    // of the whole product: a loop with little to keep, where the setup of a
    // sweep nests calls deepest on the board.
    DDS_SCRATCH uint16_t limbs[8], x[4], y[4];
    x[0] = uint16_t(a.lo), x[1] = uint16_t(a.lo >> 16), x[2] = uint16_t(a.hi), x[3] = uint16_t(a.hi >> 16);
    y[0] = uint16_t(b.lo), y[1] = uint16_t(b.lo >> 16), y[2] = uint16_t(b.hi), y[3] = uint16_t(b.hi >> 16);
    for (uint8_t k = 0; k < 8; ++k)
        limbs[k] = 0;
    for (uint8_t i = 0; i < 4; ++i) {
        for (uint8_t j = i < 2 ? 2 : 0; j < 4; ++j) { // not lo * lo, as multiplyQ56
            uint32_t carry = uint32_t(x[i]) * y[j];
            for (uint8_t k = uint8_t(i + j); carry && k < 8; ++k) {
                carry += limbs[k];
                limbs[k] = uint16_t(carry);
                carry >>= 16;
            }
        }
    }
    return Wide{limbs[5] >> 8 | uint32_t(limbs[6]) << 8 | uint32_t(limbs[7]) << 24,
                limbs[3] >> 8 | uint32_t(limbs[4]) << 8 | uint32_t(limbs[5]) << 24};
}

Wide divide(const Wide &dividend, uint8_t shift, uint32_t d)
{
    Wide a, quotient;
    a = dividend;
    quotient = Wide();
    // Long division a bit at a time, the dividend shifted out at the top:
    // the remainder stays below d < 2^31, so shifting it cannot overflow.
    uint32_t remainder = 0;
    const uint8_t bits = uint8_t(64 + shift);
    for (uint8_t i = 0; i < bits; ++i) {
        remainder = remainder << 1 | a.hi >> 31;
        a.hi = a.hi << 1 | a.lo >> 31;
        a.lo <<= 1;
        quotient.hi = quotient.hi << 1 | quotient.lo >> 31;
        quotient.lo <<= 1;
        if (remainder >= d) {
            remainder -= d;
            quotient.lo |= 1;
        }
    }
    return quotient;
}

void atanhArgument(uint32_t from, uint32_t to, LogParts *parts)
{
    parts->negative = to < from;
    const uint32_t a = parts->negative ? from : to;
    uint32_t b = parts->negative ? to : from;
    // a / b = 2^n * a / b' with a / b' within 1/sqrt(2) .. sqrt(2): the
    // series of atanh((a - b') / (a + b')) then gains 5 bits a term.
    uint32_t n = 0;
    while (b << 1 <= a) {
        b <<= 1;
        ++n;
    }
    DDS_SCRATCH Wide square, other;
    multiplyInto(square, a, a);
    multiplyInto(other, b, b);
    other = add(other, other);
    if (less(other, square)) {
        b <<= 1;
        ++n;
    }
    parts->octaves = n;
    parts->below = a < b;
    parts->z = divide(Wide{0, parts->below ? b - a : a - b}, 56, a + b);
}

Wide twiceAtanh(const Wide &z)
{
    Wide zz, sum, power;
    zz = multiplyQ56Lean(z, z);
    sum = z;
    power = z;
    for (unsigned term = 1; term <= atanhTerms; ++term) {
        power = multiplyQ56Lean(power, zz);
        sum = add(sum, multiplyQ56Flash(power, inverseOdd[term]));
    }
    return add(sum, sum);
}

Wide octavesPlus(uint32_t octaves, const Wide &rest, bool below)
{
    Wide sum; // octaves ln 2, by additions: there are at most 22
    for (uint32_t i = 0; i < octaves; ++i)
        sum = add(sum, ln2);
    return below ? subtract(sum, rest) : add(sum, rest);
}

Wide logRatio(uint32_t from, uint32_t to, bool *negative)
{
    LogParts parts;
    atanhArgument(from, to, &parts);
    *negative = parts.negative;
    return octavesPlus(parts.octaves, twiceAtanh(parts.z), parts.below);
}

Wide expMinusOne(const Wide &exponent, bool negative, bool *resultNegative)
{
    DDS_SCRATCH Wide x, sum, power;
    x = exponent;
    // e^x - 1 of x / 2^halvings below 1/16 by its series, then doubled back:
    // e^2y - 1 = (e^y - 1)(2 + e^y - 1), which keeps a small result exact.
    unsigned halvings = 0;
    while (x.hi >= uint32_t(1) << 20) {
        x = halved(x);
        ++halvings;
    }
    sum = x;
    power = x;
    bool sumNegative = negative, powerNegative = negative;
    for (unsigned term = 2; term <= expTerms; ++term) {
        power = multiplyQ56Lean(power, x);
        powerNegative = powerNegative != negative;
        sum = signedAdd(sum, sumNegative, multiplyQ56Flash(power, inverseFactorial[term]), powerNegative,
                        &sumNegative);
    }
    for (; halvings > 0; --halvings) {
        bool factorNegative = false;
        DDS_SCRATCH Wide factor;
        factor = signedAdd(two, false, sum, sumNegative, &factorNegative);
        sum = multiplyQ56Lean(sum, factor);
    }
    *resultNegative = sumNegative && (sum.hi | sum.lo) != 0;
    return sum;
}

} // namespace sweepmath

using namespace sweepmath;

namespace {

// 10^8 hundredths of a ppm: the whole clock.
constexpr uint32_t wholeClock = 100000000;

uint32_t rounded(const Wide &step)
{
    return step.hi + (step.lo >> 31);
}

Wide plusOrMinus(const Wide &a, const Wide &b, bool minus)
{
    bool negative = false;
    return signedAdd(a, false, b, minus, &negative);
}

} // namespace

bool Sweep::valid(const SweepSettings &s)
{
    return s.ms >= minMs && s.ms <= maxMs && s.from <= maxTuning && s.to <= maxTuning
           && (!s.log || (s.from > 0 && s.to > 0));
}

bool Sweep::begin(const SweepSettings &settings, uint32_t stepPerTuning, int32_t calibration)
{
    if (!valid(settings))
        return false;
    settings_ = settings;
    // T seconds of a clock that runs c fast: T * 16 MHz * (1 + c) / 101 samples.
    const uint32_t clock =
        calibration == ddsproto::noCalibration ? wholeClock : uint32_t(int32_t(wholeClock) + calibration);
    samples_ = mulDivRounded(settings.ms * 160, clock, cyclesPerSample * 1000000);
    // The rest after whole segments: a last one of its own when 16 samples or
    // more (its successor, the end or the first, needs no working out), else
    // added to the last whole one (then at most 79 samples, 0.499 ms).
    const uint8_t rest = uint8_t(samples_ % segmentSamples);
    segments_ = samples_ / segmentSamples + (rest >= minLastSamples ? 1 : 0);
    lastLength_ = uint8_t(rest >= minLastSamples ? rest : segmentSamples + rest);
    const uint32_t fromStep = stepFor(settings.from, stepPerTuning);
    endStep_ = stepFor(settings.to, stepPerTuning);

    // Each segment plays the curve's step at its middle: the mean of a linear
    // one, within (ln r)^2 / 24 of the mean of an exponential one that rises
    // r times in a segment. The phase then follows the curve's.
    if (settings.log)
        planExponential(fromStep);
    else
        planLinear(fromStep);
    segment_ = 0;
    now_ = first_;
    ended_ = false;
    step_ = rounded(now_);
    return true;
}

void Sweep::planLinear(uint32_t fromStep)
{
    falling_ = endStep_ < fromStep;
    const uint32_t span = falling_ ? fromStep - endStep_ : endStep_ - fromStep;
    delta_ = divide(Wide{0, span}, 38, samples_); // span * 64 / samples, in 32.32
    first_ = plusOrMinus(Wide{fromStep, 0}, divide(Wide{0, span}, 37, samples_), falling_);
    // Twice the last segment's middle: 128 (segments - 1) + its length.
    const uint32_t part =
        mulDivRounded(span, 2 * segmentSamples * (segments_ - 1) + lastLength_, 2 * samples_);
    last_ = Wide{falling_ ? fromStep - part : fromStep + part, 0};
}

void Sweep::planExponential(uint32_t fromStep)
{
    // Each segment's step is the one before times e^lambda, lambda = ln(f2 / f1) * 64 / samples.
    // The members hold what is worked out on the way, and each step is a
    // call of its own: the board's stack is one page.
    DDS_SCRATCH LogParts parts;
    atanhArgument(settings_.from, settings_.to, &parts);
    falling_ = parts.negative;
    now_ = octavesPlus(parts.octaves, twiceAtanh(parts.z), parts.below); // ln(f2 / f1)
    bool negative = false;
    now_ = divide(now_, 6, samples_);                       // lambda
    last_ = expMinusOne(halved(now_), falling_, &negative); // e^(lambda / 2) - 1
    first_ = plusOrMinus(Wide{fromStep, 0}, multiplyQ56Lean(Wide{fromStep, 0}, last_), negative);
    bool factorNegative = false;
    delta_ = multiplyQ56Lean(last_, signedAdd(two, false, last_, negative, &factorNegative));
    // The last segment's middle lies (64 + its length) / 2 samples past the
    // middle of the one before it.
    now_ = Wide{now_.hi >> 7, now_.lo >> 7 | now_.hi << 25}; // divided first: lambda * 143 may pass 256
    now_ = times(now_, uint32_t(segmentSamples + lastLength_));
    last_ = expMinusOne(now_, falling_, &negative);
}

bool Sweep::advance()
{
    if (ended_)
        return false;
    if (isLast()) {
        if (settings_.repeat) {
            segment_ = 0;
            now_ = first_;
            step_ = rounded(now_);
        } else {
            ended_ = true;
            step_ = endStep_;
        }
        return !ended_;
    }
    // One product at most (the board works it out while a segment plays).
    ++segment_;
    if (!isLast()) {
        now_ = plusOrMinus(now_, settings_.log ? multiplyQ56(now_, delta_) : delta_, falling_);
        step_ = rounded(now_);
    } else if (settings_.log) {
        step_ = rounded(plusOrMinus(now_, multiplyQ56(now_, last_), falling_));
    } else {
        step_ = last_.hi;
    }
    return true;
}

} // namespace dds
