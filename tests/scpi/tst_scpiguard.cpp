// What the raw SCPI socket refuses: each sign of HTTP a row, beside SCPI
// messages of every root of the parser's table that must pass; and the
// watch over a socket's reads, which must see a message exactly when the
// connection would carry it out (a block's LF is data, a partial line waits).
#include "scpiguard.h"
#include "scpiparser.h"

#include <QtTest>

#include <algorithm>

using ddsctl::HttpSign;

Q_DECLARE_METATYPE(HttpSign)

namespace {

// A 128-byte block that makes a message of three words, the last HTTP/1.1.
QByteArray blockEndingInVersion()
{
    return QByteArray("#3128") + QByteArray(119, 'a') + " HTTP/1.1";
}

bool allCommandsParse(const QByteArray &message)
{
    const QVector<ddsctl::ScpiCommand> commands = ddsctl::parseScpiMessage(message);
    return !commands.isEmpty()
           && std::all_of(commands.cbegin(), commands.cend(),
                          [](const ddsctl::ScpiCommand &c) { return c.error == 0; });
}

} // namespace

class tst_ScpiGuard : public QObject
{
    Q_OBJECT

private slots:
    void httpSign_data();
    void httpSign();
    void watch_data();
    void watch();
};

void tst_ScpiGuard::httpSign_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<HttpSign>("sign");
    QTest::addColumn<bool>("scpi"); // a message this instrument carries out, every command of it

    const HttpSign request = HttpSign::RequestLine;
    for (const char *method : {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH", "TRACE"})
        QTest::newRow(method) << QByteArray(method) + " / HTTP/1.1" << request << false;
    QTest::newRow("CONNECT, authority form")
        << QByteArray("CONNECT 127.0.0.1:5025 HTTP/1.1") << request << false;
    QTest::newRow("HTTP/1.0") << QByteArray("POST /x HTTP/1.0") << request << false;
    QTest::newRow("absolute form") << QByteArray("GET http://127.0.0.1:5025/ HTTP/1.1") << request << false;
    QTest::newRow("a query with ; and :")
        << QByteArray("POST /?a=1;b=FREQ:STAR HTTP/1.1") << request << false;
    // A path may hold ';': as SCPI, the units between would run.
    QTest::newRow("a target that chains *RST")
        << QByteArray("POST /;*RST;*TST? HTTP/1.1") << request << false;
    QTest::newRow("HTTP/2 preface") << QByteArray("PRI * HTTP/2.0") << request << false;
    QTest::newRow("lower case") << QByteArray("post / http/1.1") << request << false;
    QTest::newRow("a CR left at the end") << QByteArray("POST / HTTP/1.1\r") << request << false;
    QTest::newRow("Host") << QByteArray("Host: 127.0.0.1:5025") << HttpSign::HostHeader << false;
    QTest::newRow("host, lower case, no space")
        << QByteArray("host:gen.lab") << HttpSign::HostHeader << false;
    QTest::newRow("HOST, empty") << QByteArray("HOST:") << HttpSign::HostHeader << false;
    QTest::newRow("Origin") << QByteArray("Origin: http://site.example") << HttpSign::OriginHeader << false;
    QTest::newRow("ORIGIN null") << QByteArray("ORIGIN: null") << HttpSign::OriginHeader << false;

    // Every root of the parser's table, long and short forms, chains and
    // the parameter forms that hold spaces.
    const HttpSign none = HttpSign::None;
    QTest::newRow("a chain with *OPC?") << QByteArray("FREQ 4321;OUTP ON;*OPC?") << none << true;
    QTest::newRow("common commands") << QByteArray("*IDN?;*RST;*CLS;*ESE 1;*ESR?;*SRE?;*STB?;*WAI;*TST?")
                                     << none << true;
    QTest::newRow("SOURce: and its nodes")
        << QByteArray(":SOURce1:FUNCtion:SHAPe TRI;:SOUR:FREQ:CW 1E3;FREQ:STAR 20;STOP 2E4") << none << true;
    QTest::newRow("sweep") << QByteArray("SWE:SPAC LOG;POIN 11;DWEL 0.3;SHAP TRI;COUN INF;STAT ON") << none
                           << true;
    QTest::newRow("OUTPut") << QByteArray("OUTPut1:STATe ON") << none << true;
    QTest::newRow("SYSTem") << QByteArray("SYSTem:ERRor:NEXT?;COUNt?;:SYST:VERS?") << none << true;
    QTest::newRow("CALibration") << QByteArray("CAL:FREQ -12.5;CAL:FREQ?") << none << true;
    QTest::newRow("an exponent after a space") << QByteArray("FREQ 1.5 E3") << none << true;
    QTest::newRow("a suffix after a space") << QByteArray("FREQ 1 KHZ") << none << true;
    QTest::newRow("a block of three words' shape")
        << QByteArray("DATA VOLATILE,") + blockEndingInVersion() << none << true;
    QTest::newRow("an indefinite block")
        << QByteArray("DATA VOL,#0") + QByteArray(119, 'b') + " HTTP/1.1" << none << true;
    // Not SCPI, not HTTP either: an error queued as ever, the connection kept.
    QTest::newRow("HOST?") << QByteArray("HOST?") << none << false;
    QTest::newRow("another header") << QByteArray("Hostname: gen") << none << false;
    QTest::newRow("a request line without version") << QByteArray("GET /") << none << false;
    QTest::newRow("a version that is no version") << QByteArray("GET / HTTP/1") << none << false;
    QTest::newRow("four words") << QByteArray("GET / x HTTP/1.1") << none << false;
}

void tst_ScpiGuard::httpSign()
{
    QFETCH(QByteArray, line);
    QFETCH(HttpSign, sign);
    QFETCH(bool, scpi);
    QCOMPARE(ddsctl::httpSign(line), sign);
    QCOMPARE(ddsctl::looksLikeHttp(line), sign != HttpSign::None);
    // The rows say true of the parser: every command of what passes as SCPI
    // parses, and nothing refused is such a message.
    QCOMPARE(allCommandsParse(line), scpi);
    QVERIFY2(!(scpi && sign != HttpSign::None), "a SCPI message refused");
}

void tst_ScpiGuard::watch_data()
{
    QTest::addColumn<QByteArrayList>("reads");
    QTest::addColumn<int>("at"); // the read that shows it, -1 none
    QTest::addColumn<HttpSign>("sign");

    const QByteArray post = "POST / HTTP/1.1\r\nHost: 127.0.0.1:5025\r\nOrigin: http://site.example\r\n"
                            "Content-Type: text/plain;charset=UTF-8\r\nContent-Length: 24\r\n\r\n"
                            "FREQ 4321;OUTP ON;*OPC?\n";
    QTest::newRow("a browser's POST in one read") << QByteArrayList{post} << 0 << HttpSign::RequestLine;
    QByteArrayList bytes;
    for (const char c : post)
        bytes << QByteArray(1, c);
    QTest::newRow("byte by byte: at the request line's LF, not before")
        << bytes << post.indexOf('\n') << HttpSign::RequestLine;
    QTest::newRow("the request line across two reads")
        << QByteArrayList{"POS", "T / HTTP/1.1\r\n"} << 1 << HttpSign::RequestLine;
    QTest::newRow("SCPI before Host in the same read")
        << QByteArrayList{"FREQ 4321;OUTP ON\nHost: 127.0.0.1\n"} << 0 << HttpSign::HostHeader;
    QTest::newRow("Origin after reads of SCPI")
        << QByteArrayList{"FREQ 1000\n", "*IDN?\n", "origin: null\r\n"} << 2 << HttpSign::OriginHeader;
    QTest::newRow("a Host line waits for its LF, as the connection does")
        << QByteArrayList{"*IDN?\nHost: x", "\n"} << 1 << HttpSign::HostHeader;
    QTest::newRow("a request line in a block is data") << QByteArrayList{
        "DATA #3128" + QByteArray(100, 'x') + "\nPOST / HTTP/1.1\nHost: x\n" + QByteArray(3, 'y'),
        "\n*OPC?\n"} << -1 << HttpSign::None;
    QTest::newRow("SCPI alone") << QByteArrayList{"FREQ 4321;OUTP ON;*OPC?\n", "SYST:ERR?\r\n"} << -1
                                << HttpSign::None;
}

void tst_ScpiGuard::watch()
{
    QFETCH(QByteArrayList, reads);
    QFETCH(int, at);
    QFETCH(HttpSign, sign);
    ddsctl::HttpWatch watch;
    // The transport closes at the first sign: what follows is not looked at.
    for (int i = 0; i < reads.size(); ++i) {
        const HttpSign got = watch.feed(reads.at(i));
        if (got != HttpSign::None) {
            QCOMPARE(i, at);
            QCOMPARE(got, sign);
            return;
        }
    }
    QCOMPARE(-1, at);
}

QTEST_GUILESS_MAIN(tst_ScpiGuard)
#include "tst_scpiguard.moc"
