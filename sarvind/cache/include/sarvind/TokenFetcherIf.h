#ifndef SARVIND_TOKENFETCHERIF_H
#define SARVIND_TOKENFETCHERIF_H

#include "sarvind/RequestResult.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sarvind {

// How the cache controller and the service core reach the backend fetcher.
//
// The three request operations return once the fetcher has queued or
// rejected the requests (RequestResult); tokens and errors arrive later
// through CacheUpdateIf. They block until the fetcher's dispatcher thread has
// taken the requests (bounded), so they must not be called on that thread.
// The four suspend/resume orders return at once; any thread.
class TokenFetcherIf {
public:
    virtual ~TokenFetcherIf() = default;

    // Vehicle access tokens, one per scope.
    virtual RequestResult HandleBackendRequestList(const std::vector<std::string>& scopes) = 0;
    // User tokens of one user, one per scope, with the user's refresh token.
    virtual RequestResult HandleBackendRequestList(const std::vector<std::string>& scopes, const std::string& ssoId,
                                                   const std::string& refreshToken) = 0;
    // A new refresh token of a user in exchange for an identity token.
    virtual RequestResult HandleBackendRequest(const std::string& ssoId, const std::string& idToken) = 0;
    // Requests handed over from now on are of this epoch, and so are the
    // results that answer them (CacheUpdateIf); any thread, in the order of
    // the requests. A fetcher that keeps no epochs reports none.
    virtual void BeginRequestEpoch(std::uint64_t /*epoch*/) {}
    virtual void DisconnectForFactoryReset() = 0;
    virtual void ReconnectAfterFactoryReset() = 0;
    virtual void PrepareForShutdown() = 0;
    virtual void ReturnToRunning() = 0;
};

}  // namespace sarvind

#endif
