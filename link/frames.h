// The host's side of the wire format: frames, tuning values and replies.
#ifndef DDSLINK_FRAMES_H
#define DDSLINK_FRAMES_H

#include <QByteArray>
#include <QString>

#include <optional>

#include "../protocol/ddsprotocol.h"

namespace ddslink {

constexpr double maxFrequency = ddsproto::maxHz;

// The text a generator's identify reply contains.
inline const QByteArray identText = QByteArrayLiteral(DDS_IDENT_TEXT);

QByteArray breakFrame();
QByteArray loadFrame();
QByteArray identifyFrame();
// The board's clock correction: set (hundredths of a ppm, ddsproto::noCalibration
// clears it) and read back; both are answered "CAL ..." by a board that keeps one.
QByteArray setCalibrationFrame(qint32 centiPpm);
QByteArray readCalibrationFrame();
// The largest correction a clock error can need: beyond it, something else is wrong.
constexpr double maxCalibrationPpm = ddsproto::calibrationLimit / 100.0;
qint32 calibrationCentiPpm(double ppm); // to the frame's resolution, the nearest 0.01 ppm
// A correction as the board states it ("CAL +1234.56 ppm" or "CAL none"):
// false for any other line, the value empty for none.
bool parseCalibrationReply(const QByteArray &line, std::optional<double> *ppm);

// A sweep the board runs by itself: where it starts and stops (tuning values),
// then the frame that starts it with its waveform, milliseconds and kind.
QByteArray sweepFromFrame(quint32 tuning);
QByteArray sweepToFrame(quint32 tuning);
QByteArray boardSweepFrame(char waveOpcode, quint32 ms, bool log, bool repeat);

double limitFrequency(double hz);  // 0..50000, anything else (NaN too) pulled in
quint32 tuningValue(double hz);    // N = hz * 45 of the limited value, truncated
QByteArray tuningBytes(double hz); // N as three bytes, most significant first
QByteArray waveformFrame(const QByteArray &opcode, double hz);
QByteArray waveformFrame(char opcode, quint32 tuning);
double playedFrequency(quint32 tuning); // what the device plays for N: N / 45 Hz

// What a frame asks for, in words: "break", "identify", "load", "sine 1000.00 Hz"
// (what the device plays for the tuning value), "sweep from 20.00 Hz",
// "sweep sine 5000 ms log", "unknown opcode".
QString frameMeaning(const QByteArray &frame);

bool isIdentified(const QByteArray &line);   // the line holds the identification text
QString cleanReply(const QByteArray &reply); // CR LF pairs out, cut at a NUL

} // namespace ddslink

#endif
