// ddsctl response: a frequency response measured with the generator and a
// sound card, live (the sweep played while ALSA records) or from a recording
// and the sweep's log.
#ifndef DDSCTL_RESPONSECOMMAND_H
#define DDSCTL_RESPONSECOMMAND_H

#include "console.h"
#include "options.h"

#include <QStringList>

namespace ddsctl {

int responseCommand(const GlobalOptions &options, const Console &console, const QStringList &arguments);

// `response --png/--svg` draws text, which takes a QGuiApplication (on the
// offscreen platform, so that no display is needed). True when argv asks
// for a plot.
bool responseNeedsGui(int argc, char **argv);

} // namespace ddsctl

#endif
