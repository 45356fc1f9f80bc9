// ddsctl --verbose: every frame and reply on the wire, on stderr, with the
// milliseconds since the program started, as sigrok-cli -l and avrdude -v
// show theirs:
//   ddsctl:    251.034 /dev/ttyUSB0 > 42 03 70 DC  break
//   ddsctl:    263.410 /dev/ttyUSB0 < "DDS-AUDIO board 1.0\r\n"
#ifndef DDSCTL_WIRELOG_H
#define DDSCTL_WIRELOG_H

#include "generatorlink.h"

#include <QByteArray>
#include <QString>

namespace ddsctl {

// One line of the log (without the time stamp and the port): "> 42 03 70 DC
// break", "> 128 table bytes: 00 02 ...", "< \"Sine 1000.00 Hz\\r\\n\"".
QString wireText(ddslink::WireEvent event, const QByteArray &bytes);

// Sends every GeneratorLink's traffic in this process to stderr from now on,
// and the SCPI lines a command exchanges with a running serve.
void installWireLog();
// One SCPI message sent to serve's socket at where (sent), or its reply, as
// the wire log shows frames: "> \"FREQ 1000;*OPC?\"", "< \"1\"". Nothing
// without installWireLog().
void logServed(const QString &where, bool sent, const QByteArray &line);

} // namespace ddsctl

#endif
