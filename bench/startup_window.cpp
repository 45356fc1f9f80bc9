// Start-up probe: the program's window, shown and exposed, then quit.
#include "mainwindow.h"
#include "quitwhenexposed.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    MainWindow window;
    new QuitWhenExposed(&window);
    window.show();
    return app.exec();
}
