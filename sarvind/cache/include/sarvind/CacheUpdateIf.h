#ifndef SARVIND_CACHEUPDATEIF_H
#define SARVIND_CACHEUPDATEIF_H

#include "sarvind/RequestResult.h"

#include <string>

namespace sarvind {

// How the backend fetcher hands results and failures to the cache
// controller. The fetcher calls every operation on the program's event
// dispatcher thread. The six result operations never block: the
// implementation copies the arguments onto its own thread and returns whether
// it took them (false: the result was dropped). Error texts begin with "HTTP"
// and the status.
//
// The controller's own Start, Stop, PlaStateChanged and CheckHealthStatus
// are declared on the implementing class: the fetcher never calls them.
class CacheUpdateIf {
public:
    virtual ~CacheUpdateIf() = default;

    virtual bool SetToken(const std::string& scope, const std::string& accessToken, int lifetime) = 0;
    virtual bool SetTokenError(const std::string& scope, int errorCode, const std::string& errorText) = 0;
    virtual bool SetUserToken(const std::string& scope, const std::string& ssoId, const std::string& token,
                              int lifetime) = 0;
    virtual bool SetUserTokenError(const std::string& scope, const std::string& ssoId, int errorCode,
                                   const std::string& errorText) = 0;
    virtual bool SetRefreshToken(const std::string& ssoId, const std::string& refreshToken, int lifetime) = 0;
    virtual bool SetRefreshTokenError(const std::string& ssoId, BackendStatusCode code,
                                      const std::string& errorText) = 0;
    // The fetcher's periodic expiry check: the tokens the fetcher shall
    // request itself.
    virtual ExpiringScopes UpdateExpiredTokens() = 0;
};

}  // namespace sarvind

#endif
