// The window at the DPIs and scale factors of real desktops: every text whole
// in its widget, the form scaled as one. Each setting needs its own X server
// (Xvfb -dpi N) and its own process, since Qt fixes the scale factor when the
// application starts: the test runs itself as the window's process there.
#include "../support/drawntext.h"
#include "desktop.h"
#include "mainwindow.h"

#include <QApplication>
#include <QComboBox>
#include <QGlyphRun>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QProcess>
#include <QPushButton>
#include <QRawFont>
#include <QStandardPaths>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QStyleOptionFrame>
#include <QStyleOptionGroupBox>
#include <QTextLayout>
#include <QtTest>

#include <cstdio>

namespace {

// Texts the window shows, each in the widget that shows it.
struct Shown {
    const char *widget;
    const char *text;
};

// clang-format off
const Shown shownTexts[] = {
    {"label",          "Arduino DDS Audio Signal Generator"},
    {"groupBox",       "Connect"},
    {"getComPortsBtn", "Available Com Ports"},
    // The names Qt lists for USB serial adapters and Arduino boards.
    {"comport",        "ttyUSB0"},
    {"comport",        "ttyACM0"},
    // The emulator's link beside a build, as `make run` lists it: drawn shortened.
    {"comport",        "/home/engineer/src/qofonwex/build/ttyDDS0"},
    {"statusLabel",    "Status Message"},
    {"statusLabel",    "Fon_Wex_Connected"},
    {"statusLabel",    "Port Not Open"},
    {"statusLabel",    "Disconnected"},
    {"statusLabel",    "Time Out"},
    // The longest replies of the generator: the longest waveform names at the top frequency.
    {"statusLabel",    "RampUp 50000.00 Hz"},
    {"statusLabel",    "RampDn 50000.00 Hz"},
    {"comboBox",       "DDS Sin (0-50kHz)"},
    {"comboBox",       "DDS Tri (O-50kHz)"},
    {"comboBox",       "DDS RampUp (0-50kHz)"},
    {"comboBox",       "DDS RampDn (O-50kHz)"},
    {"comboBox",       "DDS Arb (0-50kHz)"},
    {"waveformLabel",  "Select Waveform"},
    {"freqLabel",      "Set Frequency Hz"},
    {"setFreq",        "50000.00"},
    {"pushButtonRun",  "RUN"},
    {"exitButton",     "EXIT"},
};
// clang-format on

const int dpis[] = {96, 100, 120, 144, 192};
const char *const scaleFactors[] = {"1", "1.25", "2"};

const char measureVariable[] = "TST_DPI_MEASURE";

// The room a widget gives its text, as its style lays it out (logical pixels).
int textRoom(QWidget *w, const QString &text)
{
    QStyle *style = w->style();
    if (auto *label = qobject_cast<QLabel *>(w)) {
        // A framed label indents its text by half an "x" on the side it is aligned to.
        int room = label->contentsRect().width();
        if (label->indent() < 0 && label->frameWidth() > 0 && !(label->alignment() & Qt::AlignHCenter))
            room -= label->fontMetrics().horizontalAdvance(QLatin1Char('x')) / 2 - label->margin();
        return room;
    }
    if (auto *button = qobject_cast<QPushButton *>(w)) {
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = text;
        return style->subElementRect(QStyle::SE_PushButtonContents, &option, button).width();
    }
    if (auto *combo = qobject_cast<QComboBox *>(w)) {
        QStyleOptionComboBox option;
        option.initFrom(combo);
        option.currentText = text;
        // The text starts one pixel into the edit field and is clipped at its end.
        return style->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo)
                   .width()
               - 1;
    }
    if (auto *edit = qobject_cast<QLineEdit *>(w)) {
        QStyleOptionFrame option;
        option.initFrom(edit);
        option.lineWidth = style->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit);
        const QMargins margins = edit->textMargins();
        // QLineEdit keeps two pixels free on either side of its text.
        return style->subElementRect(QStyle::SE_LineEditContents, &option, edit).width() - margins.left()
               - margins.right() - 2 * 2;
    }
    if (auto *group = qobject_cast<QGroupBox *>(w)) {
        QStyleOptionGroupBox option;
        option.initFrom(group);
        option.text = text;
        option.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
        const QRect title =
            style->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, group);
        return group->contentsRect().right() - title.left() + 1;
    }
    return -1;
}

void show(QWidget *w, const QString &text)
{
    if (auto *label = qobject_cast<QLabel *>(w))
        label->setText(text);
    else if (auto *button = qobject_cast<QPushButton *>(w))
        button->setText(text);
    else if (auto *combo = qobject_cast<QComboBox *>(w)) {
        if (combo->findText(text) < 0)
            combo->addItem(text);
        combo->setCurrentIndex(combo->findText(text));
    } else if (auto *edit = qobject_cast<QLineEdit *>(w))
        edit->setText(text);
    else if (auto *group = qobject_cast<QGroupBox *>(w))
        group->setTitle(text);
}

// How far the text's glyphs reach from where its line starts, in the widget's
// own font, as Qt lays them out and draws them (a glyph's box holds all its ink).
qreal textWidth(QWidget *w, const QString &text)
{
    QTextLayout layout(text, w->font(), w);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    QRectF ink;
    for (const QGlyphRun &run : layout.glyphRuns()) {
        const QRawFont font = run.rawFont();
        const QVector<quint32> glyphs = run.glyphIndexes();
        const QVector<QPointF> positions = run.positions();
        for (int i = 0; i < glyphs.size(); ++i)
            ink |= font.boundingRect(glyphs[i]).translated(positions[i].x(), 0);
    }
    return ink.right() - qMin<qreal>(0, ink.left());
}

// The window's process under one X server and scale factor: prints the window's
// size and, for every shown text, its width and its room, one line each. A
// list box may draw its entry shortened: what it draws is measured.
int measure(int argc, char *argv[])
{
    setUpDesktop();
    QApplication app(argc, argv);
    MainWindow window;
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        return 1;
    std::printf("window\t%d\t%d\t%.4f\t%.2f\n", window.width(), window.height(), window.devicePixelRatioF(),
                window.logicalDpiX() * window.devicePixelRatioF());
    for (const Shown &s : shownTexts) {
        auto *w = window.findChild<QWidget *>(QLatin1String(s.widget));
        const QString text = QString::fromUtf8(s.text);
        if (!w)
            return 1;
        show(w, text);
        const QString drawn = qobject_cast<QComboBox *>(w) ? drawnText(w) : text;
        std::printf("%s\t%s\t%.2f\t%d\t%s\t%s\n", s.widget, s.text, textWidth(w, drawn), textRoom(w, drawn),
                    qPrintable(QFontInfo(w->font()).family()), qPrintable(drawn));
    }
    return 0;
}

struct Measured {
    QSize window;
    double pixelRatio = 0;
    QMap<QString, QStringList> texts; // widget + text: width, room, font, the text drawn
};

QString key(const QString &widget, const QString &text)
{
    return widget + QLatin1Char('\t') + text;
}

// An X server at a given DPI, on a display number of its own choosing.
class Xvfb
{
public:
    explicit Xvfb(int dpi)
    {
        server.setProgram(QStringLiteral("Xvfb"));
        server.setArguments({QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                             QStringLiteral("0"), QStringLiteral("1280x1024x24"), QStringLiteral("-dpi"),
                             QString::number(dpi), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        server.start();
        if (server.waitForStarted(5000) && server.waitForReadyRead(10000))
            display = QLatin1Char(':') + QString::fromLatin1(server.readLine().trimmed());
    }
    ~Xvfb()
    {
        server.terminate();
        if (!server.waitForFinished(5000))
            server.kill();
    }
    QProcess server;
    QString display; // empty: no server
};

} // namespace

class TestDpi : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void window_data();
    void window();
    void textsWhole_data();
    void textsWhole();

private:
    static QString setting(int dpi, const char *scale);
    bool measureAll();
    QMap<QString, Measured> measured; // by setting
};

QString TestDpi::setting(int dpi, const char *scale)
{
    return QStringLiteral("%1 dpi, scale %2").arg(dpi).arg(QLatin1String(scale));
}

void TestDpi::initTestCase()
{
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
        QSKIP("Xvfb is not installed (Debian package xvfb)");
    QVERIFY(measureAll());
}

bool TestDpi::measureAll()
{
    for (int dpi : dpis) {
        Xvfb x(dpi);
        if (x.display.isEmpty()) {
            qWarning("Xvfb -dpi %d did not start", dpi);
            return false;
        }
        for (const char *scale : scaleFactors) {
            QProcess window;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QString::fromLatin1(measureVariable), QStringLiteral("1"));
            env.insert(QStringLiteral("DISPLAY"), x.display);
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
            env.insert(QStringLiteral("QT_SCALE_FACTOR"), QLatin1String(scale));
            // The desktop's own choices are not the test's: X resources and Qt's DPI variables.
            for (const char *name : {"QT_FONT_DPI", "QT_AUTO_SCREEN_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS",
                                     "QT_SCALE_FACTOR_ROUNDING_POLICY", "QT_ENABLE_HIGHDPI_SCALING"})
                env.remove(QLatin1String(name));
            // In the sanitizer build: the X platform's libraries (D-Bus, xcb) keep what
            // they allocate; the leak check is the offscreen suites' job.
            const QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
            env.insert(QStringLiteral("ASAN_OPTIONS"),
                       asan + (asan.isEmpty() ? "" : ":") + QStringLiteral("detect_leaks=0"));
            window.setProcessEnvironment(env);
            window.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            window.start(QCoreApplication::applicationFilePath(), QStringList());
            if (!window.waitForFinished(30000) || window.exitCode() != 0) {
                qWarning("the window's process failed at %s", qPrintable(setting(dpi, scale)));
                return false;
            }
            Measured m;
            for (const QByteArray &line : window.readAllStandardOutput().split('\n')) {
                const QStringList f = QString::fromUtf8(line).split(QLatin1Char('\t'));
                if (f.value(0) == QLatin1String("window") && f.size() == 5) {
                    m.window = QSize(f[1].toInt(), f[2].toInt());
                    m.pixelRatio = f[3].toDouble();
                } else if (f.size() == 6) {
                    m.texts.insert(key(f[0], f[1]), f.mid(2));
                }
            }
            measured.insert(setting(dpi, scale), m);
        }
    }
    return true;
}

void TestDpi::window_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<double>("pixelRatio");
    for (int dpi : dpis)
        for (const char *scale : scaleFactors) {
            const QString s = setting(dpi, scale);
            QTest::newRow(qPrintable(s)) << s << dpi / 96.0 * QByteArray(scale).toDouble();
        }
}

// The form keeps its size in logical pixels; Qt scales all of it by the
// screen's DPI and the scale factor, fractions kept.
void TestDpi::window()
{
    QFETCH(QString, setting);
    QFETCH(double, pixelRatio);
    const Measured m = measured.value(setting);
    QCOMPARE(m.window, QSize(208, 435));
    // Xvfb rounds the screen's size to whole millimetres.
    QVERIFY2(
        qAbs(m.pixelRatio - pixelRatio) < 0.01 * pixelRatio,
        qPrintable(QStringLiteral("device pixel ratio %1, expected %2").arg(m.pixelRatio).arg(pixelRatio)));
    if (pixelRatio == 1.0)
        QCOMPARE(m.pixelRatio, 1.0); // 208 x 435 pixels on the screen, exactly
}

void TestDpi::textsWhole_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QString>("widget");
    QTest::addColumn<QString>("text");
    for (int dpi : dpis)
        for (const char *scale : scaleFactors)
            for (const Shown &s : shownTexts) {
                const QString name = setting(dpi, scale);
                QTest::addRow("%s: %s \"%s\"", qPrintable(name), s.widget, s.text)
                    << name << QString::fromLatin1(s.widget) << QString::fromUtf8(s.text);
            }
}

void TestDpi::textsWhole()
{
    QFETCH(QString, setting);
    QFETCH(QString, widget);
    QFETCH(QString, text);
    const QStringList m = measured.value(setting).texts.value(key(widget, text));
    QCOMPARE(m.size(), 4);
    const double width = m[0].toDouble();
    const int room = m[1].toInt();
    QVERIFY2(room > 0, qPrintable(widget));
    QVERIFY2(width <= room,
             qPrintable(
                 QStringLiteral("%1 px of text in %2 px (%3): \"%4\"").arg(width).arg(room).arg(m[2], m[3])));
    // Only a path is shortened, and then with its start and the device's name.
    if (m[3] != text) {
        const QStringList ends = m[3].split(QChar(0x2026));
        QVERIFY2(text.startsWith(QLatin1Char('/')) && ends.size() == 2 && ends[0].size() >= 2
                     && text.startsWith(ends[0]) && ends[1] == text.mid(text.lastIndexOf(QLatin1Char('/'))),
                 qPrintable(m[3]));
    }
}

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsSet(measureVariable))
        return measure(argc, argv);
    QCoreApplication app(argc, argv);
    TestDpi test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_dpi.moc"
