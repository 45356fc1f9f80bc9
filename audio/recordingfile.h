// Recordings on disk (libsndfile): what a header says, the samples read a
// block at a time within a span, and WAV files written whole.
#ifndef DDSCTL_RECORDINGFILE_H
#define DDSCTL_RECORDINGFILE_H

#include "recording.h"

#include <QByteArray>
#include <QString>

#include <vector>

namespace response {

// What a recording's header says.
struct WavInfo {
    unsigned rate = 0;
    int channels = 0;
    qint64 frames = 0;
    double clipLevel = 1.0;
};
bool readWavInfo(const QString &path, WavInfo *info, QString *error);

// The first maxFrames frames (all when below 0) of the channels listed (from
// 0, in that order; all when empty), read a block at a time: memory follows
// what the file holds, not what its header claims. False with *error naming
// the file when it cannot be read, or holds fewer frames than its header
// claims (a header that lies).
bool readWav(const QString &path, Recording *recording, QString *error, qint64 maxFrames = -1,
             const std::vector<int> &channels = {});

// One channel (counted from 1) of an audio file libsndfile knows, from start
// seconds on (rounded to a frame, kept in recording->start), at most seconds
// long, read as readWav reads. False with *error, which names the file, for a
// file that cannot be read, a channel it does not have, a start past its end
// or a header that lies; a stream (a pipe) ends where it ends.
bool readChannel(const QString &path, int channel, double start, double seconds, Recording *recording,
                 QString *error);

// bits: 16, 24 or 32, integer samples each the nearest code to the float's,
// the rails included, so that a recording on that grid (a card's, see
// Recording::bits) reads back sample for sample. The file's bytes (ddsctl's
// commands write them through their one output writer), and for tests and
// benchmarks the file.
bool wavBytes(const Recording &recording, int bits, QByteArray *bytes, QString *error);
bool writeWav(const QString &path, const Recording &recording, int bits, QString *error);

} // namespace response

#endif
