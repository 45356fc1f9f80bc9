#include "generator.h"

#include "wavetables.h"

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

// 45 * 10^place for each decimal place of a frequency in hundredths of a hertz.
constexpr uint32_t tuningDecades[] = {450000000, 45000000, 4500000, 450000, 45000, 4500, 450, 45};
static_assert(tuningDecades[7] == ddsproto::tuningPerHz, "one decade per place");

// The decimal digits of x / 45, rounded down, at least minDigits of them.
// Long division by subtraction: the board has no divide instruction, and a
// reply is formatted while its output holds.
unsigned writeTuningQuotient(uint32_t x, unsigned minDigits, char *out)
{
    constexpr unsigned places = sizeof tuningDecades / sizeof tuningDecades[0];
    unsigned n = 0;
    for (unsigned place = 0; place < places; ++place) {
        const uint32_t unit = tuningDecades[place];
        char digit = '0';
        while (x >= unit) {
            x -= unit;
            ++digit;
        }
        if (n > 0 || digit != '0' || places - place <= minDigits)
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
    // Hundredths of a hertz, rounded: N <= 2^24 keeps N * 100 within 32 bits.
    n += writeTuningQuotient(tuning * 100u + ddsproto::tuningPerHz / 2, 3, out + n);
    out[n] = out[n - 1];
    out[n - 1] = out[n - 2];
    out[n - 2] = '.';
    ++n;
    n += copyText(" Hz", out + n, 3);
    return n;
}

Generator::Generator(const char *identLine)
    : identLine_(identLine)
{}

unsigned Generator::feed(uint8_t byte, uint32_t nowMs, char *reply, Event *event)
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
            for (unsigned i = 0; i < ddsproto::arbitraryTableSize; ++i)
                output_.table[i] = upload_[i];
            loadCount_ = -1;
            happened = Event::TableLoaded;
        }
        if (event)
            *event = happened;
        return 0;
    }

    if (have_ > 0 && gap > frameGapMs) {
        have_ = 0;
        happened = Event::FrameDropped;
    }
    frame_[have_++] = byte;
    unsigned n = 0;
    if (have_ == ddsproto::frameSize) {
        have_ = 0;
        for (unsigned i = 0; i < ddsproto::frameSize; ++i)
            lastFrame_[i] = frame_[i];
        n = runFrame(reply);
        happened = Event::Frame;
    }
    if (event)
        *event = happened;
    return n;
}

unsigned Generator::runFrame(char *reply)
{
    const uint8_t opcode = frame_[0];
    switch (opcode) {
    case ddsproto::opBreak:
        // No line may answer a break: the program counts its identify line from before it.
        output_.wave = Wave::Off;
        return 0;
    case ddsproto::opLoad: loadCount_ = 0; return 0;
    case ddsproto::opIdentify: return appendLineEnd(reply, copyText(identLine_, reply, maxReply - 2));
    default: break;
    }
    const Wave wave = ddsproto::waveOfOpcode(char(opcode));
    if (wave == Wave::Off) {
        unsigned n = copyText("ERR ", reply, 4);
        reply[n++] = hexDigit(opcode >> 4);
        reply[n++] = hexDigit(opcode & 0x0F);
        return appendLineEnd(reply, n);
    }
    output_.wave = wave;
    output_.tuning = ddsproto::tuningOf(frame_[1], frame_[2], frame_[3]);
    return appendLineEnd(reply, formatFrequencyLine(wave, output_.tuning, reply));
}

} // namespace dds
