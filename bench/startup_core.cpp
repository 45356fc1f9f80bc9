// Start-up floor for ddsctl: a Qt Core program that reads its arguments and
// prints one line, as `ddsctl --version` does, with nothing else linked.
#include <QCoreApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    std::printf("%s %d\n", qPrintable(app.applicationName()), int(app.arguments().size()));
    return 0;
}
