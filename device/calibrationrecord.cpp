#include "calibrationrecord.h"

namespace dds {

namespace {

constexpr uint8_t singleRecordCheck(const uint8_t *record)
{
    return uint8_t(0xA5 ^ record[0] ^ record[1] ^ record[2]);
}

bool singleRecordValid(const uint8_t *eeprom)
{
    const uint8_t *record = eeprom + singleRecordAt;
    return singleRecordCheck(record) == record[3];
}

// A torn slot fails here: while it is written its sequence number is 0xFF,
// and a sequence byte torn on its own is a one-byte error, which a CRC-8
// always finds.
bool slotValid(const uint8_t *slot)
{
    return slot[0] != noSequence && crc8(slot, slotSize - 1) == slot[slotSize - 1];
}

// Sequence numbers count 0..254 and wrap; a is newer when it is up to half
// the circle ahead of b.
bool newer(uint8_t a, uint8_t b)
{
    const uint8_t ahead = uint8_t((a + noSequence - b) % noSequence);
    return ahead != 0 && ahead < noSequence / 2;
}

// The slot that holds the correction in force, -1 when neither does.
int newestSlot(const uint8_t *eeprom)
{
    const uint8_t *a = eeprom + slotAt[0], *b = eeprom + slotAt[1];
    if (!slotValid(a))
        return slotValid(b) ? 1 : -1;
    return slotValid(b) && newer(b[0], a[0]) ? 1 : 0;
}

int32_t withinLimit(int32_t centiPpm)
{
    return centiPpm >= -ddsproto::calibrationLimit && centiPpm <= ddsproto::calibrationLimit
               ? centiPpm
               : ddsproto::noCalibration;
}

} // namespace

uint8_t crc8(const uint8_t *bytes, uint8_t count)
{
    uint8_t crc = 0xFF;
    for (uint8_t i = 0; i < count; ++i) {
        crc ^= bytes[i];
        for (uint8_t bit = 0; bit < 8; ++bit)
            crc = uint8_t(crc & 0x80 ? (crc << 1) ^ 0x1D : crc << 1);
    }
    return uint8_t(crc ^ 0xFF);
}

int32_t storedCalibration(const uint8_t *eeprom)
{
    const int slot = newestSlot(eeprom);
    if (slot >= 0) {
        const uint8_t *value = eeprom + slotAt[slot] + 1;
        return withinLimit(ddsproto::calibrationOf(value[0], value[1], value[2]));
    }
    if (singleRecordValid(eeprom)) {
        const uint8_t *value = eeprom + singleRecordAt;
        return withinLimit(ddsproto::calibrationOf(value[0], value[1], value[2]));
    }
    return ddsproto::noCalibration;
}

uint8_t calibrationWrites(const uint8_t *eeprom, int32_t centiPpm, EepromWrite *writes)
{
    const int current = newestSlot(eeprom);
    const uint8_t target = current == 0 ? 1 : 0;
    const uint8_t at = slotAt[target];
    uint8_t slot[slotSize];
    slot[0] = current < 0 ? 0 : uint8_t((eeprom[slotAt[current]] + 1) % noSequence);
    ddsproto::packCalibration(centiPpm, slot + 1);
    slot[slotSize - 1] = crc8(slot, slotSize - 1);

    uint8_t count = 0;
    auto write = [&](uint8_t address, uint8_t value, uint8_t before) {
        if (value != before)
            writes[count++] = EepromWrite{address, value};
    };
    write(at, noSequence, eeprom[at]);
    for (uint8_t i = 1; i < slotSize; ++i)
        write(uint8_t(at + i), slot[i], eeprom[at + i]);
    write(at, slot[0], noSequence);
    if (singleRecordValid(eeprom))
        write(singleRecordAt + 3, uint8_t(eeprom[singleRecordAt + 3] ^ 0xFF), eeprom[singleRecordAt + 3]);
    return count;
}

} // namespace dds
