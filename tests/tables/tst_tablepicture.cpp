// ddsctl table show: the terminal picture's folding and levels, and PNG and
// SVG images written and read back.
#include "tablerun.h"

#include "tablepicture.h"

#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QByteArray constantTable(int value)
{
    // The narrowing to char keeps the low byte, so 255 is stored as 0xFF whether char is signed or
    // not.
    return QByteArray(128, char(value));
}

// The block characters of each picture row (the part after the axis).
QStringList blockRows(const QString &picture)
{
    QStringList rows;
    for (const QString &line : picture.split(QLatin1Char('\n'))) {
        // Lines without the axis character U+2502, such as the sample numbers under a band, are
        // left out. mid() keeps trailing blanks, so the length of a row is still its number of
        // columns.
        const int axis = line.indexOf(QChar(0x2502));
        if (axis >= 0)
            rows << line.mid(axis + 1);
    }
    return rows;
}

// Pixels of the curve's colour (blue) above and below the image's middle.
QPair<int, int> curvePixels(const QImage &image)
{
    int above = 0, below = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // White fails on red, and black or grey can't have blue above 150 with red below 100,
            // so what counts is clearly blue. Edge pixels blended far towards white drop out. The
            // row at height / 2 itself counts as below.
            if (c.blue() > 150 && c.red() < 100)
                ++(y < image.height() / 2 ? above : below);
        }
    return {above, below};
}

} // namespace

// Qt Test runs the private slots as tests in the order they are declared. A slot with a _data twin
// runs once for each row the twin adds, and its QFETCH names and types must match the twin's
// columns.
class TestTablePicture : public QObject
{
    Q_OBJECT

private slots:
    void folding_data();
    void folding();
    void levels_data();
    void levels();
    void columnsInOrder();
    void images_data();
    void images();
    void command_data();
    void command();
    void needsGui_data();
    void needsGui();

private:
    // One directory for the whole run, removed with the test object. Files written by one row of
    // command() are still there for the next.
    QTemporaryDir dir;
};

void TestTablePicture::folding_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("columns");

    // A band takes 5 characters besides its samples: 128 + 5 = 133 fits, 132 does not and the band
    // is halved. At 40 columns 64 + 5 = 69 is too wide, 32 + 5 = 37 fits. Bands of 8 are the
    // floor, kept at width 5 although they need 13.
    QTest::newRow("wide: one band of 128") << 200 << 128;
    QTest::newRow("just wide enough for 128 and the axis") << 133 << 128;
    QTest::newRow("one short: two bands of 64") << 132 << 64;
    QTest::newRow("80 columns: two bands") << 80 << 64;
    QTest::newRow("40 columns: four bands") << 40 << 32;
    QTest::newRow("too narrow for anything: bands of 8") << 5 << 8;
}

void TestTablePicture::folding()
{
    QFETCH(int, width);
    QFETCH(int, columns);
    QByteArray ramp;
    for (int i = 0; i < 128; ++i)
        ramp.append(char(i * 2));
    const QString picture = ddsctl::terminalPicture(ramp, width);
    const QStringList rows = blockRows(picture);
    // Bands are stacked, so 64 columns give 128 / 64 = 2 bands and twice pictureRows. The division
    // is exact because the expected widths all divide 128.
    QCOMPARE(rows.size(), 128 / columns * ddsctl::pictureRows);
    for (const QString &row : rows)
        QCOMPARE(row.size(), columns);
    // Each band names its first and last sample under it.
    QVERIFY(picture.contains(QStringLiteral("127\n")));
    // 128 - columns is the first sample of the last band: 64 for two bands, 96 for four. The line
    // above wants 127 right before a line end, as the last sample closes its label line.
    QVERIFY(picture.contains(QString::number(128 - columns)));
}

void TestTablePicture::levels_data()
{
    // A value reaches value * 64 / 255 eighths over 8 rows of 8 eighths: 140 gives 35.1, which is
    // four full rows (32) and 3 eighths. U+2581 to U+2588 are blocks one to eight eighths high,
    // hence 0x2583 for the remainder.
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("column"); // from the top row down

    const QString full(0x2588), low(0x2581);
    QTest::newRow("255 fills every row") << 255 << QString(8, QChar(0x2588));
    QTest::newRow("0 fills none") << 0 << QString(8, QLatin1Char(' '));
    QTest::newRow("128 fills half: 32.1 of 64 eighths")
        << 128 << QString(4, QLatin1Char(' ')) + QString(4, QChar(0x2588));
    QTest::newRow("96 fills three rows: 24.1 eighths")
        << 96 << QString(5, QLatin1Char(' ')) + QString(3, QChar(0x2588));
    QTest::newRow("4 is one eighth") << 4 << QString(7, QLatin1Char(' ')) + low;
    QTest::newRow("1 rounds to nothing: 0.25 of an eighth") << 1 << QString(8, QLatin1Char(' '));
    QTest::newRow("140: four rows and 3 eighths (35.1)")
        << 140 << QString(3, QLatin1Char(' ')) + QChar(0x2583) + QString(4, QChar(0x2588));
}

void TestTablePicture::levels()
{
    QFETCH(int, value);
    QFETCH(QString, column);
    // At width 200 the table stays in one band, so the rows found are the full height of each
    // column, top first.
    const QStringList rows = blockRows(ddsctl::terminalPicture(constantTable(value), 200));
    QCOMPARE(rows.size(), 8);
    QString top;
    for (const QString &row : rows) {
        QCOMPARE(row, QString(128, row.at(0))); // a constant table: every column alike
        top += row.at(0);
    }
    QCOMPARE(top, column);
}

void TestTablePicture::columnsInOrder()
{
    QByteArray table(128, '\0');
    table[0] = char(255);
    table[127] = char(128);
    const QStringList rows = blockRows(ddsctl::terminalPicture(table, 80));
    // At 80 columns rows 0 to 7 hold samples 0 to 63 and rows 8 to 15 hold samples 64 to 127.
    // Sample 127 is column 127 - 64 = 63 of the second band, and its value 128 fills that band's
    // lower four rows, 4 to 7.
    QCOMPARE(rows.size(), 16);
    QCOMPARE(rows[0].at(0), QChar(0x2588));         // sample 0 reaches the top of band one
    QCOMPARE(rows[8 + 3].at(63), QLatin1Char(' ')); // sample 127, the last of band two, stops at half
    QCOMPARE(rows[8 + 4].at(63), QChar(0x2588));
    QCOMPARE(rows[8 + 4].at(62), QLatin1Char(' '));
}

void TestTablePicture::images_data()
{
    QTest::addColumn<bool>("svg");
    QTest::addColumn<int>("value");
    QTest::newRow("PNG, high table") << false << 255;
    QTest::newRow("PNG, low table") << false << 0;
    QTest::newRow("SVG, high table") << true << 255;
    QTest::newRow("SVG, low table") << true << 0;
}

// The image holds the curve where the values are: a high table above the
// middle, a low one below it.
void TestTablePicture::images()
{
    QFETCH(bool, svg);
    QFETCH(int, value);
    QByteArray bytes;
    QString error;
    QImage image;
    if (svg) {
        QVERIFY2(ddsctl::tableSvg(constantTable(value), &bytes, &error), qPrintable(error));
        QSvgRenderer renderer(bytes);
        QVERIFY(renderer.isValid());
        QCOMPARE(renderer.defaultSize(), QSize(ddsctl::imageWidth, ddsctl::imageHeight));
        image = QImage(renderer.defaultSize(), QImage::Format_RGB32);
        // A new QImage has undefined pixels. Without the white fill, leftovers could be counted as
        // curve wherever the SVG paints nothing.
        image.fill(Qt::white);
        // The painter ends with this block, before the image, so drawing is finished when
        // curvePixels() reads the pixels.
        QPainter painter(&image);
        renderer.render(&painter);
    } else {
        QVERIFY2(ddsctl::tablePng(constantTable(value), &bytes, &error), qPrintable(error));
        QVERIFY(bytes.startsWith("\x89PNG"));
        QVERIFY(image.loadFromData(bytes, "PNG"));
        QCOMPARE(image.size(), QSize(ddsctl::imageWidth, ddsctl::imageHeight));
    }
    const auto [above, below] = curvePixels(image);
    // The other half must hold no pixel of the curve's blue at all, so an axis or a label drawn in
    // that colour there fails the test too.
    if (value > 128)
        QVERIFY2(above > 500 && below == 0,
                 qPrintable(QStringLiteral("%1 above, %2 below").arg(above).arg(below)));
    else
        QVERIFY2(above == 0 && below > 500,
                 qPrintable(QStringLiteral("%1 above, %2 below").arg(above).arg(below)));
}

void TestTablePicture::command_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("made"); // the image written, or the message
    QTest::newRow("--png") << QStringList{"--png", "out.png"} << 0 << "out.png";
    QTest::newRow("--svg") << QStringList{"--svg", "out.svg"} << 0 << "out.svg";
    QTest::newRow("both") << QStringList{"--png", "a.png", "--svg", "b.svg"} << 2 << "not both";
    QTest::newRow("no such table") << QStringList{"--png", "out.png", "missing"} << 2 << "cannot open";
    QTest::newRow("a directory") << QStringList{"--png", "out.png", "."} << 2 << "is a directory";
    QTest::newRow("an image where it cannot go")
        << QStringList{"--png", "no/such/dir/out.png"} << 3 << "cannot write";
}

void TestTablePicture::command()
{
    QFETCH(QStringList, options);
    QFETCH(int, code);
    QFETCH(QString, made);
    const QString table = dir.filePath(QStringLiteral("sine.table"));
    QVERIFY(runTable({QStringLiteral("make"), QStringLiteral("sin(x)"), QStringLiteral("-o"), table}).code
            == 0);
    QStringList arguments{QStringLiteral("show")};
    // Words that don't start with a dash become paths in the test's directory: "missing" names a
    // file nobody made, "." the directory itself.
    for (const QString &option : options)
        arguments << (option.startsWith(QLatin1Char('-')) ? option : dir.filePath(option));
    // The rows with "missing" or "." bring their own table argument; the others get the sine table
    // made above.
    if (!options.contains(QStringLiteral("missing")) && !options.contains(QStringLiteral(".")))
        arguments << table;
    const TableRun run = runTable(arguments);
    QCOMPARE(run.code, code);
    // With a failing code, made is a piece of the expected message and not a file name, so there
    // is no image to load.
    if (code != 0) {
        QVERIFY2(run.messages.contains(made.toUtf8()), run.messages.constData());
        return;
    }
    // For the --svg row QImage needs Qt's SVG image plugin; without it the image stays empty and
    // the size check fails.
    QImage image(dir.filePath(made));
    QCOMPARE(image.size(), QSize(ddsctl::imageWidth, ddsctl::imageHeight));
    const auto [above, below] = curvePixels(image);
    QVERIFY(above > 200 && below > 200); // a sine: both halves
}

void TestTablePicture::needsGui_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("gui");
    QTest::newRow("show --png") << QStringList{"table", "show", "a.table", "--png", "a.png"} << true;
    QTest::newRow("show --svg=, after global options")
        << QStringList{"--port", "x", "table", "show", "a.table", "--svg=a.svg"} << true;
    QTest::newRow("show in the terminal") << QStringList{"table", "show", "a.table"} << false;
    QTest::newRow("make") << QStringList{"table", "make", "sin(x)"} << false;
    QTest::newRow("a device command") << QStringList{"run", "sine", "1k"} << false;
    QTest::newRow("another command's --png") << QStringList{"response", "--png", "r.png"} << false;
}

// Only the image commands pay for a QGuiApplication.
void TestTablePicture::needsGui()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, gui);
    std::vector<QByteArray> bytes{QByteArray("ddsctl")};
    for (const QString &a : arguments)
        bytes.push_back(a.toUtf8());
    // The strings are all stored before the first pointer is taken, since a growing vector may
    // move them, and bytes must outlive argv. No null pointer closes the list as in main(), so the
    // count is its one bound.
    std::vector<char *> argv;
    for (QByteArray &b : bytes)
        argv.push_back(b.data());
    QCOMPARE(ddsctl::tableNeedsGui(int(argv.size()), argv.data()), gui);
}

QTEST_MAIN(TestTablePicture)
#include "tst_tablepicture.moc"
