/*
 * Keeps token requests in arrival order beside an index that counts equal ones, so that Contains
 * needs no walk through the queue. Push, Pop and ReplaceTokens must change both together, or
 * Contains gives wrong answers. Expand turns one event into the single requests that such a queue
 * holds.
 */
#include "sarvind/backend/TokenRequestQueue.h"

#include "sarvind/backend/TokenRequestEventData.h"

#include <utility>

namespace sarvind {
namespace backend {

std::size_t TokenRequestHash::operator()(const TokenRequest& request) const {
    const std::hash<std::string> text;
    std::size_t seed = static_cast<std::size_t>(request.mGrantType);
    for (const std::string* field : {&request.mScope, &request.mToken, &request.mSsoid}) {
        seed ^= text(*field) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    }
    return seed;
}

bool TokenRequestQueue::Contains(const TokenRequest& request) const {
    return mIndex.count(request) != 0;
}

bool TokenRequestQueue::IsEmpty() const {
    return mRequests.empty();
}

std::size_t TokenRequestQueue::Size() const {
    return mRequests.size();
}

const TokenRequest& TokenRequestQueue::Front() const {
    return mRequests.front();
}

void TokenRequestQueue::Push(TokenRequest request) {
    // Index first: the move below may empty the strings that make up the key.
    Index(request);
    mRequests.push_back(std::move(request));
}

TokenRequest TokenRequestQueue::Pop() {
    TokenRequest request = std::move(mRequests.front());
    mRequests.pop_front();
    Unindex(request);
    return request;
}

void TokenRequestQueue::ReplaceTokens(TokenRequest::GrantType grantType, const std::string& ssoid,
                                      const std::string& token) {
    for (auto& request : mRequests) {
        if (request.mGrantType == grantType && request.mSsoid == ssoid && request.mToken != token) {
            // The token is part of the hash, so the old key must leave the index before the token
            // changes.
            Unindex(request);
            request.mToken = token;
            Index(request);
        }
    }
}

void TokenRequestQueue::Clear() {
    mRequests.clear();
    mIndex.clear();
}

void TokenRequestQueue::Index(const TokenRequest& request) {
    ++mIndex[request];
}

void TokenRequestQueue::Unindex(const TokenRequest& request) {
    const auto found = mIndex.find(request);
    // Contains tests for the entry, not its count, so the last equal request must erase it: after
    // two equal pushes, one Pop leaves 1 and the second removes the entry.
    if (found != mIndex.end() && --found->second == 0) {
        mIndex.erase(found);
    }
}

std::vector<TokenRequest> TokenRequestEventData::Expand(std::uint64_t epoch) const {
    std::vector<TokenRequest> requests;
    // Without an SSO id each scope gives one client-credentials request, and no scopes give an
    // empty result. With an id, each scope gives a refresh request, and no scopes give a single
    // ID-token request.
    if (mSsoid.empty()) {
        for (const auto& scope : mScopes) {
            requests.emplace_back(TokenRequest::kClientCredentials, scope, std::string(), std::string());
        }
    } else if (!mScopes.empty()) {
        for (const auto& scope : mScopes) {
            requests.emplace_back(TokenRequest::kRefreshToken, scope, mToken, mSsoid);
        }
    } else {
        requests.emplace_back(TokenRequest::kIdToken, std::string(), mToken, mSsoid);
    }
    for (TokenRequest& request : requests) {
        request.mEpoch = epoch;
    }
    return requests;
}

}  // namespace backend
}  // namespace sarvind
