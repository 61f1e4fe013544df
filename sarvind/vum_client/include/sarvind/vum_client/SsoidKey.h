#ifndef SARVIND_VUM_CLIENT_SSOIDKEY_H
#define SARVIND_VUM_CLIENT_SSOIDKEY_H

// The form by which the token service keys a user. A single-sign-on id is a
// UUID, the same whatever the case of its letters, so its ASCII letters are
// lowered (a text that is no UUID stays no UUID). Every single-sign-on id
// that comes in (a users answer's "ssoId", the active user, a request's
// "ssoid") is keyed through this before it is compared with another, so
// that two forms of one id are never taken for two users. A key that is no
// UUID names nobody the token service keeps (IsSsoidKey).

#include <cstddef>
#include <string>

namespace sarvind {
namespace vum_client {

inline std::string CanonicalSsoid(std::string ssoId) {
    for (char& c : ssoId) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return ssoId;
}

// True for a key the token service keeps a user under: a UUID in lower case,
// 8-4-4-4-12 hexadecimal digits. The client reads an "ssoId" that keys to
// anything else as unread, not as a user, since the caches would drop it.
inline bool IsSsoidKey(const std::string& key) {
    constexpr std::size_t kLength = 36;
    if (key.size() != kLength) {
        return false;
    }
    for (std::size_t i = 0; i < kLength; ++i) {
        const char c = key[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') {
                return false;
            }
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

}  // namespace vum_client
}  // namespace sarvind

#endif
