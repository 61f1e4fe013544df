#ifndef SARVIND_VUM_CLIENT_SSOIDKEY_H
#define SARVIND_VUM_CLIENT_SSOIDKEY_H

// The form by which the token service keys a user. A single-sign-on id is a
// UUID, the same whatever the case of its letters, so its ASCII letters are
// lowered (a text that is no UUID stays no UUID). Every single-sign-on id
// that comes in (a users answer's "ssoId", the active user, a request's
// "ssoid") is keyed through this before it is compared with another, so
// that two forms of one id are never taken for two users.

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

}  // namespace vum_client
}  // namespace sarvind

#endif
