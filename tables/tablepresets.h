// The ready tables of tablepresets.txt, known to ddsctl by name
// (preset:heartbeat) whatever was installed: made from their expressions as
// the build makes their files.
#ifndef DDSCTL_TABLEPRESETS_H
#define DDSCTL_TABLEPRESETS_H

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

namespace ddsctl {

struct TablePreset {
    QString name;       // "heartbeat"
    QString expression; // as `table make` takes it
};

// Every preset, in the list's order.
const QVector<TablePreset> &tablePresets();

// The NAME of "preset:NAME"; empty for any other table argument.
QString presetName(const QString &argument);

// The table of the preset called name, scaled as `table make` scales it.
// False with *error naming the presets there are when there is none.
bool presetTable(const QString &name, QByteArray *table, QString *error);

// Where the build or the package put the preset's file: the first of dirs
// that holds NAME.table; empty when none does.
QString presetFile(const QString &name, const QStringList &dirs);

} // namespace ddsctl

#endif
