// A VXI-11 link's byte rules: write data to SCPI input, replies to reads.
#include "linkbuffer.h"

#include <QtTest>

using namespace ddsctl;
using namespace ddsctl::vxi11flags;

struct Read {
    quint32 requestSize;
    QByteArray data;
    int reason;
};
Q_DECLARE_METATYPE(QList<Read>)

class TestVxi11Link : public QObject
{
    Q_OBJECT

private slots:
    void scpiInput_data();
    void scpiInput();
    void reads_data();
    void reads();
};

void TestVxi11Link::scpiInput_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("end");
    QTest::addColumn<bool>("lastWasLf");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<bool>("lastWasLfAfter");

    QTest::newRow("END adds the LF a client left out")
        << QByteArray("*IDN?") << true << true << QByteArray("*IDN?\n") << true;
    QTest::newRow("terminated message kept as sent")
        << QByteArray("*IDN?\n") << true << true << QByteArray("*IDN?\n") << true;
    QTest::newRow("CR LF kept as sent")
        << QByteArray("*IDN?\r\n") << true << true << QByteArray("*IDN?\r\n") << true;
    QTest::newRow("without END the message goes on")
        << QByteArray("FREQ 1") << false << true << QByteArray("FREQ 1") << false;
    QTest::newRow("LF inside a part without END kept")
        << QByteArray("A\nB") << false << true << QByteArray("A\nB") << false;
    QTest::newRow("empty END part ends an open message")
        << QByteArray() << true << false << QByteArray("\n") << true;
    QTest::newRow("empty END part after a whole message adds nothing")
        << QByteArray() << true << true << QByteArray() << true;
    QTest::newRow("binary block ending in LF not doubled")
        << QByteArray("DATA VOLATILE,#11\x0a\n", 19) << true << true
        << QByteArray("DATA VOLATILE,#11\x0a\n", 19) << true;
}

void TestVxi11Link::scpiInput()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, end);
    QFETCH(bool, lastWasLf);
    QFETCH(QByteArray, input);
    QFETCH(bool, lastWasLfAfter);

    QCOMPARE(ddsctl::scpiInput(data, end, &lastWasLf), input);
    QCOMPARE(lastWasLf, lastWasLfAfter);
}

void TestVxi11Link::reads_data()
{
    QTest::addColumn<QList<QByteArray>>("replies");
    QTest::addColumn<char>("termChar"); // 0: no term char set
    QTest::addColumn<QList<Read>>("reads");

    const QByteArray error("+0,\"No error\"\n");
    QTest::newRow("whole reply carries END")
        << QList<QByteArray>{error} << '\0' << QList<Read>{{1024, error, reasonEnd}};
    QTest::newRow("two replies are never joined")
        << QList<QByteArray>{"A\n", "B\n"} << '\0'
        << QList<Read>{{1024, "A\n", reasonEnd}, {1024, "B\n", reasonEnd}, {1024, "", 0}};
    QTest::newRow("request size splits a reply")
        << QList<QByteArray>{"ABCDEF\n"} << '\0'
        << QList<Read>{{4, "ABCD", reasonRequestCount}, {4, "EF\n", reasonEnd}};
    QTest::newRow("exact size: request count and END")
        << QList<QByteArray>{"ABC\n"} << '\0' << QList<Read>{{4, "ABC\n", reasonRequestCount | reasonEnd}};
    QTest::newRow("term char ends a read inside a block")
        << QList<QByteArray>{"#12\n\x01\n"} << '\n'
        << QList<Read>{{100, "#12\n", reasonTermChar}, {100, "\x01\n", reasonTermChar | reasonEnd}};
    QTest::newRow("term char beyond the request size does not count")
        << QList<QByteArray>{"ABCD\n"} << '\n'
        << QList<Read>{{2, "AB", reasonRequestCount}, {10, "CD\n", reasonTermChar | reasonEnd}};
    QTest::newRow("nothing queued: empty, no reason")
        << QList<QByteArray>{} << '\0' << QList<Read>{{10, "", 0}};
    QTest::newRow("zero request size takes nothing")
        << QList<QByteArray>{"A\n"} << '\0'
        << QList<Read>{{0, "", reasonRequestCount}, {10, "A\n", reasonEnd}};
}

void TestVxi11Link::reads()
{
    QFETCH(QList<QByteArray>, replies);
    QFETCH(char, termChar);
    QFETCH(QList<Read>, reads);

    LinkBuffer buffer;
    for (const QByteArray &reply : replies)
        buffer.append(reply);
    for (const Read &read : reads) {
        const ReadChunk chunk = buffer.take(read.requestSize, termChar != '\0', termChar);
        QCOMPARE(chunk.data, read.data);
        QCOMPARE(chunk.reason, read.reason);
    }
    QVERIFY(buffer.isEmpty());
}

QTEST_MAIN(TestVxi11Link)
#include "tst_vxi11link.moc"
