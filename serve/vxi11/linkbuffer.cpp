/*
 * Sorts link writes into begun and ended messages and cuts queued replies into reads; the caller
 * carries the open-message flag between writes, and the buffer keeps a running byte total.
 */
#include "linkbuffer.h"

namespace ddsctl {

WriteInput writeInput(const QByteArray &data, bool end, bool *messageOpen)
{
    WriteInput input;
    input.bytes = data;
    input.end = end;
    // Worked out before the flag changes: "*ID" without END begins a message, and "N?\n" after it
    // only finishes that one.
    input.beginsMessage = !*messageOpen && !data.isEmpty();
    if (end || data.endsWith('\n'))
        *messageOpen = false;
    else if (!data.isEmpty())
        *messageOpen = true;
    return input;
}

void LinkBuffer::append(const QByteArray &reply)
{
    if (reply.isEmpty())
        return;
    replies_.push_back(reply);
    bytes_ += reply.size();
}

qint64 LinkBuffer::clear()
{
    const qint64 dropped = bytes_;
    replies_.clear();
    bytes_ = 0;
    return dropped;
}

ReadChunk LinkBuffer::take(quint32 requestSize, bool termCharSet, char termChar, quint32 room)
{
    ReadChunk chunk;
    if (replies_.empty())
        return chunk;
    QByteArray &front = replies_.front();
    int size = int(qMin(qMin<quint32>(requestSize, room), quint32(front.size())));
    if (termCharSet) {
        const int at = front.indexOf(termChar);
        if (at >= 0 && at < size) {
            size = at + 1;
            chunk.reason |= vxi11flags::reasonTermChar;
        }
    }
    chunk.data = front.left(size);
    front.remove(0, size);
    bytes_ -= size;
    if (front.isEmpty()) {
        replies_.pop_front();
        chunk.reason |= vxi11flags::reasonEnd;
    }
    // A request for 3 bytes of "12.5\n" gives "12." with this bit, then "5\n" with END alone; a
    // cut made by room alone sets no reason.
    if (quint32(size) == requestSize)
        chunk.reason |= vxi11flags::reasonRequestCount;
    return chunk;
}

} // namespace ddsctl
