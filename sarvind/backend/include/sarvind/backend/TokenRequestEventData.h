#ifndef SARVIND_BACKEND_TOKENREQUESTEVENTDATA_H
#define SARVIND_BACKEND_TOKENREQUESTEVENTDATA_H

#include "sarvind/RequestResult.h"
#include "sarvind/backend/TokenRequest.h"

#include "fsm/FsmEventData.h"

#include <cstdint>
#include <future>
#include <string>
#include <vector>

namespace sarvind {
namespace backend {

// Payload of a token request event: made on the caller's thread, owned by the
// event queue and then by the state that takes it. Destroying it with the
// promise unfulfilled breaks the promise, which the waiting caller sees.
class TokenRequestEventData : public fsm::FsmEventData {
public:
    TokenRequestEventData(std::vector<std::string> scopes, std::string ssoid, std::string token)
        : mScopes(std::move(scopes)), mSsoid(std::move(ssoid)), mToken(std::move(token)) {}

    // The requests the payload stands for, in the order of its scopes: access
    // tokens without SSO id, user tokens with SSO id and scopes, one
    // refresh-token request with an SSO id and no scope; all of this epoch.
    std::vector<TokenRequest> Expand(std::uint64_t epoch) const;

    std::vector<std::string> mScopes;
    std::string mSsoid;
    std::string mToken;
    std::promise<RequestResult> mPromise;
};

}  // namespace backend
}  // namespace sarvind

#endif
