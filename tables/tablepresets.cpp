/*
 * Looks up the built-in presets by name and makes their tables from expressions, or finds the file
 * of one on disk. The list is compiled in, so making a table needs no installed file.
 */
#include "tablepresets.h"

#include "tablemake.h"
#include "tablevalues.h"

#include <QDir>
#include <QFileInfo>

namespace ddsctl {

namespace {
#include "tablepresetlist.h"
} // namespace

const QVector<TablePreset> &tablePresets()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const QVector<TablePreset> presets = [] {
        QVector<TablePreset> list;
        for (const auto &entry : presetList)
            list.append({QString::fromUtf8(entry[0]), QString::fromUtf8(entry[1])});
        return list;
    }();
    return presets;
}

QString presetName(const QString &argument)
{
    const QString prefix = QStringLiteral("preset:");
    // "preset:heartbeat" gives "heartbeat"; a bare "preset:" gives an empty name, just as an
    // argument without the prefix does.
    return argument.startsWith(prefix) ? argument.mid(prefix.size()) : QString();
}

bool presetTable(const QString &name, QByteArray *table, QString *error)
{
    QStringList names;
    for (const TablePreset &preset : tablePresets()) {
        if (preset.name != name) {
            // Names passed over are gathered for the error below, which is reached only after
            // every preset has failed to match.
            names.append(preset.name);
            continue;
        }
        QVector<double> values;
        if (!evaluateExpression(preset.expression, &values, error))
            return false;
        *table = scaleToTable(values);
        return true;
    }
    *error = QStringLiteral("no preset \"%1\"; the presets: %2 (ddsctl table presets)")
                 .arg(name, names.join(QStringLiteral(", ")));
    return false;
}

QString presetFile(const QString &name, const QStringList &dirs)
{
    for (const QString &dir : dirs) {
        const QFileInfo file(QDir(dir), name + QStringLiteral(".table"));
        if (file.isFile())
            return QDir::cleanPath(file.absoluteFilePath());
    }
    return QString();
}

} // namespace ddsctl
