// Pictures of a table: block characters for a terminal, a PNG or an SVG with
// axes (sample 0..127 across, value 0..255 up).
#ifndef DDSCTL_TABLEPICTURE_H
#define DDSCTL_TABLEPICTURE_H

#include <QByteArray>
#include <QString>

namespace ddsctl {

// Rows of the terminal picture: eight levels of block each, 64 in all.
constexpr int pictureRows = 8;

// The table in Unicode blocks, a value axis on the left, folded into bands
// of 128, 64, 32 ... columns, the widest that fits in width characters.
QString terminalPicture(const QByteArray &table, int width);

// The image file's bytes; false with *error when it cannot be made. Drawing
// text needs a QGuiApplication.
bool tablePng(const QByteArray &table, QByteArray *png, QString *error);
bool tableSvg(const QByteArray &table, QByteArray *svg, QString *error);

// The image's size in pixels (the SVG's view box too).
constexpr int imageWidth = 800;
constexpr int imageHeight = 400;

} // namespace ddsctl

#endif
