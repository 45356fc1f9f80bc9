// The wire protocol between the control panel and the generator, shared by
// the program, the emulator and the firmware so that none of them can drift.
// Plain C++ with no library dependencies: it also compiles for the AVR board.
#ifndef DDSPROTOCOL_H
#define DDSPROTOCOL_H

#include <stdint.h>

namespace ddsproto {

// Every command is exactly this long: an opcode letter and three bytes.
constexpr unsigned frameSize = 4;

// The text the device's identify reply must contain (9 ASCII characters).
#define DDS_IDENT_TEXT "DDS-AUDIO"

constexpr char opBreak = 'B';
constexpr char opLoad = 'L';
constexpr char opIdentify = 'I';
constexpr char opSine = 'S';
constexpr char opTriangle = 'T';
constexpr char opRampUp = 'U';
constexpr char opRampDown = 'D';
constexpr char opArbitrary = 'A';
// The board's frequency correction, kept in its EEPROM: set (or clear) it, and
// read it back. Both answer "CAL +1234.56 ppm" or "CAL none" (CR LF).
constexpr char opSetCalibration = 'C';
constexpr char opReadCalibration = 'Q';
// A sweep the board runs by itself, timed by its own clock. 'F' and 'G' with
// a tuning value set where the next sweep starts and stops (answers
// "From 20.00 Hz", "To 20000.00 Hz"); a waveform's opcode in lower case
// starts it with that waveform, its bytes the duration in milliseconds (1 to
// 3600000) with sweepLog and sweepRepeat or'ed in (answers e.g.
// "Sweep Sine 5000 ms log"). A sweep that runs its course answers once more,
// "Sweep end", and plays on at its stop tuning; a break or a waveform frame
// stops it (answered as ever), a repeated one only so. Settings out of range,
// and firmware before sweeps, answer ERR.
constexpr char opSweepFrom = 'F';
constexpr char opSweepTo = 'G';
constexpr uint32_t sweepLog = uint32_t(1) << 22;
constexpr uint32_t sweepRepeat = uint32_t(1) << 23;
constexpr uint32_t sweepMsMask = sweepLog - 1;

// Parameter bytes that break, load and identify carry; the device ignores them.
constexpr uint8_t fixedParam[3] = {0x03, 0x70, 0xDC};

// Tuning value N = f * tuningPerHz: the device plays N / 45 Hz (its own
// oscillator turns N into a phase step for its sample rate).
constexpr unsigned tuningPerHz = 45;
constexpr uint32_t phaseBits = 24;

constexpr unsigned arbitraryTableSize = 128;
constexpr long baudRate = 38400;

// The largest tuning value the three bytes of a frame carry.
constexpr uint32_t maxTuning = (uint32_t(1) << phaseBits) - 1;

// What a host may ask of the generator: frequencies 0..50 kHz, and sweeps of
// up to a million points held 1 ms to an hour each, up to a million passes.
constexpr double maxHz = 50000.0;
constexpr long maxSweepPoints = 1000000;
constexpr long maxSweepPasses = 1000000;
constexpr double minDwellMs = 1;
constexpr double maxDwellMs = 3600000;

// The frequency the device plays for a tuning value.
constexpr double playedHz(uint32_t tuning)
{
    return double(tuning) / tuningPerHz;
}

// The three tuning bytes of a frame, most significant first.
constexpr uint32_t tuningOf(uint8_t hi, uint8_t mid, uint8_t lo)
{
    return uint32_t(hi) << 16 | uint32_t(mid) << 8 | lo;
}
inline void packTuning(uint32_t n, uint8_t out[3])
{
    out[0] = uint8_t(n >> 16);
    out[1] = uint8_t(n >> 8);
    out[2] = uint8_t(n);
}

// A correction's three bytes: the board clock's error in hundredths of a ppm
// (positive: it runs fast), 24-bit two's complement, most significant first;
// 0x800000 clears it. The board refuses more than calibrationLimit (5 %).
constexpr int32_t noCalibration = -0x800000;
constexpr int32_t calibrationLimit = 5000000;
constexpr int32_t calibrationOf(uint8_t hi, uint8_t mid, uint8_t lo)
{
    return int32_t(tuningOf(hi, mid, lo) ^ 0x800000) - 0x800000;
}
inline void packCalibration(int32_t centiPpm, uint8_t out[3])
{
    packTuning(uint32_t(centiPpm) & maxTuning, out);
}

// The waveforms a frame can start; Off is the output after a break.
enum class Wave : uint8_t { Off, Sine, Triangle, RampUp, RampDown, Arbitrary };

// The waveform an opcode starts, Off for every other opcode.
constexpr Wave waveOfOpcode(char opcode)
{
    return opcode == opSine        ? Wave::Sine
           : opcode == opTriangle  ? Wave::Triangle
           : opcode == opRampUp    ? Wave::RampUp
           : opcode == opRampDown  ? Wave::RampDown
           : opcode == opArbitrary ? Wave::Arbitrary
                                   : Wave::Off;
}
// The opcode that starts a waveform (the break for Off).
constexpr char opcodeOfWave(Wave wave)
{
    return wave == Wave::Sine        ? opSine
           : wave == Wave::Triangle  ? opTriangle
           : wave == Wave::RampUp    ? opRampUp
           : wave == Wave::RampDown  ? opRampDown
           : wave == Wave::Arbitrary ? opArbitrary
                                     : opBreak;
}

// The sweep opcode of a waveform: its opcode in lower case (0 for Off).
constexpr char sweepOpcodeOfWave(Wave wave)
{
    return wave == Wave::Off ? char(0) : char(opcodeOfWave(wave) - 'A' + 'a');
}
// The waveform a sweep opcode sweeps, Off for every other opcode.
constexpr Wave waveOfSweepOpcode(char opcode)
{
    return opcode >= 'a' && opcode <= 'z' ? waveOfOpcode(char(opcode - 'a' + 'A')) : Wave::Off;
}

} // namespace ddsproto

#endif
