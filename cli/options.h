// ddsctl's options that every command shares, and the texts they take.
#ifndef DDSCTL_OPTIONS_H
#define DDSCTL_OPTIONS_H

#include "../protocol/ddsprotocol.h"

#include <QString>
#include <QStringList>

namespace ddsctl {

struct GlobalOptions {
    QString port = QStringLiteral("auto"); // --port, else DDS_PORT, else auto
    bool json = false;                     // --json
    int waitMs = 2500;                     // --wait: how long a board may take to answer
    bool verbose = false;                  // -v, --verbose: the wire on stderr
    bool quiet = false;                    // -q, --quiet: no progress line
    bool direct = false;                   // --direct: the port itself, even when serve holds it
};

// Takes --port, --json, --wait, --direct, -v and -q (wherever they stand) out of
// arguments; the argument after a `--` is a command's and stays. False with
// *error on a bad value.
bool takeGlobalOptions(QStringList *arguments, GlobalOptions *options, QString *error);

// "1000", "440.5", "1k", "2.5kHz", "20Hz", "0.5 kHz": false with *error for
// anything else or a value outside 0..50000 Hz.
bool parseFrequency(const QString &text, double *hz, QString *error);

// A whole number from min to max (an option's count, milliseconds, ...).
bool parseInt(const QString &text, int min, int max, int *value);

// sine|triangle|ramp-up|ramp-down|arb, also sin, tri, up, down.
bool parseWave(const QString &text, ddsproto::Wave *wave);
QString waveKey(ddsproto::Wave wave); // the long name: "sine", "ramp-up", ...

} // namespace ddsctl

#endif
