// Audio files whose header claims more than they hold: the readers must
// bound what they allocate by what the file holds.
#ifndef TESTS_LYINGAUDIO_H
#define TESTS_LYINGAUDIO_H

#include <QByteArray>

// A FLAC file of its STREAMINFO alone (42 bytes): it claims frames of
// channels channels and holds none.
inline QByteArray flacHeader(quint64 frames, int channels)
{
    const quint64 fields =
        quint64(48000) << 44 | quint64(channels - 1) << 41 | quint64(16 - 1) << 36 | frames;
    QByteArray info = QByteArray::fromHex("10001000") + QByteArray(6, '\0');
    for (int shift = 56; shift >= 0; shift -= 8)
        info += char(fields >> shift);
    info += QByteArray(16, '\0'); // MD5 unknown
    return "fLaC" + QByteArray::fromHex("80000022") + info;
}

#endif
