// Runs `ddsctl table ...` in the test's process, with what it says on stderr
// caught, and reads back what it wrote.
#ifndef TEST_TABLERUN_H
#define TEST_TABLERUN_H

#include "tablecommand.h"
#include "tablefile.h"

#include <QFile>
#include <QTemporaryFile>

#include <cstdio>
#include <unistd.h>

struct TableRun {
    int code = -1;
    QByteArray messages; // stderr
};

inline TableRun runTable(const QStringList &arguments)
{
    TableRun run;
    QTemporaryFile caught;
    if (!caught.open())
        return run;
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(caught.handle(), STDERR_FILENO);
    run.code = ddsctl::tableCommand(ddsctl::GlobalOptions(), ddsctl::Console(), arguments);
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    caught.seek(0);
    run.messages = caught.readAll();
    return run;
}

// The 128 values of a table file, read by the link library as `ddsctl load` reads it.
inline QByteArray tableOf(const QString &path)
{
    QByteArray table;
    QString error;
    return ddslink::readTableFile(path, &table, &error) ? table : QByteArray();
}

inline bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

#endif
