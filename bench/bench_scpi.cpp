// ddsctl serve against its floors, measured side by side in one run:
// *IDN? round trips beside a bare loopback TCP echo of the same sizes, the
// time from a FREQ command to its frame at the device beside the frame's own
// time on a 38400 baud line, and the web panel's PATCH of the frequency to
// its frame beside FREQ's, in turns. The device is the emulated generator in this
// process, so its frame times and the client's share one clock.
#include "ptydevice.h"

#include <QByteArray>
#include <QProcess>
#include <QRegularExpression>
#include <QString>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int roundTrips = 5000;
constexpr int blocks = 5; // the two are measured in alternating blocks
constexpr int retunes = 200;
constexpr double frameLineMs = 4 * 10.0 / 38400 * 1000; // 1.04 ms

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[size_t(p * (v.size() - 1) + 0.5)];
}

void row(const char *what, const QString &value, const QString &floorText, const QString &ratio,
         const char *target)
{
    std::printf("%-34s %-34s %-34s %-14s %s\n", what, qPrintable(value), qPrintable(floorText),
                qPrintable(ratio), target);
    std::fflush(stdout);
}

int connectTo(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Reads up to and with the next LF.
QByteArray readLine(int fd)
{
    QByteArray line;
    char buffer[4096];
    while (!line.endsWith('\n')) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return QByteArray();
        line.append(buffer, int(n));
    }
    return line;
}

void sendAll(int fd, const QByteArray &bytes)
{
    for (qsizetype sent = 0; sent < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + sent, size_t(bytes.size() - sent));
        if (n <= 0)
            return;
        sent += n;
    }
}

// The floor: a loopback TCP server that answers each line with a reply of
// the server's size, doing nothing else.
class Echo
{
public:
    explicit Echo(const QByteArray &reply)
        : reply_(reply)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(listener_, 1);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Echo()
    {
        thread_.join();
        ::close(listener_);
    }
    quint16 port() const { return port_; }

private:
    void serve()
    {
        const int fd = ::accept(listener_, nullptr, nullptr);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        while (!readLine(fd).isEmpty())
            sendAll(fd, reply_);
        ::close(fd);
    }
    QByteArray reply_;
    int listener_;
    quint16 port_ = 0;
    std::thread thread_;
};

// Round trips of message on fd, appended to times (ms); the block's wall time.
double roundTripBlock(int fd, const QByteArray &message, int count, std::vector<double> *times)
{
    const auto begin = Clock::now();
    for (int i = 0; i < count; ++i) {
        const auto t = Clock::now();
        sendAll(fd, message);
        if (readLine(fd).isEmpty())
            break;
        times->push_back(ms(Clock::now() - t));
    }
    return ms(Clock::now() - begin);
}

QString latencies(const std::vector<double> &t, double wallMs)
{
    return QStringLiteral("%1/s, p50 %2 p99 %3 ms")
        .arg(t.size() / wallMs * 1000, 0, 'f', 0)
        .arg(percentile(t, 0.5), 0, 'f', 3)
        .arg(percentile(t, 0.99), 0, 'f', 3);
}

void idnRoundTrips(quint16 serverPort)
{
    const int server = connectTo(serverPort);
    sendAll(server, "*IDN?\n");
    const QByteArray reply = readLine(server);
    Echo echo(reply);
    const int floor = connectTo(echo.port());
    std::vector<double> served, echoed;
    double servedMs = 0, echoedMs = 0;
    for (int b = 0; b < blocks; ++b) {
        echoedMs += roundTripBlock(floor, "*IDN?\n", roundTrips / blocks, &echoed);
        servedMs += roundTripBlock(server, "*IDN?\n", roundTrips / blocks, &served);
    }
    ::close(floor);
    ::close(server);
    row("*IDN? round trip (6 + " + QByteArray::number(reply.size()) + " bytes)", latencies(served, servedMs),
        "echo " + latencies(echoed, echoedMs),
        QStringLiteral("x%1 p50").arg(percentile(served, 0.5) / percentile(echoed, 0.5), 0, 'f', 2),
        "p50 <= x1.5 of echo");
}

// The frames the device received, with the time each one's last byte came.
struct Frames {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::pair<Clock::time_point, quint32>> tunings;
};

// Waits for the frame of tuning at the device; ms from sent, or -1.
double frameAfter(Frames &frames, std::unique_lock<std::mutex> &lock, Clock::time_point sent, quint32 tuning)
{
    const bool seen = frames.arrived.wait_for(lock, std::chrono::seconds(2), [&] {
        return !frames.tunings.empty() && frames.tunings.back().second == tuning;
    });
    return seen ? ms(frames.tunings.back().first - sent) : -1;
}

// A PATCH of the web panel's API on a keep-alive connection.
QByteArray patchRequest(quint16 port, const QByteArray &json)
{
    return "PATCH /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
           + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(json.size())
           + "\r\n\r\n" + json;
}

// Reads one response: its head, then as many body bytes as it says.
bool readResponse(int fd)
{
    QByteArray bytes;
    char buffer[4096];
    int end = -1;
    while ((end = bytes.indexOf("\r\n\r\n")) < 0) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        bytes.append(buffer, int(n));
    }
    const QRegularExpressionMatch length =
        QRegularExpression(QStringLiteral("\r\nContent-Length: (\\d+)\r\n"),
                           QRegularExpression::CaseInsensitiveOption)
            .match(QString::fromLatin1(bytes.left(end + 2)));
    const int body = length.hasMatch() ? length.captured(1).toInt() : 0;
    while (bytes.size() < end + 4 + body) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        bytes.append(buffer, int(n));
    }
    return bytes.startsWith("HTTP/1.1 200");
}

QString latencyText(const std::vector<double> &latency)
{
    return QStringLiteral("p50 %1 p99 %2 ms (%3 seen)")
        .arg(percentile(latency, 0.5), 0, 'f', 3)
        .arg(percentile(latency, 0.99), 0, 'f', 3)
        .arg(latency.size());
}

// FREQ on the SCPI socket and PATCH on the web panel's API, in turns, each
// timed from its send to its frame at the device.
void retuneToFrame(quint16 scpiPort, quint16 httpPort, Frames &frames)
{
    const int scpi = connectTo(scpiPort);
    sendAll(scpi, "FUNC SIN;OUTP ON;*OPC?\n");
    readLine(scpi);
    const int http = httpPort ? connectTo(httpPort) : -1;
    std::vector<double> viaScpi, viaHttp;
    for (int i = 0; i < 2 * retunes; ++i) {
        const int hz = 1001 + i; // 1000 Hz is what OUTP ON played: no new frame
        const bool web = i % 2 == 1;
        if (web && http < 0)
            continue;
        std::unique_lock<std::mutex> lock(frames.mutex);
        const auto sent = Clock::now();
        sendAll(web ? http : scpi,
                web ? patchRequest(httpPort, "{\"frequency\":" + QByteArray::number(hz) + '}')
                    : "FREQ " + QByteArray::number(hz) + '\n');
        const double latency = frameAfter(frames, lock, sent, quint32(hz) * 45);
        lock.unlock();
        if (latency >= 0)
            (web ? viaHttp : viaScpi).push_back(latency);
        // Let the device's reply pass before the next one.
        if (web) {
            readResponse(http);
        } else {
            sendAll(scpi, "*OPC?\n");
            readLine(scpi);
        }
    }
    ::close(scpi);
    row("FREQ -> its frame at the device", latencyText(viaScpi),
        QStringLiteral("frame's line time %1 ms").arg(frameLineMs, 0, 'f', 2),
        QStringLiteral("+%1 ms p50").arg(percentile(viaScpi, 0.5), 0, 'f', 2),
        "a pty: the frame arrives at once");
    if (http < 0 || viaHttp.empty()) {
        row("PATCH frequency -> its frame", QStringLiteral("FAILED"), QString(), QString(), "");
        return;
    }
    ::close(http);
    row("PATCH frequency -> its frame", latencyText(viaHttp),
        QStringLiteral("FREQ p50 %1 ms").arg(percentile(viaScpi, 0.5), 0, 'f', 3),
        QStringLiteral("x%1 p50").arg(percentile(viaHttp, 0.5) / percentile(viaScpi, 0.5), 0, 'f', 2),
        "p50 <= x1.5 of FREQ");
}

} // namespace

int main()
{
    dds::PtyDevice device;
    Frames frames;
    device.onActivity = [&frames](const dds::PtyDevice::Activity &a) {
        if (a.event != dds::Generator::Event::Frame)
            return;
        std::lock_guard<std::mutex> lock(frames.mutex);
        frames.tunings.emplace_back(a.at, ddsproto::tuningOf(a.frame[1], a.frame[2], a.frame[3]));
        frames.arrived.notify_all();
    };
    std::string error;
    if (!device.start(&error)) {
        std::fprintf(stderr, "bench_scpi: %s\n", error.c_str());
        return 1;
    }
    QProcess server;
    server.start(QStringLiteral(SERVER),
                 {QStringLiteral("--port"), QString::fromStdString(device.path()), QStringLiteral("serve"),
                  QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--http"),
                  QStringLiteral("127.0.0.1:0")});
    if (!server.waitForReadyRead(10000)) {
        std::fprintf(stderr, "bench_scpi: the server did not start\n");
        return 1;
    }
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral(" on 127\\.0\\.0\\.1:(\\d+) "))
                                          .match(QString::fromUtf8(server.readLine()));
    if (!m.hasMatch())
        return 1;
    const quint16 port = quint16(m.captured(1).toUInt());
    // The web panel's line came before the serving line, on stderr.
    server.setReadChannel(QProcess::StandardError);
    QByteArray messages;
    const QRegularExpression panelLine(QStringLiteral("web panel: http://127\\.0\\.0\\.1:(\\d+)/"));
    QRegularExpressionMatch panel;
    for (int wait = 0; wait < 50 && !(panel = panelLine.match(QString::fromUtf8(messages))).hasMatch();
         ++wait) {
        server.waitForReadyRead(100);
        messages += server.readAll();
    }
    const quint16 httpPort = panel.hasMatch() ? quint16(panel.captured(1).toUInt()) : 0;

    std::printf("%-34s %-34s %-34s %-14s %s\n", "ddsctl serve", "measured", "floor, same run", "ratio",
                "target");
    idnRoundTrips(port);
    retuneToFrame(port, httpPort, frames);
    server.terminate();
    server.waitForFinished(5000);
    return 0;
}
