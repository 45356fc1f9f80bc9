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

// Parameter bytes that break, load and identify carry; the device ignores them.
constexpr uint8_t fixedParam[3] = {0x03, 0x70, 0xDC};

// Tuning value N = f * tuningPerHz; the device's phase accumulator runs at
// 2^24 / 45 updates per second, so N / 45 is the output frequency in Hz.
constexpr unsigned tuningPerHz = 45;
constexpr uint32_t phaseBits = 24;

constexpr unsigned arbitraryTableSize = 128;
constexpr long baudRate = 38400;

} // namespace ddsproto

#endif
