/*
 * Turns the subscription messages into bytes and back, over a stream that each call receives. A
 * message starts with an id byte; a response adds a status byte and, on success, a 16-bit count
 * and the entries. The read methods consume these parts one after another, so they must be called
 * in that order: id, status, list.
 */
#include "sc_zeph/OidScopeProtocol.h"

#include <limits>

namespace sc_zeph {

OidScopeProtocolIf::MsgId OidScopeProtocol::ReadMessageId(const Stream& stream) const {
    std::uint8_t id = 0;
    if (!ReadUint8(stream, id)) {
        return kMsgIdMissing;
    }
    // Bytes 3 to 6 are returned as they are; others, such as 0 or 7, become kMsgIdUnknown.
    if (id >= kSubscribeOidsAndScopesReq && id <= kMsgIdUnknown) {
        return static_cast<MsgId>(id);
    }
    return kMsgIdUnknown;
}

OidScopeProtocolIf::StatusId OidScopeProtocol::ReadMessageStatus(const Stream& stream) const {
    std::uint8_t status = 1;
    if (!ReadUint8(stream, status)) {
        return kFailure;
    }
    return status == kSuccess ? kSuccess : kFailure;
}

bool OidScopeProtocol::WriteSubscribeOidsAndScopesReq(const Stream& stream) const {
    Buffer buffer;
    InsertUint8(buffer, kSubscribeOidsAndScopesReq);
    return WriteMessageToSocket(stream, buffer);
}

bool OidScopeProtocol::WriteSubscribeOidsAndScopesResp(const Stream& stream,
                                                       const std::vector<OidScopeAuthLevel>& list) const {
    // The count has 16 bits: 70000 entries would be announced as 4464, and the reader would take
    // the rest for new messages.
    if (list.size() > std::numeric_limits<std::uint16_t>::max()) {
        return false;
    }
    Buffer buffer;
    InsertUint8(buffer, kSubscribeOidsAndScopesResp);
    InsertUint8(buffer, kSuccess);
    InsertUint16(buffer, static_cast<std::uint16_t>(list.size()));
    for (const auto& entry : list) {
        // A text left out would shift every byte after it: refuse the message.
        if (!InsertShortString(buffer, entry.oid) || !InsertShortString(buffer, entry.scope)) {
            return false;
        }
        InsertUint8(buffer, entry.authLevel);
    }
    return WriteMessageToSocket(stream, buffer);
}

bool OidScopeProtocol::ReadSubscribeOidsAndScopesResp(const Stream& stream,
                                                      std::vector<OidScopeAuthLevel>& list) const {
    // An empty list gives false here just like a broken one; ReadSubscribeOidsAndScopesList tells
    // them apart.
    return ReadSubscribeOidsAndScopesList(stream, list) == ListRead::kComplete;
}

OidScopeProtocolIf::ListRead OidScopeProtocol::ReadSubscribeOidsAndScopesList(
    const Stream& stream, std::vector<OidScopeAuthLevel>& list) const {
    std::uint16_t count = 0;
    if (!ReadUint16(stream, count)) {
        return ListRead::kMalformed;
    }
    if (count == 0) {
        return ListRead::kEmpty;
    }
    for (std::uint16_t i = 0; i < count; ++i) {
        OidScopeAuthLevel entry;
        if (!ReadShortString(stream, entry.oid) || !ReadShortString(stream, entry.scope) ||
            !ReadUint8(stream, entry.authLevel) || entry.authLevel > 1) {
            // Entries read before the broken one stay in the list, so the caller must not use it
            // after this result.
            return ListRead::kMalformed;
        }
        list.push_back(std::move(entry));
    }
    return ListRead::kComplete;
}

bool OidScopeProtocol::WriteErrorResp(const Stream& stream, MsgId messageId, StatusId statusId) const {
    Buffer buffer;
    InsertUint8(buffer, messageId);
    InsertUint8(buffer, statusId);
    return WriteMessageToSocket(stream, buffer);
}

bool OidScopeProtocol::WriteMessageToSocket(const Stream& stream, const Buffer& buffer) const {
    // A null stream or a partial write, such as 1 of 2 bytes, counts as failure.
    return stream && stream->Write(buffer) == static_cast<std::int64_t>(buffer.size());
}

}  // namespace sc_zeph
