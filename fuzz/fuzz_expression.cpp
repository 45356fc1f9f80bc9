// Expression text -> the 128 values and the scaled table: muparser's errors
// come back as messages, never as a crash, and a table holds only finite values.
#include "tablemake.h"
#include "tablevalues.h"

#include <QString>

#include <cmath>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1024)
        return 0; // an expression is a line; longer ones only slow the search
    const QString expression = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));
    QVector<double> values;
    QString error;
    if (!ddsctl::evaluateExpression(expression, &values, &error)) {
        if (error.isEmpty() || !values.isEmpty())
            std::abort();
        return 0;
    }
    if (values.size() != 128 || !error.isEmpty())
        std::abort();
    for (double v : values)
        if (!std::isfinite(v))
            std::abort();
    const QByteArray table = ddsctl::scaleToTable(values);
    if (table.size() != 128)
        std::abort();
    // Scaled: the lowest value is 0 and the highest 255, unless all are equal.
    if (!ddsctl::isConstant(values) && (!table.contains(char(0)) || !table.contains(char(255))))
        std::abort();
    int limited = -1;
    if (ddsctl::limitToTable(values, &limited).size() != 128 || limited < 0 || limited > 128)
        std::abort();
    return 0;
}
