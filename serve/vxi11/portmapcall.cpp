#include "portmapcall.h"

#include <rpc/rpc.h>

// After rpc.h, which defines the types it uses.
#include <rpc/pmap_prot.h>

#include <array>
#include <cstring>

namespace ddsctl {

namespace {

// XDR stores any 32-bit word a datagram holds in an enum field; read as the
// enum, one outside its values would be undefined behaviour.
template <typename Enum> qint32 enumWord(const Enum &field)
{
    static_assert(sizeof(Enum) == sizeof(qint32), "XDR enums are 32-bit words");
    qint32 word;
    std::memcpy(&word, &field, sizeof word);
    return word;
}

} // namespace

QByteArray getPortCall(quint32 xid, quint32 program, quint32 version)
{
    rpc_msg call = {};
    call.rm_xid = xid;
    call.rm_direction = CALL;
    call.rm_call.cb_rpcvers = RPC_MSG_VERSION;
    call.rm_call.cb_prog = PMAPPROG;
    call.rm_call.cb_vers = PMAPVERS;
    call.rm_call.cb_proc = PMAPPROC_GETPORT;
    call.rm_call.cb_cred = _null_auth;
    call.rm_call.cb_verf = _null_auth;
    pmap arguments = {program, version, IPPROTO_TCP, 0};
    std::array<char, 128> buffer{};
    XDR xdr;
    xdrmem_create(&xdr, buffer.data(), buffer.size(), XDR_ENCODE);
    const bool encoded = xdr_callmsg(&xdr, &call) && xdr_pmap(&xdr, &arguments);
    const QByteArray datagram = encoded ? QByteArray(buffer.data(), int(xdr_getpos(&xdr))) : QByteArray();
    xdr_destroy(&xdr);
    return datagram;
}

bool getPortReply(const QByteArray &datagram, quint32 xid, quint16 *port)
{
    // The verifier's body goes here, so decoding allocates nothing.
    std::array<char, MAX_AUTH_BYTES> verifier{};
    u_long result = 0;
    rpc_msg reply = {};
    reply.acpted_rply.ar_verf.oa_base = verifier.data();
    reply.acpted_rply.ar_results.where = reinterpret_cast<caddr_t>(&result);
    reply.acpted_rply.ar_results.proc = reinterpret_cast<xdrproc_t>(xdr_u_long);
    XDR xdr;
    xdrmem_create(&xdr, const_cast<char *>(datagram.constData()), u_int(datagram.size()), XDR_DECODE);
    const bool decoded = xdr_replymsg(&xdr, &reply);
    xdr_destroy(&xdr);
    const bool accepted = decoded && reply.rm_xid == xid && enumWord(reply.rm_direction) == REPLY
                          && enumWord(reply.rm_reply.rp_stat) == MSG_ACCEPTED
                          && enumWord(reply.acpted_rply.ar_stat) == SUCCESS && result <= 0xFFFF;
    if (accepted)
        *port = quint16(result);
    return accepted;
}

} // namespace ddsctl
