#ifndef SARVIND_REQUESTRESULT_H
#define SARVIND_REQUESTRESULT_H

#include <string>
#include <vector>

namespace sarvind {

// The immediate answer of a token request operation: whether the requests
// were queued. Codes in the numbering of sarvind::ResultCode; the fetcher
// uses 0 (queued, empty message), 3 (rejected, empty message) and 4 (backend
// unavailable, "HTTP503 - " and the reason).
struct RequestResult {
    int mCode = 0;
    std::string mMessage;
};

// The tokens that the periodic expiry check asks the fetcher to renew:
// access tokens for the first list; user tokens for the second list, with the
// SSO id and refresh token, when both are set.
struct ExpiringScopes {
    std::vector<std::string> mAccessTokenScopes;
    std::vector<std::string> mUserTokenScopes;
    std::string mSsoid;
    std::string mRefreshToken;
};

// Why a refresh-token request failed, as the cache records it. The fetcher
// reports every failed refresh-token request as a backend error; the other
// reasons belong to the cache's own checks.
enum BackendStatusCode : int {
    kBackendStatusNoError = 0,
    kBackendStatusBackendError = 1,
};

}  // namespace sarvind

#endif
