// What a 4-byte frame asks of the generator, in words, for the logs of both
// ends: the emulator's frame log and ddsctl's -v wire log. Plain C++, as the
// rest of the protocol.
#ifndef DDSFRAMEMEANING_H
#define DDSFRAMEMEANING_H

#include "ddsprotocol.h"
#include "waveforms.h"

#include <cstdio>
#include <stdint.h>
#include <string>

namespace ddsproto {

namespace detail {

inline std::string hertz(uint32_t tuning)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f Hz", playedHz(tuning));
    return text;
}

} // namespace detail

// "break", "identify", "load, 128 table bytes follow", "sine 1000.00 Hz",
// "sweep from 20.00 Hz", "sweep sine 5000 ms log", "set calibration
// +12.34 ppm", "read calibration", "unknown opcode".
inline std::string frameMeaning(const uint8_t frame[frameSize])
{
    const uint32_t n = tuningOf(frame[1], frame[2], frame[3]);
    switch (char(frame[0])) {
    case opBreak: return "break";
    case opIdentify: return "identify";
    case opLoad: return "load, 128 table bytes follow";
    case opSweepFrom: return "sweep from " + detail::hertz(n);
    case opSweepTo: return "sweep to " + detail::hertz(n);
    case opReadCalibration: return "read calibration";
    case opSetCalibration: {
        const int32_t centiPpm = calibrationOf(frame[1], frame[2], frame[3]);
        if (centiPpm == noCalibration)
            return "clear calibration";
        char text[48];
        std::snprintf(text, sizeof text, "set calibration %c%d.%02d ppm", centiPpm < 0 ? '-' : '+',
                      int(centiPpm < 0 ? -centiPpm : centiPpm) / 100,
                      int(centiPpm < 0 ? -centiPpm : centiPpm) % 100);
        return text;
    }
    default: break;
    }
    if (const WaveformNames *swept = waveformOf(waveOfSweepOpcode(char(frame[0]))))
        return std::string("sweep ") + swept->spoken + " " + std::to_string(n & sweepMsMask) + " ms"
               + (n & sweepLog ? " log" : " lin") + (n & sweepRepeat ? " repeat" : "");
    if (const WaveformNames *names = waveformOfOpcode(char(frame[0])))
        return std::string(names->spoken) + " " + detail::hertz(n);
    return "unknown opcode";
}

} // namespace ddsproto

#endif
