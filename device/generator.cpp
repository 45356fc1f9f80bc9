#include "generator.h"

#include "wavetables.h"

#include <string.h>

namespace dds {

namespace {

unsigned copyText(const char *text, char *out, unsigned room)
{
    unsigned n = 0;
    while (text[n] && n < room) {
        out[n] = text[n];
        ++n;
    }
    return n;
}

unsigned appendLineEnd(char *out, unsigned n)
{
    out[n++] = '\r';
    out[n++] = '\n';
    return n;
}

#ifdef __AVR__
using uint24 = __uint24; // three bytes: a quarter less work per subtraction on the board
#else
using uint24 = uint32_t;
#endif

// 45 * 10^place: the whole hertz of a tuning value up to 2^24 have six places.
constexpr uint24 hertzDecades[] = {4500000, 450000, 45000, 4500, 450, 45};
// 45 * 10^place for the hundredths, from 100 * (N mod 45) + 22.
constexpr uint16_t hundredthDecades[] = {450, 45};
static_assert(hertzDecades[5] == ddsproto::tuningPerHz, "one decade per place");

// The decimal digits of x / units[last], rounded down, where units[i] is that
// divisor times 10^(last - i); the remainder stays in x. Long division by
// subtraction: the board has no divide instruction, and a reply is formatted
// while its output holds. Leading zeros are dropped when asked, but not a last
// zero.
template <typename T, unsigned places>
unsigned writeQuotient(T &x, const T (&units)[places], bool dropLeadingZeros, char *out)
{
    unsigned n = 0;
    for (unsigned place = 0; place < places; ++place) {
        const T unit = units[place];
        const T fiveUnits = T(T(unit << 2) + unit);
        char digit = '0';
        if (x >= fiveUnits) { // at most four subtractions left, not nine
            x -= fiveUnits;
            digit += 5;
        }
        while (x >= unit) {
            x -= unit;
            ++digit;
        }
        if (n > 0 || digit != '0' || !dropLeadingZeros || place + 1 == places)
            out[n++] = digit;
    }
    return n;
}

// The point of a fixed waveform at a phase: linear between the table's points,
// the phase's top byte picking the point and the next byte the way to the next
// one. Differences wrap in 16 bits, so a ramp's last step rises like the others.
uint8_t interpolate(const WaveTable &table, uint32_t phase)
{
    const uint8_t i = uint8_t(phase >> 24);
    const uint8_t f = uint8_t(phase >> 16);
    const uint16_t base = tablePoint(table, i);
    const int16_t slope = int16_t(uint16_t(tablePoint(table, uint8_t(i + 1)) - base));
    const int32_t product = int32_t(slope) * f;
    const int32_t along = product >= 0 ? product / 256 : (product - 255) / 256; // rounded down
    return uint8_t(uint16_t(base + along) >> 8);
}

char hexDigit(uint8_t v)
{
    return char(v < 10 ? '0' + v : 'A' + v - 10);
}

} // namespace

const WaveTable *waveTable(Wave wave)
{
    switch (wave) {
    case Wave::Sine: return &sineTable;
    case Wave::Triangle: return &triangleTable;
    case Wave::RampUp: return &rampUpTable;
    case Wave::RampDown: return &rampDownTable;
    case Wave::Arbitrary:
    case Wave::Off: break;
    }
    return nullptr;
}

uint8_t Output::sample(uint32_t phase) const
{
    if (wave == Wave::Arbitrary)
        return table[phase >> 25]; // exactly the values drawn, no interpolation
    if (const WaveTable *t = waveTable(wave))
        return interpolate(*t, phase);
    return 0x80;
}

const char *waveName(Wave wave)
{
    switch (wave) {
    case Wave::Sine: return "Sine";
    case Wave::Triangle: return "Tri";
    case Wave::RampUp: return "RampUp";
    case Wave::RampDown: return "RampDn";
    case Wave::Arbitrary: return "Arb";
    case Wave::Off: break;
    }
    return "Off";
}

unsigned formatFrequencyLine(Wave wave, uint32_t tuning, char *out)
{
    unsigned n = copyText(waveName(wave), out, 8);
    out[n++] = ' ';
    // N / 45 hertz: the whole hertz, then the rest's hundredths, rounded.
    uint24 rest = uint24(tuning);
    n += writeQuotient(rest, hertzDecades, true, out + n);
    out[n++] = '.';
    uint16_t hundredths = uint16_t(uint16_t(rest) * 100 + ddsproto::tuningPerHz / 2);
    n += writeQuotient(hundredths, hundredthDecades, false, out + n);
    n += copyText(" Hz", out + n, 3);
    return n;
}

Generator::Generator(const char *identLine)
    : identLine_(identLine)
{}

unsigned Generator::feed(uint8_t byte, uint32_t nowMs, char *reply, Event *event)
{
    const Event happened = take(byte, nowMs);
    if (event)
        *event = happened;
    return happened == Event::Frame ? this->reply(reply) : 0;
}

Generator::Event Generator::take(uint8_t byte, uint32_t nowMs)
{
    Event happened = Event::None;
    const uint32_t gap = nowMs - lastByteMs_;
    lastByteMs_ = nowMs;

    if (loading() && gap > loadGapMs) {
        loadCount_ = -1;
        happened = Event::LoadDropped;
    }
    if (loading()) {
        upload_[loadCount_++] = byte;
        if (loadCount_ == int16_t(ddsproto::arbitraryTableSize)) {
            // At once, so that a table lands whole; the board holds its output meanwhile.
            memcpy(output_.table, upload_, ddsproto::arbitraryTableSize);
            loadCount_ = -1;
            happened = Event::TableLoaded;
        }
        return happened;
    }

    if (have_ > 0 && gap > frameGapMs) {
        have_ = 0;
        happened = Event::FrameDropped;
    }
    frame_[have_++] = byte;
    if (have_ == ddsproto::frameSize) {
        have_ = 0;
        for (unsigned i = 0; i < ddsproto::frameSize; ++i)
            lastFrame_[i] = frame_[i];
        carryOut();
        happened = Event::Frame;
    }
    return happened;
}

void Generator::carryOut()
{
    switch (char(lastFrame_[0])) {
    case ddsproto::opBreak: output_.wave = Wave::Off; return;
    case ddsproto::opLoad: loadCount_ = 0; return;
    default: break;
    }
    const Wave wave = ddsproto::waveOfOpcode(char(lastFrame_[0]));
    if (wave != Wave::Off) {
        output_.wave = wave;
        output_.tuning = ddsproto::tuningOf(lastFrame_[1], lastFrame_[2], lastFrame_[3]);
    }
}

unsigned Generator::reply(char *out) const
{
    const uint8_t opcode = lastFrame_[0];
    switch (opcode) {
    case ddsproto::opBreak: // no line may answer a break: the program counts its identify line from before it
    case ddsproto::opLoad: return 0;
    case ddsproto::opIdentify: return appendLineEnd(out, copyText(identLine_, out, maxReply - 2));
    default: break;
    }
    if (ddsproto::waveOfOpcode(char(opcode)) == Wave::Off) {
        unsigned n = copyText("ERR ", out, 4);
        out[n++] = hexDigit(opcode >> 4);
        out[n++] = hexDigit(opcode & 0x0F);
        return appendLineEnd(out, n);
    }
    return appendLineEnd(out, formatFrequencyLine(output_.wave, output_.tuning, out));
}

} // namespace dds
