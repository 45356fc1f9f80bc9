/*
 * Works out the reset address from the high fuse byte and puts Intel HEX images into the simulated
 * flash. loadHex() reads the whole file, has parseIntelHex() turn it into chunks of address and
 * bytes, then range-checks and copies them one by one. Parsing ends before the first copy, so a
 * malformed record leaves the flash untouched.
 */
#include "uno.h"

#include <sim_avr.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace ddssim {

const char *const unoBootloader = UNO_BOOTLOADER_HEX;

uint32_t bootSectionSize(uint8_t highFuse)
{
    // BOOTSZ1..0 (bits 2..1): 11 = 256 words, 10 = 512, 01 = 1024, 00 = 2048.
    return 512u << (3 - ((highFuse >> 1) & 3));
}

uint32_t resetAddress(uint8_t highFuse)
{
    if (highFuse & 0x01)
        return 0; // BOOTRST unprogrammed
    // For 0xDE the size bits are 11, so the section is 512 bytes and the start is 0x8000 - 0x200 =
    // 0x7E00.
    return 0x8000 - bootSectionSize(highFuse);
}

namespace {

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

// simavr's own reader stops at the start-address record (type 03) that
// Debian's Optiboot image carries, so the few record types are read here.
bool parseIntelHex(const std::string &text, std::vector<HexChunk> *chunks, std::string *error)
{
    uint32_t base = 0;
    size_t at = 0;
    for (int line = 1; at < text.size(); ++line) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string record = text.substr(at, end - at);
        at = end + 1;
        while (!record.empty() && (record.back() == '\r' || record.back() == ' '))
            record.pop_back();
        if (record.empty())
            continue;
        std::vector<uint8_t> bytes;
        // A colon plus whole digit pairs makes the length odd.
        bool digits = record[0] == ':' && record.size() % 2 == 1;
        for (size_t i = 1; digits && i + 1 < record.size(); i += 2) {
            const int hi = hexDigit(record[i]), lo = hexDigit(record[i + 1]);
            digits = hi >= 0 && lo >= 0;
            bytes.push_back(uint8_t(hi << 4 | lo));
        }
        // The checksum byte brings the sum to 0 modulo 256: 00 00 00 01 FF adds up to 0x100, which
        // wraps to 0.
        uint8_t sum = 0;
        for (uint8_t b : bytes)
            sum = uint8_t(sum + b);
        // Five bytes are the least a record has: count, two address bytes, type and checksum. This
        // test comes before bytes[0] is read, as a lone colon leaves the vector empty.
        if (!digits || bytes.size() < 5 || bytes.size() != bytes[0] + 5u || sum != 0) {
            *error = "line " + std::to_string(line) + " is not an Intel HEX record";
            return false;
        }
        const uint32_t offset = uint32_t(bytes[1]) << 8 | bytes[2];
        const uint8_t *data = bytes.data() + 4;
        switch (bytes[3]) {
        case 0x00: chunks->push_back({base + offset, std::vector<uint8_t>(data, data + bytes[0])}); break;
        case 0x01: return true;
        // The new base holds for the data records that follow, until another 02 or 04 record
        // replaces it; 0x1000 here gives 0x10000.
        case 0x02: base = (uint32_t(data[0]) << 8 | data[1]) << 4; break;
        case 0x04: base = (uint32_t(data[0]) << 8 | data[1]) << 16; break;
        default: break; // 03, 05: start addresses, which a reset ignores
        }
    }
    return true;
}

bool loadHex(avr_t *avr, const std::string &path, uint32_t from, std::string *error)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    std::vector<HexChunk> chunks;
    if (!file || !parseIntelHex(text.str(), &chunks, error)) {
        *error = path + ": " + (file ? *error : std::string("cannot read it"));
        return false;
    }
    for (const HexChunk &chunk : chunks) {
        // flashend is the last valid address, hence the + 1: with 0x7FFF, 16 bytes at 0x7FF0 end
        // at 0x8000 and still fit.
        if (chunk.address < from || chunk.address + chunk.bytes.size() > avr->flashend + 1) {
            char range[64];
            std::snprintf(range, sizeof range, "0x%04X..0x%04X", unsigned(from), unsigned(avr->flashend));
            *error = path + " has bytes outside " + range;
            return false;
        }
        std::memcpy(avr->flash + chunk.address, chunk.bytes.data(), chunk.bytes.size());
    }
    return true;
}

} // namespace ddssim
