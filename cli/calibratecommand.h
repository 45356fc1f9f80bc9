// ddsctl calibrate: the board's frequency correction, kept in its EEPROM and
// applied by its firmware to every tone, whoever asks for it.
#ifndef DDSCTL_CALIBRATECOMMAND_H
#define DDSCTL_CALIBRATECOMMAND_H

#include "console.h"
#include "options.h"

#include "frames.h"

#include <QStringList>

namespace ddsctl {

int calibrateCommand(const GlobalOptions &options, const Console &console, const QStringList &arguments);

// The board clock's error in ppm from a tone measured at measuredHz that the
// board played for playedHz with the correction stored (none: 0) in force.
double clockErrorPpm(double measuredHz, double playedHz, double storedPpm);

constexpr double calibrationLimitPpm = ddslink::maxCalibrationPpm;

} // namespace ddsctl

#endif
