// serve: the generator as a SCPI network instrument.
#ifndef DDSCTL_SERVECOMMAND_H
#define DDSCTL_SERVECOMMAND_H

#include "console.h"
#include "options.h"

#include <QStringList>

namespace ddsctl {

int serveCommand(const GlobalOptions &options, const Console &console, const QStringList &arguments);

} // namespace ddsctl

#endif
