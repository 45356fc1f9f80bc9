// VXI-11 input. Mode 0: the bytes of a call's arguments, decoded by the
// rpcgen routines for every procedure (all the server decodes), must fail or
// stay within the bounds vxi11.x sets, and free cleanly. Mode 1: a link's
// replies, cut into reads of arbitrary sizes, come out whole and in order,
// never two in one read, END exactly on each reply's last byte.
#include "linkbuffer.h"
#include "vxi11.h"

#include <QList>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Decoder {
    xdrproc_t decode;
    size_t size;
};

const Decoder decoders[] = {
    {xdrproc_t(xdr_Create_LinkParms), sizeof(Create_LinkParms)},
    {xdrproc_t(xdr_Device_WriteParms), sizeof(Device_WriteParms)},
    {xdrproc_t(xdr_Device_ReadParms), sizeof(Device_ReadParms)},
    {xdrproc_t(xdr_Device_GenericParms), sizeof(Device_GenericParms)},
    {xdrproc_t(xdr_Device_LockParms), sizeof(Device_LockParms)},
    {xdrproc_t(xdr_Device_Link), sizeof(Device_Link)},
    {xdrproc_t(xdr_Device_EnableSrqParms), sizeof(Device_EnableSrqParms)},
    {xdrproc_t(xdr_Device_DocmdParms), sizeof(Device_DocmdParms)},
    {xdrproc_t(xdr_Device_RemoteFunc), sizeof(Device_RemoteFunc)},
};

void decodeArguments(const uint8_t *data, size_t size)
{
    for (size_t i = 0; i < sizeof decoders / sizeof decoders[0]; ++i) {
        std::vector<char> bytes(data, data + size); // xdrmem wants a writable buffer
        alignas(16) unsigned char result[256];
        std::memset(result, 0, sizeof result);
        XDR xdr;
        xdrmem_create(&xdr, bytes.data(), u_int(bytes.size()), XDR_DECODE);
        const bool decoded = decoders[i].decode(&xdr, result, 0);
        xdr_destroy(&xdr);
        if (decoded && decoders[i].decode == xdrproc_t(xdr_Device_WriteParms)
            && reinterpret_cast<Device_WriteParms *>(result)->data.data_len > VXI11_MAX_RECV_SIZE)
            std::abort();
        if (decoded && decoders[i].decode == xdrproc_t(xdr_Device_EnableSrqParms)
            && reinterpret_cast<Device_EnableSrqParms *>(result)->handle.handle_len > 40)
            std::abort();
        xdr_free(decoders[i].decode, reinterpret_cast<char *>(result));
    }
}

// data[0]: term char (0: none); then replies, each ending with LF as the
// SCPI engine's do; the same bytes again give the read sizes.
void cutReplies(const uint8_t *data, size_t size)
{
    if (size < 2)
        return;
    const char termChar = char(data[0]);
    QList<QByteArray> replies;
    QByteArray reply;
    for (size_t i = 1; i < size; ++i) {
        reply.append(char(data[i]));
        if (data[i] == '\n') {
            replies.append(reply);
            reply.clear();
        }
    }
    ddsctl::LinkBuffer buffer;
    for (const QByteArray &r : replies)
        buffer.append(r);
    size_t next = 0;
    for (const QByteArray &expected : replies) {
        QByteArray got;
        for (;;) {
            const quint32 requestSize = data[1 + next++ % (size - 1)] % 16 + 1; // 0 would never progress
            const ddsctl::ReadChunk chunk = buffer.take(requestSize, termChar != 0, termChar);
            got += chunk.data;
            if (quint32(chunk.data.size()) > requestSize
                || bool(chunk.reason & ddsctl::vxi11flags::reasonRequestCount)
                       != (quint32(chunk.data.size()) == requestSize))
                std::abort();
            if ((chunk.reason & ddsctl::vxi11flags::reasonTermChar) && !chunk.data.endsWith(termChar))
                std::abort();
            if (chunk.reason & ddsctl::vxi11flags::reasonEnd)
                break;
            if (got.size() > expected.size())
                std::abort();
        }
        if (got != expected)
            std::abort();
    }
    if (!buffer.isEmpty())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    if (data[0] % 2 == 0)
        decodeArguments(data + 1, size - 1);
    else
        cutReplies(data + 1, size - 1);
    return 0;
}
