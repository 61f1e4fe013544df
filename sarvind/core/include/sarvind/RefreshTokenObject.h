#ifndef SARVIND_REFRESHTOKENOBJECT_H
#define SARVIND_REFRESHTOKENOBJECT_H

#include <cstdint>
#include <string>

namespace sarvind {

// One user's refresh token as it travels between the secure storage, the
// cache controller, the token cache and the refresh-token management data.
// A plain copyable record; an empty one has three empty texts and lifetime 0.
// The refresh token is a secret: it is never logged.
struct RefreshTokenObject {
    std::string ssoId;
    std::string refreshToken;
    // ISO 8601 date-time in UTC, as utils::CreateExpiryDate writes it.
    std::string expiryDate;
    std::int32_t refreshTokenLifetime = 0;  // seconds
};

inline bool operator==(const RefreshTokenObject& a, const RefreshTokenObject& b) {
    return a.ssoId == b.ssoId && a.refreshToken == b.refreshToken && a.expiryDate == b.expiryDate &&
           a.refreshTokenLifetime == b.refreshTokenLifetime;
}

inline bool operator!=(const RefreshTokenObject& a, const RefreshTokenObject& b) {
    return !(a == b);
}

}  // namespace sarvind

#endif
