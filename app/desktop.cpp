#include "desktop.h"

#include <QFont>
#include <QGuiApplication>
#include <QStringList>

void setUpDesktop()
{
    // The form's geometry was laid out for the Windows dialog font; a
    // metric-alike keeps its labels from being cut off on Linux.
    QFont::insertSubstitutions(
        QStringLiteral("MS Shell Dlg 2"),
        {QStringLiteral("Tahoma"), QStringLiteral("Liberation Sans"), QStringLiteral("Arial")});
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
}
