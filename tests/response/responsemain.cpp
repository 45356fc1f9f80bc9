// ddsctl with its response command alone: the tests run the command as a
// process, as users do, before ddsctl's own main dispatches to it.
#include "responsecommand.h"
#include "session.h"

#include <QGuiApplication>

#include <memory>

int main(int argc, char *argv[])
{
    std::unique_ptr<QCoreApplication> app;
    if (ddsctl::responseNeedsGui(argc, argv)) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        app = std::make_unique<QGuiApplication>(argc, argv);
    } else {
        app = std::make_unique<QCoreApplication>(argc, argv);
    }
    ddsctl::installInterruptHandlers();
    QStringList arguments = QCoreApplication::arguments().mid(1);
    ddsctl::GlobalOptions options;
    QString error;
    const bool read = ddsctl::takeGlobalOptions(&arguments, &options, &error);
    const ddsctl::Console console(options.json);
    if (!read)
        return console.fail(ddsctl::ExitUsage, error);
    if (arguments.value(0) != QLatin1String("response"))
        return console.fail(ddsctl::ExitUsage, QStringLiteral("usage: ddsctl response ..."));
    return ddsctl::responseCommand(options, console, arguments.mid(1));
}
