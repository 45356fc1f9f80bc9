/*
 * Runs one query against a VXI-11 instrument over blocking RPC calls. The TCP connection is made
 * by hand so that its wait is bounded, then given to an RPC client, over which a link is created,
 * the message written, the reply read part by part and the link destroyed. Once the client exists,
 * ok carries success from step to step: the first failure sets *error and skips the steps after
 * it, but not the clean-up.
 */
#include "vxi11client.h"

#include "vxi11.h"

#include <QDeadlineTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ddsctl {

namespace {

constexpr long flagEnd = 8;   // the write ends the message
constexpr long reasonEnd = 4; // the read holds the message's end
const char inst0[] = "inst0";

// A connected TCP socket to address:port within timeoutMs, -1 otherwise;
// libtirpc's own connect would wait for the system's SYN timeout.
int connectWithin(const QHostAddress &address, quint16 port, int timeoutMs, sockaddr_in *peer, QString *error)
{
    *peer = {};
    peer->sin_family = AF_INET;
    peer->sin_port = htons(port);
    peer->sin_addr.s_addr = htonl(address.toIPv4Address());
    // Non-blocking, so that connect returns at once with EINPROGRESS and the wait happens in poll,
    // which takes a timeout.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return -1;
    }
    int status = ::connect(fd, reinterpret_cast<sockaddr *>(peer), sizeof *peer) == 0 ? 0 : errno;
    if (status == EINPROGRESS) {
        pollfd wait = {fd, POLLOUT, 0};
        socklen_t length = sizeof status;
        // poll reports the socket ready whether the connection succeeded or failed; SO_ERROR tells
        // which and overwrites status, 0 meaning connected.
        if (::poll(&wait, 1, timeoutMs) != 1)
            status = ETIMEDOUT;
        else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &status, &length) != 0)
            status = errno;
    }
    if (status != 0) {
        *error = QString::fromLocal8Bit(std::strerror(status));
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK); // libtirpc's calls block, within their timeout
    return fd;
}

// Call it right after the failed call, since the client keeps only its latest error. One arg call
// fills both places, so a %1 inside the error text is left alone.
QString rpcError(const char *step, CLIENT *client)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(step),
                                        QString::fromLocal8Bit(clnt_sperror(client, "")));
}

QString deviceError(const char *step, long code)
{
    return QStringLiteral("%1: VXI-11 error %2").arg(QLatin1String(step)).arg(code);
}

} // namespace

QString replyTooLong()
{
    return QStringLiteral("reply too long: no end in %1 bytes").arg(maxQueryReply);
}

bool vxi11Query(const QHostAddress &address, quint16 corePort, const QByteArray &message, int timeoutMs,
                QByteArray *reply, QString *error)
{
    sockaddr_in peer;
    const int fd = connectWithin(address, corePort, timeoutMs, &peer, error);
    if (fd < 0)
        return false;
    netbuf where = {sizeof peer, sizeof peer, &peer};
    // The client works on a socket that is already connected; until CLSET_FD_CLOSE is set, the
    // descriptor stays ours to close.
    CLIENT *client = clnt_vc_create(fd, &where, DEVICE_CORE, DEVICE_CORE_VERSION, 0, 0);
    if (!client) {
        *error = QString::fromLocal8Bit(clnt_spcreateerror("VXI-11"));
        ::close(fd);
        return false;
    }
    clnt_control(client, CLSET_FD_CLOSE, nullptr);
    // 2500 ms becomes 2 s and 500000 µs. Set on the client, this timeout replaces the one the call
    // stubs pass.
    timeval wait = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    clnt_control(client, CLSET_TIMEOUT, reinterpret_cast<char *>(&wait));

    Create_LinkParms linkParms = {};
    linkParms.clientId = ::getpid();
    linkParms.device = const_cast<char *>(inst0);
    Create_LinkResp link = {};
    bool ok = false;
    if (create_link_1(&linkParms, &link, client) != RPC_SUCCESS)
        *error = rpcError("create_link", client);
    else if (link.error != 0)
        *error = deviceError("create_link", link.error);
    else
        ok = true;
    // Kept apart from ok, which later steps may clear: a link that was made is destroyed even when
    // the write or a read fails.
    const bool linked = ok;
    if (ok) {
        Device_WriteParms write = {};
        write.lid = link.lid;
        write.io_timeout = u_long(timeoutMs);
        write.flags = flagEnd;
        write.data.data_len = u_int(message.size());
        write.data.data_val = const_cast<char *>(message.constData());
        Device_WriteResp written = {};
        if (device_write_1(&write, &written, client) != RPC_SUCCESS) {
            *error = rpcError("device_write", client);
            ok = false;
        } else if (written.error != 0) {
            *error = deviceError("device_write", written.error);
            ok = false;
        }
    }
    // A reply may come in parts; the last carries END.
    QDeadlineTimer deadline(timeoutMs);
    reply->clear();
    while (ok) {
        Device_ReadParms read = {};
        read.lid = link.lid;
        read.requestSize = 4096;
        // What is left of the time for the whole reply, not a fresh timeout for each part, and at
        // least 1 ms.
        read.io_timeout = u_long(std::max<qint64>(deadline.remainingTime(), 1));
        Device_ReadResp part = {};
        if (device_read_1(&read, &part, client) != RPC_SUCCESS) {
            *error = rpcError("device_read", client);
            ok = false;
            break;
        }
        const long code = part.error;
        const bool end = part.reason & reasonEnd;
        reply->append(part.data.data_val, int(part.data.data_len));
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_Device_ReadResp), reinterpret_cast<char *>(&part));
        // The end is tested before the bound: 4096 bytes without END or LF are not yet refused, as
        // 4096 > 4096 is false, but 4097 are.
        if (code != 0) {
            *error = deviceError("device_read", code);
            ok = false;
        } else if (end || reply->endsWith('\n')) {
            break;
        } else if (reply->size() > maxQueryReply) {
            *error = QStringLiteral("device_read: ") + replyTooLong();
            ok = false;
        } else if (deadline.hasExpired()) {
            *error = QStringLiteral("device_read: no end of the reply");
            ok = false;
        }
    }
    // The result is ignored, as ok and *error are settled by now. This must come before
    // clnt_destroy, which closes the connection.
    if (linked) {
        Device_Error destroyed = {};
        destroy_link_1(&link.lid, &destroyed, client);
    }
    clnt_destroy(client);
    while (reply->endsWith('\n') || reply->endsWith('\r'))
        reply->chop(1);
    return ok;
}

} // namespace ddsctl
