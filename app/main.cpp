#include "desktop.h"
#include "mainwindow.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QIcon>

namespace {

void describe(QCommandLineParser &parser)
{
    parser.setApplicationDescription(
        QStringLiteral("Control panel for an Arduino DDS audio signal generator."));
    parser.addHelpOption();
    parser.addVersionOption();
    // Qt's own options (-platform, -style, -reverse) are single-dash words, not
    // clusters of one-letter options such as -v.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
}

// --help and --version answer without a display, before the window system is
// reached; the full list with Qt's options (--help-all) needs the display.
void answerHelpOrVersion(int argc, char *argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    QCommandLineParser parser;
    describe(parser);
    parser.parse(arguments); // Qt's options are unknown here: ignore them
    const bool version = parser.isSet(QStringLiteral("version"));
    if (!version && !parser.isSet(QStringLiteral("help")))
        return;
    QCoreApplication app(argc, argv);
    if (version)
        parser.showVersion();
    parser.showHelp();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication::setApplicationName(QStringLiteral("qofonwex"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QOFONWEX_VERSION));
    answerHelpOrVersion(argc, argv);
    setUpDesktop();
    QApplication a(argc, argv);
    QCommandLineParser parser;
    describe(parser);
    parser.process(a);
    QGuiApplication::setDesktopFileName(QStringLiteral("qofonwex"));
    MainWindow w;
    // Installed, the program starts anywhere: fall back on the icon theme.
    if (w.windowIcon().pixmap(16, 16).isNull())
        w.setWindowIcon(QIcon::fromTheme(QStringLiteral("qofonwex")));
    w.show();
    return a.exec();
}
