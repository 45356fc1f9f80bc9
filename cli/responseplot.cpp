/*
 * Draws measured frequency responses as charts and encodes them as PNG or SVG into a byte array.
 * The two draw functions work out the frequency range, divide the image into stacked areas, choose
 * the value axes and pass each area to a Panel. A Panel turns (hz, value) pairs into pixels and
 * expects its grid to be drawn before its lines, so that the lines lie on top. Painting goes
 * through a plain QPainter, so one drawing routine serves both file formats; the wrapper that
 * creates the paint device also checks that text can be drawn at all.
 */
#include "responseplot.h"

#include "responsefiles.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QSvgGenerator>

#include <algorithm>
#include <cmath>
#include <functional>

namespace response {

namespace {

constexpr int plotWidth = 960;
constexpr int plotHeight = 640;

// 20 gives "20", 1500 gives "1.5k" and 20000 gives "20k".
QString frequencyLabel(double hz)
{
    return hz >= 1000 ? QStringLiteral("%1k").arg(hz / 1000) : QString::number(hz);
}

// A step of 1, 2 or 5 times a power of ten that gives about `lines` divisions.
double niceStep(double span, int lines)
{
    // The span must be above zero, since its logarithm is taken; the axis functions widen a narrow
    // range before they call this. A span of 47 over 8 lines gives raw 5.875 and power 1; 1, 2 and
    // 5 are too small, so the step is 10.
    const double raw = span / lines;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * power >= raw)
            return m * power;
    // Reached only when rounding leaves raw a hair above ten times power.
    return 10 * power;
}

// The value range of a panel and the distance between its grid lines. low and high are multiples
// of step, so the frame's top and bottom edges fall on grid lines.
struct Axis {
    double low, high;
    double step;
};

// One panel: a frame, grid lines on the log frequency axis and the value
// axis, the points as a line with dots.
class Panel
{
public:
    // The painter is borrowed and must outlive the panel. Both frequencies must be above zero and
    // differ, and y.high must differ from y.low, because at() takes the logarithms and divides by
    // both ranges.
    Panel(QPainter *painter, const QRectF &area, double fLow, double fHigh, const Axis &y)
        : p_(painter)
        , area_(area)
        , logLow_(std::log10(fLow))
        , logHigh_(std::log10(fHigh))
        , y_(y)
    {}

    QPointF at(double hz, double value) const
    {
        // Position as a fraction of the logarithmic range: on an axis from 10 to 1000 Hz, 100 Hz
        // lands at 0.5, the middle. Pixel rows count downwards, so the value's fraction is
        // subtracted from the bottom edge.
        const double x = (std::log10(hz) - logLow_) / (logHigh_ - logLow_);
        const double v = (value - y_.low) / (y_.high - y_.low);
        return {area_.left() + x * area_.width(), area_.bottom() - v * area_.height()};
    }

    void grid(const QString &yLabel, bool frequencyLabels) const
    {
        p_->setPen(QPen(QColor(225, 225, 225), 1));
        const QFontMetricsF fm(p_->font());
        // Starts at the power of ten at or below the low end. For an axis from 17.4 Hz that is 10
        // Hz, whose own line is skipped below, so 20 Hz is the first one drawn.
        for (double decade = std::pow(10.0, std::floor(logLow_)); decade <= std::pow(10.0, logHigh_);
             decade *= 10) {
            for (int m = 1; m <= 9; ++m) {
                const double hz = decade * m;
                // The small slack keeps a line that belongs exactly on the border from being lost
                // to rounding in the logarithm.
                if (std::log10(hz) < logLow_ - 1e-9 || std::log10(hz) > logHigh_ + 1e-9)
                    continue;
                const double x = at(hz, y_.low).x();
                p_->setPen(QPen(m == 1 ? QColor(170, 170, 170) : QColor(225, 225, 225), 1));
                p_->drawLine(QPointF(x, area_.top()), QPointF(x, area_.bottom()));
                // Labels at 1, 2 and 5 alone, because those for 6 to 9 would run into each other
                // on a logarithmic axis.
                if (frequencyLabels && (m == 1 || m == 2 || m == 5)) {
                    const QString text = frequencyLabel(hz);
                    p_->setPen(Qt::black);
                    p_->drawText(QPointF(x - fm.horizontalAdvance(text) / 2, area_.bottom() + fm.height()),
                                 text);
                }
            }
        }
        // Begins at the first multiple of step inside the range. The slack at the end lets the top
        // line through although repeated addition may have carried v slightly past y_.high.
        for (double v = std::ceil(y_.low / y_.step) * y_.step; v <= y_.high + 1e-9; v += y_.step) {
            const double y = at(std::pow(10.0, logLow_), v).y();
            p_->setPen(QPen(std::fabs(v) < 1e-9 ? QColor(150, 150, 150) : QColor(225, 225, 225), 1));
            p_->drawLine(QPointF(area_.left(), y), QPointF(area_.right(), y));
            const QString text = QString::number(v);
            p_->setPen(Qt::black);
            p_->drawText(QPointF(area_.left() - fm.horizontalAdvance(text) - 6, y + fm.ascent() / 2 - 1),
                         text);
        }
        p_->setPen(QPen(Qt::black, 1));
        p_->setBrush(Qt::NoBrush);
        p_->drawRect(area_);
        // The label is turned to read upwards, so the origin moves to its centre first. save and
        // restore keep the rotation from reaching whatever is drawn next.
        p_->save();
        p_->translate(area_.left() - 52, area_.center().y());
        p_->rotate(-90);
        p_->drawText(QPointF(-fm.horizontalAdvance(yLabel) / 2, 0), yLabel);
        p_->restore();
    }

    // A line through (hz, value) pairs; a NaN value, or a frequency below the
    // last (a sweep back down, a second pass), starts a new stroke.
    void line(const std::vector<std::pair<double, double>> &points, const QColor &colour, bool dots) const
    {
        // The clip cuts off values under the axis floor, such as a notch deeper than the range
        // shown. It ends with restore, as do the pen, brush and antialiasing set here.
        p_->save();
        p_->setClipRect(area_);
        p_->setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        double lastHz = -1;
        bool broken = true;
        for (const auto &[hz, value] : points) {
            if (hz <= 0 || std::isnan(value)) {
                broken = true;
                continue;
            }
            const QPointF xy = at(hz, value);
            // With 100, 200, 400, 200 Hz the last point opens a new stroke. On a falling sweep
            // each point is below the one before it, so no segments are drawn and the dots alone
            // show it. A repeated frequency continues the stroke.
            if (broken || hz < lastHz)
                path.moveTo(xy);
            else
                path.lineTo(xy);
            broken = false;
            lastHz = hz;
        }
        p_->setPen(QPen(colour, dots ? 2 : 1.5));
        p_->drawPath(path);
        // Set after the path is drawn, since an active brush would fill the area under the curve.
        // The path itself relies on the NoBrush that grid() leaves behind.
        p_->setBrush(colour);
        if (dots)
            for (const auto &[hz, value] : points)
                if (hz > 0 && !std::isnan(value))
                    p_->drawEllipse(at(hz, value), 2.5, 2.5);
        p_->restore();
    }

    // Value is a callable that picks the quantity to plot. Points not measured are dropped rather
    // than passed on as NaN, so the line joins their neighbours; a measured point whose value is
    // NaN does break it.
    template <typename Value>
    void curve(const std::vector<PointResult> &points, const QColor &colour, Value value) const
    {
        std::vector<std::pair<double, double>> xy;
        for (const PointResult &point : points)
            if (isMeasured(point))
                xy.emplace_back(point.hz, value(point));
        line(xy, colour, true);
    }

private:
    QPainter *p_;
    QRectF area_;
    double logLow_, logHigh_;
    Axis y_;
};

Axis gainAxis(const std::vector<PointResult> &points, bool withReference)
{
    // Inverted limits: the first measured point replaces both, and low still above high afterwards
    // means there was none.
    double low = 1e300, high = -1e300;
    for (const PointResult &p : points) {
        if (!isMeasured(p))
            continue;
        const double v = withReference ? p.gainDb : p.levelDbfs;
        low = std::min(low, v);
        high = std::max(high, v);
    }
    if (low > high)
        low = -1, high = 1;
    low = std::max(low, high - 120); // a deep notch should not flatten the rest
    // Without a least span of 6 dB a flat response would fill the panel with its tiny ripple. A
    // range of -0.2 to 0.1 becomes -3.05 to 2.95, gets step 1 and is rounded outwards to -4 to 3.
    if (high - low < 6) {
        const double mid = (high + low) / 2;
        low = mid - 3, high = mid + 3;
    }
    const double step = niceStep(high - low, 8);
    return {std::floor(low / step) * step, std::ceil(high / step) * step, step};
}

} // namespace

void drawBodePlot(QPainter *painter, int width, int height, const std::vector<PointResult> &points,
                  bool withReference)
{
    double fLow = 1e300, fHigh = 0;
    for (const PointResult &p : points)
        if (isMeasured(p) && p.hz > 0)
            fLow = std::min(fLow, p.hz), fHigh = std::max(fHigh, p.hz);
    // With nothing measured the plot still gets a valid axis, 20 Hz to 20 kHz, and comes out as an
    // empty grid.
    if (fHigh <= 0)
        fLow = 20, fHigh = 20000;
    // A little room at both ends, and at least a decade.
    fLow /= 1.15;
    fHigh *= 1.15;
    if (fHigh < fLow * 10) {
        // The geometric mean is the middle of a logarithmic axis. A single point at 1000 Hz gives
        // an axis from about 316 to 3162 Hz with the point in its centre.
        const double mid = std::sqrt(fLow * fHigh);
        fLow = mid / std::sqrt(10.0), fHigh = mid * std::sqrt(10.0);
    }

    painter->fillRect(QRect(0, 0, width, height), Qt::white);
    QFont font = painter->font();
    // The font has to be set before a panel draws its grid, because grid() measures its labels
    // with the painter's current font.
    font.setPixelSize(13);
    painter->setFont(font);
    const double left = 80, right = 24, top = 40, bottom = 56, gap = withReference ? 36 : 0;
    const double innerHeight = height - top - bottom - gap;
    const double gainHeight = withReference ? innerHeight * 0.58 : innerHeight;
    const QRectF gainArea(left, top, width - left - right, gainHeight);
    const QRectF phaseArea(left, top + gainHeight + gap, width - left - right, innerHeight - gainHeight);

    painter->setPen(Qt::black);
    QFont title = font;
    title.setPixelSize(16);
    title.setBold(true);
    painter->setFont(title);
    painter->drawText(QRectF(0, 8, width, 24), Qt::AlignHCenter, QStringLiteral("Frequency response"));
    painter->setFont(font);

    const Panel gain(painter, gainArea, fLow, fHigh, gainAxis(points, withReference));
    gain.grid(withReference ? QStringLiteral("Gain (dB)") : QStringLiteral("Level (dBFS)"), !withReference);
    gain.curve(points, QColor(20, 90, 180),
               [withReference](const PointResult &p) { return withReference ? p.gainDb : p.levelDbfs; });
    // The lowest panel carries the frequency labels and the axis title; without a reference there
    // is no phase panel, so that is the gain area.
    const QRectF &last = withReference ? phaseArea : gainArea;
    if (withReference) {
        const Panel phase(painter, phaseArea, fLow, fHigh, Axis{-180, 180, 45});
        phase.grid(QStringLiteral("Phase (deg)"), true);
        phase.curve(points, QColor(200, 70, 30), [](const PointResult &p) { return p.phaseDeg; });
    }
    const QString xLabel = QStringLiteral("Frequency (Hz)");
    painter->setPen(Qt::black);
    painter->drawText(QRectF(last.left(), last.bottom() + 22, last.width(), 24), Qt::AlignHCenter, xLabel);
}

namespace {

// The plot's file: draw paints it onto a device of width x height.
bool plotFile(bool svg, int width, int height, const std::function<void(QPainter *)> &draw, QByteArray *bytes,
              QString *error)
{
    // The cast also yields null when there is no application object at all, so both cases end in
    // an error before bytes is touched.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        *error = QStringLiteral("drawing a plot needs the program to run as a QGuiApplication");
        return false;
    }
    QBuffer buffer(bytes);
    buffer.open(QIODevice::WriteOnly);
    if (svg) {
        QSvgGenerator generator;
        generator.setOutputDevice(&buffer);
        generator.setSize(QSize(width, height));
        generator.setViewBox(QRect(0, 0, width, height));
        generator.setTitle(QStringLiteral("Frequency response"));
        QPainter painter;
        if (!painter.begin(&generator)) {
            *error = QStringLiteral("cannot draw the plot as SVG");
            return false;
        }
        draw(&painter);
        // Ending the painter completes the SVG document, so it must happen while generator and
        // buffer still exist.
        painter.end();
        return true;
    }
    // The new image's pixels are uninitialised; the draw functions cover them by filling the whole
    // area with white first.
    QImage image(width, height, QImage::Format_RGB32);
    QPainter painter(&image);
    draw(&painter);
    painter.end();
    if (!image.save(&buffer, "PNG")) {
        *error = QStringLiteral("cannot encode the plot as PNG");
        return false;
    }
    return true;
}

// An axis over [low, high] with at least minSpan, on steps of 1, 2 or 5.
Axis axisOver(double low, double high, double minSpan)
{
    // Limits still inverted mean that no value was seen, for example when all harmonics are NaN. A
    // minSpan of 20 then gives -10 to 10 in steps of 5.
    if (low > high)
        low = -minSpan / 2, high = minSpan / 2;
    if (high - low < minSpan) {
        const double mid = (high + low) / 2;
        low = mid - minSpan / 2, high = mid + minSpan / 2;
    }
    const double step = niceStep(high - low, 6);
    return {std::floor(low / step) * step, std::ceil(high / step) * step, step};
}

} // namespace

bool bodePlot(bool svg, const std::vector<PointResult> &points, bool withReference, QByteArray *bytes,
              QString *error)
{
    return plotFile(
        svg, plotWidth, plotHeight,
        [&](QPainter *painter) { drawBodePlot(painter, plotWidth, plotHeight, points, withReference); },
        bytes, error);
}

void drawChirpPlot(QPainter *painter, int width, int height, const std::vector<ChirpPoint> &points)
{
    // The first and last points are taken as the limits without a search, so the points must come
    // in rising frequency, and above zero.
    double fLow = points.empty() ? 20 : points.front().hz, fHigh = points.empty() ? 20000 : points.back().hz;
    fLow /= 1.05;
    fHigh *= 1.05;
    double gainLow = 1e300, gainHigh = -1e300, harmonicLow = 1e300, harmonicHigh = -1e300;
    for (const ChirpPoint &p : points) {
        // The running limit comes first in min and max on purpose: comparisons with NaN are false,
        // so a NaN gain leaves the limit as it was.
        gainLow = std::min(gainLow, p.gainDb), gainHigh = std::max(gainHigh, p.gainDb);
        for (double h : p.harmonicDb)
            if (!std::isnan(h))
                harmonicLow = std::min(harmonicLow, h), harmonicHigh = std::max(harmonicHigh, h);
    }
    // The floor lies at most 120 dB below the highest gain and 100 dB below the highest harmonic;
    // what is lower is clipped by Panel::line.
    gainLow = std::max(gainLow, gainHigh - 120);
    harmonicLow = std::max(harmonicLow, harmonicHigh - 100);

    painter->fillRect(QRect(0, 0, width, height), Qt::white);
    QFont font = painter->font();
    font.setPixelSize(13);
    painter->setFont(font);
    const double left = 80, right = 24, top = 40, bottom = 56, gap = 36;
    const double inner = height - top - bottom - 2 * gap, w = width - left - right;
    const QRectF gainArea(left, top, w, inner * 0.4);
    const QRectF phaseArea(left, gainArea.bottom() + gap, w, inner * 0.25);
    const QRectF harmonicArea(left, phaseArea.bottom() + gap, w, inner * 0.35);

    painter->setPen(Qt::black);
    QFont title = font;
    title.setPixelSize(16);
    title.setBold(true);
    painter->setFont(title);
    painter->drawText(QRectF(0, 8, width, 24), Qt::AlignHCenter,
                      QStringLiteral("Frequency response and harmonics"));
    painter->setFont(font);

    // One series for each harmonic, indexed by its order minus firstHarmonic. NaN levels are kept
    // in, so that the line breaks where a harmonic has no value.
    std::vector<std::pair<double, double>> gain, phase, harmonics[lastHarmonic - firstHarmonic + 1];
    for (const ChirpPoint &p : points) {
        gain.emplace_back(p.hz, p.gainDb);
        phase.emplace_back(p.hz, p.phaseDeg);
        for (int k = 0; k <= lastHarmonic - firstHarmonic; ++k)
            harmonics[k].emplace_back(p.hz, p.harmonicDb[k]);
    }
    const Panel gainPanel(painter, gainArea, fLow, fHigh, axisOver(gainLow, gainHigh, 6));
    gainPanel.grid(QStringLiteral("Gain (dB)"), false);
    gainPanel.line(gain, QColor(20, 90, 180), false);
    const Panel phasePanel(painter, phaseArea, fLow, fHigh, Axis{-180, 180, 90});
    phasePanel.grid(QStringLiteral("Phase (deg)"), false);
    phasePanel.line(phase, QColor(200, 70, 30), false);
    const Panel harmonicPanel(painter, harmonicArea, fLow, fHigh, axisOver(harmonicLow, harmonicHigh, 20));
    harmonicPanel.grid(QStringLiteral("Harmonics (dB)"), true);
    // Needs an entry for each order from firstHarmonic to lastHarmonic, as k indexes it directly.
    const QColor colours[] = {QColor(20, 130, 60), QColor(150, 40, 160), QColor(220, 140, 0),
                              QColor(90, 90, 90)};
    const QFontMetricsF fm(font);
    double x = harmonicArea.right() - 8;
    // The legend is laid out from the right edge leftwards, so counting down makes it read in
    // rising order. Each entry takes its text's width plus 28 pixels: 20 for the line sample and
    // its gap, 8 to the next entry.
    for (int k = lastHarmonic - firstHarmonic; k >= 0; --k) {
        harmonicPanel.line(harmonics[k], colours[k], false);
        const QString name = QStringLiteral("H%1").arg(k + firstHarmonic);
        x -= fm.horizontalAdvance(name) + 28;
        painter->setPen(QPen(colours[k], 2));
        painter->drawLine(QPointF(x, harmonicArea.top() + 12), QPointF(x + 16, harmonicArea.top() + 12));
        painter->setPen(Qt::black);
        painter->drawText(QPointF(x + 20, harmonicArea.top() + 12 + fm.ascent() / 2 - 1), name);
    }
    painter->setPen(Qt::black);
    painter->drawText(QRectF(harmonicArea.left(), harmonicArea.bottom() + 22, harmonicArea.width(), 24),
                      Qt::AlignHCenter, QStringLiteral("Frequency (Hz)"));
}

bool chirpPlot(bool svg, const std::vector<ChirpPoint> &points, QByteArray *bytes, QString *error)
{
    // The lambda may capture by reference because plotFile calls it before returning.
    return plotFile(
        svg, chirpPlotWidth, chirpPlotHeight,
        [&](QPainter *painter) { drawChirpPlot(painter, chirpPlotWidth, chirpPlotHeight, points); }, bytes,
        error);
}

} // namespace response
