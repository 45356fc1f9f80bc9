// Frequency text -> limited value and tuning bytes. Where the text is a plain
// decimal, N is checked against the decimal's own product with 45, worked out
// in integers from its digits.
#include "frames.h"

#include <QRegularExpression>

#include <cmath>
#include <cstdlib>

using namespace ddslink;

namespace {

// N for a plain decimal text "ddddd[.dddddddd]" within 0..50000, or -1.
qint64 decimalTuning(const QString &text)
{
    static const QRegularExpression plain(QStringLiteral("^([0-9]{1,5})(?:\\.([0-9]{0,8}))?$"));
    const QRegularExpressionMatch m = plain.match(text);
    if (!m.hasMatch())
        return -1;
    const qint64 whole = m.captured(1).toLongLong();
    const QString fraction = m.captured(2).leftJustified(8, QLatin1Char('0'));
    const qint64 scaled = whole * 100000000 + fraction.toLongLong(); // hundred-millionths
    if (scaled > 50000LL * 100000000)
        return -1;
    return scaled * 45 / 100000000;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));
    const double hz = limitFrequency(text.toDouble());
    if (std::isnan(hz) || hz < 0 || hz > 50000)
        std::abort();
    const quint32 n = tuningValue(hz);
    if (n > 2250000)
        std::abort();
    const qint64 expected = decimalTuning(text);
    // Eight decimals are as many as a double keeps apart from the next step.
    if (expected >= 0 && qint64(n) != expected)
        std::abort();
    const QByteArray bytes = tuningBytes(hz);
    if (bytes.size() != 3
        || (quint32(uchar(bytes[0])) << 16 | quint32(uchar(bytes[1])) << 8 | uchar(bytes[2])) != n)
        std::abort();
    if (waveformFrame(QByteArrayLiteral("S"), hz) != QByteArrayLiteral("S") + bytes)
        std::abort();
    // The text shown back reads as the same value to two decimals.
    if (std::abs(QString::number(hz, 'f', 2).toDouble() - hz) > 0.005 + 1e-9)
        std::abort();
    return 0;
}
