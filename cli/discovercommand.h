// discover: the generators, and other instruments, on the networks this host
// is on, found by DNS-SD and by VXI-11 broadcast and asked *IDN?.
#ifndef DDSCTL_DISCOVERCOMMAND_H
#define DDSCTL_DISCOVERCOMMAND_H

#include "console.h"
#include "options.h"

#include <QByteArray>
#include <QStringList>

namespace ddsctl {

int discoverCommand(const GlobalOptions &options, const Console &console, const QStringList &arguments);

// Whether an *IDN? reply is this program's generator (its maker and model).
bool isGeneratorIdentification(const QByteArray &idn);

} // namespace ddsctl

#endif
