/*
 * Evaluates a user's formula once for each table point and turns parser failures into messages
 * with a caret under the fault. evaluateExpression() binds three local variables to muparser by
 * address, updates them before each evaluation and collects the results; parseError() and
 * problemText() word whatever muparser throws. noiseAt() is a pure function, so the same formula
 * gives the same table on each run.
 */
#include "tablemake.h"

#include "tablefile.h"

#include <QRegularExpression>

#include <muParser.h>

#include <cmath>
#include <cstdint>

namespace ddsctl {

const char expressionNames[] =
    "x (0 <= x < 2*pi), t (0 <= t < 1), i (0..127), pi; floor(v), ceil(v), mod(a, b), noise(n)";

namespace {

double floorOf(double v)
{
    return std::floor(v);
}

double ceilOf(double v)
{
    return std::ceil(v);
}

double modOf(double a, double b)
{
    // The result takes the sign of a, as fmod() does: mod(-1, 4) is -1, not 3.
    return std::fmod(a, b);
}

// muparser's texts end in "at position N" (counted from 0); the position is
// given apart, from 1, with a caret under it.
QString problemText(const mu::Parser::exception_type &e)
{
    if (e.GetCode() == mu::ecUNASSIGNABLE_TOKEN)
        return QStringLiteral("unknown name \"%1\" (known: %2)")
            .arg(QString::fromStdString(e.GetToken()), QLatin1String(expressionNames));
    QString text = QString::fromStdString(e.GetMsg());
    text.remove(QRegularExpression(QStringLiteral(" *(found )?at position \\d+\\.?$")));
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    if (!text.isEmpty())
        text[0] = text[0].toLower();
    return text;
}

QString parseError(const QString &expression, const mu::Parser::exception_type &e)
{
    if (expression.trimmed().isEmpty())
        return QStringLiteral("the expression is empty");
    // The position is capped at the expression's length, so the caret can stand just past the last
    // character. A negative one means there is no place to point at.
    const int position = std::min(e.GetPos(), int(expression.size()));
    if (position < 0)
        return QStringLiteral("bad expression: %1").arg(problemText(e));
    // Position 3 is reported as character 4, with three spaces before the caret. The last three
    // texts go in through one arg() call, so a %1 typed in the expression is not taken for a
    // placeholder.
    return QStringLiteral("bad expression at character %1: %2\n  %3\n  %4^")
        .arg(position + 1)
        .arg(problemText(e), expression, QString(position, QLatin1Char(' ')));
}

} // namespace

// NaN and infinity count as 0, and the clamp keeps llround() within the range of int64_t.
double noiseAt(double n)
{
    // splitmix64 of the rounded index: the same value for the same n on every
    // machine, unlike rand().
    uint64_t z = uint64_t(int64_t(std::llround(std::isfinite(n) ? std::clamp(n, -1e15, 1e15) : 0.0)))
                 + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // The top 53 bits give 0 to 2^53 - 1; dividing by 2^52 and subtracting 1 maps them to -1 up to
    // just below 1.
    return double(z >> 11) / double(1ull << 52) - 1.0;
}

bool evaluateExpression(const QString &expression, QVector<double> *values, QString *error)
{
    double x = 0, t = 0, i = 0;
    mu::Parser parser;
    QVector<double> out(ddslink::tableSize);
    int point = 0;
    try {
        // muparser keeps these pointers and reads through them at each Eval(), so the variables
        // must live as long as the parser is used.
        parser.DefineVar("x", &x);
        parser.DefineVar("t", &t);
        parser.DefineVar("i", &i);
        parser.DefineConst("pi", M_PI);
        parser.DefineFun("floor", floorOf);
        parser.DefineFun("ceil", ceilOf);
        parser.DefineFun("mod", modOf);
        parser.DefineFun("noise", noiseAt);
        parser.SetExpr(expression.toStdString());
        // Point 32 has t = 0.25 and x = pi/2. The expression is parsed at the first Eval(), which
        // is why the loop stands inside the try block.
        for (point = 0; point < ddslink::tableSize; ++point) {
            i = point;
            t = double(point) / ddslink::tableSize;
            x = 2 * M_PI * t;
            out[point] = parser.Eval();
            if (!std::isfinite(out[point])) {
                *error = QStringLiteral("the expression is %1 at point %2 (t = %3, x = %4)")
                             .arg(std::isnan(out[point]) ? QStringLiteral("NaN") : QStringLiteral("infinite"))
                             .arg(point)
                             .arg(t)
                             .arg(x);
                return false;
            }
        }
    } catch (const mu::Parser::exception_type &e) {
        *error = parseError(expression, e);
        return false;
    }
    *values = out;
    return true;
}

} // namespace ddsctl
