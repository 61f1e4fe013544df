#ifndef SARVIND_TOKENCACHEIF_H
#define SARVIND_TOKENCACHEIF_H

#include "sarvind/RefreshTokenObject.h"
#include "sarvind/ResultCode.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace sarvind {

// Authorisation level of an OID: 0 vehicle, 1 personalised (user). Every
// value other than 1 counts as vehicle.
enum TokenAuthLevel : int {
    kTokenAuthVehicle = 0,
    kTokenAuthPersonalized = 1,
};

// The last backend answer for one scope: a valid token (status 200, lifetime
// above 0), or an empty token with the error text and HTTP status.
struct TokenCacheObj {
    std::string mToken;
    std::string mErrorText;
    int mStatusCode = 200;
    int mLifetime = 0;  // seconds
};

// What GetMetadata reports about one OID.
struct MetadataObj {
    std::string mErrorText;
    int mStatusCode = 0;
    std::uint16_t mSubscriptionCount = 0;
};

// The token service's in-memory record of OIDs, tokens and users; nothing
// of it is persisted. Created once by the cache controller and shared with
// the token element handler and the refresh-token management data.
//
// Every operation is safe on any thread: each table has its own mutex, and an
// operation that reads two tables takes them one after the other, never both.
//
// Token entries are kept per scope and per kind (vehicle or personalised): a
// user token and a vehicle token of the same scope are two entries, so that a
// user's token is never served for a vehicle OID or the other way round. The
// token operations therefore name the kind along with the scope.
class TokenCacheIf {
public:
    // The expiry horizon (seconds): a token that expires sooner is due for
    // renewal and no longer handed out as valid. A token whose whole
    // lifetime is not longer than the horizon has half its lifetime as its
    // horizon instead.
    static std::shared_ptr<TokenCacheIf> Create(unsigned short tokenExpiryHorizon);

    // The cache's own meanings of the shared result code numbers.
    static constexpr ResultCode kDone = static_cast<ResultCode>(0);
    static constexpr ResultCode kNotFound = static_cast<ResultCode>(2);
    static constexpr ResultCode kAlreadyPresent = static_cast<ResultCode>(3);
    static constexpr ResultCode kInvalidArgument = static_cast<ResultCode>(4);

    virtual ~TokenCacheIf() = default;

    // OID table.
    virtual ResultCode AddOid(const std::string& oid, const std::string& scope, TokenAuthLevel level) = 0;
    virtual bool HasOid(const std::string& oid) = 0;
    virtual bool IsVehicleOid(const std::string& oid) = 0;
    virtual bool IsOidCacheEmpty() = 0;
    virtual std::string GetScope(const std::string& oid) = 0;

    // Token table.
    virtual ResultCode UpdateToken(const std::string& scope, TokenAuthLevel level, TokenCacheObj obj) = 0;
    virtual ResultCode SetValidToken(const std::string& scope, TokenAuthLevel level, std::string token,
                                     int lifetime) = 0;
    virtual void SetTokenError(const std::string& scope, TokenAuthLevel level, std::string errorText,
                               int statusCode) = 0;
    virtual void InvalidateToken(const std::string& scope, TokenAuthLevel level) = 0;
    virtual std::string GetValidToken(const std::string& scope, TokenAuthLevel level) = 0;
    virtual std::string GetToken(const std::string& scope, TokenAuthLevel level) = 0;

    virtual ResultCode UpdateSubscription(const std::string& oid, bool enable) = 0;
    virtual bool GetMetadata(const std::string& oid, MetadataObj& metadata) = 0;
    // Scopes of subscribed OIDs of the level whose token is missing, empty or
    // expires within the horizon (persistent errors excepted), ascending.
    virtual std::vector<std::string> GetExpiringScopes(TokenAuthLevel level) = 0;
    virtual std::set<std::string> GetOidList(const std::string& scope) = 0;
    virtual std::set<std::string> GetSubscribedOidList(const std::string& scope) = 0;
    virtual void ClearAllTokens() = 0;

    // User table.
    virtual ResultCode AddUser(const std::string& ssoId) = 0;
    virtual void DeleteUser(const std::string& ssoId) = 0;
    virtual std::vector<std::string> GetUsers() = 0;
    virtual void DeleteAllUsers() = 0;
    virtual bool UpdateRefreshToken(const RefreshTokenObject& obj) = 0;
    virtual bool SetValidRefreshToken(const std::string& ssoId, std::string refreshToken,
                                      std::string expiryDate, int lifetime) = 0;
    virtual bool InvalidateRefreshToken(const std::string& ssoId) = 0;
    virtual std::string GetRefreshToken(const std::string& ssoId) = 0;
    virtual ResultCode SetActiveUser(const std::string& ssoId) = 0;
    virtual std::string GetActiveUser() = 0;
    virtual void DeactivateUser() = 0;
    virtual bool HasUser(const std::string& ssoId) = 0;

    virtual void ClearUserSubscriptions() = 0;
    virtual void DeleteUserTokens() = 0;
    virtual std::vector<std::string> GetUserTokenOids() = 0;
    virtual std::set<std::string> GetAllOids() = 0;
    virtual void DeleteOid(const std::string& oid) = 0;
};

}  // namespace sarvind

#endif
