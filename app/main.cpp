#include "mainwindow.h"

#include <QApplication>
#include <QFont>

int main(int argc, char *argv[])
{
    // The form's fixed geometry was laid out for the Windows dialog font; a
    // metric-alike keeps its labels from being cut off on Linux.
    QFont::insertSubstitutions(QStringLiteral("MS Shell Dlg 2"),
                               {QStringLiteral("Tahoma"), QStringLiteral("Liberation Sans"), QStringLiteral("Arial")});
    QApplication a(argc, argv);
    MainWindow w;
    w.show();
    return a.exec();
}
