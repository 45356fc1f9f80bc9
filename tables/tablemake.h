// A table from a formula: the expression is evaluated by muparser at the 128
// points of one period.
#ifndef DDSCTL_TABLEMAKE_H
#define DDSCTL_TABLEMAKE_H

#include <QString>
#include <QVector>

namespace ddsctl {

// The names an expression may use besides muparser's own functions and
// operators (sin, exp, abs, min, ^, ?: ...).
extern const char expressionNames[];

// The values of expression at point i = 0..127, where t = i/128, x = 2*pi*t.
// False with *error when the expression does not parse (the position and
// the problem, with the expression and a caret under the place) or when a
// value is NaN or infinite (the point named).
bool evaluateExpression(const QString &expression, QVector<double> *values, QString *error);

// A value in -1..1 that depends only on round(n): fixed-seed white noise.
double noiseAt(double n);

} // namespace ddsctl

#endif
