#ifndef SARVIND_OID_SCOPE_OIDSCOPE_H
#define SARVIND_OID_SCOPE_OIDSCOPE_H

#include <cstdint>
#include <string>

namespace sarvind {
namespace oid_scope {

// The authentication level of an OID's tokens, numbered as the token cache's
// TokenAuthLevel.
enum AuthLevel : std::int32_t {
    kVehicle = 0,
    kPersonalized = 1,
};

// One entry of the OID/scope list: a token OID, its OAuth scope and level.
struct OidScope {
    std::string oid;
    std::string scope;
    AuthLevel authLevel = kVehicle;
};

inline bool operator==(const OidScope& a, const OidScope& b) {
    return a.oid == b.oid && a.scope == b.scope && a.authLevel == b.authLevel;
}

}  // namespace oid_scope
}  // namespace sarvind

#endif
