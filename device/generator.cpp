#include "generator.h"

#include "oscillator.h"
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
// Hundredths of a ppm: the whole ppm of up to 2^23 have five places, then two.
constexpr uint24 wholePpmDecades[] = {10000000, 1000000, 100000, 10000, 1000, 100};
constexpr uint8_t hundredthPpmDecades[] = {10, 1};
// A sweep's milliseconds: up to 3600000, seven places.
constexpr uint24 msDecades[] = {1000000, 100000, 10000, 1000, 100, 10, 1};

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

// "Sweep Sine 5000 ms log repeat" for a sweep frame's bytes.
unsigned formatSweepLine(Wave wave, uint32_t value, char *out)
{
    unsigned n = copyText("Sweep ", out, 6);
    n += copyText(waveName(wave), out + n, 8);
    out[n++] = ' ';
    uint24 ms = uint24(value & ddsproto::sweepMsMask);
    n += writeQuotient(ms, msDecades, true, out + n);
    n += copyText((value & ddsproto::sweepLog) ? " ms log" : " ms lin", out + n, 7);
    if (value & ddsproto::sweepRepeat)
        n += copyText(" repeat", out + n, 7);
    return n;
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
        return tableCode(*t, phase);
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
    return formatTuningLine(waveName(wave), tuning, out);
}

unsigned formatTuningLine(const char *word, uint32_t tuning, char *out)
{
    unsigned n = copyText(word, out, 8);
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

unsigned formatCalibrationLine(int32_t centiPpm, char *out)
{
    unsigned n = copyText("CAL ", out, 4);
    if (centiPpm == ddsproto::noCalibration)
        return n + copyText("none", out + n, 4);
    out[n++] = centiPpm < 0 ? '-' : '+';
    uint24 rest = uint24(centiPpm < 0 ? -centiPpm : centiPpm);
    n += writeQuotient(rest, wholePpmDecades, true, out + n);
    out[n++] = '.';
    uint8_t hundredths = uint8_t(rest);
    n += writeQuotient(hundredths, hundredthPpmDecades, false, out + n);
    return n + copyText(" ppm", out + n, 4);
}

Generator::Generator(const char *identLine)
    : identLine_(identLine)
{}

void Generator::setCalibration(int32_t centiPpm)
{
    calibration_ = centiPpm;
    output_.stepPerTuning = calibratedStepPerTuning(centiPpm);
}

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
        if (carryOut()) {
            // Here rather than in carryOut(): the board's stack is one page,
            // and working a sweep out nests the deepest calls.
            if (sweepToWorkOut_)
                output_.sweep.begin(sweepSettings_, output_.stepPerTuning, calibration_);
            sweepToWorkOut_ = false;
            note_ = noteFor(lastFrame_);
        } else {
            note_ = ReplyNote();
            note_.kind = ReplyNote::error;
            note_.bytes[0] = lastFrame_[0];
        }
        happened = Event::Frame;
    }
    return happened;
}

bool Generator::carryOut()
{
    const char opcode = char(lastFrame_[0]);
    const uint32_t value = ddsproto::tuningOf(lastFrame_[1], lastFrame_[2], lastFrame_[3]);
    switch (opcode) {
    case ddsproto::opBreak:
        output_.wave = Wave::Off;
        output_.sweeping = false;
        return true;
    case ddsproto::opLoad: loadCount_ = 0; return true;
    case ddsproto::opSetCalibration: {
        const int32_t correction = ddsproto::calibrationOf(lastFrame_[1], lastFrame_[2], lastFrame_[3]);
        const bool clock =
            correction >= -ddsproto::calibrationLimit && correction <= ddsproto::calibrationLimit;
        if (calibrationFrames_ && (clock || correction == ddsproto::noCalibration))
            setCalibration(correction);
        return true;
    }
    case ddsproto::opSweepFrom:
    case ddsproto::opSweepTo:
        if (!sweepFrames_ || value > Sweep::maxTuning)
            return false;
        (opcode == ddsproto::opSweepFrom ? sweepSettings_.from : sweepSettings_.to) = value;
        return true;
    default: break;
    }
    const Wave wave = ddsproto::waveOfOpcode(opcode);
    if (wave != Wave::Off) {
        output_.wave = wave;
        output_.tuning = value;
        output_.sweeping = false;
        return true;
    }
    const Wave swept = ddsproto::waveOfSweepOpcode(opcode);
    if (swept == Wave::Off)
        return true; // noteFor() answers it as unknown
    if (!sweepFrames_)
        return false;
    sweepSettings_.ms = value & ddsproto::sweepMsMask;
    sweepSettings_.log = (value & ddsproto::sweepLog) != 0;
    sweepSettings_.repeat = (value & ddsproto::sweepRepeat) != 0;
    // Refused settings leave the output as it was.
    if (!Sweep::valid(sweepSettings_))
        return false;
    output_.wave = swept;
    output_.tuning = sweepSettings_.from;
    output_.sweeping = true;
    ++output_.sweepSerial;
    sweepToWorkOut_ = true;
    return true;
}

ReplyNote Generator::endSweep()
{
    ReplyNote note;
    if (!output_.sweeping || output_.sweep.settings().repeat)
        return note;
    output_.sweeping = false;
    output_.tuning = output_.sweep.settings().to;
    note.kind = ReplyNote::sweepEnd;
    return note;
}

ReplyNote Generator::noteFor(const uint8_t *frame) const
{
    ReplyNote note;
    const char opcode = char(frame[0]);
    switch (opcode) {
    case ddsproto::opBreak: // no line may answer a break: the program counts its identify line from before it
    case ddsproto::opLoad: return note;
    case ddsproto::opIdentify: note.kind = uint8_t(opcode); return note;
    case ddsproto::opSweepFrom:
    case ddsproto::opSweepTo:
        note.kind = uint8_t(opcode);
        for (unsigned i = 0; i < 3; ++i)
            note.bytes[i] = frame[i + 1];
        return note;
    case ddsproto::opSetCalibration:
    case ddsproto::opReadCalibration: {
        if (!calibrationFrames_)
            return note;
        // A correction set is answered with the one in force: a refused one shows as unchanged.
        const bool refused = opcode == ddsproto::opSetCalibration
                             && ddsproto::calibrationOf(frame[1], frame[2], frame[3]) != calibration_;
        if (refused)
            break;
        note.kind = uint8_t(ddsproto::opReadCalibration);
        ddsproto::packCalibration(calibration_, note.bytes);
        return note;
    }
    default:
        if (ddsproto::waveOfOpcode(opcode) == Wave::Off && ddsproto::waveOfSweepOpcode(opcode) == Wave::Off)
            break;
        note.kind = uint8_t(opcode);
        for (unsigned i = 0; i < 3; ++i)
            note.bytes[i] = frame[i + 1];
        return note;
    }
    note.kind = ReplyNote::error;
    note.bytes[0] = uint8_t(opcode);
    return note;
}

unsigned Generator::format(const ReplyNote &note, char *out) const
{
    switch (note.kind) {
    case ReplyNote::silent: return 0;
    case ReplyNote::error: {
        unsigned n = copyText("ERR ", out, 4);
        out[n++] = hexDigit(note.bytes[0] >> 4);
        out[n++] = hexDigit(note.bytes[0] & 0x0F);
        return appendLineEnd(out, n);
    }
    case uint8_t(ddsproto::opIdentify): return appendLineEnd(out, copyText(identLine_, out, maxReply - 2));
    case uint8_t(ddsproto::opReadCalibration):
        return appendLineEnd(
            out,
            formatCalibrationLine(ddsproto::calibrationOf(note.bytes[0], note.bytes[1], note.bytes[2]), out));
    case ReplyNote::sweepEnd: return appendLineEnd(out, copyText("Sweep end", out, 9));
    default: break;
    }
    const uint32_t value = ddsproto::tuningOf(note.bytes[0], note.bytes[1], note.bytes[2]);
    if (note.kind == uint8_t(ddsproto::opSweepFrom))
        return appendLineEnd(out, formatTuningLine("From", value, out));
    if (note.kind == uint8_t(ddsproto::opSweepTo))
        return appendLineEnd(out, formatTuningLine("To", value, out));
    const Wave swept = ddsproto::waveOfSweepOpcode(char(note.kind));
    if (swept != Wave::Off)
        return appendLineEnd(out, formatSweepLine(swept, value, out));
    return appendLineEnd(out, formatFrequencyLine(ddsproto::waveOfOpcode(char(note.kind)), value, out));
}

} // namespace dds
