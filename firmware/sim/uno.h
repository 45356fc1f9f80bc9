// The Arduino Uno's ATmega328P as it leaves the factory: its fuses and the
// bootloader at the top of its flash.
#ifndef DDSSIM_UNO_H
#define DDSSIM_UNO_H

#include <cstdint>
#include <string>
#include <vector>

struct avr_t;

namespace ddssim {

// The Uno's fuses: full-swing crystal with the slow start-up (low), a
// 512-byte boot section with the reset vector in it (high), brown-out at 2.7 V.
constexpr uint8_t unoLowFuse = 0xFF, unoHighFuse = 0xDE, unoExtendedFuse = 0xFD;

// The Uno's Optiboot image, built from Debian's source beside the firmware.
extern const char *const unoBootloader;

// The boot section the high fuse sets aside at the top of the flash, in bytes.
uint32_t bootSectionSize(uint8_t highFuse);

// Where a reset starts for a high fuse byte: the boot section's first byte
// when BOOTRST is programmed (0), else 0.
uint32_t resetAddress(uint8_t highFuse);

// How long the chip stays in reset after the reset pin is released, in cycles
// of its 16 MHz crystal: the start-up delay the low fuse selects
// (CKSEL 1111, SUT 11: 16K CK plus 14 CK + 65 ms).
constexpr uint64_t resetDelayCycles = 16384 + 14 + 16000000ull * 65 / 1000;

struct HexChunk {
    uint32_t address;
    std::vector<uint8_t> bytes;
};

// The data records of an Intel HEX text, checksums checked; false with
// *error naming the line that is not a record.
bool parseIntelHex(const std::string &text, std::vector<HexChunk> *chunks, std::string *error);

// Writes an Intel HEX image into the flash from address `from` up; false with
// *error set when the file cannot be read or has bytes outside that range.
bool loadHex(avr_t *avr, const std::string &path, uint32_t from, std::string *error);

} // namespace ddssim

#endif
