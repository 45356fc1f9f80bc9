// The Bode plot of a measured response: gain (or level, without a reference)
// and phase over a logarithmic frequency axis, as PNG or SVG. Drawing text
// needs a QGuiApplication (the offscreen platform is enough).
#ifndef DDSCTL_RESPONSEPLOT_H
#define DDSCTL_RESPONSEPLOT_H

#include "responseanalysis.h"

#include <QByteArray>
#include <QString>

#include <vector>

class QPainter;

namespace response {

// Draws onto painter's device of the given size.
void drawBodePlot(QPainter *painter, int width, int height, const std::vector<PointResult> &points,
                  bool withReference);

// The plot's file: an SVG when svg, else a PNG.
bool bodePlot(bool svg, const std::vector<PointResult> &points, bool withReference, QByteArray *bytes,
              QString *error);

} // namespace response

#endif
