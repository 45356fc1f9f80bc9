// Choosing a waveform and loading the arbitrary table through the real file
// dialog, and the table reaching the emulated generator.
#include "../support/rig.h"

#include "render.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QListView>
#include <QMessageBox>
#include <QTemporaryDir>

#include <vector>

namespace {

// Pads head with zeros to a whole table of 128 bytes and gives it as spaced hex, so a failed
// comparison prints readable bytes. head may hold at most 128 bytes. A plain literal ends at its
// first NUL, so heads containing a zero byte are passed with an explicit length.
QByteArray hexTable(const QByteArray &head)
{
    return (head + QByteArray(128 - head.size(), '\0')).toHex(' ');
}

// The last line gets its end too: numberLines(2, "\r\n") gives "1\r\n2\r\n".
QByteArray numberLines(int count, const char *end)
{
    QByteArray text;
    for (int i = 1; i <= count; ++i)
        text += QByteArray::number(i) + end;
    return text;
}

// The raw bytes that a file from numberLines() should load as; values stay distinct up to a count
// of 255.
QByteArray firstNumbers(int count)
{
    QByteArray bytes;
    for (int i = 1; i <= count; ++i)
        bytes.append(char(i));
    return bytes;
}

} // namespace

// Each test builds its own Rig, but myCommand, myByteArray and filename live outside it and are
// what the tests inspect after picking an entry. The temporary directory is shared by the tests
// too, so a later file of the same name replaces the earlier one.
class TestTable : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void loads_data();
    void loads();
    void dialogAsksForTable();
    void cancelKeepsTable();
    void unreadableFileKeepsTable();
    void secondFileReplacesAll();
    void entriesStoreTheirOpcode_data();
    void entriesStoreTheirOpcode();
    void arbitraryAgainReopensDialog();
    void arbitraryEndToEnd();
    void everyFileListed_data();
    void everyFileListed();

private:
    QString write(const QByteArray &contents, const QString &name = QStringLiteral("table.txt"));
    bool loadThroughDialog(Rig &rig, const QString &path);
    QTemporaryDir dir;
};

// Qt Test calls this before each test function and each data row. Without it, a table or path
// loaded by one test would still be there in the next, and cancelKeepsTable could not expect a
// table of zeros.
void TestTable::init()
{
    myByteArray.clear();
    filename.clear();
}

// Returns the file's path, or an empty string if it could not be opened or written whole. The file
// is opened without the Text flag, so the line ends under test reach the disk unchanged.
QString TestTable::write(const QByteArray &contents, const QString &name)
{
    QFile file(dir.filePath(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(contents) != contents.size())
        return QString();
    return file.fileName();
}

// The answer has to be armed first: the pick does not return until the dialog it opens is closed.
// True means only that the entry was activated; it is also the result when an empty path cancels
// the dialog.
bool TestTable::loadThroughDialog(Rig &rig, const QString &path)
{
    answerFileDialog(path);
    return Rig::pick(rig.waveforms(), QStringLiteral("DDS Arb (0-50kHz)"));
}

void TestTable::loads_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<QByteArray>("table");

    QTest::newRow("three lines, rest zero") << QByteArray("10\n20\n30\n") << hexTable("\x0a\x14\x1e");
    QTest::newRow("first 128 of 200 lines") << numberLines(200, "\n") << firstNumbers(128).toHex(' ');
    // 300 is 0x12C and keeps 0x2C, -1 gives 0xFF, and 256 gives 0.
    QTest::newRow("low 8 bits") << QByteArray("300\n-1\n255\n256\n")
                                << hexTable(QByteArray("\x2c\xff\xff\x00", 4));
    // A bad line still takes its place in the table, so the 5 on the fourth line lands at index 3.
    // Hex notation and a number too large for 32 bits count as bad.
    QTest::newRow("bad lines give 0")
        << QByteArray("12,34\nabc\n\n5\n0x10\n99999999999\n") << hexTable(QByteArray("\0\0\0\x05\0\0", 6));
    QTest::newRow("white space around") << QByteArray(" 7 \n\t8\n") << hexTable("\x07\x08");
    QTest::newRow("CR LF line ends") << numberLines(130, "\r\n") << firstNumbers(128).toHex(' ');
    QTest::newRow("LF line ends") << numberLines(130, "\n") << firstNumbers(128).toHex(' ');
    QTest::newRow("old Mac CR line ends") << numberLines(130, "\r") << firstNumbers(128).toHex(' ');
    // CR LF is one line end and a lone CR is another, so this splits into "1", "", "2", "", "3",
    // and the empty lines become zeros.
    QTest::newRow("empty lines with CR")
        << QByteArray("1\r\r2\r\n\r\n3") << hexTable(QByteArray("\x01\0\x02\0\x03", 5));
    QTest::newRow("no line end at the end") << QByteArray("4\n5") << hexTable("\x04\x05");
    // The 9 after the NUL is ignored and the line gives 12, not 129 or an error.
    QTest::newRow("NUL ends a line's text") << QByteArray("12\0 9\n6\n", 8) << hexTable("\x0c\x06");
    QTest::newRow("not UTF-8") << QByteArray("\xff\xfe\n3\n") << hexTable(QByteArray("\0\x03", 2));
    QTest::newRow("empty file") << QByteArray() << hexTable("");
    // The long line yields a single 0 rather than several entries, so the 9 lands at index 1.
    QTest::newRow("overlong line skipped") << QByteArray(100000, 'x') + "\n9\n"
                                           << hexTable(QByteArray("\0\x09", 2));
}

void TestTable::loads()
{
    QFETCH(QByteArray, contents);
    QFETCH(QByteArray, table);

    const QString path = write(contents);
    QVERIFY(!path.isEmpty());
    Rig rig;
    QVERIFY(loadThroughDialog(rig, path));
    QCOMPARE(filename, path);
    QCOMPARE(myCommand, QByteArray("A"));
    QCOMPARE(myByteArray.toHex(' '), table);
    QVERIFY(rig.wire().isEmpty()); // choosing sends nothing
}

void TestTable::dialogAsksForTable()
{
    Rig rig;
    QString title;
    QStringList filters;
    // The lambda runs while the pick below is still waiting on the dialog, so capturing the locals
    // by reference holds. If something other than a file dialog opens, title stays empty and the
    // comparison fails.
    whenModal([&](QWidget *modal) {
        if (auto *dialog = qobject_cast<QFileDialog *>(modal)) {
            title = dialog->windowTitle();
            filters = dialog->nameFilters();
            QCOMPARE(myCommand, QByteArray("A")); // set before the dialog opens
        }
        modal->close();
    });
    QVERIFY(Rig::pick(rig.waveforms(), QStringLiteral("DDS Arb (0-50kHz)")));
    QCOMPARE(title, QStringLiteral("Open File"));
    QCOMPARE(filters.size(), 2);
    QCOMPARE(filters.at(0), QStringLiteral("All files(*.*)"));
    QVERIFY(filters.at(1).contains(QStringLiteral("Arbitrary Data files (*.csv)")));
}

void TestTable::cancelKeepsTable()
{
    Rig rig;
    QVERIFY(loadThroughDialog(rig, QString()));
    QCOMPARE(myCommand, QByteArray("A"));
    QCOMPARE(myByteArray, QByteArray(128, '\0')); // nothing loaded yet: a whole table of zeros
    QVERIFY(!QApplication::activeModalWidget());  // no error box for a cancel

    // The second half cancels with a table already loaded, which must survive as it is, not fall
    // back to zeros.
    QVERIFY(loadThroughDialog(rig, write("1\n2\n3\n")));
    const QByteArray loaded = myByteArray;
    QVERIFY(loadThroughDialog(rig, QString()));
    QCOMPARE(myByteArray, loaded);
}

void TestTable::unreadableFileKeepsTable()
{
    Rig rig;
    QVERIFY(loadThroughDialog(rig, write("9\n8\n")));
    const QByteArray loaded = myByteArray;

    QString shownTitle, shownText;
    whenModal([&](QWidget *modal) {
        auto *box = qobject_cast<QMessageBox *>(modal);
        if (box) {
            shownTitle = box->windowTitle();
            shownText = box->text();
        }
        modal->close();
    });
    // The dialog would not return a missing file, so the path is set and readFile() called
    // directly. The answer is armed beforehand because the message box blocks until it is closed.
    filename = dir.filePath("gone.txt"); // chosen, then deleted before it was read
    readFile();
    QCOMPARE(shownTitle, QStringLiteral("info"));
    QCOMPARE(shownText, QStringLiteral("No such file or directory"));
    QCOMPARE(myByteArray, loaded);
}

void TestTable::secondFileReplacesAll()
{
    Rig rig;
    QVERIFY(loadThroughDialog(rig, write(numberLines(128, "\n"), "a.txt")));
    // The second file has one line, so the 2 to 128 left from the first must become zeros.
    QVERIFY(loadThroughDialog(rig, write("200\n", "b.txt")));
    QCOMPARE(myByteArray.toHex(' '), hexTable("\xc8"));
}

void TestTable::entriesStoreTheirOpcode_data()
{
    // pick() matches the text exactly, so the letter O in two of the entries must stay as the list
    // has it.
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QByteArray>("opcode");
    QTest::newRow("sine") << "DDS Sin (0-50kHz)" << QByteArray("S");
    QTest::newRow("triangle, capital O") << "DDS Tri (O-50kHz)" << QByteArray("T");
    QTest::newRow("ramp up") << "DDS RampUp (0-50kHz)" << QByteArray("U");
    QTest::newRow("ramp down, capital O") << "DDS RampDn (O-50kHz)" << QByteArray("D");
}

void TestTable::entriesStoreTheirOpcode()
{
    QFETCH(QString, entry);
    QFETCH(QByteArray, opcode);
    Rig rig;
    QVERIFY(rig.connectToDevice());
    // Drops what connecting sent, so that the wire shows only what follows.
    rig.device.clearRecords();
    // A value none of the rows expects, so a leftover opcode cannot pass for a stored one.
    myCommand = "X";
    QVERIFY(Rig::pick(rig.waveforms(), entry));
    QCOMPARE(myCommand, opcode);
    // Gives a byte sent by mistake time to reach the device's thread before the wire is checked.
    QTest::qWait(50);
    QVERIFY(rig.wire().isEmpty());
    // The next RUN starts it.
    rig.run("1000");
    // Skips the four-byte command that precedes the waveform's. 1000 Hz is sent as 45000, 0xAFC8,
    // in line with 45, 0x2D, for 1 Hz in arbitraryEndToEnd.
    QCOMPARE(rig.wire().mid(4).toHex(' '), (opcode + QByteArray::fromHex("00AFC8")).toHex(' '));
}

void TestTable::arbitraryAgainReopensDialog()
{
    Rig rig;
    QVERIFY(loadThroughDialog(rig, write("1\n")));
    QCOMPARE(myByteArray.at(0), '\x01');
    // The same entry, already current, picked again.
    QVERIFY(loadThroughDialog(rig, write("2\n", "again.txt")));
    QCOMPARE(myByteArray.at(0), '\x02');
}

void TestTable::arbitraryEndToEnd()
{
    QByteArray contents, expected;
    for (int i = 0; i < 128; ++i) {
        // 37 is odd, so the 128 values are all different (11, 48, 85, ... with 270 wrapping to 14
        // at i = 7), and a lost, repeated or swapped byte shows.
        const int v = (i * 37 + 11) % 256;
        contents += QByteArray::number(v) + "\r\n";
        expected.append(char(v));
    }
    Rig rig;
    QVERIFY(rig.connectToDevice());
    QVERIFY(loadThroughDialog(rig, write(contents)));
    rig.device.clearRecords();
    rig.run("1");

    // 144 bytes in order: two four-byte commands, the table, then two more commands, the last
    // starting the waveform with opcode A.
    const QByteArray wire =
        QByteArray::fromHex("420370DC4C0370DC") + expected + QByteArray::fromHex("420370DC4100002D");
    QCOMPARE(rig.wire().toHex(' '), wire.toHex(' '));
    QCOMPARE(rig.status(), QStringLiteral("Arb 1.00 Hz"));

    // One period at 1 Hz plays the 128 values in order, each for 1/128 s.
    const dds::Output out = rig.device.output();
    // Each value fills 100 samples; reading the one at offset 50 keeps clear of the edges, where a
    // slight frequency error would show the neighbour.
    std::vector<uint8_t> samples(12800);
    dds::render(out, 12800, 0, samples.data(), samples.size());
    for (int i = 0; i < 128; ++i)
        QCOMPARE(int(samples[size_t(i * 100 + 50)]), int(uchar(expected[i])));
}

void TestTable::everyFileListed_data()
{
    QTest::addColumn<QList<int>>("picks"); // filters chosen in the dialog, in order
    QTest::addColumn<QStringList>("listed");
    // No picks tests the filter the dialog opens with. The names are in sorted order because the
    // test sorts what it was shown.
    QTest::newRow("All files") << QList<int>{} << QStringList{"data.csv", "table", "table.txt"};
    QTest::newRow("Arbitrary Data files") << QList<int>{1} << QStringList{"data.csv"};
    QTest::newRow("All files chosen again")
        << QList<int>{1, 0} << QStringList{"data.csv", "table", "table.txt"};
}

// Table files are often named without a dot; the all-files filter lists them.
void TestTable::everyFileListed()
{
    QFETCH(QList<int>, picks);
    QFETCH(QStringList, listed);
    // A directory of its own, as the shared one holds files from other tests that would be listed
    // too.
    QTemporaryDir files;
    for (const char *name : {"table", "table.txt", "data.csv"}) {
        QFile file(files.filePath(QString::fromLatin1(name)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("7\n");
    }
    Rig rig;
    QStringList shown;
    whenModal([&](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        auto *view = dialog ? dialog->findChild<QListView *>("listView") : nullptr;
        auto *types = dialog ? dialog->findChild<QComboBox *>("fileTypeCombo") : nullptr;
        // If either widget is not found, shown stays empty and the final comparison fails.
        if (view && types) {
            for (int filter : picks)
                Rig::pick(types, types->itemText(filter));
            // The dialog's model fills in the background, so the rows are waited for before they
            // are read.
            dialog->setDirectory(files.path());
            (void)QTest::qWaitFor([&] { return view->model()->rowCount(view->rootIndex()) >= listed.size(); },
                                  3000);
            QTest::qWait(100); // a row too many would come in the same batch
            for (int row = 0; row < view->model()->rowCount(view->rootIndex()); ++row)
                shown << view->model()->index(row, 0, view->rootIndex()).data().toString();
        }
        modal->close();
    });
    QVERIFY(Rig::pick(rig.waveforms(), "DDS Arb (0-50kHz)"));
    shown.sort();
    QCOMPARE(shown, listed);
}

QTEST_MAIN(TestTable)
#include "tst_table.moc"
