#ifndef SARVIND_BACKEND_TOKENREQUESTQUEUE_H
#define SARVIND_BACKEND_TOKENREQUESTQUEUE_H

#include "sarvind/backend/TokenRequest.h"

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>

namespace sarvind {
namespace backend {

// The requests that wait for the backend, oldest first. Push does not test
// for duplicates; the handler tests with Contains first, which an index keeps
// constant-time however long the queue grows. No lock: the backend request
// handler's dispatcher thread is its only user.
class TokenRequestQueue {
public:
    bool Contains(const TokenRequest& request) const;
    bool IsEmpty() const;
    std::size_t Size() const;
    // The oldest request; the queue must not be empty.
    const TokenRequest& Front() const;
    void Push(TokenRequest request);
    // Removes and returns the oldest request; the queue must not be empty.
    TokenRequest Pop();
    // Every queued request of the grant type and SSO id gets the token; order
    // and count stay.
    void ReplaceTokens(TokenRequest::GrantType grantType, const std::string& ssoid, const std::string& token);
    void Clear();

private:
    void Index(const TokenRequest& request);
    void Unindex(const TokenRequest& request);

    std::deque<TokenRequest> mRequests;
    // How many queued requests equal each key.
    std::unordered_map<TokenRequest, std::size_t, TokenRequestHash> mIndex;
};

}  // namespace backend
}  // namespace sarvind

#endif
