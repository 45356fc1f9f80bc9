// ddsctl table: tables made from a formula, a CSV column or a recording, and
// a picture of a table. No device is involved.
#ifndef DDSCTL_TABLECOMMAND_H
#define DDSCTL_TABLECOMMAND_H

#include "console.h"
#include "options.h"

#include <QStringList>

namespace ddsctl {

// arguments start with the subcommand: make, from-csv, from-wav or show.
int tableCommand(const GlobalOptions &options, const Console &console, const QStringList &arguments);

// `table show --png/--svg` draws text, which takes a QGuiApplication (on the
// offscreen platform, so that no display is needed); every other command
// starts faster on a QCoreApplication. True when argv asks for an image.
bool tableNeedsGui(int argc, char **argv);

} // namespace ddsctl

#endif
