// Datagrams that answer discover's VXI-11 broadcast, from anyone on the
// network: decoding never reads past them, and a taken port answers our call.
#include "portmapcall.h"

#include <cstdlib>

using namespace ddsctl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray datagram(reinterpret_cast<const char *>(data), int(size));
    const quint32 xid = 0x3E8;
    quint16 port = 0;
    if (getPortReply(datagram, xid, &port)
        && (datagram.size() < 28 || !datagram.startsWith(QByteArray::fromHex("000003e800000001"))))
        std::abort();
    return 0;
}
