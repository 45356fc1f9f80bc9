// ddsctl calibrate: the board's frequency correction, kept in its EEPROM and
// applied by its firmware to every tone, whoever asks for it.
#ifndef DDSCTL_CALIBRATECOMMAND_H
#define DDSCTL_CALIBRATECOMMAND_H

#include "console.h"
#include "options.h"

#include <QByteArray>
#include <QStringList>

#include <optional>

namespace ddsctl {

int calibrateCommand(const GlobalOptions &options, const Console &console, const QStringList &arguments);

// A correction as the board states it ("CAL +1234.56 ppm" or "CAL none"):
// false for any other line, the value empty for none.
bool parseCalibrationReply(const QByteArray &line, std::optional<double> *ppm);

// The board clock's error in ppm from a tone measured at measuredHz that the
// board played for playedHz with the correction stored (none: 0) in force.
double clockErrorPpm(double measuredHz, double playedHz, double storedPpm);

// The largest correction a clock error can need: beyond it, something else
// is wrong.
constexpr double calibrationLimitPpm = 50000;

} // namespace ddsctl

#endif
