// --link PATH: what may stand at PATH. A link left by a killed run (to a pty
// or to nothing) is replaced; anyone's file, folder or other link is not.
#include "ptylink.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

namespace {

// Sets up each kind of entry that may already stand at the link's path, then checks what PtyLink
// does with it when made and when destroyed. Each test opens real ptys and works in a temporary
// folder. prepare places the entry and returns what to compare later, make is called in an inner
// scope, and the checks after that scope see what the destructor left behind.
enum class AtPath {
    Nothing,
    File,
    Folder,
    LinkToFile,
    LinkToNothing,
    LinkToPty,
    LinkToLinkToPty,
    LinkToNull
};

// Reads one hop only and does not follow the target, so a dangling link can be read too. A null
// string means that path is no link or does not exist.
QString readLink(const QString &path)
{
    char target[4096];
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), target, sizeof target);
    // readlink does not end the target with a NUL, so its length has to come from n.
    return n < 0 ? QString() : QString::fromLocal8Bit(target, int(n));
}

// Puts `what` at dir/tty; returns a description of it to compare afterwards.
QString prepare(AtPath what, const QTemporaryDir &dir, const QString &otherPty)
{
    const QString path = dir.filePath("tty");
    const QString file = dir.filePath("notes.txt");
    QFile f(file);
    f.open(QIODevice::WriteOnly);
    f.write("someone's notes\n");
    f.close();
    switch (what) {
    case AtPath::Nothing: return QString();
    case AtPath::File: QFile::copy(file, path); return "file";
    case AtPath::Folder: QDir(dir.path()).mkdir("tty"); return "folder";
    case AtPath::LinkToFile: QFile::link(file, path); return file;
    case AtPath::LinkToNothing: QFile::link("/dev/pts/999999", path); return "/dev/pts/999999";
    case AtPath::LinkToPty: QFile::link(otherPty, path); return otherPty;
    // The path points to a second link, so the description is that link's name and not the pty's.
    case AtPath::LinkToLinkToPty:
        QFile::link(otherPty, dir.filePath("other"));
        QFile::link(dir.filePath("other"), path);
        return dir.filePath("other");
    case AtPath::LinkToNull: QFile::link("/dev/null", path); return "/dev/null";
    }
    return QString();
}

} // namespace

// Lets QTest carry the enum in a data column. It has to stand at global scope, after the enum and
// before the first addColumn or QFETCH that uses it.
Q_DECLARE_METATYPE(AtPath)

class TestPtyLink : public QObject
{
    Q_OBJECT

private slots:
    void onlyStaleLinksReplaced_data();
    void onlyStaleLinksReplaced();
    void removesOnlyItsOwnLink();
};

void TestPtyLink::onlyStaleLinksReplaced_data()
{
    QTest::addColumn<AtPath>("what");
    QTest::addColumn<bool>("replaced");
    QTest::newRow("nothing there: made") << AtPath::Nothing << true;
    QTest::newRow("link to nothing: replaced") << AtPath::LinkToNothing << true;
    QTest::newRow("link to another pty: replaced") << AtPath::LinkToPty << true;
    QTest::newRow("link to a link to a pty: replaced") << AtPath::LinkToLinkToPty << true;
    QTest::newRow("regular file: kept") << AtPath::File << false;
    QTest::newRow("folder: kept") << AtPath::Folder << false;
    QTest::newRow("link to a file: kept") << AtPath::LinkToFile << false;
    QTest::newRow("link to a device that is no pty: kept") << AtPath::LinkToNull << false;
}

void TestPtyLink::onlyStaleLinksReplaced()
{
    QFETCH(AtPath, what);
    QFETCH(bool, replaced);
    // ours is the pty to be linked to; other is a second live pty that the path may already lead
    // to.
    dds::Pty ours, other;
    QVERIFY(dds::openPty(&ours, nullptr));
    QVERIFY(dds::openPty(&other, nullptr));
    QTemporaryDir dir;
    const QString path = dir.filePath("tty");
    const QString before = prepare(what, dir, QString::fromStdString(other.path));

    std::string error;
    {
        dds::PtyLink link;
        QCOMPARE(link.make(path.toStdString(), ours.path, &error), replaced);
        if (replaced) {
            QCOMPARE(readLink(path), QString::fromStdString(ours.path));
        } else {
            QVERIFY2(QString::fromStdString(error).startsWith(path + ": "), error.c_str());
            // For a file or folder, before is only a label, so the entry itself is examined; for
            // links it is the target that must be unchanged.
            if (what == AtPath::File) {
                QFile f(path);
                QVERIFY(f.open(QIODevice::ReadOnly));
                QCOMPARE(f.readAll(), QByteArray("someone's notes\n"));
            } else if (what == AtPath::Folder) {
                QVERIFY(QFileInfo(path).isDir());
            } else {
                QCOMPARE(readLink(path), before);
            }
        }
    }
    // Gone with the link when it was ours; left alone otherwise.
    QCOMPARE(QFileInfo::exists(path) || QFileInfo(path).isSymLink(), !replaced);
    // No entry with .new in its name may remain, whether make succeeded or refused. QDir::System
    // is needed to have dangling links listed as well.
    QCOMPARE(
        QDir(dir.path()).entryList(QDir::System | QDir::AllEntries | QDir::NoDotAndDotDot).filter(".new"),
        QStringList());
    dds::closePty(&ours);
    dds::closePty(&other);
}

void TestPtyLink::removesOnlyItsOwnLink()
{
    dds::Pty ours, other;
    QVERIFY(dds::openPty(&ours, nullptr));
    QVERIFY(dds::openPty(&other, nullptr));
    QTemporaryDir dir;
    const QString path = dir.filePath("tty");
    {
        dds::PtyLink link;
        // The error pointer is optional here: make is given none.
        QVERIFY(link.make(path.toStdString(), ours.path, nullptr));
        // Another emulator took the name over meanwhile.
        QVERIFY(QFile::remove(path));
        QVERIFY(QFile::link(QString::fromStdString(other.path), path));
    }
    // Had the destructor removed the path by name alone, readLink would return a null string here.
    QCOMPARE(readLink(path), QString::fromStdString(other.path));
    dds::closePty(&ours);
    dds::closePty(&other);
}

QTEST_MAIN(TestPtyLink)
#include "tst_ptylink.moc"
