// The datagrams of discover's VXI-11 broadcast: the portmapper's GETPORT
// call byte for byte, and which replies give a port.
#include "portmapcall.h"

#include <QtTest>

using namespace ddsctl;

// Qt Test runs each private slot as a test, except that a slot ending in _data fills the rows for
// the slot it is named after. The rows of reply_data therefore go one by one through reply, while
// call and truncatedReplies use fixed bytes.
class TestPortmapCall : public QObject
{
    Q_OBJECT

private slots:
    void call();
    void reply_data();
    void reply();
    void truncatedReplies();
};

// Groups of eight digits stand for one 32-bit word, high byte first: "000003e8" becomes the bytes
// 00 00 03 e8. Spaces are only for reading and are removed before decoding.
QByteArray hex(const char *words)
{
    return QByteArray::fromHex(QByteArray(words).replace(' ', ""));
}

// xid, CALL, RPC 2, portmapper 100000 version 2 GETPORT, no credentials, no
// verifier; then the VXI-11 core channel 0x0607AF version 1, TCP, port 0.
void TestPortmapCall::call()
{
    // Both sides are turned back into spaced hex so that a failure prints readable bytes. The call
    // is 14 words, 56 bytes.
    QCOMPARE(getPortCall(0x3E8, 0x0607AF, 1).toHex(' '),
             hex("000003e8 00000000 00000002 000186a0 00000002 00000003 00000000 00000000"
                 " 00000000 00000000 000607af 00000001 00000006 00000000")
                 .toHex(' '));
}

// xid, REPLY, then MSG_ACCEPTED, verifier, accept status, result; or MSG_DENIED.
const char accepted12345[] = "000003e8 00000001 00000000 00000000 00000000 00000000 00003039";

void TestPortmapCall::reply_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<int>("port");

    QTest::newRow("accepted: port 12345") << hex(accepted12345) << true << 12345;
    // Port 0 still counts as taken: the reply is well formed, and the caller has to tell "not
    // registered" from the port's value.
    QTest::newRow("accepted: not registered, port 0")
        << hex("000003e8 00000001 00000000 00000000 00000000 00000000 00000000") << true << 0;
    // The verifier's length word is 8, so eight bytes must be skipped before the accept status.
    // Then 0x457 gives 1111; a fixed offset would read the body instead.
    QTest::newRow("a verifier with a body")
        << hex("000003e8 00000001 00000000 00000001 00000008 0102030405060708 00000000 00000457") << true
        << 1111;
    QTest::newRow("trailing bytes are not read")
        << hex(accepted12345) + QByteArray(8, '\xff') << true << 12345;
    QTest::newRow("another call's reply")
        << hex("000003e9 00000001 00000000 00000000 00000000 00000000 00003039") << false << 0;
    QTest::newRow("a call, not a reply")
        << hex("000003e8 00000000 00000002 000186a0 00000002 00000003 00000000 00000000") << false << 0;
    QTest::newRow("denied: bad credentials")
        << hex("000003e8 00000001 00000001 00000001 00000001") << false << 0;
    QTest::newRow("accepted, but the procedure is unavailable")
        << hex("000003e8 00000001 00000000 00000000 00000000 00000003") << false << 0;
    QTest::newRow("an accept status beyond its enum")
        << hex("000003e8 00000001 00000000 00000000 00000000 05000003 00003039") << false << 0;
    QTest::newRow("a reply status beyond its enum")
        << hex("000003e8 00000001 00000007 00000000") << false << 0;
    // 0x00010000 is 65536. Cut to 16 bits it would become 0 and pass for "not registered".
    QTest::newRow("a port beyond 16 bits")
        << hex("000003e8 00000001 00000000 00000000 00000000 00000000 00010000") << false << 0;
    // 0x190 is 400, within the protocol's limit, but two bytes follow, so the length must also be
    // checked against what arrived.
    QTest::newRow("a verifier longer than the datagram")
        << hex("000003e8 00000001 00000000 00000001 00000190 0102") << false << 0;
    // 0x194 is 404, and the body plus two zero words are really there. Nothing but the 400-byte
    // limit can refuse this one.
    QTest::newRow("a verifier beyond the protocol's 400 bytes")
        << hex("000003e8 00000001 00000000 00000001 00000194") + QByteArray(404 + 8, '\0') << false << 0;
    QTest::newRow("empty") << QByteArray() << false << 0;
}

void TestPortmapCall::reply()
{
    QFETCH(QByteArray, datagram);
    QFETCH(bool, taken);
    QFETCH(int, port);
    // The preset value shows whether the output was touched: a refused reply must leave it at
    // 0xBEEF.
    quint16 got = 0xBEEF;
    QCOMPARE(getPortReply(datagram, 0x3E8, &got), taken);
    QCOMPARE(int(got), taken ? port : 0xBEEF);
}

void TestPortmapCall::truncatedReplies()
{
    const QByteArray whole = hex(accepted12345);
    // The whole reply is 28 bytes, so sizes 0 to 27 are tried, cuts inside a word included. A
    // failure prints the size.
    for (int size = 0; size < whole.size(); ++size) {
        quint16 port = 0;
        QVERIFY2(!getPortReply(whole.left(size), 0x3E8, &port), qPrintable(QString::number(size)));
    }
}

QTEST_GUILESS_MAIN(TestPortmapCall)
#include "tst_portmapcall.moc"
