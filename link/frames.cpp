/*
 * Converts between the host's values and the bytes on the wire, without touching a port itself. A
 * frame is an opcode followed by parameter bytes; a frequency is first limited, then turned into a
 * tuning value, then packed into three of them. The sweep frames reuse the waveform frame's
 * layout, and the reply functions turn received lines back into values or text.
 */
#include "frames.h"

#include "../protocol/ddsprotocol.h"
#include "../protocol/framemeaning.h"
#include "../protocol/waveforms.h"

#include <QRegularExpression>

#include <cfloat>
#include <cmath>

namespace ddslink {

namespace {

QByteArray fixedFrame(char opcode)
{
    QByteArray frame(1, opcode);
    for (uint8_t b : ddsproto::fixedParam)
        frame.append(char(b));
    return frame;
}

} // namespace

QByteArray breakFrame()
{
    return fixedFrame(ddsproto::opBreak);
}

QByteArray loadFrame()
{
    return fixedFrame(ddsproto::opLoad);
}

QByteArray identifyFrame()
{
    return fixedFrame(ddsproto::opIdentify);
}

QByteArray setCalibrationFrame(qint32 centiPpm)
{
    uint8_t bytes[3];
    ddsproto::packCalibration(centiPpm, bytes);
    return QByteArray(1, ddsproto::opSetCalibration).append(reinterpret_cast<const char *>(bytes), 3);
}

QByteArray readCalibrationFrame()
{
    return fixedFrame(ddsproto::opReadCalibration);
}

// Rounds to nearest, not down: 12.346 ppm becomes 1235.
qint32 calibrationCentiPpm(double ppm)
{
    return qint32(std::lround(ppm * 100));
}

// On a line of any other form *ppm is left as it was, so it means something only after true.
bool parseCalibrationReply(const QByteArray &line, std::optional<double> *ppm)
{
    // The sign and exactly two decimals are required: "CAL +12.50 ppm" matches and loses its last
    // four characters to give 12.5, while "CAL 12.5 ppm" is turned down.
    static const QRegularExpression form(QStringLiteral("^CAL (none|[+-]\\d+\\.\\d\\d ppm)\\r?\\n?$"));
    const QRegularExpressionMatch match = form.match(QString::fromLatin1(line));
    if (!match.hasMatch())
        return false;
    if (match.captured(1) == QLatin1String("none"))
        ppm->reset();
    else
        *ppm = match.captured(1).chopped(4).toDouble();
    return true;
}

double limitFrequency(double hz)
{
    // NaN needs its own test, since both comparisons are false for it and it would be returned
    // unchanged.
    if (std::isnan(hz) || hz < 0)
        return 0;
    return hz > maxFrequency ? maxFrequency : hz;
}

quint32 tuningValue(double hz)
{
    // A typed decimal such as 1.4 is held as a double a hair below it, and so
    // is its product with 45 (62.99999999999999): truncating that would send
    // one step less than the user typed. Products that close to an integer
    // are taken as that integer; the bound is a few units of the last place,
    // far below any difference a typed decimal can make.
    const double product = limitFrequency(hz) * ddsproto::tuningPerHz;
    const double nearest = std::round(product);
    // The tolerance grows with the value, so 1.4 Hz gives 63, while 1.43 Hz (64.35) is far outside
    // it and is truncated to 64.
    if (std::fabs(product - nearest) <= 4 * DBL_EPSILON * nearest)
        return quint32(nearest);
    return quint32(product);
}

// Three bytes are enough: the limit of 50000 Hz gives 2250000, below 16777215.
QByteArray tuningBytes(double hz)
{
    uint8_t bytes[3];
    ddsproto::packTuning(tuningValue(hz), bytes);
    return QByteArray(reinterpret_cast<const char *>(bytes), 3);
}

// Only the first byte of opcode is used; it must not be empty, or the frame would lack its opcode.
QByteArray waveformFrame(const QByteArray &opcode, double hz)
{
    return opcode.left(1) + tuningBytes(hz);
}

// Takes the number as it is, with no frequency limit, because boardSweepFrame passes milliseconds
// and flags through here.
QByteArray waveformFrame(char opcode, quint32 tuning)
{
    uint8_t bytes[3];
    ddsproto::packTuning(tuning, bytes);
    return QByteArray(1, opcode) + QByteArray(reinterpret_cast<const char *>(bytes), 3);
}

double playedFrequency(quint32 tuning)
{
    return ddsproto::playedHz(tuning);
}

QByteArray sweepFromFrame(quint32 tuning)
{
    return waveformFrame(ddsproto::opSweepFrom, tuning);
}

QByteArray sweepToFrame(quint32 tuning)
{
    return waveformFrame(ddsproto::opSweepTo, tuning);
}

QByteArray boardSweepFrame(char waveOpcode, quint32 ms, bool log, bool repeat)
{
    const char opcode = ddsproto::sweepOpcodeOfWave(ddsproto::waveOfOpcode(waveOpcode));
    // The mask keeps the milliseconds out of the bits that hold the log and repeat flags.
    return waveformFrame(opcode, (ms & ddsproto::sweepMsMask) | (log ? ddsproto::sweepLog : 0)
                                     | (repeat ? ddsproto::sweepRepeat : 0));
}

QString frameMeaning(const QByteArray &frame)
{
    // The size is checked first because the decoder gets a bare pointer without a length.
    if (frame.size() != int(ddsproto::frameSize))
        return QString();
    return QString::fromStdString(
        ddsproto::frameMeaning(reinterpret_cast<const uint8_t *>(frame.constData())));
}

bool isIdentified(const QByteArray &line)
{
    return line.contains(identText);
}

// Pairs are removed, not replaced by a space: "A\r\nB" becomes "AB", and a lone CR or LF stays.
QString cleanReply(const QByteArray &reply)
{
    QByteArray text = reply;
    text.replace(QByteArrayLiteral("\r\n"), QByteArray());
    const int nul = text.indexOf('\0');
    if (nul >= 0)
        text.truncate(nul);
    return QString::fromUtf8(text);
}

} // namespace ddslink
