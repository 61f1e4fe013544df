#ifndef SC_ZEPH_SERVICECONTROLLERPROTOCOL_H
#define SC_ZEPH_SERVICECONTROLLERPROTOCOL_H

#include "zoltry_socket/StreamProtocol.h"
#include "corvane/CallbackGate.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace sc_zeph {

// Messages of the service-controller daemon's UNIX stream socket, both ends:
// the connector's client writes requests and reads responses, a daemon (or a
// stand-in for one) reads requests and writes responses. A message is its id
// byte and its fields; there is no overall length, so a reader must know
// each layout from the id.
//
// Writers build a whole message and send it with one write under the
// object's mutex, so threads sharing a socket never interleave messages.
// Every writer checks that each text fits its length prefix (and a list its
// count byte) first and refuses the whole message, writing nothing, when one
// does not: a field left out would shift every byte after it. Readers take
// no lock; one thread reads a stream.
class ServiceControllerProtocol : public zoltry_socket::StreamProtocol {
public:
    enum EMessageId : std::uint8_t {
        kConnectReq = 1,
        kConnectResp = 2,
        kGetInvocationUrlReq = 3,
        kGetInvocationUrlResp = 4,
        kSubscribeStateReq = 5,
        kConnectionStateResp = 6,
        kActivationStateResp = 7,
        kUnsubscribeStateReq = 8,
        kUnsubscribeStateResp = 9,
        kConnectionStateToOrnal = 10,
        kReadFailed = 100,      // the id byte could not be read
        kUnknownMessage = 101,  // the id byte is 0 or above 10
    };

    // Status byte of the responses. Only kSuccess carries a payload; the
    // other accepted values are failures whose meaning is the daemon's.
    // kNoStatus is also what a header read leaves when its status byte is
    // missing or refused.
    enum EStatusId : std::uint8_t {
        kSuccess = 1,
        kFailure3 = 3,
        kFailure4 = 4,
        kFailure5 = 5,
        kFailure6 = 6,
        kFailure7 = 7,
        kFailure8 = 8,
        kNoStatus = 11,
    };

    // The daemon's connection state of a transaction type.
    enum EConnectionState : std::uint8_t {
        kConnectionState0 = 0,
        kConnectionState1 = 1,
        kConnectionState2 = 2,
        kConnectionState3 = 3,
        kConnectionState4 = 4,
    };

    // Why a transaction type is disabled.
    enum EActivationState : std::uint8_t {
        kDisabledReason1 = 1,
        kDisabledReason2 = 2,
        kDisabledReason3 = 3,
        kDisabledReason4 = 4,
        kDisabledOther = 99,
    };

    struct SActivationState {
        EActivationState activationState = kDisabledOther;
        std::uint8_t detail = 0;  // passed on unchanged
    };

    static constexpr std::size_t kMaxShortStringLength = 255;
    static constexpr std::size_t kMaxStringLength = 65535;
    static constexpr std::size_t kMaxActivationStates = 255;

    // Whether a text fits a one-byte length prefix (OIDs, transaction types,
    // the session identity token).
    static bool FitsShortString(const std::string& text) { return text.size() <= kMaxShortStringLength; }

    // Sends the buffer with one write under the mutex; true when all of it
    // was written.
    bool WriteMessageToSocket(const Stream& stream, const Buffer& buffer) const;

    bool WriteConnectReq(const Stream& stream, const std::string& token) const;
    bool WriteConnectResp(const Stream& stream, EStatusId status) const;
    bool WriteGetInvocationUrlReq(const Stream& stream, std::uint32_t requestId, const std::string& oid) const;
    // The URL goes out only with kSuccess.
    bool WriteGetInvocationUrlResp(const Stream& stream, std::uint32_t requestId, EStatusId status,
                                   const std::string& oid, const std::string& url) const;
    bool WriteSubscribeStateReq(const Stream& stream, std::uint32_t requestId,
                                const std::string& transactionTypeId) const;
    // The state goes out only with kSuccess.
    bool WriteConnectionStateResp(const Stream& stream, std::uint32_t requestId, EStatusId status,
                                  const std::string& transactionTypeId, EConnectionState state) const;
    // Count and entries go out only with kSuccess.
    bool WriteActivationStateResp(const Stream& stream, std::uint32_t requestId, EStatusId status,
                                  const std::string& transactionTypeId,
                                  const std::vector<SActivationState>& list) const;
    bool WriteUnsubscribeStateReq(const Stream& stream, std::uint32_t requestId,
                                  std::uint32_t unsubscriberId) const;
    bool WriteUnsubscribeStateResp(const Stream& stream, std::uint32_t requestId, EStatusId status) const;
    // The flag goes out as 1 or 0.
    bool WriteConnectionStateToOrnal(const Stream& stream, bool flag) const;

    // One of EMessageId, kReadFailed or kUnknownMessage.
    std::uint8_t ReadMessageId(const Stream& stream) const;

    // The readers below read the fields after the id. On failure the
    // out-parameters read before the failing field keep their new values and
    // the stream's position is undefined.
    bool ReadRequestId(const Stream& stream, std::uint32_t& requestId) const;
    bool ReadStatusId(const Stream& stream, EStatusId& status) const;
    // Sets the status to kNoStatus before reading.
    bool ReadRespMessageHeader(const Stream& stream, std::uint32_t& requestId, EStatusId& status) const;

    bool ReadConnectReq(const Stream& stream, std::string& token) const;
    bool ReadConnectResp(const Stream& stream, EStatusId& status) const;
    bool ReadGetInvocationUrlReq(const Stream& stream, std::uint32_t& requestId, std::string& oid) const;
    bool ReadSubscribeStateReq(const Stream& stream, std::uint32_t& requestId,
                               std::string& transactionTypeId) const;
    bool ReadUnsubscribeStateReq(const Stream& stream, std::uint32_t& requestId,
                                 std::uint32_t& unsubscriberId) const;
    // Without kSuccess there is no URL and url keeps its value.
    bool ReadGetInvocationUrlResp(const Stream& stream, std::uint32_t& requestId, EStatusId& status,
                                  std::string& oid, std::string& url) const;
    // Without kSuccess there is no state and state keeps its value.
    bool ReadConnectionStateResp(const Stream& stream, std::uint32_t& requestId, EStatusId& status,
                                 std::string& transactionTypeId, EConnectionState& state) const;
    // Appends to list (never clears it); without kSuccess nothing is added.
    bool ReadActivationStateResp(const Stream& stream, std::uint32_t& requestId, EStatusId& status,
                                 std::string& transactionTypeId, std::vector<SActivationState>& list) const;
    bool ReadUnsubscribeStateResp(const Stream& stream, std::uint32_t& requestId, EStatusId& status) const;
    bool ReadConnectionStateToOrnal(const Stream& stream, bool& flag) const;

    static bool IsValidStatus(std::uint8_t value);
    static bool IsValidConnectionState(std::uint8_t value);
    static bool IsValidActivationState(std::uint8_t value);

private:
    bool ReadActivationList(const Stream& stream, std::vector<SActivationState>& list) const;

    mutable corvane::ConnectorMutex mWriteMutex{"ServiceControllerProtocol::mWriteMutex"};  // one whole message at a time on any stream
};

}  // namespace sc_zeph

#endif
