// What the web panel reads from a request before anything else: the Host,
// Origin, Authorization and Cookie values, and the table bodies. The first
// byte picks the body's kind; a table read is 128 bytes, a refusal says why,
// and a Host that splits has a host and a port in range.
#include "webguard.h"
#include "webtable.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), int(size - 1));

    QString host;
    int port = -2;
    if (ddsctl::splitHost(bytes, &host, &port)) {
        if (host.isEmpty() || port < -1 || port > 65535 || host != host.toLower())
            std::abort();
    }
    ddsctl::HostNames known;
    known.port = 8080;
    known.names = QStringList{QStringLiteral("localhost"), QStringLiteral("benchpi")};
    known.addresses = {QHostAddress(QStringLiteral("127.0.0.1")), QHostAddress(QStringLiteral("::1"))};
    (void)ddsctl::hostAllowed(bytes, known);
    (void)ddsctl::sameOrigin(bytes, "localhost:8080");
    (void)ddsctl::bearerToken(bytes);
    (void)ddsctl::cookieValue(bytes, "ddsctl_token");
    if (ddsctl::tokensEqual(bytes, "s3cret") != (bytes == "s3cret"))
        std::abort();

    QByteArray table;
    QString error;
    bool ok = false;
    switch (data[0] % 3) {
    case 0: ok = ddsctl::tableFromText(bytes, &table, &error); break;
    case 1: ok = ddsctl::tableFromCsv(bytes, &table, &error); break;
    default: ok = ddsctl::tableFromJson(bytes, &table, &error); break;
    }
    if (ok ? table.size() != 128 : error.isEmpty())
        std::abort();
    return 0;
}
