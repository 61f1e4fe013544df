#ifndef SARVIND_BACKEND_TOKENREQUEST_H
#define SARVIND_BACKEND_TOKENREQUEST_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace sarvind {
namespace backend {

// One backend token request. The grant types are numbered like those of the
// backend's token request message, into which they are copied unchanged.
struct TokenRequest {
    enum GrantType : std::int32_t {
        kClientCredentials = 0,  // access token: scope
        kRefreshToken = 1,       // user token: scope, refresh token, SSO id
        kIdToken = 2,            // refresh token: identity token, SSO id
    };

    TokenRequest() = default;
    TokenRequest(GrantType grantType, std::string scope, std::string token, std::string ssoid)
        : mGrantType(grantType), mScope(std::move(scope)), mToken(std::move(token)), mSsoid(std::move(ssoid)) {}

    GrantType mGrantType = kClientCredentials;
    std::string mScope;  // empty for a refresh-token request
    std::string mToken;  // refresh or identity token; empty for an access token
    std::string mSsoid;  // empty for an access token
    // The epoch it was made in, reported with its results: the same request
    // of an older epoch is another request.
    std::uint64_t mEpoch = 0;

    bool operator==(const TokenRequest& other) const {
        return mGrantType == other.mGrantType && mScope == other.mScope && mToken == other.mToken &&
               mSsoid == other.mSsoid && mEpoch == other.mEpoch;
    }
    bool operator!=(const TokenRequest& other) const { return !(*this == other); }
};

struct TokenRequestHash {
    std::size_t operator()(const TokenRequest& request) const;
};

}  // namespace backend
}  // namespace sarvind

#endif
