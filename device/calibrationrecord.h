// The board's clock correction in its EEPROM: where it lies, what power-on
// reads of it, and which bytes a new one writes, in an order such that power
// lost after or during any of them leaves the correction in force before or
// the new one, never a mixture of the two.
//
// Plain C++17 with no heap and no I/O: the firmware compiles it, the host
// tests try every cut of every write on it.
#ifndef DDS_CALIBRATIONRECORD_H
#define DDS_CALIBRATIONRECORD_H

#include "../protocol/ddsprotocol.h"

#include <stdint.h>

namespace dds {

// Addresses 0..3: the single record earlier firmware kept (the value as
// on the wire, then 0xA5 xor the three), read only while no slot holds a record.
// Addresses 4..8 and 9..13: two slots of five bytes, a sequence number (0..254,
// 0xFF: none), the value as on the wire, and a CRC-8 (SAE J1850) over those four.
// The slot with the newer sequence number holds the correction in force; a new
// one goes into the other slot, its sequence number written last.
constexpr uint8_t singleRecordAt = 0;
constexpr uint8_t slotAt[2] = {4, 9};
constexpr uint8_t slotSize = 5;
constexpr uint8_t calibrationEepromSize = 14; // the bytes power-on reads
constexpr uint8_t noSequence = 0xFF;

// CRC-8/SAE-J1850: polynomial 0x1D, initial value and final xor 0xFF.
uint8_t crc8(const uint8_t *bytes, uint8_t count);

// The correction the EEPROM's first calibrationEepromSize bytes hold, in
// hundredths of a ppm: the newest slot's, else the single record's;
// ddsproto::noCalibration when neither holds one, or when the value is beyond
// ±ddsproto::calibrationLimit (no board's clock is that far off).
int32_t storedCalibration(const uint8_t *eeprom);

struct EepromWrite {
    uint8_t address;
    uint8_t value;
};
constexpr uint8_t maxCalibrationWrites = 7;

// The byte writes, in order, that store centiPpm over what eeprom holds: the
// other slot's sequence number to 0xFF, its value and CRC, its new sequence
// number; then, once, the single record's check byte spoiled, so that a
// firmware flashed back finds no stale correction. Bytes that hold their
// value already are left out. Returns how many went to writes.
uint8_t calibrationWrites(const uint8_t *eeprom, int32_t centiPpm, EepromWrite *writes);

} // namespace dds

#endif
