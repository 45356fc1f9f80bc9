// The one way every output of every command is written (tables, CSV, JSON
// Lines, PNG, SVG, the kept WAV and its log). A regular file, or a new one, is
// written to a temporary file beside it, flushed to the disk and checked,
// closed, and only then renamed over the target: it is replaced whole or not
// at all. A device or a FIFO cannot be replaced, so it is written in place,
// every write checked. "-" is stdout.
#ifndef DDSCTL_OUTPUTFILE_H
#define DDSCTL_OUTPUTFILE_H

#include "console.h"

#include <QByteArray>
#include <QString>
#include <QVector>

namespace ddsctl {

// Writes bytes to path. Returns 0, ExitIo (3) when it could not be written,
// whether at all (a directory, a folder that does not exist or is read-only)
// or on the way (a full disk, a file-size limit, /dev/full), ExitUsage (2) for
// no name, or 128 + N after signal N, with *error naming the path and the
// reason. On any failure a file that was there is left as it was.
int writeOutputFile(const QString &path, const QByteArray &bytes, QString *error);
// The same, saying why on the console; returns the exit code.
int writeOutput(const QString &path, const QByteArray &bytes, const Console &console);

// A file a command reads or writes, with the option that names it ("-o",
// "--log", "CAPTURE").
struct NamedFile {
    QString option;
    QString path;
};

// Before anything runs: false with *error when an output is one of the
// inputs, or two outputs are one file (compared as files, so links and
// relative names are seen through). Stdin and stdout ("-") and character
// devices (/dev/null) are left out, but two outputs to stdout are not.
bool checkOutputs(const QVector<NamedFile> &inputs, const QVector<NamedFile> &outputs, QString *error);

} // namespace ddsctl

#endif
