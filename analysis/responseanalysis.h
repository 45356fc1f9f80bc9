// The frequency response from a recording of a sweep and the sweep's log:
// where each point lies in the recording, and its level, gain, phase and
// THD+N. Plain C++ on samples in memory; reading files is left to the caller.
#ifndef DDSCTL_RESPONSEANALYSIS_H
#define DDSCTL_RESPONSEANALYSIS_H

#include "../protocol/ddsprotocol.h"
#include "recording.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace response {

// A sweep as `ddsctl --json sweep` logs it: the header's plan, then one entry
// per point played.
struct SweepLog {
    double startHz = 0;
    double stopHz = 0;
    int steps = 0;
    bool log = false;
    double dwellMs = 0;
    std::string wave = "sine";
    bool upDown = false;
    int repeat = 1;
    // A continuous sweep run by the board (`sweep --time S`): its length and
    // its ends as tuning values; 0 for a stepped sweep, which has points.
    double timeS = 0;
    uint32_t startTuning = 0, stopTuning = 0;
    bool continuous() const { return timeS > 0; }
    struct Point {
        double hz = 0;       // as asked for
        uint32_t tuning = 0; // what was sent; the generator plays tuning / 45 Hz
        double tMs = 0;      // when its frame left the host, from the first point's
        long step = 0;
    };
    std::vector<Point> points;
};

struct AnalysisOptions {
    double settleMs = -1; // skipped after each retune; below 0: a fifth of the dwell
    int measured = 0;     // channel of the device under test, from 0
    int reference = -1;   // channel wired to the generator's output, -1 if none
};

enum class PointStatus {
    Measured,
    Clipped,  // measured, but a channel touched its rail in the window
    TooShort, // fewer than 3 periods fit between settling and the next point
    NoSignal, // the reference channel holds no tone there
    Missing,  // the recording ends before the point does
};

struct PointResult {
    double hz = 0;
    uint32_t tuning = 0;
    long step = 0;
    PointStatus status = PointStatus::Missing;
    double levelDbfs = 0;   // the measured channel's sine, 0 dBFS being a full-scale sine
    double gainDb = 0;      // against the reference; NaN without one
    double phaseDeg = 0;    // against the reference, in (-180, 180]; NaN without one
    double thdnDb = 0;      // everything but the sine (and dc), against the sine
    size_t windowStart = 0; // frames of the recording fitted
    size_t windowFrames = 0;
};

struct Analysis {
    std::string error;       // set when nothing could be measured: no tone at all
    size_t onset = 0;        // the first point's start, in frames
    double timePpm = 0;      // the recording's clock against the host's
    double frequencyPpm = 0; // the generator's tones as the recording sees them
    std::vector<PointResult> points;
};

// The level a converter of bits bits reaches at its rails, as a float
// sample: a sample this far out is clipped (1 - 2 / 2^bits).
double railLevel(int bits);

using ddsproto::playedHz;
// The settling time the options give for a dwell.
double settleMs(const AnalysisOptions &options, double dwellMs);
// True when a tone of hz gives at least 3 periods between settling and the
// next point.
bool enoughPeriods(double hz, double dwellMs, double settleMs);

Analysis analyse(const Recording &recording, const SweepLog &log, const AnalysisOptions &options);

} // namespace response

#endif
