#ifndef SVND_ZEPH_SVNDPROTOCOL_H
#define SVND_ZEPH_SVNDPROTOCOL_H

#include "zoltry_socket/StreamCommunicatorIf.h"
#include "zoltry_socket/StreamProtocol.h"

#include <cstdint>
#include <memory>
#include <string>

namespace svnd_zeph {

// Codec of the token daemon's socket, both ends: requests and answers share
// one layout (id, number, status, session identity token, oid, SSO id,
// token), and the daemon also sends three-byte error messages. Works on the
// stream given at construction; no lock of its own, its user serialises
// whole messages.
class SvndProtocol : public zoltry_socket::StreamProtocol {
public:
    enum EMsgId : std::uint8_t {
        eGetToken = 3,
        eRejectToken = 5,
        eGetPersonalizedToken = 7,
        eRejectPersonalizedToken = 9,
        // 1 to 10 are ordinary messages; the daemon may answer with any of them.
        eSocketReadError = 11,
        eMessageIdUnknown = 12,  // also what the reader makes of an id of 0 or above 13
        eAuthorizationFail = 13,
    };

    using SvndProtocolStatus = std::uint8_t;
    static constexpr SvndProtocolStatus kStatusRequest = 7;      // every request sent
    static constexpr SvndProtocolStatus kStatusNoAnswer = 12;    // set by the client on expiry
    static constexpr SvndProtocolStatus kStatusAuthorizationFail = 14;
    static constexpr SvndProtocolStatus kStatusLowest = 1;
    static constexpr SvndProtocolStatus kStatusHighest = 14;
    static constexpr std::uint16_t kNumberNotRead = 65535;
    static constexpr std::size_t kMaxShortText = 255;
    static constexpr std::size_t kMaxToken = 65535;

    enum EMessageStatus {
        eMessageRead = 0,
        eMessageReadFailed = 1,
        eMessageSocketReadError = 2,
        eMessageIdUnknownReceived = 3,
        eMessageAuthorizationFail = 4,
    };

    struct SvndProtocolMessage {
        EMsgId msgId = eMessageIdUnknown;
        std::uint16_t msgNumber = 0;
        std::string wenk;  // the session identity token
        SvndProtocolStatus status = kStatusRequest;
        std::string operationTypeId;
        std::string singleSignOnId;
        std::string token;
    };

    explicit SvndProtocol(std::shared_ptr<zoltry_socket::StreamCommunicatorIf> stream);

    // False, and nothing written, when a text does not fit its length prefix
    // (the daemon would otherwise read a corrupt stream).
    static bool MessageFits(const SvndProtocolMessage& message);

    bool WriteMessage(const SvndProtocolMessage& message);
    // 0 when written, 1 when not.
    int SendTokenReqResp(const SvndProtocolMessage& message);
    int WriteErrorMessage(EMsgId id, std::uint16_t number);

    EMessageStatus ReceiveMessage(SvndProtocolMessage& message);
    EMessageStatus ReadMessageId(SvndProtocolMessage& message);
    bool ReadMessageNumber(std::uint16_t& number);
    bool ReadStatusCode(SvndProtocolStatus& status);
    bool ReadWenra(std::string& text);
    bool ReadOperationTypeID(std::string& text);
    bool ReadSingleSignOnID(std::string& text);
    bool ReadToken(std::string& text);
    // size bytes; value is the first byte, or for two bytes the first plus
    // 256 times the second.
    bool ReadField(std::uint16_t& value, unsigned long size);

    void DisconnectInError();

private:
    std::shared_ptr<zoltry_socket::StreamCommunicatorIf> mStream;
};

}  // namespace svnd_zeph

#endif
