// A VXI-11 link's byte rules: write data to SCPI input, replies to reads.
#include "linkbuffer.h"

#include <QtTest>

using namespace ddsctl;
using namespace ddsctl::vxi11flags;

// One read in a sequence: requestSize and room go into the call, data and reason are what must
// come out. Members are filled by position in the rows, so their order matters.
struct Read {
    quint32 requestSize;
    QByteArray data;
    int reason;
    quint32 room = 0xFFFFFFFFu; // what the client's socket takes now
};
// Qt Test keeps column values by their metatype, so the list must be declared before addColumn and
// QFETCH use it, and outside any namespace.
Q_DECLARE_METATYPE(QList<Read>)

class TestVxi11Link : public QObject
{
    Q_OBJECT

private slots:
    void writeInput_data();
    void writeInput();
    void reads_data();
    void reads();
};

void TestVxi11Link::writeInput_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("end");
    QTest::addColumn<bool>("openBefore");
    QTest::addColumn<bool>("beginsMessage");
    QTest::addColumn<bool>("openAfter");

    QTest::newRow("END ends a message without LF") << QByteArray("*IDN?") << true << false << true << false;
    QTest::newRow("LF alone ends one too") << QByteArray("*IDN?\n") << false << false << true << false;
    // This row and the next are one message in two parts, "FREQ 1" and "000". The first leaves the
    // message open, and that state is what the second starts from, so only the first begins a
    // message.
    QTest::newRow("without END or LF the message goes on")
        << QByteArray("FREQ 1") << false << false << true << true;
    QTest::newRow("the next part continues it") << QByteArray("000") << true << true << false << false;
    // Just the last byte of a part counts as an ending LF; here it is B, so the message stays
    // open.
    QTest::newRow("LF inside a part without END leaves it open")
        << QByteArray("A\nB") << false << false << true << true;
    // An empty part has no bytes to pass on, yet its END still closes what was open. With nothing
    // open, as in the next row, it must not count as a new message.
    QTest::newRow("an empty END part ends an open message") << QByteArray() << true << true << false << false;
    QTest::newRow("an empty part begins nothing") << QByteArray() << true << false << false << false;
    // "#11" announces a block of one byte, and that byte is the LF, so it is data and not a
    // terminator. The length 18 counts it.
    QTest::newRow("a block ending in LF, with END")
        << QByteArray("DATA VOLATILE,#11\x0a", 18) << true << false << true << false;
}

void TestVxi11Link::writeInput()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, end);
    QFETCH(bool, openBefore);
    QFETCH(bool, beginsMessage);
    QFETCH(bool, openAfter);

    bool open = openBefore;
    // The flag goes in as the state before the part and comes out as the state after it. The
    // namespace is spelled out because the slot of the same name would hide the function.
    const ddsctl::WriteInput input = ddsctl::writeInput(data, end, &open);
    QCOMPARE(input.bytes, data); // passed on as they came: END, not an added LF, ends the message
    QCOMPARE(input.end, end);
    QCOMPARE(input.beginsMessage, beginsMessage);
    QCOMPARE(open, openAfter);
}

void TestVxi11Link::reads_data()
{
    QTest::addColumn<QList<QByteArray>>("replies");
    QTest::addColumn<char>("termChar"); // 0: no term char set
    QTest::addColumn<QList<Read>>("reads");

    const QByteArray error("+0,\"No error\"\n");
    QTest::newRow("whole reply carries END")
        << QList<QByteArray>{error} << '\0' << QList<Read>{{1024, error, reasonEnd}};
    // The third read finds the buffer empty and gets no data and no reason, which shows that the
    // second took the last reply.
    QTest::newRow("two replies are never joined")
        << QList<QByteArray>{"A\n", "B\n"} << '\0'
        << QList<Read>{{1024, "A\n", reasonEnd}, {1024, "B\n", reasonEnd}, {1024, "", 0}};
    QTest::newRow("request size splits a reply")
        << QList<QByteArray>{"ABCDEF\n"} << '\0'
        << QList<Read>{{4, "ABCD", reasonRequestCount}, {4, "EF\n", reasonEnd}};
    // Four bytes asked for and four there: both reasons apply, so they are combined as bits.
    QTest::newRow("exact size: request count and END")
        << QList<QByteArray>{"ABC\n"} << '\0' << QList<Read>{{4, "ABC\n", reasonRequestCount | reasonEnd}};
    // The first LF is part of the block's two data bytes, but the term char stops the read there
    // all the same. Two bytes remain, so END waits for the second read.
    QTest::newRow("term char ends a read inside a block")
        << QList<QByteArray>{"#12\n\x01\n"} << '\n'
        << QList<Read>{{100, "#12\n", reasonTermChar}, {100, "\x01\n", reasonTermChar | reasonEnd}};
    // The LF is the fifth byte. A read of two must report the request count alone, without looking
    // ahead.
    QTest::newRow("term char beyond the request size does not count")
        << QList<QByteArray>{"ABCD\n"} << '\n'
        << QList<Read>{{2, "AB", reasonRequestCount}, {10, "CD\n", reasonTermChar | reasonEnd}};
    QTest::newRow("nothing queued: empty, no reason")
        << QList<QByteArray>{} << '\0' << QList<Read>{{10, "", 0}};
    // Room for 3 cuts the read below both the 100 asked for and the 7 queued. Reason 0 tells that
    // neither limit was met, and the rest stays for the next read.
    QTest::newRow("a full socket shortens a read: no request count, no END")
        << QList<QByteArray>{"ABCDEF\n"} << '\0'
        << QList<Read>{{100, "ABC", 0, 3}, {100, "DEF\n", reasonEnd}};
    // Zero bytes asked for is a count met at once, and the reply must stay queued whole for the
    // next read.
    QTest::newRow("zero request size takes nothing")
        << QList<QByteArray>{"A\n"} << '\0'
        << QList<Read>{{0, "", reasonRequestCount}, {10, "A\n", reasonEnd}};
}

void TestVxi11Link::reads()
{
    QFETCH(QList<QByteArray>, replies);
    QFETCH(char, termChar);
    QFETCH(QList<Read>, reads);

    // One buffer serves all reads of a row, so each read starts where the one before stopped.
    LinkBuffer buffer;
    for (const QByteArray &reply : replies)
        buffer.append(reply);
    for (const Read &read : reads) {
        // NUL in the column switches the term char off, so these rows cannot ask for NUL itself as
        // a term char.
        const ReadChunk chunk = buffer.take(read.requestSize, termChar != '\0', termChar, read.room);
        QCOMPARE(chunk.data, read.data);
        QCOMPARE(chunk.reason, read.reason);
    }
    // Every row has to drain its replies. The byte count is checked apart from isEmpty, since a
    // count that drifted would not show in the data.
    QVERIFY(buffer.isEmpty());
    QCOMPARE(buffer.bytes(), qint64(0));
}

QTEST_MAIN(TestVxi11Link)
#include "tst_vxi11link.moc"
