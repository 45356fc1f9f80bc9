// The byte-level rules of a VXI-11 link, apart from the RPC machinery:
// how device_write data becomes SCPI input and how queued replies are cut
// into device_read answers.
#ifndef DDSCTL_VXI11_LINKBUFFER_H
#define DDSCTL_VXI11_LINKBUFFER_H

#include <QByteArray>

#include <deque>

namespace ddsctl {

// device_write and device_read flags, device_read reasons.
namespace vxi11flags {
constexpr int waitLock = 0x01;
constexpr int end = 0x08;
constexpr int termCharSet = 0x80;
constexpr int reasonRequestCount = 0x01;
constexpr int reasonTermChar = 0x02;
constexpr int reasonEnd = 0x04;
} // namespace vxi11flags

// How one device_write reaches the link's SCPI connection: its bytes as
// they came, the message ended by END (even inside a block, where an LF is
// data; outside one the connection's framer ends it at an LF anyway).
// *messageOpen carries over between the writes of a link: whether a message
// was begun and not yet ended, so that a write that begins one is known (an
// unread reply is then dropped, -410).
struct WriteInput {
    QByteArray bytes;
    bool end = false;
    bool beginsMessage = false;
};
WriteInput writeInput(const QByteArray &data, bool end, bool *messageOpen);

struct ReadChunk {
    QByteArray data;
    int reason = 0;
};

// The replies of one link, waiting to be read. Each reply is one message:
// a read never joins two, and the one that finishes a reply carries END.
class LinkBuffer
{
public:
    void append(const QByteArray &reply);
    bool isEmpty() const { return replies_.empty(); }
    qint64 bytes() const { return bytes_; }
    // Returns the bytes dropped.
    qint64 clear();
    // Up to requestSize bytes of the oldest reply; with termChar set, up to
    // and including the first termChar. No more than room bytes either (what
    // the client's socket takes now): the rest then comes with the next read.
    ReadChunk take(quint32 requestSize, bool termCharSet, char termChar, quint32 room = 0xFFFFFFFFu);

private:
    std::deque<QByteArray> replies_;
    qint64 bytes_ = 0;
};

} // namespace ddsctl

#endif
