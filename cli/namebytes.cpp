#include "namebytes.h"

#include <QTextCodec>

namespace ddsctl {

namespace {

constexpr ushort escapeBase = 0xdc00;

bool isContinuation(uchar byte)
{
    return (byte & 0xc0) == 0x80;
}

// The length of the well-formed UTF-8 sequence at bytes (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF), 0 when there is
// none, or -1 when the bytes end inside one that may still be well-formed.
int sequenceLength(const uchar *bytes, int size)
{
    const uchar lead = bytes[0];
    if (lead < 0x80)
        return 1;
    int length = 0;
    uchar low = 0x80, high = 0xbf; // the second byte's range
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    for (int i = 1; i < length; ++i) {
        if (i >= size)
            return -1;
        const bool fits = i == 1 ? bytes[i] >= low && bytes[i] <= high : isContinuation(bytes[i]);
        if (!fits)
            return 0;
    }
    return length;
}

// Decodes what can be decoded; an unfinished sequence at the end is left in
// *rest when rest is given (the next chunk may finish it), else escaped.
QString decode(const uchar *bytes, int size, QByteArray *rest)
{
    QString text;
    text.reserve(size);
    const auto chars = [bytes](int from, int to) {
        return QString::fromUtf8(reinterpret_cast<const char *>(bytes + from), to - from);
    };
    int runStart = 0; // where the well-formed bytes not yet decoded begin
    int i = 0;
    while (i < size) {
        const int length = sequenceLength(bytes + i, size - i);
        if (length > 0) {
            i += length;
            continue;
        }
        text += chars(runStart, i);
        if (length < 0 && rest) {
            *rest = QByteArray(reinterpret_cast<const char *>(bytes + i), size - i);
            return text;
        }
        text += QChar(ushort(escapeBase + bytes[i]));
        runStart = ++i;
    }
    return text + chars(runStart, size);
}

bool isEscape(const QChar *text, int i)
{
    const ushort u = text[i].unicode();
    return u >= escapeBase + 0x80 && u <= escapeBase + 0xff && (i == 0 || !text[i - 1].isHighSurrogate());
}

// The locale's codec for a UTF-8 locale, lossless for any bytes.
class ByteExactUtf8Codec : public QTextCodec
{
public:
    QByteArray name() const override { return QByteArrayLiteral("UTF-8 (names as bytes)"); }
    // Not 106 (UTF-8), so no part of Qt takes it for the plain UTF-8 codec.
    int mibEnum() const override { return -106; }

protected:
    QString convertToUnicode(const char *in, int length, ConverterState *state) const override
    {
        // Bytes held back from the chunk before: at most 3, one a state word.
        QByteArray bytes;
        if (state && state->remainingChars > 0)
            for (int i = 0; i < state->remainingChars; ++i)
                bytes.append(char(state->state_data[i]));
        bytes.append(in, length);
        QByteArray rest;
        const QString text =
            decode(reinterpret_cast<const uchar *>(bytes.constData()), bytes.size(), state ? &rest : nullptr);
        if (state) {
            state->remainingChars = rest.size();
            for (int i = 0; i < rest.size(); ++i)
                state->state_data[i] = uchar(rest.at(i));
        }
        return text;
    }

    QByteArray convertFromUnicode(const QChar *in, int length, ConverterState *) const override
    {
        return encodeNameBytes(in, length);
    }
};

} // namespace

QString decodeNameBytes(const char *bytes, int size)
{
    return decode(reinterpret_cast<const uchar *>(bytes), size, nullptr);
}

QByteArray encodeNameBytes(const QChar *text, int size)
{
    QByteArray bytes;
    int runStart = 0;
    for (int i = 0; i < size; ++i) {
        if (!isEscape(text, i))
            continue;
        bytes += QString::fromRawData(text + runStart, i - runStart).toUtf8();
        bytes += char(text[i].unicode() - escapeBase);
        runStart = i + 1;
    }
    return bytes + QString::fromRawData(text + runStart, size - runStart).toUtf8();
}

QString shownBytes(const QString &text)
{
    QString shown;
    for (int i = 0; i < text.size(); ++i)
        shown +=
            isEscape(text.constData(), i)
                ? QStringLiteral("\\x") + QString::number(text.at(i).unicode() - escapeBase, 16).toUpper()
                : QString(text.at(i));
    return shown;
}

void keepNamesAsBytes()
{
    QTextCodec *locale = QTextCodec::codecForLocale();
    if (!locale || locale->mibEnum() != 106)
        return;
    // Qt keeps every codec made (they register themselves) until it exits.
    QTextCodec::setCodecForLocale(new ByteExactUtf8Codec);
}

} // namespace ddsctl
