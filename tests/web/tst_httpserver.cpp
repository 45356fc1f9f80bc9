// The HTTP server's answer to a request whose client may leave before it:
// whether the client is still there can be asked at any time after the
// request came, and an answer to one that left goes nowhere.
#include "httpserver.h"

#include <QTcpSocket>
#include <QtTest>

#include <optional>

#include <sys/socket.h>

using namespace ddsctl;

class tst_HttpServer : public QObject
{
    Q_OBJECT

private slots:
    void gone_data();
    void gone();
    void answered();
};

enum class Leave { Stays, Closes, Resets };
Q_DECLARE_METATYPE(Leave)

namespace {

const QByteArray request = QByteArrayLiteral("GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");

// A server whose handler keeps every reply for later.
struct Bench {
    HttpServer server;
    QList<HttpReply> replies;

    Bench()
    {
        QString error;
        if (!server.listen(QHostAddress::LocalHost, 0, &error))
            qFatal("listen: %s", qPrintable(error));
        server.setHandler([this](const HttpRequest &, const HttpReply &reply) { replies.append(reply); });
    }

    void connect(QTcpSocket *client, const QByteArray &bytes)
    {
        client->connectToHost(QHostAddress::LocalHost, server.port());
        QVERIFY(client->waitForConnected(5000));
        client->write(bytes);
        QTRY_COMPARE(replies.size(), 1);
    }
};

} // namespace

void tst_HttpServer::gone_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<Leave>("leave");
    QTest::addColumn<bool>("gone");

    QTest::newRow("the client stays") << request << Leave::Stays << false;
    QTest::newRow("the client closes") << request << Leave::Closes << true;
    QTest::newRow("the client resets") << request << Leave::Resets << true;
    QTest::newRow("a pipelined request waits, the client stays")
        << request + request << Leave::Stays << false;
    QTest::newRow("a pipelined request waits, the client closes")
        << request + request << Leave::Closes << true;
}

void tst_HttpServer::gone()
{
    QFETCH(QByteArray, sent);
    QFETCH(Leave, leave);
    QFETCH(bool, gone);
    Bench bench;
    QTcpSocket client;
    bench.connect(&client, sent);
    QTest::qWait(100);
    QVERIFY(!bench.replies[0].gone());
    if (leave == Leave::Resets) {
        const linger now{1, 0};
        ::setsockopt(int(client.socketDescriptor()), SOL_SOCKET, SO_LINGER, &now, sizeof now);
        client.abort();
    } else if (leave == Leave::Closes) {
        client.disconnectFromHost();
    }
    // Asked later, as a queue that submits each request in turn asks.
    if (gone)
        QTRY_VERIFY(bench.replies[0].gone());
    else {
        QTest::qWait(300);
        QVERIFY(!bench.replies[0].gone());
    }
    // An answer to no one is harmless; one to a client that stayed arrives.
    HttpResponse response;
    response.body = "late";
    bench.replies[0](response);
    if (!gone) {
        QByteArray got;
        QTRY_VERIFY((got += client.readAll()).startsWith("HTTP/1.1 200"));
        QVERIFY(bench.replies[0].gone());
    }
}

void tst_HttpServer::answered()
{
    Bench bench;
    QTcpSocket client;
    bench.connect(&client, request);
    const HttpReply reply = bench.replies[0];
    reply(HttpResponse());
    QVERIFY(reply.gone());
    QVERIFY(!HttpReply([](const HttpResponse &) {}).gone());
}

QTEST_GUILESS_MAIN(tst_HttpServer)
#include "tst_httpserver.moc"
