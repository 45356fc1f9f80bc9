// Frequency text -> limited value and tuning bytes, checked against N = f * 45.
#include "mainwindow.h"

#include <cmath>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));
    const double hz = limitFrequency(text.toDouble());
    if (std::isnan(hz) || hz < 0 || hz > 50000)
        std::abort();
    const quint32 n = tuningValue(hz);
    if (n != quint32(std::trunc(hz * 45)) || n > 2250000)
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
