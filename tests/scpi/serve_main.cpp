// Stands in for `ddsctl` in the SCPI tests until serve is dispatched by
// ddsctl's own main: `ddsctl-serve [--port P] [--json] [--wait MS] serve ...`.
#include "servecommand.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList arguments = QCoreApplication::arguments().mid(1);
    ddsctl::GlobalOptions options;
    QString error;
    const bool read = ddsctl::takeGlobalOptions(&arguments, &options, &error);
    const ddsctl::Console console(options.json);
    if (!read)
        return console.fail(ddsctl::ExitUsage, error);
    if (arguments.value(0) != QLatin1String("serve"))
        return console.fail(ddsctl::ExitUsage, QStringLiteral("only serve is here"));
    return ddsctl::serveCommand(options, console, arguments.mid(1));
}
