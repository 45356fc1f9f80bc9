#include "mainwindow.h"

#include <QApplication>
#include <QFont>
#include <QIcon>

int main(int argc, char *argv[])
{
    // The form's fixed geometry was laid out for the Windows dialog font; a
    // metric-alike keeps its labels from being cut off on Linux.
    QFont::insertSubstitutions(
        QStringLiteral("MS Shell Dlg 2"),
        {QStringLiteral("Tahoma"), QStringLiteral("Liberation Sans"), QStringLiteral("Arial")});
    QApplication a(argc, argv);
    QGuiApplication::setDesktopFileName(QStringLiteral("qofonwex"));
    MainWindow w;
    // Installed, the program starts anywhere: fall back on the icon theme.
    if (w.windowIcon().pixmap(16, 16).isNull())
        w.setWindowIcon(QIcon::fromTheme(QStringLiteral("qofonwex")));
    w.show();
    return a.exec();
}
