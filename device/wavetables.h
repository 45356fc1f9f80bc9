// The generator's fixed waveforms, one period of 4096 DAC codes each, played
// as they are: the sample interrupt has no time to interpolate, so the tables
// hold what interpolating 256 points in 8.8 fixed point with the phase's next
// 4 bits gives (worked out here by the compiler, so the board and the emulator
// hold the same bytes). 12 bits of phase keep a sine's truncation spurs near
// -72 dBc, well below an 8-bit DAC's own.
// An entry j is stored at at[j & 15][j >> 4]: on the board the phase's top
// byte is then the address's low byte and its next 4 bits pick the page.
#ifndef DDS_WAVETABLES_H
#define DDS_WAVETABLES_H

#include <stdint.h>

#ifdef __AVR__
#include <avr/pgmspace.h>
#define DDS_TABLE __attribute__((aligned(256))) PROGMEM
#define DDS_TABLE_READ(byte) pgm_read_byte(&(byte))
#else
#define DDS_TABLE
#define DDS_TABLE_READ(byte) (byte)
#endif

namespace dds {

struct WaveTable {
    uint8_t at[16][256];
};

namespace tables {

struct Points {
    uint16_t v[256];
};

// Entry j: point j / 16 and the way to the next, (j % 16) / 16 of it, rounded
// down in 16 bits; the DAC code is the high byte. Differences wrap in 16 bits,
// so a ramp's last step rises like the others.
constexpr WaveTable expand(const Points &points)
{
    WaveTable t{};
    for (uint16_t j = 0; j < 4096; ++j) {
        const uint16_t i = j >> 4;
        const uint16_t base = points.v[i];
        const int32_t slope = int16_t(uint16_t(points.v[(i + 1) & 255] - base));
        const int32_t product = slope * int32_t((j & 15) << 4);
        const int32_t along = product >= 0 ? product / 256 : (product - 255) / 256;
        t.at[j & 15][i] = uint8_t(uint16_t(int32_t(base) + along) >> 8);
    }
    return t;
}

// 256 * (128 + 127 sin(2 pi i / 256)) + 128, rounded: the added half code makes
// the high byte the nearest code. Literal because avr-gcc has no constexpr sin.
// Eight points a row.
// clang-format off
constexpr Points sinePoints = {{
    32896, 33694, 34491, 35288, 36083, 36876, 37667, 38454,
    39239, 40019, 40796, 41567, 42334, 43094, 43849, 44597,
    45338, 46071, 46797, 47514, 48222, 48921, 49611, 50290,
    50959, 51617, 52263, 52898, 53521, 54132, 54730, 55314,
    55885, 56443, 56986, 57514, 58028, 58527, 59010, 59477,
    59929, 60364, 60782, 61184, 61569, 61937, 62286, 62619,
    62933, 63229, 63507, 63767, 64008, 64230, 64434, 64618,
    64783, 64929, 65056, 65163, 65251, 65320, 65369, 65398,
    65408, 65398, 65369, 65320, 65251, 65163, 65056, 64929,
    64783, 64618, 64434, 64230, 64008, 63767, 63507, 63229,
    62933, 62619, 62286, 61937, 61569, 61184, 60782, 60364,
    59929, 59477, 59010, 58527, 58028, 57514, 56986, 56443,
    55885, 55314, 54730, 54132, 53521, 52898, 52263, 51617,
    50959, 50290, 49611, 48921, 48222, 47514, 46797, 46071,
    45338, 44597, 43849, 43094, 42334, 41567, 40796, 40019,
    39239, 38454, 37667, 36876, 36083, 35288, 34491, 33694,
    32896, 32098, 31301, 30504, 29709, 28916, 28125, 27338,
    26553, 25773, 24996, 24225, 23458, 22698, 21943, 21195,
    20454, 19721, 18995, 18278, 17570, 16871, 16181, 15502,
    14833, 14175, 13529, 12894, 12271, 11660, 11062, 10478,
     9907,  9349,  8806,  8278,  7764,  7265,  6782,  6315,
     5863,  5428,  5010,  4608,  4223,  3855,  3506,  3173,
     2859,  2563,  2285,  2025,  1784,  1562,  1358,  1174,
     1009,   863,   736,   629,   541,   472,   423,   394,
      384,   394,   423,   472,   541,   629,   736,   863,
     1009,  1174,  1358,  1562,  1784,  2025,  2285,  2563,
     2859,  3173,  3506,  3855,  4223,  4608,  5010,  5428,
     5863,  6315,  6782,  7265,  7764,  8278,  8806,  9349,
     9907, 10478, 11062, 11660, 12271, 12894, 13529, 14175,
    14833, 15502, 16181, 16871, 17570, 18278, 18995, 19721,
    20454, 21195, 21943, 22698, 23458, 24225, 24996, 25773,
    26553, 27338, 28125, 28916, 29709, 30504, 31301, 32098,
}};
// clang-format on

// Up from 0 at point 0 to 65535 at point 128 and back down: both halves pass
// through all 256 codes.
constexpr Points triangle()
{
    Points p{};
    for (unsigned i = 0; i < 256; ++i) {
        const uint32_t up = i <= 128 ? i : 256 - i;
        p.v[i] = uint16_t((65535u * up + 64) / 128);
    }
    return p;
}

// Code i over point i: each code lasts 1/256 of the period, as a plain 8-bit
// ramp would. Point 256 wraps to 0 in 16 bits, so the last step still rises.
constexpr Points ramp(bool up)
{
    Points p{};
    for (unsigned i = 0; i < 256; ++i)
        p.v[i] = uint16_t(up ? 256u * i : 65535u - 256u * i);
    return p;
}

} // namespace tables

const WaveTable sineTable DDS_TABLE = tables::expand(tables::sinePoints);
const WaveTable triangleTable DDS_TABLE = tables::expand(tables::triangle());
const WaveTable rampUpTable DDS_TABLE = tables::expand(tables::ramp(true));
const WaveTable rampDownTable DDS_TABLE = tables::expand(tables::ramp(false));

// The code a table gives at a 32-bit phase (a turn is 2^32), wherever the table lives.
inline uint8_t tableCode(const WaveTable &t, uint32_t phase)
{
    return DDS_TABLE_READ(t.at[(phase >> 20) & 15][phase >> 24]);
}

} // namespace dds

#endif
