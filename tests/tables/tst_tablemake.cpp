// ddsctl table make: expressions at chosen points, scaling and limiting, the
// errors, the presets, and a made table played by the emulated generator.
#include "tablerun.h"

#include "tablemake.h"
#include "tablevalues.h"

#include "frames.h"
#include "generatorlink.h"
#include "ptydevice.h"
#include "render.h"

#include <QFileInfo>
#include <QImage>
#include <QSerialPort>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Checks `table make` at three depths: expression values straight from evaluateExpression, whole
// command runs through make and runTable, and finally an uploaded table played by the emulated
// generator. Qt Test calls the private slots in the order they are declared and feeds each test
// the rows of its _data partner. The runs share one temporary directory and one output name, so a
// test must read a table before it makes the next. Expected numbers are worked out by hand in the
// row names rather than taken from the program.
class TestTableMake : public QObject
{
    Q_OBJECT

private slots:
    void values_data();
    void values();
    void scaled_data();
    void scaled();
    void rawLimited_data();
    void rawLimited();
    void errors_data();
    void errors();
    void noiseIsFixed();
    void presets_data();
    void presets();
    void everyPresetMakes();
    void builtPresets();
    void fileRoundTrip();
    void writesIntoAFifo();
    void playedByTheGenerator();

private:
    static QList<QPair<QString, QString>> presetList();
    QString make(const QStringList &arguments, TableRun *run = nullptr);
    QTemporaryDir dir;
};

// Gives name and expression pairs in file order. PRESETS_FILE must be defined as a string literal
// by the build. A file that cannot be opened gives an empty list instead of a failure here, so it
// shows up in the callers that look a preset up or check the list's size.
QList<QPair<QString, QString>> TestTableMake::presetList()
{
    QList<QPair<QString, QString>> presets;
    QFile file(QStringLiteral(PRESETS_FILE));
    if (!file.open(QIODevice::ReadOnly))
        return presets;
    for (const QByteArray &line : file.readAll().split('\n')) {
        // Only the first colon separates name from expression, because expressions may hold colons
        // of their own: "p: t<0.1 ? 1 : 0" splits into "p" and "t<0.1 ? 1 : 0". The empty piece
        // after the file's last newline is skipped here too.
        const int colon = line.indexOf(':');
        if (line.isEmpty() || line.startsWith('#') || colon < 0)
            continue;
        presets << qMakePair(QString::fromUtf8(line.left(colon)),
                             QString::fromUtf8(line.mid(colon + 1).trimmed()));
    }
    return presets;
}

// `table make arguments -o FILE`; the file's path, or empty when it failed.
QString TestTableMake::make(const QStringList &arguments, TableRun *run)
{
    const QString path = dir.filePath(QStringLiteral("made.table"));
    // Without this a failed run would leave the previous run's table in place, and errors() could
    // not tell that nothing was written.
    QFile::remove(path);
    // The option and its path come before the caller's arguments, since errors() passes "--",
    // after which -o would no longer count as an option.
    const TableRun result =
        runTable(QStringList{QStringLiteral("make"), QStringLiteral("-o"), path} + arguments);
    // Filled in on failure as well, so a caller that expects an error can read the exit code and
    // messages although the returned path is empty.
    if (run)
        *run = result;
    return result.code == 0 ? path : QString();
}

void TestTableMake::values_data()
{
    QTest::addColumn<QString>("expression");
    QTest::addColumn<int>("point");
    QTest::addColumn<double>("expected");

    // Point i is t = i/128, x = 2*pi*i/128: point 32 is a quarter period.
    QTest::newRow("sin at a quarter") << "sin(x)" << 32 << 1.0;
    QTest::newRow("sin at the start") << "sin(x)" << 0 << 0.0;
    QTest::newRow("sin at three quarters") << "sin(x)" << 96 << -1.0;
    QTest::newRow("3rd harmonic at a quarter: 1 - 0.3") << "sin(x)+0.3*sin(3*x)" << 32 << 0.7;
    QTest::newRow("pulse: t = 0.09375 is inside") << "t<0.1 ? 1 : 0" << 12 << 1.0;
    QTest::newRow("pulse: t = 0.1015625 is outside") << "t<0.1 ? 1 : 0" << 13 << 0.0;
    QTest::newRow("gaussian peak") << "exp(-((t-0.5)/0.1)^2)" << 64 << 1.0;
    // Also fixes precedence: the minus must apply after the power. Were -((t-0.5)/0.1) squared
    // instead, the exponent would be +1.5625 and the result about 4.77.
    QTest::newRow("gaussian at t = 0.625: e^-1.5625") << "exp(-((t-0.5)/0.1)^2)" << 80 << 0.20961138715109784;
    // 8*15/128 is 0.9375 and 8*16/128 is exactly 1. Both are exact in binary, so the step falls
    // between points 15 and 16 with no rounding doubt.
    QTest::newRow("floor just below a step") << "floor(8*t)" << 15 << 0.0;
    QTest::newRow("floor on a step") << "floor(8*t)" << 16 << 1.0;
    QTest::newRow("floor at the end") << "floor(8*t)" << 127 << 7.0;
    QTest::newRow("ceil") << "ceil(8*t)" << 17 << 2.0;
    QTest::newRow("the index") << "i" << 127 << 127.0;
    QTest::newRow("pi") << "pi" << 5 << 3.141592653589793;
    QTest::newRow("mod") << "mod(i, 10)" << 37 << 7.0;
    QTest::newRow("power before minus") << "-2^2" << 0 << -4.0;
    QTest::newRow("t and x agree") << "x/(2*pi) - t" << 77 << 0.0;
}

void TestTableMake::values()
{
    QFETCH(QString, expression);
    QFETCH(int, point);
    QFETCH(double, expected);
    QVector<double> values;
    QString error;
    QVERIFY2(ddsctl::evaluateExpression(expression, &values, &error), qPrintable(error));
    // A failed QCOMPARE returns from the test, so the indexing below stays in range.
    QCOMPARE(values.size(), 128);
    // The tolerance absorbs the rounding of pi and of the sine, which keeps results such as sin at
    // three quarters from being exact. The message prints 17 digits, enough to identify a double.
    QVERIFY2(
        std::abs(values[point] - expected) < 1e-12,
        qPrintable(QStringLiteral("%1 at %2: %3").arg(expression).arg(point).arg(values[point], 0, 'g', 17)));
}

void TestTableMake::scaled_data()
{
    QTest::addColumn<QString>("expression");
    QTest::addColumn<int>("point");
    QTest::addColumn<int>("expected");

    // Without --raw the lowest value of the table maps to 0 and the highest to 255: v becomes (v -
    // low) / (high - low) * 255. For the sine, low is -1 and high is 1, so 0 lands on 127.5.
    QTest::newRow("sin: its low is 0") << "sin(x)" << 96 << 0;
    QTest::newRow("sin: its high is 255") << "sin(x)" << 32 << 255;
    QTest::newRow("sin: its middle 127.5 rounds up") << "sin(x)" << 0 << 128;
    QTest::newRow("ramp t: 0 .. 127/128 fills 0..255") << "t" << 127 << 255;
    QTest::newRow("ramp t: point 64 is 64/127 of 255 = 128.5") << "t" << 64 << 129;
    QTest::newRow("ramp t: point 1 is 2.008") << "t" << 1 << 2;
    QTest::newRow("offset and gain do not matter") << "1000 + 3*sin(x)" << 32 << 255;
    // Here low equals high, so the scaling formula has no span to divide by; mid-scale is the
    // defined answer.
    QTest::newRow("a constant is mid-scale") << "42" << 7 << 128;
}

void TestTableMake::scaled()
{
    QFETCH(QString, expression);
    QFETCH(int, point);
    QFETCH(int, expected);
    const QString path = make({expression});
    QVERIFY(!path.isEmpty());
    const QByteArray table = tableOf(path);
    QCOMPARE(table.size(), 128);
    // The cast through uchar matters where char is signed: code 255 would otherwise compare as -1.
    QCOMPARE(int(uchar(table[point])), expected);
}

void TestTableMake::rawLimited_data()
{
    QTest::addColumn<QString>("expression");
    QTest::addColumn<int>("point");
    QTest::addColumn<int>("expected");
    // Counts the limited points of the whole table, not just whether the row's own point was
    // limited.
    QTest::addColumn<int>("limited");

    // 300*t = 2.34375*i: point 109 gives 255.47, point 110 257.8, so 110..127 are limited.
    QTest::newRow("in range: rounded") << "300*t" << 100 << 234 << 18;
    // Limiting is judged after rounding: point 109 gives 255.47, which rounds to 255 and is not
    // counted. Judged before rounding, the count would be 19.
    QTest::newRow("above: limited to 255") << "300*t" << 127 << 255 << 18;
    // 2*i - 10 is below -0.5 for points 0..4.
    QTest::newRow("below: limited to 0") << "t*256 - 10" << 2 << 0 << 5;
    QTest::newRow("all in range: nothing limited") << "i*2" << 100 << 200 << 0;
    QTest::newRow("half rounds away from zero") << "i + 0.5" << 3 << 4 << 0;
    QTest::newRow("-0.5 rounds to -1: limited") << "i - 0.5" << 0 << 0 << 1;
}

void TestTableMake::rawLimited()
{
    QFETCH(QString, expression);
    QFETCH(int, point);
    QFETCH(int, expected);
    QFETCH(int, limited);
    TableRun run;
    const QString path = make({expression, QStringLiteral("--raw")}, &run);
    QVERIFY(!path.isEmpty());
    QCOMPARE(int(uchar(tableOf(path)[point])), expected);
    // A table wholly in range must leave stderr empty, while limiting is only a warning: the run
    // above has already succeeded in both cases.
    if (limited == 0)
        QVERIFY2(run.messages.isEmpty(), run.messages.constData());
    else
        QVERIFY2(run.messages.contains(QByteArray::number(limited) + " of 128 values outside 0..255"),
                 run.messages.constData());
}

void TestTableMake::errors_data()
{
    QTest::addColumn<QString>("expression");
    QTest::addColumn<QString>("message");

    // Positions count from 1. The text has 7 characters, so character 8 is the place just past its
    // end where an operand was expected.
    QTest::newRow("syntax: dangling operator") << "sin(x)+"
                                               << "at character 8";
    QTest::newRow("syntax: two operators") << "2**3"
                                           << "at character 3";
    QTest::newRow("syntax: open parenthesis") << "sin(x"
                                              << "parenthesis";
    QTest::newRow("syntax: two values") << "3 4"
                                        << "at character 3";
    QTest::newRow("unknown function") << "foo(x)"
                                      << "unknown name \"foo\"";
    QTest::newRow("unknown variable") << "y*2"
                                      << "unknown name \"y\"";
    // Point 64 is t = 0.5 exactly, so the divisor is a true zero and not merely a small number.
    QTest::newRow("division by zero gives inf") << "1/(t-0.5)"
                                                << "infinite at point 64";
    QTest::newRow("log of 0 at the first point") << "log(t)"
                                                 << "infinite at point 0";
    // Every point from 0 to 63 is NaN here; the message names the first.
    QTest::newRow("square root of a negative") << "sqrt(t-0.5)"
                                               << "NaN at point 0";
    QTest::newRow("0/0 is NaN") << "sin(x)/sin(x)"
                                << "NaN at point 0";
    QTest::newRow("empty") << ""
                           << "the expression is empty";
    QTest::newRow("blank") << "   "
                           << "the expression is empty";
}

void TestTableMake::errors()
{
    QFETCH(QString, expression);
    QFETCH(QString, message);
    TableRun run;
    QVERIFY(make({QStringLiteral("--"), expression}, &run).isEmpty());
    QCOMPARE(run.code, 2);
    QVERIFY2(run.messages.startsWith("ddsctl: "), run.messages.constData());
    QVERIFY2(run.messages.contains(message.toUtf8()), run.messages.constData());
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("made.table"))));
}

// The noise preset must be the same table on every build and machine.
void TestTableMake::noiseIsFixed()
{
    QVector<double> first, second;
    QString error;
    QVERIFY(ddsctl::evaluateExpression(QStringLiteral("noise(i)"), &first, &error));
    QVERIFY(ddsctl::evaluateExpression(QStringLiteral("noise(i)"), &second, &error));
    QCOMPARE(first, second);
    std::set<double> distinct(first.begin(), first.end());
    // Allows a few chance repeats among the 128 values, but not a short repeating pattern.
    QVERIFY(distinct.size() > 120);
    double mean = 0;
    for (double v : first) {
        QVERIFY(v >= -1 && v <= 1);
        mean += v / first.size();
    }
    // For 128 independent values uniform over -1..1 the mean strays by about 0.05, so 0.25 is a
    // wide margin that still catches a lopsided sequence.
    QVERIFY2(std::abs(mean) < 0.25, qPrintable(QString::number(mean)));
    QCOMPARE(ddsctl::noiseAt(3.2), ddsctl::noiseAt(3.0));
    QVERIFY(ddsctl::noiseAt(3) != ddsctl::noiseAt(4));
}

void TestTableMake::presets_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("expected");

    QByteArray square(64, char(255));
    square += QByteArray(64, '\0');
    QTest::newRow("square: half high, half low") << "square" << square;
    QByteArray pulse(13, char(255)); // t < 0.1: points 0..12
    pulse += QByteArray(115, '\0');
    QTest::newRow("10 % pulse: 13 of 128 points") << "pulse-10" << pulse;
    QByteArray stairs;
    // Step 2, for example, is 2 * 255 / 7 = 72.86, hence 73.
    for (int step : {0, 36, 73, 109, 146, 182, 219, 255}) // k * 255 / 7, rounded
        stairs += QByteArray(16, char(step));
    QTest::newRow("staircase: 8 steps of 16 points") << "staircase-8" << stairs;
}

void TestTableMake::presets()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, expected);
    // Kept in a local because the iterator found below points into it; each call of presetList()
    // builds a separate list.
    const auto list = presetList();
    const auto preset =
        std::find_if(list.begin(), list.end(), [&](const auto &p) { return p.first == name; });
    QVERIFY2(preset != list.end(), qPrintable(name));
    const QString path = make({preset->second});
    QVERIFY(!path.isEmpty());
    QCOMPARE(tableOf(path).toHex(' '), expected.toHex(' '));
}

void TestTableMake::everyPresetMakes()
{
    const auto list = presetList();
    // Keeps the loop from passing on an empty or badly parsed presets file.
    QVERIFY(list.size() >= 10);
    for (const auto &preset : list) {
        TableRun run;
        const QString path = make({preset.second}, &run);
        QVERIFY2(!path.isEmpty() && run.messages.isEmpty(),
                 qPrintable(preset.first + QLatin1Char(' ') + run.messages));
        const QByteArray table = tableOf(path);
        // Scaled: each preset reaches both ends of the DAC.
        QVERIFY2(table.contains(char(0)) && table.contains(char(255)), qPrintable(preset.first));
    }
}

// The installed presets are what `table make` gives for their expressions.
void TestTableMake::builtPresets()
{
#ifndef PRESETS_BUILT
    QSKIP("the build makes no presets: no ddsctl_table_presets call in the build ddsctl_table_presets");
#else
    const auto list = presetList();
    for (const auto &preset : list) {
        const QString built = QStringLiteral(PRESETS_BUILT "/%1.table").arg(preset.first);
        QFile file(built);
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(built));
        const QString path = make({preset.second});
        QVERIFY(!path.isEmpty());
        QFile made(path);
        QVERIFY(made.open(QIODevice::ReadOnly));
        // Compares the raw bytes, so number formatting and line ends must agree as well as the
        // values.
        QCOMPARE(file.readAll(), made.readAll());
        // A missing or unreadable image loads as a null QImage of size 0 x 0, so the size check
        // covers those cases too.
        QVERIFY2(QImage(QStringLiteral(PRESETS_BUILT "/%1.png").arg(preset.first)).size() == QSize(800, 400),
                 qPrintable(preset.first));
    }
#endif
}

// The file written is the one `ddsctl load` and the window read: 128 lines
// of LF-ended integers, read back to the same values.
void TestTableMake::fileRoundTrip()
{
    const QString path = make({QStringLiteral("sin(x)+0.3*sin(3*x)")});
    QVERIFY(!path.isEmpty());
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    QCOMPARE(text.count('\n'), 128);
    QVERIFY(!text.contains('\r'));
    QCOMPARE(ddslink::tableText(tableOf(path)), text);
    // Trimming drops the final LF, which would otherwise split off an empty 129th line.
    const QList<QByteArray> lines = text.trimmed().split('\n');
    QCOMPARE(lines.size(), 128);
    for (const QByteArray &line : lines) {
        bool ok = false;
        const int v = line.toInt(&ok);
        // Printing the number back rejects spellings that toInt accepts, such as "007" or "+7".
        QVERIFY(ok && v >= 0 && v <= 255 && QByteArray::number(v) == line);
    }
}

// -o to something not a regular file (a FIFO, /dev/stdout) writes into it;
// replacing it with a new file would put a plain file where the node was.
void TestTableMake::writesIntoAFifo()
{
    const QString fifo = dir.filePath(QStringLiteral("fifo"));
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // Opened for reading first, without waiting for a writer: the table (a
    // few hundred bytes) then fits in the pipe, and nothing blocks if it never comes.
    const int reader = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK);
    QVERIFY(reader >= 0);
    const TableRun run =
        runTable({QStringLiteral("make"), QStringLiteral("-o"), fifo, QStringLiteral("floor(8*t)")});
    char buffer[4096];
    // The command ran in this process and has returned, so its output is already waiting in the
    // pipe. A failed read gives -1, which the next line turns into an empty array.
    const ssize_t n = ::read(reader, buffer, sizeof buffer);
    ::close(reader);
    const QByteArray received(buffer, int(std::max<ssize_t>(n, 0)));
    QVERIFY2(run.code == 0, run.messages.constData());
    QVERIFY(QFileInfo(fifo).exists() && !QFileInfo(fifo).isFile());
    QCOMPARE(received.count('\n'), 128);
    QVERIFY(received.startsWith("0\n0\n") && received.endsWith("\n255\n"));
}

// make -> the file -> uploaded as `ddsctl load` does -> the generator's output.
void TestTableMake::playedByTheGenerator()
{
    const auto list = presetList();
    const auto heartbeat = std::find_if(list.begin(), list.end(),
                                        [](const auto &p) { return p.first == QLatin1String("heartbeat"); });
    QVERIFY(heartbeat != list.end());
    const QString path = make({heartbeat->second});
    QVERIFY(!path.isEmpty());
    const QByteArray table = tableOf(path);
    QCOMPARE(table.size(), 128);

    dds::PtyDevice device;
    std::string error;
    QVERIFY2(device.start(&error), error.c_str());
    QSerialPort port;
    ddslink::GeneratorLink link(&port);
    QVERIFY(link.open(QString::fromStdString(device.path())));
    // The upload has to come first: the arbitrary frame sent next selects the waveform that plays
    // this table.
    QVERIFY(link.upload(table));
    const QByteArray reply =
        link.run(ddslink::waveformFrame(ddsproto::opArbitrary, ddslink::tuningValue(1.0))).reply;
    QVERIFY2(!reply.isEmpty(), "no reply to the arbitrary frame");

    // One period at 1 Hz plays the 128 values in order, each for 1/128 s.
    std::vector<uint8_t> samples(12800);
    dds::render(device.output(), 12800, 0, samples.data(), samples.size());
    // At 12800 samples a second each value lasts 100 samples. Reading at offset 50 takes the
    // middle of its stretch, sample 350 for point 3, clear of the change between neighbours.
    for (int i = 0; i < 128; ++i)
        QCOMPARE(int(samples[size_t(i * 100 + 50)]), int(uchar(table[i])));
}

QTEST_MAIN(TestTableMake)
#include "tst_tablemake.moc"
