// ddsctl table from-csv: cells, separators, headers and column lengths, the
// resampling to 128 points, and files that are not CSV.
#include "tablerun.h"

#include "tablecsv.h"
#include "tablevalues.h"

#include <QBuffer>
#include <QTemporaryDir>
#include <QtTest>

using Values = QVector<double>;

// Checks `table from-csv` at three levels: the column reader on an in-memory buffer, the
// resampling to 128 points, and the whole command run by runTable. Qt Test runs a slot that has a
// _data partner once per row, and the slot fetches the row's columns by name and type, so both
// sides must change together. The command-level slots write their input into a shared temporary
// directory, run the command there and read back either the table file or the message.
class TestTableCsv : public QObject
{
    Q_OBJECT

private slots:
    void column_data();
    void column();
    void badColumn_data();
    void badColumn();
    void resampled_data();
    void resampled();
    void command();
    void extremeValues_data();
    void extremeValues();
    void badInput_data();
    void badInput();

private:
    // Lives as long as the test object, so files stay from one slot and row to the next. New file
    // names must not clash with those that a slot expects to be absent, such as out.table in
    // badInput().
    QTemporaryDir dir;
};

// Column numbers count from 1, as with the command's --column.
void TestTableCsv::column_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<int>("column");
    QTest::addColumn<bool>("skipHeader");
    QTest::addColumn<Values>("expected");

    QTest::newRow("one number a line") << QByteArray("1\n2\n3\n") << 1 << false << Values{1, 2, 3};
    QTest::newRow("no line end at the end") << QByteArray("1\n2") << 1 << false << Values{1, 2};
    QTest::newRow("CR LF") << QByteArray("1\r\n-2\r\n") << 1 << false << Values{1, -2};
    QTest::newRow("header skipped") << QByteArray("time,volts\n0,1.5\n1,2.5\n") << 2 << true
                                    << Values{1.5, 2.5};
    QTest::newRow("comma, second column") << QByteArray("0,10\n1,20\n") << 2 << false << Values{10, 20};
    // With a semicolon as separator the comma is a decimal mark: "1;-2,25" has two cells, the
    // second being -2.25.
    QTest::newRow("semicolon with decimal commas")
        << QByteArray("0;1,5\n1;-2,25\n") << 2 << false << Values{1.5, -2.25};
    QTest::newRow("tab") << QByteArray("1\t10\t100\n2\t20\t200\n") << 3 << false << Values{100, 200};
    // A tab outranks a comma as separator, so the line is the cells "1,5" and "2", not "1" and
    // "5\t2".
    QTest::newRow("tab with decimal commas") << QByteArray("1,5\t2\n") << 1 << false << Values{1.5};
    QTest::newRow("spaces around cells") << QByteArray(" 1 , 2 \n 3 ,4\n") << 2 << false << Values{2, 4};
    // The comma inside the quotes belongs to the cell. Split there, column 2 of the first line
    // would be the tail of "a,b" instead of 7.
    QTest::newRow("quoted cells") << QByteArray("\"a,b\",\"7\"\n\"x\",\"8\"\n") << 2 << false << Values{7, 8};
    QTest::newRow("exponents") << QByteArray("1e3\n-2.5E-1\n") << 1 << false << Values{1000, -0.25};
    QTest::newRow("blank lines and comments skipped")
        << QByteArray("# scope export\n\n1\n\n# mid\n2\n") << 1 << false << Values{1, 2};
    // Nothing follows the empty cells in column 1, so they end it after two values. An empty cell
    // with a number after it is an error instead, see "a hole in the column" in badColumn_data().
    QTest::newRow("short column: empty cells end it")
        << QByteArray("1,10\n2,20\n,30\n,40\n") << 1 << false << Values{1, 2};
    QTest::newRow("short column: missing cells end it")
        << QByteArray("10,1\n20,2\n30\n40\n") << 2 << false << Values{1, 2};
    QTest::newRow("long column beside it")
        << QByteArray("1,10\n2,20\n,30\n,40\n") << 2 << false << Values{10, 20, 30, 40};
    // The last line has no semicolon. If the separator were chosen line by line it would split
    // into 2 and 5 and give 2; as one cell it gives 2.5.
    QTest::newRow("the first line's separator holds for the file")
        << QByteArray("0;1,5\n1;2,5\n2,5\n") << 1 << false << Values{0, 1, 2.5};
    // The header is skipped as data but still settles the separator. Judged by itself, "0,5" would
    // split at the comma and give 0.
    QTest::newRow("the header's separator holds for the file")
        << QByteArray("time;volts\n0,5\n1,5\n") << 1 << true << Values{0.5, 1.5};
    QTest::newRow("header with semicolons") << QByteArray("a;b\n1;2\n") << 2 << true << Values{2};
}

void TestTableCsv::column()
{
    QFETCH(QByteArray, contents);
    QFETCH(int, column);
    QFETCH(bool, skipHeader);
    QFETCH(Values, expected);
    // QBuffer works on the array it is pointed to, so contents has to outlive it.
    QBuffer buffer(&contents);
    buffer.open(QIODevice::ReadOnly);
    Values values;
    QString error;
    QVERIFY2(ddsctl::readCsvColumn(buffer, column, skipHeader, &values, &error), qPrintable(error));
    // Vectors compare with exact equality, without a tolerance, so the rows use numbers that a
    // double holds exactly, such as 1.5 and -0.25.
    QCOMPARE(values, expected);
}

void TestTableCsv::badColumn_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<int>("column");
    QTest::addColumn<bool>("skipHeader");
    QTest::addColumn<QString>("message");

    QTest::newRow("a word") << QByteArray("1\nabc\n3\n") << 1 << false
                            << "line 2, column 1: \"abc\" is not a number";
    // A word on the first line is probably a header, so here the message has to name the option
    // that skips it.
    QTest::newRow("a header not skipped") << QByteArray("volts\n1\n") << 1 << false << "--skip-header";
    QTest::newRow("a unit in the cell") << QByteArray("1 V\n") << 1 << false << "\"1 V\" is not a number";
    QTest::newRow("infinity") << QByteArray("1\ninf\n") << 1 << false << "line 2, column 1: \"inf\"";
    QTest::newRow("NaN") << QByteArray("nan\n") << 1 << false << "\"nan\" is not a number";
    QTest::newRow("no such column") << QByteArray("1,2\n3,4\n") << 3 << false
                                    << "line 1 has 2 column(s), not column 3";
    QTest::newRow("a hole in the column")
        << QByteArray("1,10\n,20\n3,30\n") << 1 << false << "line 2, column 1: empty cell inside the column";
    QTest::newRow("empty") << QByteArray() << 1 << false << "no numbers in column 1";
    QTest::newRow("only a header") << QByteArray("volts\n") << 1 << true << "no numbers in column 1";
    // The length is passed because the array would otherwise end at the NUL: the five bytes are 1,
    // LF, 2, NUL, LF.
    QTest::newRow("NUL bytes") << QByteArray("1\n2\0\n", 5) << 1 << false << "line 2 holds a NUL byte";
    QTest::newRow("an overlong line")
        << QByteArray(100000, '1') << 1 << false << "line 1 is longer than 64 KiB";
    // Without an LF the whole input is a single line, so the CRs count as being inside it.
    QTest::newRow("CR alone between lines") << QByteArray("1\r2\r3\r") << 1 << false << "CR inside";
    // The input is sized by the constant while the message spells the number out, so changing
    // maxCsvValues means changing this row too.
    QTest::newRow("a million and one values")
        << QByteArray("1\n").repeated(ddsctl::maxCsvValues + 1) << 1 << false << "more than 1000000 values";
}

void TestTableCsv::badColumn()
{
    QFETCH(QByteArray, contents);
    QFETCH(int, column);
    QFETCH(bool, skipHeader);
    QFETCH(QString, message);
    QBuffer buffer(&contents);
    buffer.open(QIODevice::ReadOnly);
    Values values;
    QString error;
    QVERIFY(!ddsctl::readCsvColumn(buffer, column, skipHeader, &values, &error));
    // The message is matched as a part of the error, so a row may quote just the words that
    // matter.
    QVERIFY2(error.contains(message), qPrintable(error));
}

void TestTableCsv::resampled_data()
{
    QTest::addColumn<Values>("values");
    QTest::addColumn<int>("point");
    QTest::addColumn<double>("expected");

    Values ramp16, ramp256, ramp128;
    for (int i = 0; i < 16; ++i)
        ramp16 << i;
    for (int i = 0; i < 256; ++i)
        ramp256 << i;
    // Squares make neighbours differ by a changing amount, so a shift by one point or a stray
    // interpolation would show: point 99 must be exactly 99 * 99.
    for (int i = 0; i < 128; ++i)
        ramp128 << i * i;
    // 16 values: point i sits at i/8 of a value.
    QTest::newRow("short: on a value") << ramp16 << 8 << 1.0;
    QTest::newRow("short: between values") << ramp16 << 4 << 0.5;
    // The values are one period of a repeating wave. Point 124 sits at 15.5, halfway from the last
    // value, 15, round to the first, 0, which gives 7.5.
    QTest::newRow("short: between the last and the first") << ramp16 << 124 << 7.5;
    QTest::newRow("long: every second value") << ramp256 << 127 << 254.0;
    QTest::newRow("128 values: unchanged") << ramp128 << 99 << 9801.0;
    QTest::newRow("one value: constant") << Values{3} << 77 << 3.0;
    // Point 43 sits at 43 * 3 / 128 = 1.0078 values, just past the second one. As the values rise
    // by 3 each, the result is three times the position, about 3.023.
    QTest::newRow("three values: a third of the way") << Values{0, 3, 6} << 43 << 43 * 3.0 / 128 * 3;
}

void TestTableCsv::resampled()
{
    QFETCH(Values, values);
    QFETCH(int, point);
    QFETCH(double, expected);
    const Values out = ddsctl::resamplePeriod(values, 128);
    // Comes before the indexing below: QCOMPARE leaves the slot on a mismatch, so point is in
    // range from here on.
    QCOMPARE(out.size(), 128);
    QVERIFY2(std::abs(out[point] - expected) < 1e-9, qPrintable(QString::number(out[point])));
}

// The whole command: a second column, scaled, in the table file's form.
void TestTableCsv::command()
{
    // The header's semicolon fixes the separator, which lets the values carry decimal commas:
    // sample 16 is written "16;16,0".
    QByteArray csv = "sample;value\n";
    for (int i = 0; i < 64; ++i) // a triangle of 64 values: 0..32..0
        csv += QByteArray::number(i) + ';' + QByteArray::number(i < 32 ? i : 64 - i) + ",0\n";
    const QString in = dir.filePath(QStringLiteral("triangle.csv"));
    const QString out = dir.filePath(QStringLiteral("triangle.table"));
    QVERIFY(writeFile(in, csv));
    const TableRun run =
        runTable({QStringLiteral("from-csv"), in, QStringLiteral("--column"), QStringLiteral("2"),
                  QStringLiteral("--skip-header"), QStringLiteral("-o"), out});
    QVERIFY2(run.code == 0, run.messages.constData());
    const QByteArray table = tableOf(out);
    // tableOf() returns an empty array when the file cannot be read, so this also catches an
    // unreadable table.
    QCOMPARE(table.size(), 128);
    // Point i is value i/2: 0 at 0, the peak 32 (255) at point 64, 16 (127.5) at 32 and 96.
    QCOMPARE(int(uchar(table[0])), 0);
    QCOMPARE(int(uchar(table[64])), 255);
    // 16 of 32 is 127.5 on the 0..255 scale, and the half rounds up.
    QCOMPARE(int(uchar(table[32])), 128);
    QCOMPARE(int(uchar(table[96])), 128);
    QCOMPARE(int(uchar(table[1])), 4); // 0.5 of 32 -> 3.98
}

void TestTableCsv::extremeValues_data()
{
    QTest::addColumn<QByteArray>("cells");
    QTest::addColumn<QByteArray>("unit"); // the same shape in plain numbers
    // 1e308 - (-1e308) is 2e308, beyond the largest double, about 1.8e308. Both a range and an
    // interpolation step computed directly would be infinite.
    QTest::newRow("+-1e308: the difference of neighbours overflows")
        << QByteArray("1e308\n-1e308\n5e307\n") << QByteArray("1\n-1\n0.5\n");
    QTest::newRow("the largest doubles")
        << QByteArray("1.7976931348623157e308\n-1.7976931348623157e308\n") << QByteArray("1\n-1\n");
    QTest::newRow("the smallest normal doubles")
        << QByteArray("2.2250738585072014e-308\n-2.2250738585072014e-308\n") << QByteArray("1\n-1\n");
    // 5e-324 is the smallest double above zero and 1e-323 is twice that. Interpolated at this
    // size, points could take just the four levels -2 to 1 of that unit, so a match with the plain
    // shape needs finer steps.
    QTest::newRow("subnormal doubles") << QByteArray("5e-324\n-1e-323\n") << QByteArray("1\n-2\n");
}

// Any finite cells make the table their shape makes: scaling takes out the size.
void TestTableCsv::extremeValues()
{
    QFETCH(QByteArray, cells);
    QFETCH(QByteArray, unit);
    const QString in = dir.filePath(QStringLiteral("extreme.csv"));
    const QString reference = dir.filePath(QStringLiteral("unit.csv"));
    QVERIFY(writeFile(in, cells) && writeFile(reference, unit));
    const QString out = dir.filePath(QStringLiteral("extreme.table"));
    const QString expected = dir.filePath(QStringLiteral("unit.table"));
    TableRun run = runTable({QStringLiteral("from-csv"), in, QStringLiteral("-o"), out});
    QVERIFY2(run.code == 0, run.messages.constData());
    run = runTable({QStringLiteral("from-csv"), reference, QStringLiteral("-o"), expected});
    QVERIFY2(run.code == 0, run.messages.constData());
    const QByteArray table = tableOf(out);
    // Hex text makes a mismatch readable, byte by byte, in the test's output.
    QCOMPARE(table.toHex(' '), tableOf(expected).toHex(' '));
    // Not the all-zero table an overflow gave: the largest cell at point 0 is 255.
    QCOMPARE(int(uchar(table[0])), 255);
}

void TestTableCsv::badInput_data()
{
    // Selects the input that badInput() prepares. The rows with options use a good file, so that
    // the options alone make the command fail.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("message");

    QTest::newRow("a binary file") << "binary" << QStringList() << "holds a NUL byte: not a text file";
    QTest::newRow("a directory") << "directory" << QStringList() << "is a directory";
    QTest::newRow("no such file") << "missing" << QStringList() << "cannot open";
    QTest::newRow("a huge file") << "huge" << QStringList() << "larger than 64 MiB";
    QTest::newRow("column 0") << "good" << QStringList{"--column", "0"} << "--column takes a number from 1";
    QTest::newRow("column not a number") << "good" << QStringList{"--column", "two"} << "--column takes";
    QTest::newRow("an unknown option") << "good" << QStringList{"--colum", "2"} << "Unknown option 'colum'";
}

void TestTableCsv::badInput()
{
    QFETCH(QString, kind);
    QFETCH(QStringList, options);
    QFETCH(QString, message);
    // The kind doubles as the file name. "missing" has no branch below, so its path stays without
    // a file.
    QString in = dir.filePath(kind);
    if (kind == QLatin1String("binary"))
        in = QCoreApplication::applicationFilePath(); // this test program
    else if (kind == QLatin1String("directory"))
        in = dir.path();
    else if (kind == QLatin1String("good"))
        QVERIFY(writeFile(in, "1\n2\n"));
    else if (kind == QLatin1String("huge")) {
        // resize() extends the file to 10 bytes past the limit without writing that much data.
        QFile file(in);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(ddsctl::maxCsvBytes + 10)); // sparse
    }
    const QString out = dir.filePath(QStringLiteral("out.table"));
    const TableRun run =
        runTable(QStringList{QStringLiteral("from-csv"), in} + options + QStringList{"-o", out});
    QCOMPARE(run.code, 2);
    QVERIFY2(run.messages.startsWith("ddsctl: ") && run.messages.contains(message.toUtf8()),
             run.messages.constData());
    // No other slot writes out.table, so its presence would mean that the failed command left
    // output behind.
    QVERIFY(!QFile::exists(out));
    // Runs for each row that gets this far; removing a file that is not there just returns false.
    QFile::remove(dir.filePath(QStringLiteral("huge")));
}

// The application object made here is also what badInput() needs for applicationFilePath().
QTEST_MAIN(TestTableCsv)
#include "tst_tablecsv.moc"
