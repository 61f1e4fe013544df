#ifndef WENRA_WENRACLIENTIF_H
#define WENRA_WENRACLIENTIF_H

#include <cstdint>
#include <string>

namespace wenra {

// The identity a session identity token is issued for, after the
// application name: three values passed through to the daemon unchanged.
struct ZoltryIdAlias {
    std::int32_t first = -1;
    std::int32_t second = -1;
    std::int32_t third = -1;
};

// The daemon's status byte.
using WenraRespStatus = std::uint8_t;

// Result of IssueToken.
enum WenraClientStatus : std::uint8_t {
    kWenraTokenIssued = 0,       // the connection is now held (and watched)
    kWenraRefusedStatus1 = 1,    // daemon statuses 1 and 2: authorization refused
    kWenraRefusedStatus2 = 2,
    kWenraRefusedStatus3 = 3,
    kWenraRefusedStatus4 = 4,
    kWenraInvalidResponse = 5,   // unknown status, or a token cut short
    kWenraNameTooLong = 6,       // nothing sent, no connection made
    kWenraCommunicationFailure = 7,
    kWenraAlreadyHeld = 8,       // an earlier token's connection is still held
};

// Obtains the session identity token from the identity-token daemon.
class WenraClientIf {
public:
    virtual ~WenraClientIf() = default;

    // token is changed only when the result is kWenraTokenIssued.
    virtual WenraClientStatus IssueToken(const std::string& appName, const ZoltryIdAlias& alias,
                                         std::string& token) = 0;
    // For the process itself: an empty name and -1, -1, -1.
    virtual WenraClientStatus IssueToken(std::string& token) = 0;
};

}  // namespace wenra

#endif
