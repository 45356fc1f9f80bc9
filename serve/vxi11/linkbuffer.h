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

// The SCPI input for one device_write. The END flag ends the message, so a
// client that sends "*IDN?" without a terminator (lxi does) still gets its
// message ended by the LF the parser waits for. *lastWasLf carries over
// from the previous write of the same link.
QByteArray scpiInput(const QByteArray &data, bool end, bool *lastWasLf);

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
    void clear() { replies_.clear(); }
    // Up to requestSize bytes of the oldest reply; with termChar set, up to
    // and including the first termChar.
    ReadChunk take(quint32 requestSize, bool termCharSet, char termChar);

private:
    std::deque<QByteArray> replies_;
};

} // namespace ddsctl

#endif
