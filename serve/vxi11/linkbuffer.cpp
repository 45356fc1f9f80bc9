#include "linkbuffer.h"

namespace ddsctl {

QByteArray scpiInput(const QByteArray &data, bool end, bool *lastWasLf)
{
    QByteArray input = data;
    if (!input.isEmpty())
        *lastWasLf = input.endsWith('\n');
    if (end && !*lastWasLf) {
        input.append('\n');
        *lastWasLf = true;
    }
    return input;
}

void LinkBuffer::append(const QByteArray &reply)
{
    if (!reply.isEmpty())
        replies_.push_back(reply);
}

ReadChunk LinkBuffer::take(quint32 requestSize, bool termCharSet, char termChar)
{
    ReadChunk chunk;
    if (replies_.empty())
        return chunk;
    QByteArray &front = replies_.front();
    int size = int(qMin<quint32>(requestSize, quint32(front.size())));
    if (termCharSet) {
        const int at = front.indexOf(termChar);
        if (at >= 0 && at < size) {
            size = at + 1;
            chunk.reason |= vxi11flags::reasonTermChar;
        }
    }
    chunk.data = front.left(size);
    front.remove(0, size);
    if (front.isEmpty()) {
        replies_.pop_front();
        chunk.reason |= vxi11flags::reasonEnd;
    }
    if (quint32(size) == requestSize)
        chunk.reason |= vxi11flags::reasonRequestCount;
    return chunk;
}

} // namespace ddsctl
