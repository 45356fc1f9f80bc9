/*
 * Recognises HTTP in input meant for SCPI, one framed message at a time. A message is first tried
 * as a Host or Origin header, then as a three-word request line. The watcher holds its framer
 * across reads and puts the messages it yields to the same test, stopping at the first hit.
 */
#include "scpiguard.h"

#include <QList>

#include <cctype>

namespace ddsctl {

namespace {

bool isTokenChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
           || (c != '\0' && QByteArray("!#$%&'*+-.^_`|~").contains(c));
}

bool isToken(const QByteArray &word)
{
    if (word.isEmpty())
        return false;
    for (const char c : word)
        if (!isTokenChar(c))
            return false;
    return true;
}

// HTTP/1.1, HTTP/1.0, also HTTP/2.0 (a client's preface "PRI * HTTP/2.0").
bool isHttpVersion(const QByteArray &word)
{
    // The size test comes first, so at(5) to at(7) stay in range.
    return word.size() == 8 && word.left(5).toUpper() == "HTTP/" && std::isdigit(uchar(word.at(5)))
           && word.at(6) == '.' && std::isdigit(uchar(word.at(7)));
}

bool isRequestLine(const QByteArray &line)
{
    // simplified() trims the ends and folds runs of whitespace, so "POST  /   HTTP/1.1" still
    // gives three words.
    const QList<QByteArray> words = line.simplified().split(' ');
    // A request target never holds '#' (a fragment is not sent), and every
    // SCPI parameter that may hold a space is a block, which starts with one.
    return words.size() == 3 && isToken(words.at(0)) && !words.at(1).contains('#')
           && isHttpVersion(words.at(2));
}

} // namespace

HttpSign httpSign(const QByteArray &line)
{
    const int colon = line.indexOf(':');
    if (colon > 0) {
        const QByteArray name = line.left(colon).toLower();
        if (name == "host")
            return HttpSign::HostHeader;
        if (name == "origin")
            return HttpSign::OriginHeader;
    }
    return isRequestLine(line) ? HttpSign::RequestLine : HttpSign::None;
}

QString httpSignText(HttpSign sign)
{
    switch (sign) {
    case HttpSign::RequestLine: return QStringLiteral("an HTTP request line");
    case HttpSign::HostHeader: return QStringLiteral("an HTTP Host: header");
    case HttpSign::OriginHeader: return QStringLiteral("an HTTP Origin: header");
    case HttpSign::None: break;
    }
    return QString();
}

HttpSign HttpWatch::feed(const QByteArray &bytes)
{
    int overruns = 0;
    // feed() is called once with the whole read, so returning early leaves no bytes unfed.
    for (const QByteArray &message : framer_.feed(bytes, &overruns)) {
        const HttpSign sign = httpSign(message);
        if (sign != HttpSign::None)
            return sign;
    }
    return HttpSign::None;
}

} // namespace ddsctl
