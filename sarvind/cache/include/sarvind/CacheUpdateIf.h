#ifndef SARVIND_CACHEUPDATEIF_H
#define SARVIND_CACHEUPDATEIF_H

#include "sarvind/RequestResult.h"

#include <cstdint>
#include <optional>
#include <string>

namespace sarvind {

// How the backend fetcher hands results and failures to the cache
// controller. The fetcher calls every operation on the program's event
// dispatcher thread. The six result operations never block: the
// implementation copies the arguments onto its own thread and returns whether
// it took them (false: the result was dropped). Error texts begin with "HTTP"
// and the status.
//
// Each result carries the epoch of the request it answers: the number of
// factory resets the controller had carried out when it made the request,
// which it tells the fetcher (TokenFetcherIf::BeginRequestEpoch) before
// handing over any request of a new epoch. A fetcher that is never told
// reports none, and the controller then judges by the newest request of the
// result's scope and user.
//
// The controller's own Start, Stop, PlaStateChanged and CheckHealthStatus
// are declared on the implementing class: the fetcher never calls them.
class CacheUpdateIf {
public:
    using RequestEpoch = std::optional<std::uint64_t>;

    virtual ~CacheUpdateIf() = default;

    virtual bool SetToken(const std::string& scope, const std::string& accessToken, int lifetime,
                          RequestEpoch epoch = std::nullopt) = 0;
    virtual bool SetTokenError(const std::string& scope, int errorCode, const std::string& errorText,
                               RequestEpoch epoch = std::nullopt) = 0;
    virtual bool SetUserToken(const std::string& scope, const std::string& ssoId, const std::string& token,
                              int lifetime, RequestEpoch epoch = std::nullopt) = 0;
    virtual bool SetUserTokenError(const std::string& scope, const std::string& ssoId, int errorCode,
                                   const std::string& errorText, RequestEpoch epoch = std::nullopt) = 0;
    virtual bool SetRefreshToken(const std::string& ssoId, const std::string& refreshToken, int lifetime,
                                 RequestEpoch epoch = std::nullopt) = 0;
    virtual bool SetRefreshTokenError(const std::string& ssoId, BackendStatusCode code, const std::string& errorText,
                                      RequestEpoch epoch = std::nullopt) = 0;
    // The fetcher's periodic expiry check: the tokens the fetcher shall
    // request itself.
    virtual ExpiringScopes UpdateExpiredTokens() = 0;
};

}  // namespace sarvind

#endif
