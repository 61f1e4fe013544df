/*
 * Encodes and decodes the service-controller messages field by field. Each writer fills a local
 * buffer, starting with the id byte, and hands it to WriteMessageToSocket, the one place that
 * locks and sends. On the other side a caller takes the id with ReadMessageId and then calls the
 * reader for that id, which consumes exactly the fields its writer put in. Writer and reader of a
 * message therefore have to change together, including the rule that a response without kSuccess
 * ends before its payload. Bytes that stand for an enum are checked before they are cast.
 */
#include "sc_zeph/ServiceControllerProtocol.h"
#include "corvane/CallbackGate.h"

namespace sc_zeph {

// Accepts 1, 3 to 8 and 11; 2, 9 and 10 are refused. As 11 is accepted from the wire, kNoStatus
// alone does not prove that a read failed: the reader's return value does.
bool ServiceControllerProtocol::IsValidStatus(std::uint8_t value) {
    return value == kSuccess || (value >= kFailure3 && value <= kFailure8) || value == kNoStatus;
}

bool ServiceControllerProtocol::IsValidConnectionState(std::uint8_t value) {
    return value <= kConnectionState4;
}

// Accepts 1 to 4 and 99. Zero is refused, so an entry always names a reason.
bool ServiceControllerProtocol::IsValidActivationState(std::uint8_t value) {
    return (value >= kDisabledReason1 && value <= kDisabledReason4) || value == kDisabledOther;
}

bool ServiceControllerProtocol::WriteMessageToSocket(const Stream& stream, const Buffer& buffer) const {
    if (!stream) {
        return false;
    }
    // Taken after the message is built, so the lock covers just the write. The mutex belongs to
    // this object: threads that share a stream must write through the same object.
    std::lock_guard<corvane::ConnectorMutex> lock(mWriteMutex);
    const std::int64_t written = stream->Write(buffer);
    // The sign is tested before the cast, since -1 as an unsigned number would be a huge count. A
    // short count, say 5 of 9 bytes, is also a failure, and the other 4 bytes are not sent later.
    return written >= 0 && static_cast<std::uint64_t>(written) == buffer.size();
}

bool ServiceControllerProtocol::WriteConnectReq(const Stream& stream, const std::string& token) const {
    Buffer buffer;
    InsertUint8(buffer, kConnectReq);
    // The token "abc" makes a message of 5 bytes: id 1, length 3 and the three characters.
    if (!InsertShortString(buffer, token)) {
        return false;
    }
    return WriteMessageToSocket(stream, buffer);
}

// This response has no request id, so its reader is ReadConnectResp; ReadRespMessageHeader would
// wait for four bytes that are not part of it.
bool ServiceControllerProtocol::WriteConnectResp(const Stream& stream, EStatusId status) const {
    Buffer buffer;
    InsertUint8(buffer, kConnectResp);
    InsertUint8(buffer, status);
    return WriteMessageToSocket(stream, buffer);
}

bool ServiceControllerProtocol::WriteGetInvocationUrlReq(const Stream& stream, std::uint32_t requestId,
                                                         const std::string& oid) const {
    Buffer buffer;
    InsertUint8(buffer, kGetInvocationUrlReq);
    InsertUint32(buffer, requestId);
    if (!InsertShortString(buffer, oid)) {
        return false;
    }
    return WriteMessageToSocket(stream, buffer);
}

bool ServiceControllerProtocol::WriteGetInvocationUrlResp(const Stream& stream, std::uint32_t requestId,
                                                          EStatusId status, const std::string& oid,
                                                          const std::string& url) const {
    Buffer buffer;
    InsertUint8(buffer, kGetInvocationUrlResp);
    InsertUint32(buffer, requestId);
    InsertUint8(buffer, status);
    if (!InsertShortString(buffer, oid)) {
        return false;
    }
    // The status is tested first, so a failure response goes out even when the url passed along is
    // too long for its prefix.
    if (status == kSuccess && !InsertString(buffer, url)) {
        return false;
    }
    return WriteMessageToSocket(stream, buffer);
}

bool ServiceControllerProtocol::WriteSubscribeStateReq(const Stream& stream, std::uint32_t requestId,
                                                       const std::string& transactionTypeId) const {
    Buffer buffer;
    InsertUint8(buffer, kSubscribeStateReq);
    InsertUint32(buffer, requestId);
    if (!InsertShortString(buffer, transactionTypeId)) {
        return false;
    }
    return WriteMessageToSocket(stream, buffer);
}

bool ServiceControllerProtocol::WriteConnectionStateResp(const Stream& stream, std::uint32_t requestId,
                                                         EStatusId status, const std::string& transactionTypeId,
                                                         EConnectionState state) const {
    Buffer buffer;
    InsertUint8(buffer, kConnectionStateResp);
    InsertUint32(buffer, requestId);
    InsertUint8(buffer, status);
    if (!InsertShortString(buffer, transactionTypeId)) {
        return false;
    }
    // The reader decides by the same status whether a state byte follows, so sending one with a
    // failure would be taken for the next message's id.
    if (status == kSuccess) {
        InsertUint8(buffer, state);
    }
    return WriteMessageToSocket(stream, buffer);
}

bool ServiceControllerProtocol::WriteActivationStateResp(const Stream& stream, std::uint32_t requestId,
                                                         EStatusId status, const std::string& transactionTypeId,
                                                         const std::vector<SActivationState>& list) const {
    Buffer buffer;
    InsertUint8(buffer, kActivationStateResp);
    InsertUint32(buffer, requestId);
    InsertUint8(buffer, status);
    if (!InsertShortString(buffer, transactionTypeId)) {
        return false;
    }
    if (status == kSuccess) {
        // Must come before the cast below: 256 entries would be counted as 0, and the reader would
        // take their 512 bytes for new messages.
        if (list.size() > kMaxActivationStates) {
            return false;
        }
        InsertUint8(buffer, static_cast<std::uint8_t>(list.size()));
        // Two bytes an entry, state then detail, in the order ReadActivationList expects.
        for (const SActivationState& entry : list) {
            InsertUint8(buffer, entry.activationState);
            InsertUint8(buffer, entry.detail);
        }
    }
    return WriteMessageToSocket(stream, buffer);
}

bool ServiceControllerProtocol::WriteUnsubscribeStateReq(const Stream& stream, std::uint32_t requestId,
                                                         std::uint32_t unsubscriberId) const {
    Buffer buffer;
    InsertUint8(buffer, kUnsubscribeStateReq);
    // Both numbers are 32 bits wide, so the reader could not notice if they were swapped: the
    // request's own id goes first.
    InsertUint32(buffer, requestId);
    InsertUint32(buffer, unsubscriberId);
    return WriteMessageToSocket(stream, buffer);
}

bool ServiceControllerProtocol::WriteUnsubscribeStateResp(const Stream& stream, std::uint32_t requestId,
                                                          EStatusId status) const {
    Buffer buffer;
    InsertUint8(buffer, kUnsubscribeStateResp);
    InsertUint32(buffer, requestId);
    InsertUint8(buffer, status);
    return WriteMessageToSocket(stream, buffer);
}

bool ServiceControllerProtocol::WriteConnectionStateToOrnal(const Stream& stream, bool flag) const {
    Buffer buffer;
    InsertUint8(buffer, kConnectionStateToOrnal);
    InsertUint8(buffer, flag ? 1 : 0);
    return WriteMessageToSocket(stream, buffer);
}

std::uint8_t ServiceControllerProtocol::ReadMessageId(const Stream& stream) const {
    std::uint8_t id = 0;
    if (!ReadUint8(stream, id)) {
        return kReadFailed;
    }
    // One range check is enough because the ids run from 1 to 10 without a gap; a new id at the
    // end must move the upper bound. Wire bytes 100 and 101 fall outside too and come back as
    // kUnknownMessage, so kReadFailed can only mean a failed read.
    if (id < kConnectReq || id > kConnectionStateToOrnal) {
        return kUnknownMessage;
    }
    return id;
}

// The number is handed over unchecked; matching it to a request is up to the caller.
bool ServiceControllerProtocol::ReadRequestId(const Stream& stream, std::uint32_t& requestId) const {
    return ReadUint32(stream, requestId);
}

bool ServiceControllerProtocol::ReadStatusId(const Stream& stream, EStatusId& status) const {
    std::uint8_t value = 0;
    // A refused byte leaves status as it was, which is why ReadRespMessageHeader sets it
    // beforehand.
    if (!ReadUint8(stream, value) || !IsValidStatus(value)) {
        return false;
    }
    status = static_cast<EStatusId>(value);
    return true;
}

bool ServiceControllerProtocol::ReadRespMessageHeader(const Stream& stream, std::uint32_t& requestId,
                                                      EStatusId& status) const {
    // Without this, a failure at the request id would leave a kSuccess from an earlier response in
    // a reused variable.
    status = kNoStatus;
    return ReadRequestId(stream, requestId) && ReadStatusId(stream, status);
}

bool ServiceControllerProtocol::ReadConnectReq(const Stream& stream, std::string& token) const {
    return ReadShortString(stream, token);
}

bool ServiceControllerProtocol::ReadConnectResp(const Stream& stream, EStatusId& status) const {
    return ReadStatusId(stream, status);
}

bool ServiceControllerProtocol::ReadGetInvocationUrlReq(const Stream& stream, std::uint32_t& requestId,
                                                        std::string& oid) const {
    return ReadRequestId(stream, requestId) && ReadShortString(stream, oid);
}

bool ServiceControllerProtocol::ReadSubscribeStateReq(const Stream& stream, std::uint32_t& requestId,
                                                      std::string& transactionTypeId) const {
    // Both requests are a request id and a short string, so one reader serves both. If either
    // layout changes, they need separate readers.
    return ReadGetInvocationUrlReq(stream, requestId, transactionTypeId);
}

bool ServiceControllerProtocol::ReadUnsubscribeStateReq(const Stream& stream, std::uint32_t& requestId,
                                                        std::uint32_t& unsubscriberId) const {
    return ReadRequestId(stream, requestId) && ReadUint32(stream, unsubscriberId);
}

bool ServiceControllerProtocol::ReadGetInvocationUrlResp(const Stream& stream, std::uint32_t& requestId,
                                                         EStatusId& status, std::string& oid,
                                                         std::string& url) const {
    // The OID is sent with every status, so it is read before the status decides about the URL.
    if (!ReadRespMessageHeader(stream, requestId, status) || !ReadShortString(stream, oid)) {
        return false;
    }
    // A failure response read completely counts as a successful read: callers must look at status
    // as well as the return value.
    if (status != kSuccess) {
        return true;
    }
    return ReadString(stream, url);
}

bool ServiceControllerProtocol::ReadConnectionStateResp(const Stream& stream, std::uint32_t& requestId,
                                                        EStatusId& status, std::string& transactionTypeId,
                                                        EConnectionState& state) const {
    if (!ReadRespMessageHeader(stream, requestId, status) || !ReadShortString(stream, transactionTypeId)) {
        return false;
    }
    if (status != kSuccess) {
        return true;
    }
    std::uint8_t value = 0;
    // The byte is checked in a local variable, so state never holds a number outside its enum.
    if (!ReadUint8(stream, value) || !IsValidConnectionState(value)) {
        return false;
    }
    state = static_cast<EConnectionState>(value);
    return true;
}

bool ServiceControllerProtocol::ReadActivationStateResp(const Stream& stream, std::uint32_t& requestId,
                                                        EStatusId& status, std::string& transactionTypeId,
                                                        std::vector<SActivationState>& list) const {
    if (!ReadRespMessageHeader(stream, requestId, status) || !ReadShortString(stream, transactionTypeId)) {
        return false;
    }
    if (status != kSuccess) {
        return true;
    }
    return ReadActivationList(stream, list);
}

bool ServiceControllerProtocol::ReadActivationList(const Stream& stream,
                                                   std::vector<SActivationState>& list) const {
    std::uint8_t count = 0;
    if (!ReadUint8(stream, count)) {
        return false;
    }
    // The counter cannot wrap: count is at most 255, and the loop ends when i reaches it. A count
    // of 0 reads nothing more and succeeds.
    for (std::uint8_t i = 0; i < count; ++i) {
        std::uint8_t item = 0;
        if (!ReadUint8(stream, item) || !IsValidActivationState(item)) {
            // Entries already appended stay in the list. With a count of 3 and a second state byte
            // of 5, the list has gained one entry and the result is false.
            return false;
        }
        SActivationState entry;
        entry.activationState = static_cast<EActivationState>(item);
        if (!ReadUint8(stream, entry.detail)) {
            return false;
        }
        list.push_back(entry);
    }
    return true;
}

bool ServiceControllerProtocol::ReadUnsubscribeStateResp(const Stream& stream, std::uint32_t& requestId,
                                                         EStatusId& status) const {
    // The header is the whole message here; nothing follows it, even with kSuccess.
    return ReadRespMessageHeader(stream, requestId, status);
}

bool ServiceControllerProtocol::ReadConnectionStateToOrnal(const Stream& stream, bool& flag) const {
    std::uint8_t value = 0;
    if (!ReadUint8(stream, value)) {
        return false;
    }
    // The writer sends 1 or 0, but any non-zero byte is read as true.
    flag = value != 0;
    return true;
}

}  // namespace sc_zeph
