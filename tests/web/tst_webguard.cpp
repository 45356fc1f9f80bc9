// Who gets in: the Host a request names (DNS rebinding), the Origin of a
// change (cross-site requests), the token in a header or a cookie, and the
// documents answered without it.
#include "scpiinstrument.h"
#include "webapi.h"
#include "webguard.h"
#include "webinstrument.h"
#include "webpanel.h"

#include <QtTest>

using namespace ddsctl;

// Checks, row by row, the functions that decide whether an HTTP request may be served, and then
// the WebApi handler that applies such decisions to a whole request. Qt Test runs each slot ending
// in _data before its namesake and calls the namesake once per row, so the column names and types
// there must match the QFETCH lines. The slots share no state, and publicDocument builds its own
// instrument, API object and request for every row. Most slots bear the name of the ddsctl
// function they call, and since a member name hides a namespace one, those calls need the ddsctl::
// prefix.
class tst_WebGuard : public QObject
{
    Q_OBJECT

private slots:
    void splitHost_data();
    void splitHost();
    void hostAllowed_data();
    void hostAllowed();
    void sameOrigin_data();
    void sameOrigin();
    void tokenCarriers_data();
    void tokenCarriers();
    void tokensEqual_data();
    void tokensEqual();
    void validToken_data();
    void validToken();
    void tokenNeeded_data();
    void tokenNeeded();
    void newTokens();
    void panelReachable_data();
    void panelReachable();
    void publicDocument_data();
    void publicDocument();
};

void tst_WebGuard::splitHost_data()
{
    // The header values are wrapped in QByteArray because Qt Test turns a bare string literal into
    // a QString, which would not fit this column.
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("host");
    // A port of -1 means the header named none, which is a valid outcome when ok is true.
    QTest::addColumn<int>("port");
    // The host comes back in lower case, so later comparisons with known names need no case
    // handling: Gen.Lab:8080 gives gen.lab and 8080.
    QTest::newRow("name and port") << QByteArray("Gen.Lab:8080") << true << "gen.lab" << 8080;
    QTest::newRow("name alone") << QByteArray("gen") << true << "gen" << -1;
    // The dot that ends a fully qualified name is removed before the host is returned, so
    // gen.local. and gen.local count as one name.
    QTest::newRow("final dot dropped") << QByteArray("gen.local.:80") << true << "gen.local" << 80;
    QTest::newRow("IPv4 and port") << QByteArray("192.168.1.20:8080") << true << "192.168.1.20" << 8080;
    QTest::newRow("IPv6 in brackets") << QByteArray("[::1]:8080") << true << "::1" << 8080;
    QTest::newRow("IPv6 without port") << QByteArray("[fe80::1]") << true << "fe80::1" << -1;
    // Without brackets the colons of the address cannot be told from the one before a port, so the
    // header is refused rather than guessed at.
    QTest::newRow("IPv6 without brackets") << QByteArray("::1") << false << "" << -1;
    QTest::newRow("bracket not closed") << QByteArray("[::1:8080") << false << "" << -1;
    QTest::newRow("junk after bracket") << QByteArray("[::1]x") << false << "" << -1;
    QTest::newRow("empty port") << QByteArray("gen:") << false << "" << -1;
    QTest::newRow("port not a number") << QByteArray("gen:http") << false << "" << -1;
    // The port must be digits only; a general number parser would take +80 as 80.
    QTest::newRow("signed port") << QByteArray("gen:+80") << false << "" << -1;
    // 65535 is the largest 16-bit port, so 65536 is the first value out of range.
    QTest::newRow("port over 65535") << QByteArray("gen:65536") << false << "" << -1;
    QTest::newRow("empty") << QByteArray("") << false << "" << -1;
    QTest::newRow("port alone") << QByteArray(":8080") << false << "" << -1;
    // Once the final dot is dropped no name is left, so this fails just as a port alone does.
    QTest::newRow("a dot alone") << QByteArray(".:8080") << false << "" << -1;
    // The explicit length of 12 counts gen, the NUL, .evil and :80 as 3 + 1 + 5 + 3 bytes. Without
    // it the QByteArray would end at the NUL and hold only gen, which is a valid header.
    QTest::newRow("a NUL in the name") << QByteArray("gen\0.evil:80", 12) << false << "" << -1;
    QTest::newRow("a space in the name") << QByteArray("gen evil:80") << false << "" << -1;
    QTest::newRow("not ASCII") << QByteArray("g\xc3\xa9n:80") << false << "" << -1;
}

void tst_WebGuard::splitHost()
{
    QFETCH(QByteArray, header);
    QFETCH(bool, ok);
    QFETCH(QString, host);
    QFETCH(int, port);
    QString gotHost;
    // Starts at -2, a value no row expects, so a splitHost that succeeds without setting the port
    // fails the comparison instead of passing as -1.
    int gotPort = -2;
    QCOMPARE(ddsctl::splitHost(header, &gotHost, &gotPort), ok);
    // After a refusal the outputs are not compared; the empty host and -1 in those rows only fill
    // the columns.
    if (ok) {
        QCOMPARE(gotHost, host);
        QCOMPARE(gotPort, port);
    }
}

void tst_WebGuard::hostAllowed_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("localhost with the port") << QByteArray("localhost:8080") << true;
    QTest::newRow("localhost in capitals") << QByteArray("LOCALHOST:8080") << true;
    // A header without a port passes although the server's port is 8080; only a port that is given
    // has to match.
    QTest::newRow("the host name without port") << QByteArray("benchpi") << true;
    QTest::newRow("the .local name") << QByteArray("benchpi.local:8080") << true;
    QTest::newRow("the name in its domain") << QByteArray("benchpi.lab.example:8080") << true;
    QTest::newRow("the listen address") << QByteArray("10.1.2.3:8080") << true;
    QTest::newRow("an address of the machine") << QByteArray("192.168.7.7:8080") << true;
    QTest::newRow("the machine's IPv6 address") << QByteArray("[fe80::7]:8080") << true;
    QTest::newRow("IPv4 address as IPv6") << QByteArray("[::ffff:10.1.2.3]:8080") << true;
    QTest::newRow("another port") << QByteArray("localhost:8081") << false;
    QTest::newRow("a rebinding attacker's name") << QByteArray("attacker.example:8080") << false;
    // Names are matched whole: a test on the ending alone would accept this one because of
    // benchpi.local.
    QTest::newRow("a name ending like ours") << QByteArray("evil-benchpi.local:8080") << false;
    QTest::newRow("a subdomain of localhost") << QByteArray("a.localhost:8080") << false;
    QTest::newRow("another address") << QByteArray("10.1.2.4:8080") << false;
    // An empty value stands for a request without a Host header, and it is refused, not waved
    // through.
    QTest::newRow("no Host") << QByteArray("") << false;
}

void tst_WebGuard::hostAllowed()
{
    QFETCH(QByteArray, header);
    QFETCH(bool, allowed);
    // One fixed set of names and addresses serves all rows, so a row's result depends on its
    // header alone. The names are in lower case, the form splitHost returns.
    HostNames known;
    known.port = 8080;
    known.names = QStringList{"localhost", "benchpi", "benchpi.local", "benchpi.lab.example"};
    known.addresses = {QHostAddress("10.1.2.3"), QHostAddress("192.168.7.7"), QHostAddress("fe80::7")};
    QCOMPARE(ddsctl::hostAllowed(header, known), allowed);
}

void tst_WebGuard::sameOrigin_data()
{
    QTest::addColumn<QByteArray>("origin");
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<bool>("same");
    QTest::newRow("the page's own") << QByteArray("http://benchpi.local:8080")
                                    << QByteArray("benchpi.local:8080") << true;
    // Only the Origin has capitals here, so the two sides must be brought to one case before they
    // are compared.
    QTest::newRow("letter case aside")
        << QByteArray("http://BenchPi.local:8080") << QByteArray("benchpi.local:8080") << true;
    QTest::newRow("another site") << QByteArray("http://attacker.example") << QByteArray("benchpi.local:8080")
                                  << false;
    QTest::newRow("another port") << QByteArray("http://benchpi.local:8081")
                                  << QByteArray("benchpi.local:8080") << false;
    // Name and port agree, so only the scheme can make this false.
    QTest::newRow("https is another origin")
        << QByteArray("https://benchpi.local:8080") << QByteArray("benchpi.local:8080") << false;
    // Browsers send the word null for an origin they will not name, such as a sandboxed frame. It
    // has no host to compare and so never counts as the same.
    QTest::newRow("an opaque origin") << QByteArray("null") << QByteArray("benchpi.local:8080") << false;
    QTest::newRow("the same name by address")
        << QByteArray("http://127.0.0.1:8080") << QByteArray("localhost:8080") << false;
}

void tst_WebGuard::sameOrigin()
{
    QFETCH(QByteArray, origin);
    QFETCH(QByteArray, host);
    QFETCH(bool, same);
    QCOMPARE(ddsctl::sameOrigin(origin, host), same);
}

void tst_WebGuard::tokenCarriers_data()
{
    QTest::addColumn<QByteArray>("authorization");
    QTest::addColumn<QByteArray>("cookies");
    QTest::addColumn<QByteArray>("bearer");
    QTest::addColumn<QByteArray>("cookie");
    QTest::newRow("bearer") << QByteArray("Bearer s3cret") << QByteArray() << QByteArray("s3cret")
                            << QByteArray();
    // The scheme matches in any letter case, and the blanks around the token are trimmed, both the
    // double one before it and the one after.
    QTest::newRow("bearer in other case")
        << QByteArray("bearer  s3cret ") << QByteArray() << QByteArray("s3cret") << QByteArray();
    QTest::newRow("basic is not a bearer")
        << QByteArray("Basic dXNlcjpwdw==") << QByteArray() << QByteArray() << QByteArray();
    // A scheme with no token gives an empty result, the same as no header; tokensEqual then
    // refuses it.
    QTest::newRow("scheme alone") << QByteArray("Bearer") << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("cookie among others") << QByteArray() << QByteArray("theme=dark; ddsctl_token=s3cret; x=1")
                                         << QByteArray() << QByteArray("s3cret");
    // The cookie name must match from its first character. A plain search for ddsctl_token= would
    // find it inside my_ddsctl_token=nope and return nope.
    QTest::newRow("a cookie whose name ends like it")
        << QByteArray() << QByteArray("my_ddsctl_token=nope") << QByteArray() << QByteArray();
    QTest::newRow("no cookie header") << QByteArray() << QByteArray() << QByteArray() << QByteArray();
}

void tst_WebGuard::tokenCarriers()
{
    QFETCH(QByteArray, authorization);
    QFETCH(QByteArray, cookies);
    QFETCH(QByteArray, bearer);
    QFETCH(QByteArray, cookie);
    // Both parsers run on every row, so the carrier a row leaves out must yield an empty value
    // too.
    QCOMPARE(bearerToken(authorization), bearer);
    QCOMPARE(cookieValue(cookies, "ddsctl_token"), cookie);
}

void tst_WebGuard::tokensEqual_data()
{
    QTest::addColumn<QByteArray>("given");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<bool>("equal");
    QTest::newRow("same") << QByteArray("abc123") << QByteArray("abc123") << true;
    QTest::newRow("last byte differs") << QByteArray("abc124") << QByteArray("abc123") << false;
    QTest::newRow("a prefix") << QByteArray("abc") << QByteArray("abc123") << false;
    QTest::newRow("longer") << QByteArray("abc1234") << QByteArray("abc123") << false;
    QTest::newRow("nothing given") << QByteArray() << QByteArray("abc123") << false;
    // Two empty values are equal as bytes but must not match here; otherwise an unset token would
    // let in a request that carries none.
    QTest::newRow("no token to match") << QByteArray() << QByteArray() << false;
}

void tst_WebGuard::tokensEqual()
{
    QFETCH(QByteArray, given);
    QFETCH(QByteArray, expected);
    QFETCH(bool, equal);
    QCOMPARE(ddsctl::tokensEqual(given, expected), equal);
}

void tst_WebGuard::validToken_data()
{
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<bool>("valid");
    QTest::newRow("hex") << QByteArray("73ff99f214ea4c5bd9795877cbda5aff") << true;
    QTest::newRow("punctuation a cookie takes") << QByteArray("a-b_c.d~e!f") << true;
    // 256 is the longest length accepted; this row and the next hold the limit from both sides.
    QTest::newRow("256 characters") << QByteArray(256, 'x') << true;
    QTest::newRow("257 characters") << QByteArray(257, 'x') << false;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("a space") << QByteArray("ab cd") << false;
    // A semicolon separates cookies, so ab;cd would come back from the cookie header as ab and
    // never match.
    QTest::newRow("a semicolon would end the cookie") << QByteArray("ab;cd") << false;
    QTest::newRow("a quote") << QByteArray("ab\"cd") << false;
    QTest::newRow("a comma") << QByteArray("ab,cd") << false;
    QTest::newRow("a backslash") << QByteArray("ab\\cd") << false;
    QTest::newRow("a control character") << QByteArray("ab\tcd") << false;
    // The last character is two bytes in UTF-8, both above 0x7f and so outside ASCII.
    QTest::newRow("not ASCII") << QByteArray("ab\xc3\xa9") << false;
}

void tst_WebGuard::validToken()
{
    QFETCH(QByteArray, token);
    QFETCH(bool, valid);
    QCOMPARE(ddsctl::validToken(token), valid);
}

void tst_WebGuard::tokenNeeded_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("needed");
    QTest::newRow("IPv4 loopback") << "127.0.0.1" << false;
    QTest::newRow("another loopback address") << "127.0.0.2" << false;
    QTest::newRow("IPv6 loopback") << "::1" << false;
    // Listening on the wildcard address includes the LAN interfaces, so it needs a token although
    // loopback is among them.
    QTest::newRow("every IPv4 interface") << "0.0.0.0" << true;
    QTest::newRow("every IPv6 interface") << "::" << true;
    QTest::newRow("a LAN address") << "192.168.1.20" << true;
}

void tst_WebGuard::tokenNeeded()
{
    QFETCH(QString, address);
    QFETCH(bool, needed);
    QCOMPARE(ddsctl::tokenNeeded(QHostAddress(address)), needed);
}

void tst_WebGuard::newTokens()
{
    const QByteArray a = newToken();
    const QByteArray b = newToken();
    // The size is checked apart from the pattern because $ also matches before a final newline, so
    // 32 digits and a newline would pass the pattern alone.
    QCOMPARE(a.size(), 32);
    QVERIFY(QRegularExpression("^[0-9a-f]{32}$").match(QString::fromLatin1(a)).hasMatch());
    QVERIFY(a != b);
    // A generated token has to pass the same check as any other, so a change to the accepted
    // characters or length must keep 32 hex digits valid.
    QVERIFY(ddsctl::validToken(a));
}

// The announcements carry the panel's port only where the announced SCPI
// socket's clients reach it.
void tst_WebGuard::panelReachable_data()
{
    QTest::addColumn<QString>("panel");
    QTest::addColumn<QString>("scpi");
    QTest::addColumn<bool>("reachable");
    QTest::newRow("both on the LAN address") << "10.0.0.7"
                                             << "10.0.0.7" << true;
    QTest::newRow("the panel everywhere") << "0.0.0.0"
                                          << "10.0.0.7" << true;
    QTest::newRow("the panel everywhere on IPv6") << "::"
                                                  << "fe80::7" << true;
    QTest::newRow("both everywhere") << "0.0.0.0"
                                     << "0.0.0.0" << true;
    QTest::newRow("the default panel on loopback") << "127.0.0.1"
                                                   << "10.0.0.7" << false;
    QTest::newRow("another LAN address") << "10.0.0.8"
                                         << "10.0.0.7" << false;
    // SCPI clients may arrive through any interface here, while the panel answers on just one, so
    // reachability cannot be promised to all of them.
    QTest::newRow("the panel on one address, SCPI everywhere") << "10.0.0.7"
                                                               << "0.0.0.0" << false;
    // Equal addresses are not enough: on loopback no other machine reaches the panel, so there is
    // nothing to announce.
    QTest::newRow("both on loopback") << "127.0.0.1"
                                      << "127.0.0.1" << false;
}

void tst_WebGuard::panelReachable()
{
    QFETCH(QString, panel);
    QFETCH(QString, scpi);
    QFETCH(bool, reachable);
    QCOMPARE(panelReachableBeside(QHostAddress(panel), QHostAddress(scpi)), reachable);
}

// The hook for documents that discovery tools fetch: answered without the
// token, but only to GET, and only under a name of this machine.
void tst_WebGuard::publicDocument_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("type");
    QTest::newRow("the document without token")
        << QByteArray("GET") << QByteArray("/lxi/identification") << QByteArray("localhost:8080") << 200
        << QByteArray("text/xml");
    // At this level the answer to HEAD still carries the full document, since the test compares
    // the body for every 200.
    QTest::newRow("HEAD as GET") << QByteArray("HEAD") << QByteArray("/lxi/identification")
                                 << QByteArray("localhost:8080") << 200 << QByteArray("text/xml");
    // The method is judged before the token: this request has no token, yet gets 405 and not 401.
    QTest::newRow("another method: 405, the token not asked")
        << QByteArray("PUT") << QByteArray("/lxi/identification") << QByteArray("localhost:8080") << 405
        << QByteArray("application/json");
    // The type column stays empty for 401 and 421 because the content type is compared only for
    // 200 and 405.
    QTest::newRow("the panel asks the token")
        << QByteArray("GET") << QByteArray("/") << QByteArray("localhost:8080") << 401 << QByteArray();
    QTest::newRow("the state asks the token") << QByteArray("GET") << QByteArray("/api/state")
                                              << QByteArray("localhost:8080") << 401 << QByteArray();
    // The path is public and the method is right, so the Host alone causes the 421; that check
    // comes before the lookup of the document.
    QTest::newRow("a foreign Host is refused first")
        << QByteArray("GET") << QByteArray("/lxi/identification") << QByteArray("attacker.example:8080")
        << 421 << QByteArray();
}

void tst_WebGuard::publicDocument()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, host);
    QFETCH(int, status);
    QFETCH(QByteArray, type);
    // An instrument that was never started: nothing here reaches a device.
    ScpiInstrument instrument{InstrumentSettings()};
    // Each object gets a pointer to the one declared before it, so this order matters: destruction
    // runs backwards, and api goes before web, web before instrument.
    WebInstrument web(&instrument);
    HostNames known;
    known.port = 8080;
    known.names = QStringList{"localhost"};
    WebApi api(&web, known, "s3cret");
    // The callback puts the address it is given into the body, so the test can see which address
    // the handler passed on.
    api.addPublicDocument("/lxi/identification", "text/xml", [](const QHostAddress &local) {
        return "<LXIDevice>" + local.toString().toUtf8() + "</LXIDevice>";
    });
    HttpRequest request;
    request.method = method;
    request.path = path;
    // The key is in lower case, and this is the only header set. No row carries a token, which is
    // what makes the 401 rows meaningful.
    request.headers.insert("host", host);
    // Differs from the localhost in the Host header, so the expected body shows that the document
    // is built from the connection's local address and not from the name asked for.
    request.localAddress = QHostAddress("10.1.2.3");
    HttpResponse response;
    int replies = 0;
    // The reply handler captures response and replies by reference, so it must not be called after
    // this function returns.
    api.handle(request, HttpReply([&](const HttpResponse &r) {
                   response = r;
                   ++replies;
               }));
    // The count is read straight after handle with no event loop in between, so the answer must
    // come within the call, and exactly once. With no answer, the checks below would read a
    // default response.
    QCOMPARE(replies, 1);
    QCOMPARE(response.status, status);
    if (status == 200) {
        QCOMPARE(response.contentType, type);
        QCOMPARE(response.body, QByteArray("<LXIDevice>10.1.2.3</LXIDevice>"));
    }
    if (status == 405) {
        QCOMPARE(response.contentType, type);
        // The pair is compared whole, so the order and spacing of GET, HEAD are part of what is
        // checked.
        const QPair<QByteArray, QByteArray> allow{"Allow", "GET, HEAD"};
        QVERIFY(response.headers.contains(allow));
    }
}

// Supplies a main with a QCoreApplication and no GUI, so the test needs no display. The moc file
// is included after it because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(tst_WebGuard)
#include "tst_webguard.moc"
