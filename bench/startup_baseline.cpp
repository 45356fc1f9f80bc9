// Start-up baseline: an empty main window of the same size, shown and exposed,
// then quit. With --label it holds one line of text, which brings in the font
// machinery any window with text pays for.
#include "quitwhenexposed.h"

#include <QApplication>
#include <QLabel>
#include <QMainWindow>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.resize(208, 435);
    if (app.arguments().contains(QStringLiteral("--label")))
        new QLabel(QStringLiteral("Arduino DDS Audio Signal Generator"), &window);
    new QuitWhenExposed(&window);
    window.show();
    return app.exec();
}
