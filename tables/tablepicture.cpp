/*
 * Draws a table as block characters for a terminal, or as a step plot in PNG or SVG. Both image
 * formats share draw(), which paints on whatever device its painter was opened on, so a change to
 * the plot shows in both. The terminal path splits the table into bands that fit the width and
 * stacks them. The image functions first check for a GUI application, and the SVG gets its size
 * rewritten in pixels as a last step.
 */
#include "tablepicture.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QSvgGenerator>

namespace ddsctl {

namespace {

// U+2581..U+2588: one to eight eighths of a cell, from the bottom.
QChar block(int eighths)
{
    // The caller passes what is left of a level above the row's base, so it can be negative
    // (blank) or more than 8 (a full cell).
    return eighths <= 0 ? QLatin1Char(' ') : QChar(0x2580 + std::min(eighths, 8));
}

// Eighths of the picture's height a value fills.
int levelOf(uchar value)
{
    // Adding 127 before dividing by 255 rounds to the nearest eighth; 0 still gives no fill and
    // 255 exactly the full height.
    return (value * pictureRows * 8 + 127) / 255;
}

QString band(const QByteArray &table, int first, int columns)
{
    QString text;
    for (int row = pictureRows - 1; row >= 0; --row) {
        const QString label = row == pictureRows - 1 ? QStringLiteral("255")
                              : row == 0             ? QStringLiteral("0")
                                                     : QString();
        text += label.rightJustified(3) + QStringLiteral(" \u2502");
        // A level of 20 eighths fills rows 0 and 1, half of row 2 (20 - 16 = 4) and nothing above.
        // The uchar cast matters because a byte of 200 in a signed char would read as -56.
        for (int i = first; i < first + columns; ++i)
            text += block(levelOf(uchar(table[i])) - row * 8);
        text += QLatin1Char('\n');
    }
    const QString from = QString::number(first);
    const QString to = QString::number(first + columns - 1);
    text += QStringLiteral("    \u2514") + QString(columns, QChar(0x2500)) + QLatin1Char('\n');
    // The padding puts the last index flush with the right edge: 0 and 127 under 128 columns leave
    // 124 spaces. At least one space always separates the two numbers.
    text += QStringLiteral("     ") + from
            + QString(std::max(1, columns - int(from.size() + to.size())), QLatin1Char(' ')) + to
            + QLatin1Char('\n');
    return text;
}

// Axes, grid and the table as steps, one sample a step.
void draw(QPainter &painter, const QByteArray &table)
{
    const int left = 64, right = 20, top = 20, bottom = 40;
    const QRectF plot(left, top, imageWidth - left - right, imageHeight - top - bottom);
    const int n = table.size();
    // Maps a sample edge i in 0..n and a value in 0..255 to the plot; the value is subtracted from
    // the bottom because y grows downwards.
    auto at = [&](double i, double v) {
        return QPointF(plot.left() + plot.width() * i / n, plot.bottom() - plot.height() * v / 255.0);
    };

    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(QRectF(0, 0, imageWidth, imageHeight), Qt::white);
    QFont font = painter.font();
    // A size in pixels keeps the text the same on the image and the SVG, whose resolutions may
    // differ.
    font.setPixelSize(12);
    painter.setFont(font);

    painter.setPen(QPen(QColor(220, 220, 220), 1));
    for (int v : {64, 128, 192, 255})
        painter.drawLine(at(0, v), at(n, v));
    for (int i : {32, 64, 96})
        painter.drawLine(at(i, 0), at(i, 255));

    painter.setPen(QPen(Qt::black, 1));
    painter.drawLine(at(0, 0), at(n, 0));
    painter.drawLine(at(0, 0), at(0, 255));
    for (int v : {0, 64, 128, 192, 255}) {
        const QPointF p = at(0, v);
        painter.drawLine(p, p - QPointF(5, 0));
        painter.drawText(QRectF(0, p.y() - 8, left - 8, 16), Qt::AlignRight | Qt::AlignVCenter,
                         QString::number(v));
    }
    // The half moves each tick to the middle of its sample's step, since sample i spans i to i +
    // 1.
    for (int i : {0, 32, 64, 96, 127}) {
        const QPointF p = at(i + 0.5, 0);
        painter.drawLine(p, p + QPointF(0, 5));
        painter.drawText(QRectF(p.x() - 20, p.y() + 6, 40, 16), Qt::AlignHCenter | Qt::AlignTop,
                         QString::number(i));
    }
    painter.drawText(QRectF(plot.left(), imageHeight - 18, plot.width(), 16), Qt::AlignHCenter,
                     QStringLiteral("sample"));
    // The rotation is only for the axis title; without the restore the curve below would be drawn
    // turned as well.
    painter.save();
    painter.translate(14, plot.center().y());
    painter.rotate(-90);
    painter.drawText(QRectF(-60, -8, 120, 16), Qt::AlignCenter, QStringLiteral("value"));
    painter.restore();

    // Each sample adds a riser to its value and a flat run one sample wide, so the last one
    // reaches the right edge. The table must not be empty, as its first byte is the starting
    // point.
    QPainterPath steps;
    steps.moveTo(at(0, uchar(table[0])));
    for (int i = 0; i < n; ++i) {
        steps.lineTo(at(i, uchar(table[i])));
        steps.lineTo(at(i + 1, uchar(table[i])));
    }
    painter.setPen(QPen(QColor(0, 90, 200), 2));
    painter.drawPath(steps);
}

// QSvgGenerator gives the size in millimetres from a resolution, which
// viewers turn back into different pixel counts; the image is meant in pixels.
QByteArray pixelSized(const QByteArray &svg)
{
    QString text = QString::fromUtf8(svg);
    const int element = text.indexOf(QLatin1String("<svg"));
    const int end = text.indexOf(QLatin1Char('>'), element);
    if (element < 0 || end < 0)
        return svg;
    // Only the opening svg tag is edited, so sizes of inner elements stay. The leading space in
    // the patterns keeps an attribute such as stroke-width from matching.
    QString head = text.mid(element, end - element);
    head.replace(QRegularExpression(QStringLiteral(" width=\"[^\"]*\"")),
                 QStringLiteral(" width=\"%1\"").arg(imageWidth));
    head.replace(QRegularExpression(QStringLiteral(" height=\"[^\"]*\"")),
                 QStringLiteral(" height=\"%1\"").arg(imageHeight));
    return (text.left(element) + head + text.mid(end)).toUtf8();
}

bool canDrawText(QString *error)
{
    // Text needs the font support that QGuiApplication sets up. The cast yields null for a plain
    // QCoreApplication and for no application at all.
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return true;
    *error = QStringLiteral("drawing an image needs a QGuiApplication");
    return false;
}

} // namespace

QString terminalPicture(const QByteArray &table, int width)
{
    int columns = table.size();
    // Halves the columns until they fit beside the five characters of the left margin: at width
    // 80, 128 becomes 64 and the table takes two bands. It stops at 8 columns even if the terminal
    // is narrower.
    while (columns > 8 && columns + 5 > width)
        columns /= 2;
    QString text;
    for (int first = 0; first < table.size(); first += columns)
        text += band(table, first, std::min(columns, int(table.size()) - first));
    return text;
}

bool tablePng(const QByteArray &table, QByteArray *png, QString *error)
{
    if (!canDrawText(error))
        return false;
    QImage image(imageWidth, imageHeight, QImage::Format_RGB32);
    {
        // The inner scope ends the painter before the image is saved. The image's pixels start out
        // undefined; draw() covers them with white first.
        QPainter painter(&image);
        draw(painter, table);
    }
    QBuffer buffer(png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) {
        *error = QStringLiteral("cannot encode the PNG");
        return false;
    }
    return true;
}

bool tableSvg(const QByteArray &table, QByteArray *svg, QString *error)
{
    if (!canDrawText(error))
        return false;
    QBuffer buffer(svg);
    buffer.open(QIODevice::WriteOnly);
    QSvgGenerator generator;
    generator.setOutputDevice(&buffer);
    // Size and view box are the same, so one unit in draw() is one pixel of the picture.
    generator.setSize(QSize(imageWidth, imageHeight));
    generator.setViewBox(QRect(0, 0, imageWidth, imageHeight));
    generator.setTitle(QStringLiteral("Arbitrary table"));
    QPainter painter;
    if (!painter.begin(&generator)) {
        *error = QStringLiteral("cannot write the SVG");
        return false;
    }
    draw(painter, table);
    // The generator writes its document when painting ends, so this has to come before the text is
    // read back and resized.
    painter.end();
    *svg = pixelSized(*svg);
    return true;
}

} // namespace ddsctl
