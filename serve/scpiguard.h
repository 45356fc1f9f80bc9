// What the raw SCPI socket refuses before anything of it runs: plainly
// another protocol. A web page on any site may make a browser send a POST
// to 127.0.0.1:5025 with a SCPI message as its body; the request line and
// the Host and Origin headers before that body give it away. Pure
// functions of a message as the connection would cut it, so that every
// rule is a row in a test.
#ifndef DDSCTL_SCPIGUARD_H
#define DDSCTL_SCPIGUARD_H

#include "scpiparser.h"

#include <QByteArray>
#include <QString>

namespace ddsctl {

// What a message shows of HTTP.
enum class HttpSign {
    None,
    RequestLine,  // "POST / HTTP/1.1": METHOD TARGET HTTP/d.d
    HostHeader,   // "Host: 127.0.0.1:5025"
    OriginHeader, // "Origin: http://site.example"
};

// line: one message as ScpiFramer cuts it (its LF and CR LF taken off).
// No SCPI message of this instrument has either shape: a header never ends
// with ':', and three words ending in HTTP/1.1 are no parameter list (a
// block, the one parameter that may hold spaces, starts with '#', which no
// request target holds).
HttpSign httpSign(const QByteArray &line);
inline bool looksLikeHttp(const QByteArray &line)
{
    return httpSign(line) != HttpSign::None;
}

// "an HTTP request line", "a Host: header", for the log.
QString httpSignText(HttpSign sign);

// A raw socket's input cut into messages exactly as its connection will
// cut it (the same framer, fed the same bytes): the transport looks at each
// read before the connection gets any of it, so that nothing of a read that
// holds HTTP runs, not even the messages before it.
class HttpWatch
{
public:
    // The first sign among the messages this read completes; None when
    // they are all SCPI's.
    HttpSign feed(const QByteArray &bytes);

private:
    ScpiFramer framer_;
};

} // namespace ddsctl

#endif
