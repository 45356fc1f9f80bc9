// ddsctl response: a frequency response measured with the generator and a
// sound card, live (the sweep played while ALSA records) or from a recording
// and the sweep's log.
#ifndef DDSCTL_RESPONSECOMMAND_H
#define DDSCTL_RESPONSECOMMAND_H

#include "console.h"
#include "options.h"

#include <QCoreApplication>
#include <QStringList>

#include <memory>

namespace ddsctl {

int responseCommand(const GlobalOptions &options, const Console &console, const QStringList &arguments);

// The application object for ddsctl's main: a QGuiApplication on the
// offscreen platform when the command line asks for a plot (QPainter needs
// one to draw text), a QCoreApplication otherwise.
std::unique_ptr<QCoreApplication> createApplication(int &argc, char **argv);

} // namespace ddsctl

#endif
