#ifndef SC_ZEPH_OIDSCOPEPROTOCOLIF_H
#define SC_ZEPH_OIDSCOPEPROTOCOLIF_H

#include "zoltry_socket/StreamCommunicatorIf.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sc_zeph {

// Messages of the OID/scope daemon's socket, both ends. Stateless: any
// thread, one reader per stream.
class OidScopeProtocolIf {
public:
    using Stream = std::shared_ptr<zoltry_socket::StreamCommunicatorIf>;

    enum MsgId : std::uint8_t {
        kSubscribeOidsAndScopesReq = 3,
        kSubscribeOidsAndScopesResp = 4,
        kMsgIdMissing = 5,  // nothing could be read
        kMsgIdUnknown = 6,  // a byte that is no known id
    };
    enum StatusId : std::uint8_t {
        kSuccess = 0,
        kFailure = 1,
    };
    struct OidScopeAuthLevel {
        std::string oid;
        std::string scope;
        std::uint8_t authLevel = 0;  // 0 vehicle, 1 personalized
    };
    // How reading a list ended: complete, a success response without
    // entries (the stream is still at a message boundary), or broken off
    // in the middle (where the next message starts is unknown).
    enum class ListRead { kComplete, kEmpty, kMalformed };

    virtual ~OidScopeProtocolIf() = default;

    virtual MsgId ReadMessageId(const Stream& stream) const = 0;
    // kSuccess only for a 0 byte.
    virtual StatusId ReadMessageStatus(const Stream& stream) const = 0;
    virtual bool WriteSubscribeOidsAndScopesReq(const Stream& stream) const = 0;
    // Writes nothing when a text is over 255 bytes or the list has more
    // than 65535 entries.
    virtual bool WriteSubscribeOidsAndScopesResp(const Stream& stream,
                                                 const std::vector<OidScopeAuthLevel>& list) const = 0;
    // The count and the entries after a success status, appended to list;
    // true when all of them were read.
    virtual bool ReadSubscribeOidsAndScopesResp(const Stream& stream, std::vector<OidScopeAuthLevel>& list) const = 0;
    virtual ListRead ReadSubscribeOidsAndScopesList(const Stream& stream,
                                                    std::vector<OidScopeAuthLevel>& list) const = 0;
    virtual bool WriteErrorResp(const Stream& stream, MsgId messageId, StatusId statusId) const = 0;
};

}  // namespace sc_zeph

#endif
