// The exact signal the board played for a sweep of its own (`sweep --time S
// --log`), as a sound card wired to its DAC records it: the shared generator
// core's steps, sample for sample, band-limited and resampled to the card's
// rate as the emulator's WAV recorder does. The reference of a chirp's
// deconvolution when no channel records the generator.
#ifndef DDSCTL_CHIRPREFERENCE_H
#define DDSCTL_CHIRPREFERENCE_H

#include "responseanalysis.h"

#include <QString>

#include <vector>

namespace response {

// The sweep of the log from silence (phase 0, as after a break), full scale
// at +-1, at rate; false with *error for a log no board could play.
bool playedChirp(const SweepLog &log, unsigned rate, std::vector<float> *samples, QString *error);

} // namespace response

#endif
