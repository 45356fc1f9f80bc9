// The five waveforms by every name the fronts give them: the window's list,
// ddsctl's words, the frame log's, SCPI's FUNCtion choices and the web API's.
// One table, so that adding or renaming a waveform cannot leave a front behind.
#ifndef DDSWAVEFORMS_H
#define DDSWAVEFORMS_H

#include "ddsprotocol.h"

namespace ddsproto {

struct WaveformNames {
    Wave wave;
    char opcode;
    const char *key;    // ddsctl and the web API: "ramp-up"
    const char *alias;  // ddsctl's short word: "up"
    const char *spoken; // the frame log: "ramp up 1000.00 Hz"
    const char *scpi;   // SCPI's FUNCtion choice, short form in capitals: "RAMP"
    const char *entry;  // the window's waveform list
};

// In the window's order. The O in two of the entries is a capital letter, as
// the device's users know them.
// clang-format off
constexpr WaveformNames waveforms[] = {
    {Wave::Sine,      opSine,      "sine",      "sin",       "sine",      "SINusoid", "DDS Sin (0-50kHz)"},
    {Wave::Triangle,  opTriangle,  "triangle",  "tri",       "triangle",  "TRIangle", "DDS Tri (O-50kHz)"},
    {Wave::RampUp,    opRampUp,    "ramp-up",   "up",        "ramp up",   "RAMP",     "DDS RampUp (0-50kHz)"},
    {Wave::RampDown,  opRampDown,  "ramp-down", "down",      "ramp down", "NRAMp",    "DDS RampDn (O-50kHz)"},
    {Wave::Arbitrary, opArbitrary, "arb",       "arbitrary", "table",     "USER",     "DDS Arb (0-50kHz)"},
};
// clang-format on
constexpr unsigned waveformCount = sizeof(waveforms) / sizeof(waveforms[0]);

// The names of the waveform an opcode starts; nullptr for every other opcode.
constexpr const WaveformNames *waveformOfOpcode(char opcode)
{
    for (const WaveformNames &w : waveforms)
        if (w.opcode == opcode)
            return &w;
    return nullptr;
}

constexpr const WaveformNames *waveformOf(Wave wave)
{
    for (const WaveformNames &w : waveforms)
        if (w.wave == wave)
            return &w;
    return nullptr;
}

} // namespace ddsproto

#endif
