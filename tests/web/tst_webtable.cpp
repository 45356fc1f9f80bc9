// The bodies PUT /api/table takes: a table file, a CSV column and JSON
// values, each to the 128 bytes the generator gets, or refused with the
// place named.
#include "webtable.h"

#include <QtTest>

using namespace ddsctl;

namespace {

// The line end follows every value, the last one included. Values are ints and not bytes, so a
// list may also hold numbers that a table must refuse.
QByteArray lines(const QList<int> &values, const char *end = "\n")
{
    QByteArray text;
    for (int v : values)
        text += QByteArray::number(v) + end;
    return text;
}

// Even numbers from 0: 128 of them end at 254 and still fit a byte, while the 129th would be 256.
QList<int> ramp(int n)
{
    QList<int> values;
    for (int i = 0; i < n; ++i)
        values << i * 2;
    return values;
}

// The bytes that ramp(128) has to become. From i = 64 on the value exceeds a signed char, but the
// conversion keeps the low eight bits, so 254 is stored as 0xFE.
QByteArray rampBytes()
{
    QByteArray bytes;
    for (int i = 0; i < 128; ++i)
        bytes += char(i * 2);
    return bytes;
}

} // namespace

class tst_WebTable : public QObject
{
    Q_OBJECT

private slots:
    void text_data();
    void text();
    void csv_data();
    void csv();
    void json_data();
    void json();
};

void tst_WebTable::text_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("table");
    QTest::addColumn<QString>("error");
    QTest::newRow("128 lines") << lines(ramp(128)) << rampBytes() << QString();
    QTest::newRow("CR LF ends") << lines(ramp(128), "\r\n") << rampBytes() << QString();
    QTest::newRow("no final line end") << lines(ramp(128)).chopped(1) << rampBytes() << QString();
    // Blank lines after the last value, even one with a space, are not counted.
    QTest::newRow("blank lines at the end") << lines(ramp(128)) + "\n\n \n" << rampBytes() << QString();
    // mid(2) cuts off the leading "0" and its line end, so the padded line replaces the first
    // value and the count stays 128.
    QTest::newRow("spaces around values")
        << QByteArray(" 0 \n") + lines(ramp(128)).mid(2) << rampBytes() << QString();
    QTest::newRow("127 lines") << lines(ramp(127)) << QByteArray() << "this one has 127";
    // The last value is 256 and would be refused by itself, but the message must be about the
    // number of lines.
    QTest::newRow("129 lines") << lines(ramp(129)) << QByteArray() << "this one has 129";
    // 127 good lines follow, so the count is right and the value is the one thing to refuse. Lines
    // are numbered from 1.
    QTest::newRow("256 is no byte") << QByteArray("256\n") + lines(ramp(127)) << QByteArray()
                                    << "line 1: \"256\"";
    QTest::newRow("negative") << lines(ramp(127)) + "-1\n" << QByteArray() << "line 128: \"-1\"";
    QTest::newRow("a fraction") << QByteArray("0\n1.5\n") + lines(ramp(126)) << QByteArray()
                                << "line 2: \"1.5\"";
    // The total is 128 lines, one of them blank. Blank lines are ignored at the end but not
    // between values, where a number may be missing.
    QTest::newRow("a blank line inside")
        << QByteArray("0\n\n") + lines(ramp(126)) << QByteArray() << "line 2";
    QTest::newRow("a CSV line") << QByteArray("0,1\n") + lines(ramp(127)) << QByteArray() << "line 1";
    QTest::newRow("empty") << QByteArray() << QByteArray() << "this one has 0";
    // 256 zero bytes become 128 pairs of 0x01 and LF. The number of lines is right, so the content
    // has to be what is refused.
    QTest::newRow("binary") << QByteArray(128 * 2, '\0').replace(QByteArray(2, '\0'), "\x01\n")
                            << QByteArray() << "line 1";
}

void tst_WebTable::text()
{
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, table);
    QFETCH(QString, error);
    // The preset text shows that a refused body leaves the output alone, so a caller keeps the
    // table it had.
    QByteArray got = "unchanged";
    QString why;
    QCOMPARE(tableFromText(body, &got, &why), error.isEmpty());
    if (error.isEmpty()) {
        QCOMPARE(got, table);
    } else {
        QCOMPARE(got, QByteArray("unchanged"));
        // The error column holds a fragment, enough to pin the place or the count without fixing
        // the whole wording.
        QVERIFY2(why.contains(error), qPrintable(why));
    }
}

void tst_WebTable::csv_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("table");
    QTest::addColumn<QString>("error");
    // Two levels, one a row: the lower becomes 0, the higher 255.
    QByteArray square, squareTable, twoColumns;
    // Scaling goes by the column's own lowest and highest value: 5 becomes 0 and 7 becomes 255.
    // The 999 in the second column would spoil that range if it were read.
    for (int i = 0; i < 128; ++i) {
        square += i % 2 ? "7\n" : "5\n";
        twoColumns += QByteArray(i % 2 ? "7" : "5") + ",999\n";
        squareTable += char(i % 2 ? 255 : 0);
    }
    QTest::newRow("one column") << square << squareTable << QString();
    QTest::newRow("the first of two columns") << twoColumns << squareTable << QString();
    QTest::newRow("a header line") << "volts,current\n" + twoColumns << squareTable << QString();
    // The separators are changed first, then the decimal commas are put in: "5,999" becomes
    // "5;999" and then "0,5;999". In the other order the decimal commas would turn into semicolons
    // as well.
    QTest::newRow("semicolons and decimal commas")
        << QByteArray(twoColumns).replace(',', ';').replace("5;", "0,5;").replace("7;", "0,7;") << squareTable
        << QString();
    // Two values as one period, read at 128 points: 0 up to 10 and back.
    QByteArray triangle;
    // Each value gets 64 points, and the second runs back to the first because the table is one
    // period. Point 0 is 0, point 32 is 127.5 rounded to 128, point 64 is 255 and point 127 is 4.
    for (int i = 0; i < 128; ++i)
        triangle += char(i < 64 ? qRound(i * 255 / 64.0) : qRound((128 - i) * 255 / 64.0));
    QTest::newRow("two values resampled") << QByteArray("0\n10\n") << triangle << QString();
    // A word is taken for a header on the first line only; after numbers have begun it is an error
    // with its line.
    QTest::newRow("a word among the numbers") << QByteArray("1\n2\nthree\n4\n") << QByteArray() << "line 3";
    QTest::newRow("nothing but a header") << QByteArray("volts\n") << QByteArray() << "no numbers";
    QTest::newRow("empty") << QByteArray() << QByteArray() << "no numbers";
}

void tst_WebTable::csv()
{
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, table);
    QFETCH(QString, error);
    QByteArray got = "unchanged";
    QString why;
    QCOMPARE(tableFromCsv(body, &got, &why), error.isEmpty());
    if (error.isEmpty()) {
        QCOMPARE(got.toHex(' '), table.toHex(' '));
    } else {
        QCOMPARE(got, QByteArray("unchanged"));
        QVERIFY2(why.contains(error), qPrintable(why));
    }
}

void tst_WebTable::json_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("table");
    QTest::addColumn<QString>("error");
    // Holds "0,2,...,254" without brackets, so that the rows can wrap it or change its start.
    QByteArray values;
    for (int v : ramp(128))
        values += (values.isEmpty() ? "" : ",") + QByteArray::number(v);
    QTest::newRow("128 values") << "{\"values\":[" + values + "]}" << rampBytes() << QString();
    // mid(2) removes "0,", and 0.0 takes its place. JSON does not tell 0 from 0.0, so a real
    // without a fraction is a whole number.
    QTest::newRow("whole numbers written as reals")
        << "{\"values\":[0.0," + values.mid(2) + "]}" << rampBytes() << QString();
    QTest::newRow("127 values") << "{\"values\":[" + values.mid(2) + "]}" << QByteArray()
                                << "has 127 numbers";
    // The place is an index from 0, as in JavaScript, where the text and CSV messages count lines
    // from 1.
    QTest::newRow("a value over 255")
        << "{\"values\":[256," + values.mid(2) + "]}" << QByteArray() << "\"values\"[0]";
    QTest::newRow("a fraction") << "{\"values\":[0.5," + values.mid(2) + "]}" << QByteArray()
                                << "\"values\"[0]";
    QTest::newRow("a string") << "{\"values\":[\"0\"," + values.mid(2) + "]}" << QByteArray()
                              << "\"values\"[0]";
    // The values are good, but the body has to be an object with that one field. An unknown field
    // is refused, not ignored.
    QTest::newRow("another field too")
        << "{\"values\":[" + values + "],\"name\":\"x\"}" << QByteArray() << "the body is";
    QTest::newRow("a bare array") << "[" + values + "]" << QByteArray() << "the body is";
    QTest::newRow("not JSON") << QByteArray("{values: 1}") << QByteArray() << "not JSON";
}

void tst_WebTable::json()
{
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, table);
    QFETCH(QString, error);
    QByteArray got = "unchanged";
    QString why;
    // The same contract as for text and CSV: true and a full table, or false with a reason and the
    // output untouched.
    QCOMPARE(tableFromJson(body, &got, &why), error.isEmpty());
    if (error.isEmpty()) {
        QCOMPARE(got, table);
    } else {
        QCOMPARE(got, QByteArray("unchanged"));
        QVERIFY2(why.contains(error), qPrintable(why));
    }
}

QTEST_GUILESS_MAIN(tst_WebTable)
#include "tst_webtable.moc"
