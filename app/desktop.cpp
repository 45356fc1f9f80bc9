#include "desktop.h"

#include <QFont>
#include <QGuiApplication>
#include <QStringList>

void setUpDesktop()
{
    // The form's geometry was laid out for the Windows dialog font, Tahoma.
    // DejaVu Sans Condensed is the free font closest to it (Liberation Sans has
    // Arial's wider metrics and cuts the longest waveform entries).
    QFont::insertSubstitutions(QStringLiteral("MS Shell Dlg 2"),
                               {QStringLiteral("Tahoma"), QStringLiteral("DejaVu Sans Condensed"),
                                QStringLiteral("Liberation Sans"), QStringLiteral("Arial")});
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
}
