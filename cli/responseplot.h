// The Bode plot of a measured response: gain (or level, without a reference)
// and phase over a logarithmic frequency axis, as PNG or SVG. Drawing text
// needs a QGuiApplication (the offscreen platform is enough).
#ifndef DDSCTL_RESPONSEPLOT_H
#define DDSCTL_RESPONSEPLOT_H

#include "chirpanalysis.h"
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

// A chirp's response: gain, phase (the latency removed) and, in a panel of
// their own, harmonics 2 to 5 against the fundamental; chirpPlotWidth x
// chirpPlotHeight.
constexpr int chirpPlotWidth = 960;
constexpr int chirpPlotHeight = 800;
void drawChirpPlot(QPainter *painter, int width, int height, const std::vector<ChirpPoint> &points);
bool chirpPlot(bool svg, const std::vector<ChirpPoint> &points, QByteArray *bytes, QString *error);

} // namespace response

#endif
