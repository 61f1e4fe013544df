/*
 * Declares the socket protocol's encoder and decoder, which takes its byte-level reading and
 * writing from a shared stream base and keeps no state of its own.
 */
#ifndef SC_ZEPH_OIDSCOPEPROTOCOL_H
#define SC_ZEPH_OIDSCOPEPROTOCOL_H

#include "sc_zeph/OidScopeProtocolIf.h"

#include "zoltry_socket/StreamProtocol.h"

namespace sc_zeph {

// Each write builds the whole message and sends it with one write call.
class OidScopeProtocol : public OidScopeProtocolIf, public zoltry_socket::StreamProtocol {
public:
    using Stream = OidScopeProtocolIf::Stream;  // the same type under both bases
    using Buffer = zoltry_socket::StreamProtocol::Buffer;

    // Comes first for each message; its result decides whether a status and a list may be read.
    MsgId ReadMessageId(const Stream& stream) const override;
    StatusId ReadMessageStatus(const Stream& stream) const override;
    bool WriteSubscribeOidsAndScopesReq(const Stream& stream) const override;
    bool WriteSubscribeOidsAndScopesResp(const Stream& stream,
                                         const std::vector<OidScopeAuthLevel>& list) const override;
    bool ReadSubscribeOidsAndScopesResp(const Stream& stream, std::vector<OidScopeAuthLevel>& list) const override;
    // To be called only after a kSuccess status, since a failure response carries no list.
    ListRead ReadSubscribeOidsAndScopesList(const Stream& stream,
                                            std::vector<OidScopeAuthLevel>& list) const override;
    bool WriteErrorResp(const Stream& stream, MsgId messageId, StatusId statusId) const override;

private:
    // True only if the stream took the whole buffer.
    bool WriteMessageToSocket(const Stream& stream, const Buffer& buffer) const;
};

}  // namespace sc_zeph

#endif
