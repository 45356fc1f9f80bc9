// The window as the user first sees it: every widget of the form, the values
// the features share, and quitting.
#include "../support/drawntext.h"
#include "mainwindow.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QStatusBar>
#include <QStyleOptionComboBox>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolBar>
#include <QtTest>

// Builds the program's MainWindow and compares what it holds with values written out here: names,
// classes, parents, geometry, fonts and start-up texts, then how long port paths are shown, the
// EXIT button and the window icon. A function ending in _data fills a table, and Qt Test runs the
// function of the same name once per row, so each row gets a fresh window. The values the features
// share are globals that outlive a window, so initTestCase() has to look at them before one is
// built. The environment, working directory and message handler that some tests change belong to
// the whole process.
class TestForm : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void widgets_data();
    void widgets();
    void fonts_data();
    void fonts();
    void widgetProperties();
    void startupState();
    void portPaths_data();
    void portPaths();
    void everySlotFindsItsSignal();
    void exitQuitsWithZero();
    void icon_data();
    void icon();
};

// Qt Test runs this before the other test functions and skips them if it fails. It has to come
// first: building a window fills these globals, after which startupState() finds "S" and "Not Yet
// Connected" in two that are empty here.
void TestForm::initTestCase()
{
    // Before any window is built only the two frames are filled in.
    QCOMPARE(myBreakCmd.toHex(' '), QByteArray("42 03 70 dc"));
    QCOMPARE(myLoadCmd.toHex(' '), QByteArray("4c 03 70 dc"));
    QVERIFY(myCommand.isEmpty());
    QVERIFY(myTestReadString.isEmpty());
    QVERIFY(portSelected.isEmpty());
}

void TestForm::widgets_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("parentName");
    // Geometry is relative to the parent, not the window: the port list at (20, 60) in the group
    // box, itself at (12, 32), lies at (32, 92) in the central widget.
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("text");

    QTest::newRow("title label") << "label"
                                 << "QLabel"
                                 << "centralWidget" << QRect(12, 12, 183, 19)
                                 << "Arduino DDS Audio Signal Generator";
    QTest::newRow("group box") << "groupBox"
                               << "QGroupBox"
                               << "centralWidget" << QRect(12, 32, 183, 392) << "Connect";
    QTest::newRow("port list") << "comport"
                               << "QComboBox"
                               << "groupBox" << QRect(20, 60, 146, 36) << "";
    QTest::newRow("port button") << "getComPortsBtn"
                                 << "QPushButton"
                                 << "groupBox" << QRect(20, 25, 146, 28) << "Available Com Ports";
    QTest::newRow("status") << "statusLabel"
                            << "QLabel"
                            << "groupBox" << QRect(20, 102, 146, 22) << "Status Message";
    QTest::newRow("waveforms") << "comboBox"
                               << "QComboBox"
                               << "groupBox" << QRect(9, 162, 168, 34) << "DDS Sin (0-50kHz)";
    QTest::newRow("waveform label") << "waveformLabel"
                                    << "QLabel"
                                    << "groupBox" << QRect(33, 143, 111, 16) << "Select Waveform";
    QTest::newRow("frequency label") << "freqLabel"
                                     << "QLabel"
                                     << "groupBox" << QRect(33, 215, 111, 16) << "Set Frequency Hz";
    QTest::newRow("frequency") << "setFreq"
                               << "QLineEdit"
                               << "groupBox" << QRect(30, 235, 113, 20) << "1000";
    QTest::newRow("run") << "pushButtonRun"
                         << "QPushButton"
                         << "groupBox" << QRect(52, 277, 75, 37) << "RUN";
    QTest::newRow("exit") << "exitButton"
                          << "QPushButton"
                          << "groupBox" << QRect(36, 334, 109, 23) << "EXIT";
    // The empty text stands for "no text of its own": textOf() has no branch for a menu bar and
    // falls through to its null string.
    QTest::newRow("menu bar") << "menuBar"
                              << "QMenuBar"
                              << "MainWindow" << QRect(0, 0, 208, 20) << "";
}

// Tries the widget's class by qobject_cast, which gives null for a class that does not match, so
// one column of the table can cover captions, typed text, titles and chosen entries alike.
static QString textOf(QWidget *w)
{
    if (auto *l = qobject_cast<QLabel *>(w))
        return l->text();
    if (auto *b = qobject_cast<QPushButton *>(w))
        return b->text();
    if (auto *e = qobject_cast<QLineEdit *>(w))
        return e->text();
    if (auto *g = qobject_cast<QGroupBox *>(w))
        return g->title();
    // A combo box without entries gives an empty text, which is what the port list's row expects
    // before any ports are looked up.
    if (auto *c = qobject_cast<QComboBox *>(w))
        return c->currentText();
    // A null QString compares equal to the empty string of the table.
    return QString();
}

void TestForm::widgets()
{
    QFETCH(QString, name);
    QFETCH(QString, className);
    QFETCH(QString, parentName);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);

    MainWindow window;
    auto *w = window.findChild<QWidget *>(name);
    // Stops the row here when the name is not found; the lines below would use a null pointer.
    QVERIFY2(w, qPrintable(name));
    // The meta-object names the exact class, so a subclass with its own Q_OBJECT put in a widget's
    // place fails here, though the casts in textOf() would accept it.
    QCOMPARE(QString::fromLatin1(w->metaObject()->className()), className);
    QCOMPARE(w->parent()->objectName(), parentName);
    QCOMPARE(w->geometry(), geometry);
    QCOMPARE(textOf(w), text);
}

void TestForm::fonts_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("family");
    QTest::addColumn<int>("pointSize");

    // The title label is expected to differ from the application's font in size alone, so its
    // family is asked for at run time and not fixed to one platform's.
    const QString inherited = QApplication::font().family();
    QTest::newRow("title label is small") << "label" << inherited << 7;
    // QFont::family() returns the family that was asked for, not the one the system found for it,
    // so this row holds on machines without that font too.
    QTest::newRow("group box") << "groupBox"
                               << "MS Shell Dlg 2" << 10;
    // The status label stands for the group box's children: it shows the 10 points of its parent,
    // where the run button below has its own 11.
    QTest::newRow("group children inherit") << "statusLabel"
                                            << "MS Shell Dlg 2" << 10;
    QTest::newRow("run is larger") << "pushButtonRun"
                                   << "MS Shell Dlg 2" << 11;
}

void TestForm::fonts()
{
    QFETCH(QString, name);
    QFETCH(QString, family);
    QFETCH(int, pointSize);

    MainWindow window;
    auto *w = window.findChild<QWidget *>(name);
    QVERIFY(w);
    QCOMPARE(w->font().family(), family);
    QCOMPARE(w->font().pointSize(), pointSize);
    // QCOMPARE takes two values of one type, so the enumerator is cast to the int that weight()
    // returns here.
    QCOMPARE(w->font().weight(), int(QFont::Normal));
    QVERIFY(!w->font().bold());
}

void TestForm::widgetProperties()
{
    MainWindow window;
    auto *label = window.findChild<QLabel *>("label");
    QCOMPARE(label->frameShape(), QFrame::Box);
    QCOMPARE(label->lineWidth(), 1);
    QVERIFY(!label->autoFillBackground());

    auto *status = window.findChild<QLabel *>("statusLabel");
    QCOMPARE(status->frameShape(), QFrame::Box);
    QCOMPARE(status->alignment(), Qt::AlignCenter);
    QCOMPARE(window.findChild<QLineEdit *>("setFreq")->alignment(), Qt::AlignCenter);

    auto *comport = window.findChild<QComboBox *>("comport");
    QCOMPARE(comport->cursor().shape(), Qt::ArrowCursor);
    QVERIFY(comport->hasMouseTracking());
    QVERIFY(!comport->autoFillBackground());
    QCOMPARE(comport->maxVisibleItems(), 5);
    QCOMPARE(comport->insertPolicy(), QComboBox::InsertAtTop);
    QVERIFY(!comport->duplicatesEnabled());
    QCOMPARE(comport->modelColumn(), 0);
    QVERIFY(!comport->isEditable());

    auto *waves = window.findChild<QComboBox *>("comboBox");
    QCOMPARE(waves->contextMenuPolicy(), Qt::NoContextMenu);
    QCOMPARE(waves->maxVisibleItems(), 5);
    QVERIFY(!waves->isEditable());

    // menuBar() creates an empty bar when the window has none, so the object name is what shows
    // that this one is the form's.
    QCOMPARE(window.menuBar()->objectName(), QStringLiteral("menuBar"));
    QVERIFY(window.menuBar()->actions().isEmpty());
    // Looked for with findChild() because QMainWindow::statusBar() would create the very bar whose
    // absence is tested.
    QVERIFY(!window.findChild<QStatusBar *>());
    QVERIFY(!window.findChild<QToolBar *>());
}

void TestForm::startupState()
{
    MainWindow window;
    QCOMPARE(window.objectName(), QStringLiteral("MainWindow"));
    QCOMPARE(window.windowTitle(), QStringLiteral("Qo_Fon_Wex"));
    QCOMPARE(window.size(), QSize(208, 435));
    QVERIFY(window.minimumSize() != window.maximumSize()); // resizable

    QCOMPARE(myCommand, QByteArray("S"));
    QCOMPARE(myTestReadString, QByteArray("Not Yet Connected"));
    // A single blank, not an empty string: the value before a port is chosen differs from the one
    // initTestCase() sees before a window exists.
    QCOMPARE(portSelected, QStringLiteral(" "));
    QVERIFY(myByteArray.isEmpty());
    QVERIFY(filename.isEmpty());

    auto *waves = window.findChild<QComboBox *>("comboBox");
    const QStringList expected = {"DDS Sin (0-50kHz)", "DDS Tri (O-50kHz)", "DDS RampUp (0-50kHz)",
                                  "DDS RampDn (O-50kHz)", "DDS Arb (0-50kHz)"};
    QStringList entries;
    for (int i = 0; i < waves->count(); ++i) {
        entries << waves->itemText(i);
        QVERIFY(waves->itemIcon(i).isNull());
        QVERIFY(!waves->itemData(i).isValid());
    }
    QCOMPARE(entries, expected);
    QCOMPARE(waves->currentIndex(), 0);
    // The port list starts empty; portPaths() shows that it is filled by a click on the port
    // button.
    QCOMPARE(window.findChild<QComboBox *>("comport")->count(), 0);
}

void TestForm::portPaths_data()
{
    QTest::addColumn<QString>("path");
    // True where the path is too wide for the box and must lose its middle; portPaths() then makes
    // further checks that do not apply to a short name.
    QTest::addColumn<bool>("shortened");
    QTest::newRow("a name Qt lists, whole") << "ttyUSB0" << false;
    QTest::newRow("the emulator's link in a build folder, its middle left out")
        << "/home/engineer/src/qofonwex/build/ttyDDS0" << true;
    QTest::newRow("a pseudo-terminal, whole") << "/dev/pts/3" << false;
}

// A path wider than the box shows its start and the device's name, the whole
// of it in the tooltips; the entry, and so the port opened, stays whole.
void TestForm::portPaths()
{
    QFETCH(QString, path);
    QFETCH(bool, shortened);

    // Set before the window is built and removed right after the click, ahead of the first check
    // that could leave the function, so windows of later tests do not list this path.
    qputenv("QOFONWEX_EXTRA_PORTS", path.toUtf8());
    MainWindow window;
    window.show();
    QTest::mouseClick(window.findChild<QPushButton *>("getComPortsBtn"), Qt::LeftButton);
    qunsetenv("QOFONWEX_EXTRA_PORTS");
    auto *box = window.findChild<QComboBox *>("comport");
    // Looked up by its text, as the list may hold other ports as well and the row need not be 0.
    const int row = box->findText(path);
    QVERIFY(row >= 0);
    box->setCurrentIndex(row);
    QCOMPARE(box->currentText(), path);
    QCOMPARE(box->itemData(row, Qt::ToolTipRole).toString(), path);
    QCOMPARE(box->toolTip(), path);

    // initFrom() fills in the general part, such as the rectangle and font metrics. The members
    // special to a combo box keep their defaults, framed and not editable, which suits this box.
    QStyleOptionComboBox option;
    option.initFrom(box);
    // The text starts one pixel into the edit field and is clipped at its end.
    const int room =
        box->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, box).width()
        - 1;
    // What is painted, as opposed to currentText(), which was just shown to keep the whole path.
    const QString shown = drawnText(box);
    QVERIFY2(box->fontMetrics().horizontalAdvance(shown) <= room, qPrintable(shown));
    if (!shortened) {
        QCOMPARE(shown, path);
        return;
    }
    // Guards the test itself: with a narrow font the path could fit, and the checks below would
    // then say nothing about shortening.
    QVERIFY2(box->fontMetrics().horizontalAdvance(path) > room, "the row's path fits: not a long one");
    // U+2026 is the one-character ellipsis. A display of "/home…/ttyDDS0" splits into "/home" and
    // "/ttyDDS0"; two parts mean that the path was cut in exactly one place.
    const QStringList ends = shown.split(QChar(0x2026));
    QCOMPARE(ends.size(), 2);
    QVERIFY2(ends[0].size() >= 4 && path.startsWith(ends[0]), qPrintable(shown));
    QCOMPARE(ends[1], QStringLiteral("/ttyDDS0")); // the device's name whole

    // The open list is as wide as its entries: the path whole there.
    box->showPopup();
    QVERIFY2(drawnText(box->view()->viewport()).contains(path), "the open list");
    box->hidePopup();
    // A long entry can raise a combo box's size hint, so this makes sure that neither the window
    // nor the box grew to fit the path.
    QCOMPARE(window.size(), QSize(208, 435));
    QCOMPARE(box->geometry(), QRect(20, 60, 146, 36));
}

void TestForm::everySlotFindsItsSignal()
{
    // A renamed widget unhooks its slot silently, but for this warning.
    static QStringList warnings;
    // A static list keeps its contents between calls, so it is emptied before use.
    warnings.clear();
    const auto previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext &, const QString &msg) { warnings << msg; });
    {
        MainWindow window;
    }
    qInstallMessageHandler(previous);
    // Other messages of the window are let through; only those naming connectSlotsByName, which Qt
    // prints for an on_name_signal slot without a matching widget, count here.
    QCOMPARE(warnings.filter(QStringLiteral("connectSlotsByName")), QStringList());
}

void TestForm::exitQuitsWithZero()
{
    MainWindow window;
    window.show();
    // The click waits for the event loop. Made before exec(), it would ask a loop to quit that is
    // not running yet, and exec() would then go on until the timeout below.
    QTimer::singleShot(0, &window, [&window] {
        QTest::mouseClick(window.findChild<QPushButton *>("exitButton"), Qt::LeftButton);
    });
    // A loop that EXIT fails to end is stopped with another code.
    QTimer::singleShot(5000, qApp, [] { QCoreApplication::exit(99); });
    QCOMPARE(qApp->exec(), 0);
}

void TestForm::icon_data()
{
    QTest::addColumn<bool>("present");
    QTest::newRow("icon file beside the working directory") << true;
    QTest::newRow("missing icon is silent") << false;
}

void TestForm::icon()
{
    QFETCH(bool, present);

    // The program is run from "run" while the icon lies one level up, so the window has to find it
    // by a path relative to the working directory.
    QTemporaryDir top;
    QVERIFY(QDir(top.path()).mkdir("run"));
    if (present)
        QVERIFY(QFile::copy(QStringLiteral(ICON_FILE), top.filePath("Fonwex2.ICO")));
    const QString old = QDir::currentPath();
    QDir::setCurrent(top.filePath("run"));

    static QStringList warnings;
    warnings.clear();
    const auto previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext &, const QString &msg) { warnings << msg; });
    {
        MainWindow window;
        window.show();
        // A missing file leaves an icon entry that draws nothing.
        QCOMPARE(window.windowIcon().pixmap(16, 16).isNull(), !present);
    }
    qInstallMessageHandler(previous);
    // The working directory is the process's, so it is restored for later tests, and before top
    // goes out of scope and removes the directory.
    QDir::setCurrent(old);
    // Both rows must be free of messages of any kind, unlike everySlotFindsItsSignal(), which
    // filters them.
    QCOMPARE(warnings, QStringList());
}

// Supplies main() with the QApplication that widgets need. The moc file is included after it
// because a Q_OBJECT class defined in a .cpp file needs its generated code in the same file.
QTEST_MAIN(TestForm)
#include "tst_form.moc"
