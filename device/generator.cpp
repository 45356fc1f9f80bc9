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

// Unsigned decimal without printf: the board's printf has no room for it.
unsigned writeDecimal(uint32_t value, char *out)
{
    char digits[10];
    unsigned n = 0;
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value);
    for (unsigned i = 0; i < n; ++i)
        out[i] = digits[n - 1 - i];
    return n;
}

char hexDigit(uint8_t v)
{
    return char(v < 10 ? '0' + v : 'A' + v - 10);
}

} // namespace

uint8_t Output::sample(uint32_t phase) const
{
    const uint8_t index = uint8_t(phase >> (ddsproto::phaseBits - 8));
    switch (wave) {
    case Wave::Sine: return DDS_TABLE_READ(sineTable, index);
    case Wave::Triangle: return DDS_TABLE_READ(triangleTable, index);
    case Wave::RampUp: return index;
    case Wave::RampDown: return uint8_t(255 - index);
    case Wave::Arbitrary: return table[index >> 1];
    case Wave::Off: break;
    }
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
    const uint32_t centiHz = (tuning * 100u + ddsproto::tuningPerHz / 2) / ddsproto::tuningPerHz;
    n += writeDecimal(centiHz / 100, out + n);
    out[n++] = '.';
    out[n++] = char('0' + centiHz / 10 % 10);
    out[n++] = char('0' + centiHz % 10);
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
