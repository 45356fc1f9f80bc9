// ddsctl's commands. Each takes its own arguments (after the command's name;
// the global options already taken out) and returns the exit code.
#ifndef DDSCTL_COMMANDS_H
#define DDSCTL_COMMANDS_H

#include "console.h"
#include "options.h"

#include <QStringList>

namespace ddsctl {

int portsCommand(const GlobalOptions &options, const Console &console, const QStringList &arguments);
int identifyCommand(const GlobalOptions &options, const Console &console, const QStringList &arguments);
int runCommand(const GlobalOptions &options, const Console &console, const QStringList &arguments);
int loadCommand(const GlobalOptions &options, const Console &console, const QStringList &arguments);
int stopCommand(const GlobalOptions &options, const Console &console, const QStringList &arguments);
int sweepCommand(const GlobalOptions &options, const Console &console, const QStringList &arguments);

} // namespace ddsctl

#endif
