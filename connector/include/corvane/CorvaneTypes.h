#ifndef CORVANE_CORVANETYPES_H
#define CORVANE_CORVANETYPES_H

// Value records and status codes that cross the connector's boundary. The
// numbers are part of the interface: programs compare against them.

#include <cstdint>
#include <string>

namespace corvane {

enum SessionStatus : std::uint32_t {
    kSessionIdle = 0,      // no session
    kSessionStarting = 1,  // obtaining the session identity token
    kSessionStarted = 2,   // token held; the service parts can be used
    kSessionRejected = 3,  // the identity-token daemon refused the identity
};

enum SCSessionStatus : std::uint8_t {
    kSCSessionConnected = 0,  // daemon connected and its backend link up
    kSCSessionNotConnected = 1,
    kSCSessionRefused = 4,  // called from a connector callback thread
};

enum PubSubConnectResult : std::uint32_t {
    kPubSubConnected = 0,
    kPubSubConnectIgnored = 1,  // connected or reconnecting already
    kPubSubNotOpen = 2,
    kPubSubNoConnection = 3,  // reconnection goes on in the background
    kPubSubConnectRefused = 4,
    kPubSubConnectRefusedOnCallbackThread = 6,
};

// Status of SCUrlResult and of the service-controller state records.
namespace sc_status {
constexpr std::uint8_t kSuccess = 0;              // daemon status 1
constexpr std::uint8_t kNotStarted = 1;
constexpr std::uint8_t kUnavailable = 2;          // daemon 3, 4, 11; no connection; time-out
constexpr std::uint8_t kDaemonStatus6 = 3;
constexpr std::uint8_t kDaemonStatus7 = 4;
constexpr std::uint8_t kDaemonStatus8 = 5;
constexpr std::uint8_t kDaemonStatus5 = 6;
constexpr std::uint8_t kRefusedOnCallbackThread = 7;
}  // namespace sc_status

// Status of CorvTokenResult.
namespace token_status {
constexpr std::uint32_t kIssued = 1;              // daemon status 1
constexpr std::uint32_t kNotStarted = 2;          // also daemon status 11
constexpr std::uint32_t kTimeout = 3;             // also daemon status 12
constexpr std::uint32_t kDaemonStatus13 = 4;
constexpr std::uint32_t kDaemonStatus14 = 5;
constexpr std::uint32_t kFailed = 6;              // daemon 2, 7, 8, 10, unknown; refused by the part
constexpr std::uint32_t kRefusedOnCallbackThread = 7;
constexpr std::uint32_t kDaemonStatus3469 = 8;    // daemon 3, 4, 6, 9
constexpr std::uint32_t kDaemonStatus5 = 9;
}  // namespace token_status

// Status of PersonalizedTokenResult.
namespace personalized_token_status {
constexpr std::uint32_t kIssued = 1;              // daemon status 1
constexpr std::uint32_t kNotStarted = 2;          // also daemon status 11
constexpr std::uint32_t kTimeout = 3;             // also daemon status 12
constexpr std::uint32_t kDaemonStatus13 = 4;
constexpr std::uint32_t kDaemonStatus14 = 5;
constexpr std::uint32_t kFailed = 6;              // daemon 2, 7, 10, unknown; refused by the part
constexpr std::uint32_t kDaemonStatus3469 = 7;    // daemon 3, 4, 6, 9
constexpr std::uint32_t kDaemonStatus5 = 8;
constexpr std::uint32_t kDaemonStatus8 = 9;
constexpr std::uint32_t kRefusedOnCallbackThread = 10;
}  // namespace personalized_token_status

// Status of SocketResult.
namespace socket_status {
constexpr std::uint32_t kConnected = 0;
constexpr std::uint32_t kNotStarted = 1;          // or no session identity token
constexpr std::uint32_t kTimeout = 2;
constexpr std::uint32_t kAuthenticationRefused = 3;
constexpr std::uint32_t kProxyFailure = 4;        // SOCKS replies 1, 6, 7 and unknown replies
constexpr std::uint32_t kNotAllowedOrRefused = 5; // SOCKS replies 2 and 5
constexpr std::uint32_t kNetworkUnreachable = 6;  // SOCKS reply 3
constexpr std::uint32_t kHostUnreachable = 7;     // SOCKS reply 4
constexpr std::uint32_t kRefusedOnCallbackThread = 8;
constexpr std::uint32_t kAlpnListUnusable = 10;
constexpr std::uint32_t kAddressTypeNotSupported = 11;  // SOCKS reply 8
}  // namespace socket_status

// Status of PubSubResult.
namespace pubsub_status {
constexpr std::uint32_t kSent = 0;                // kept until acknowledged
constexpr std::uint32_t kRefused = 1;             // time to live 0, bad format, unexpected result
constexpr std::uint32_t kNotOpen = 2;
constexpr std::uint32_t kQueued = 3;              // not connected now; sent after reconnection
constexpr std::uint32_t kRejected = 4;            // by the MQTT client, or no free packet id
constexpr std::uint32_t kRefusedOnCallbackThread = 5;
}  // namespace pubsub_status

struct SCUrlResult {
    std::uint8_t status = sc_status::kNotStarted;
    std::string operationTypeId;
    std::string url;
};

struct CorvTokenResult {
    std::uint32_t status = token_status::kNotStarted;
    std::string operationTypeId;
    std::string token;
};

struct PersonalizedTokenResult {
    std::uint32_t status = personalized_token_status::kNotStarted;
    std::string operationTypeId;
    std::string ssoId;
    std::string token;
};

struct SocketResult {
    std::uint32_t status = socket_status::kNotStarted;
    std::int32_t fd = -1;  // owned by the program once delivered
    std::string operationTypeId;
    std::string alpnProtocol;
};

struct PubSubResult {
    std::uint32_t status = pubsub_status::kNotOpen;
    std::uint16_t packetId = 0;
    std::uint32_t reserved = 0;
};

// The identity the session identity token is requested for, after the name.
struct Alias {
    std::int32_t first = -1;
    std::int32_t second = -1;
    std::int32_t third = -1;

    bool operator==(const Alias& other) const {
        return first == other.first && second == other.second && third == other.third;
    }
    bool operator!=(const Alias& other) const { return !(*this == other); }
};

}  // namespace corvane

#endif
