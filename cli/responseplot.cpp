/*
 * Paints measured points as a Bode plot and encodes it as SVG or PNG into the caller's byte array.
 * bodePlot sets up the surface, and drawBodePlot chooses the axes and lays out one Panel for gain
 * or level and, with a reference channel, a second for phase below it. Both panels get the same
 * frequency range, so a frequency stands at the same x in each. For each panel grid() runs before
 * curve(), so that the line lies on top. Unmeasured points count neither for the axes nor for the
 * curves.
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

namespace response {

namespace {

constexpr int plotWidth = 960;
constexpr int plotHeight = 640;

QString frequencyLabel(double hz)
{
    return hz >= 1000 ? QStringLiteral("%1k").arg(hz / 1000) : QString::number(hz);
}

// A step of 1, 2 or 5 times a power of ten that gives about `lines` divisions.
double niceStep(double span, int lines)
{
    // The span has to be above zero for the logarithm. A span of 17 in 8 lines gives raw 2.125 and
    // power 1; 1 and 2 are too small, so the step is 5. Taking the first step not below raw keeps
    // the divisions from outnumbering the lines asked for.
    const double raw = span / lines;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * power >= raw)
            return m * power;
    return 10 * power;
}

// low must be below high and step above zero: at() divides by the difference, and grid() counts up
// by the step.
struct Axis {
    double low, high;
    double step;
};

// One panel: a frame, grid lines on the log frequency axis and the value
// axis, the points as a line with dots.
class Panel
{
public:
    Panel(QPainter *painter, const QRectF &area, double fLow, double fHigh, const Axis &y)
        : p_(painter)
        , area_(area)
        , logLow_(std::log10(fLow))
        , logHigh_(std::log10(fHigh))
        , y_(y)
    {}

    QPointF at(double hz, double value) const
    {
        // Distance goes by the logarithm: on an axis from 20 to 20000 Hz, 200 Hz lies a third of
        // the way along. Both ends and hz must be above zero. A value beyond the axis lands
        // outside the area, and curve() clips it.
        const double x = (std::log10(hz) - logLow_) / (logHigh_ - logLow_);
        const double v = (value - y_.low) / (y_.high - y_.low);
        return {area_.left() + x * area_.width(), area_.bottom() - v * area_.height()};
    }

    void grid(const QString &yLabel, bool frequencyLabels) const
    {
        p_->setPen(QPen(QColor(225, 225, 225), 1));
        const QFontMetricsF fm(p_->font());
        // Starts at the power of ten at or below the left edge. For an edge at 17.4 Hz that is 10,
        // whose own line is skipped as out of range, and the first line drawn is 20. The small
        // tolerances keep a line that falls on an edge.
        for (double decade = std::pow(10.0, std::floor(logLow_)); decade <= std::pow(10.0, logHigh_);
             decade *= 10) {
            for (int m = 1; m <= 9; ++m) {
                const double hz = decade * m;
                if (std::log10(hz) < logLow_ - 1e-9 || std::log10(hz) > logHigh_ + 1e-9)
                    continue;
                const double x = at(hz, y_.low).x();
                p_->setPen(QPen(m == 1 ? QColor(170, 170, 170) : QColor(225, 225, 225), 1));
                p_->drawLine(QPointF(x, area_.top()), QPointF(x, area_.bottom()));
                if (frequencyLabels && (m == 1 || m == 2 || m == 5)) {
                    const QString text = frequencyLabel(hz);
                    p_->setPen(Qt::black);
                    p_->drawText(QPointF(x - fm.horizontalAdvance(text) / 2, area_.bottom() + fm.height()),
                                 text);
                }
            }
        }
        // Begins at the first multiple of the step inside the axis: -180 to 180 by 45 gives nine
        // lines. Repeated adding gathers rounding errors, hence the tolerance for the top line
        // here and for zero, drawn darker, below.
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
        p_->save();
        // After the turn, x runs up the page, so going back half the text's width centres the
        // label on the panel's height.
        p_->translate(area_.left() - 52, area_.center().y());
        p_->rotate(-90);
        p_->drawText(QPointF(-fm.horizontalAdvance(yLabel) / 2, 0), yLabel);
        p_->restore();
    }

    template <typename Value>
    void curve(const std::vector<PointResult> &points, const QColor &colour, Value value) const
    {
        // The clip and the antialiasing must not leak into the next panel or the labels, so they
        // are undone at the end.
        p_->save();
        p_->setClipRect(area_);
        p_->setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        double lastHz = -1;
        // An unmeasured point leaves no gap: its neighbours are joined by a straight line, and
        // only the missing dot shows it.
        for (const PointResult &point : points) {
            if (!isMeasured(point) || point.hz <= 0)
                continue;
            const QPointF xy = at(point.hz, value(point));
            // Points out of order (a sweep back down, a second pass) start a new stroke.
            if (path.elementCount() == 0 || point.hz < lastHz)
                path.moveTo(xy);
            else
                path.lineTo(xy);
            lastHz = point.hz;
        }
        p_->setPen(QPen(colour, 2));
        p_->drawPath(path);
        // Set only after the path is drawn; with the brush on earlier, drawPath would fill the
        // area under the curve.
        p_->setBrush(colour);
        for (const PointResult &point : points)
            if (isMeasured(point) && point.hz > 0)
                p_->drawEllipse(at(point.hz, value(point)), 2.5, 2.5);
        p_->restore();
    }

private:
    QPainter *p_;
    QRectF area_;
    double logLow_, logHigh_;
    Axis y_;
};

Axis gainAxis(const std::vector<PointResult> &points, bool withReference)
{
    double low = 1e300, high = -1e300;
    for (const PointResult &p : points) {
        if (!isMeasured(p))
            continue;
        const double v = withReference ? p.gainDb : p.levelDbfs;
        low = std::min(low, v);
        high = std::max(high, v);
    }
    // No measured point leaves low above high. The range of -1 to 1 is then widened below to -3 to
    // 3, so an empty plot still gets a valid axis. The same widening keeps a flat response from
    // blowing up its noise.
    if (low > high)
        low = -1, high = 1;
    low = std::max(low, high - 120); // a deep notch should not flatten the rest
    if (high - low < 6) {
        const double mid = (high + low) / 2;
        low = mid - 3, high = mid + 3;
    }
    // The ends are moved outwards to whole steps: -31.2 to 1.4 dB gives a step of 5 and an axis
    // from -35 to 5.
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
    if (fHigh <= 0)
        fLow = 20, fHigh = 20000;
    // A little room at both ends, and at least a decade.
    fLow /= 1.15;
    fHigh *= 1.15;
    // A single point at 1000 Hz would span 870 to 1150 Hz; widened about the geometric middle it
    // becomes 316 to 3162 Hz.
    if (fHigh < fLow * 10) {
        const double mid = std::sqrt(fLow * fHigh);
        fLow = mid / std::sqrt(10.0), fHigh = mid * std::sqrt(10.0);
    }

    painter->fillRect(QRect(0, 0, width, height), Qt::white);
    QFont font = painter->font();
    font.setPixelSize(13);
    painter->setFont(font);
    const double left = 80, right = 24, top = 40, bottom = 56, gap = withReference ? 36 : 0;
    // At a height of 640 with a reference, 508 pixels are left: about 295 for the gain and 213 for
    // the phase.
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
    // The lower panel carries the frequency numbers and the axis title under them, whichever panel
    // that is.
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

bool bodePlot(bool svg, const std::vector<PointResult> &points, bool withReference, QByteArray *bytes,
              QString *error)
{
    // The cast also gives null when there is no application object at all, so that case ends here
    // too.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        *error = QStringLiteral("drawing a plot needs the program to run as a QGuiApplication");
        return false;
    }
    QBuffer buffer(bytes);
    buffer.open(QIODevice::WriteOnly);
    if (svg) {
        QSvgGenerator generator;
        generator.setOutputDevice(&buffer);
        generator.setSize(QSize(plotWidth, plotHeight));
        generator.setViewBox(QRect(0, 0, plotWidth, plotHeight));
        generator.setTitle(QStringLiteral("Frequency response"));
        QPainter painter;
        if (!painter.begin(&generator)) {
            *error = QStringLiteral("cannot draw the plot as SVG");
            return false;
        }
        drawBodePlot(&painter, plotWidth, plotHeight, points, withReference);
        // Ending the painter is what makes the generator write the SVG out, so it has to happen
        // while the generator and the buffer are still alive.
        painter.end();
        return true;
    }
    // A new QImage holds undefined pixels; the white fill at the start of drawBodePlot sets them
    // all.
    QImage image(plotWidth, plotHeight, QImage::Format_RGB32);
    QPainter painter(&image);
    drawBodePlot(&painter, plotWidth, plotHeight, points, withReference);
    painter.end();
    if (!image.save(&buffer, "PNG")) {
        *error = QStringLiteral("cannot encode the plot as PNG");
        return false;
    }
    return true;
}

} // namespace response
