// CSV bytes -> one column of numbers -> the table. The first byte picks the
// column and the header option; what is read is finite, one value a line at
// most, and always makes a table.
#include "tablecsv.h"
#include "tablevalues.h"

#include <QBuffer>

#include <cmath>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const int column = 1 + (data[0] & 3);
    const bool skipHeader = data[0] & 4;
    QByteArray bytes(reinterpret_cast<const char *>(data + 1), int(size - 1));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QVector<double> values;
    QString error;
    if (!ddsctl::readCsvColumn(buffer, column, skipHeader, &values, &error)) {
        if (error.isEmpty())
            std::abort();
        return 0;
    }
    if (values.isEmpty() || values.size() > bytes.count('\n') + 1)
        std::abort();
    for (double v : values)
        if (!std::isfinite(v))
            std::abort();
    const QVector<double> points = ddsctl::resamplePeriod(values, 128);
    for (double v : points)
        if (!std::isfinite(v))
            std::abort();
    if (ddsctl::scaleToTable(points).size() != 128)
        std::abort();
    return 0;
}
