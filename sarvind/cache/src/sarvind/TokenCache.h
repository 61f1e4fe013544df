#ifndef SARVIND_TOKENCACHE_H
#define SARVIND_TOKENCACHE_H

#include "sarvind/TokenCacheIf.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace sarvind {

// The one implementation of TokenCacheIf. Three tables, each behind its own
// mutex; no operation holds two of them at once, so there is no lock order.
class TokenCache : public TokenCacheIf {
public:
    explicit TokenCache(unsigned short tokenExpiryHorizon);

    ResultCode AddOid(const std::string& oid, const std::string& scope, TokenAuthLevel level) override;
    bool HasOid(const std::string& oid) override;
    bool IsVehicleOid(const std::string& oid) override;
    bool IsOidCacheEmpty() override;
    std::string GetScope(const std::string& oid) override;
    ResultCode UpdateToken(const std::string& scope, TokenAuthLevel level, TokenCacheObj obj) override;
    ResultCode SetValidToken(const std::string& scope, TokenAuthLevel level, std::string token,
                             int lifetime) override;
    void SetTokenError(const std::string& scope, TokenAuthLevel level, std::string errorText,
                       int statusCode) override;
    void InvalidateToken(const std::string& scope, TokenAuthLevel level) override;
    std::string GetValidToken(const std::string& scope, TokenAuthLevel level) override;
    std::string GetToken(const std::string& scope, TokenAuthLevel level) override;
    ResultCode UpdateSubscription(const std::string& oid, bool enable) override;
    bool GetMetadata(const std::string& oid, MetadataObj& metadata) override;
    std::vector<std::string> GetExpiringScopes(TokenAuthLevel level) override;
    std::set<std::string> GetOidList(const std::string& scope) override;
    std::set<std::string> GetSubscribedOidList(const std::string& scope) override;
    void ClearAllTokens() override;
    ResultCode AddUser(const std::string& ssoId) override;
    void DeleteUser(const std::string& ssoId) override;
    std::vector<std::string> GetUsers() override;
    void DeleteAllUsers() override;
    bool UpdateRefreshToken(const RefreshTokenObject& obj) override;
    bool SetValidRefreshToken(const std::string& ssoId, std::string refreshToken, std::string expiryDate,
                              int lifetime) override;
    bool InvalidateRefreshToken(const std::string& ssoId) override;
    std::string GetRefreshToken(const std::string& ssoId) override;
    ResultCode SetActiveUser(const std::string& ssoId) override;
    std::string GetActiveUser() override;
    void DeactivateUser() override;
    bool HasUser(const std::string& ssoId) override;
    void ClearUserSubscriptions() override;
    void DeleteUserTokens() override;
    std::vector<std::string> GetUserTokenOids() override;
    std::set<std::string> GetAllOids() override;
    void DeleteOid(const std::string& oid) override;

    // Clears the active flag of every user but ssoId; the caller holds
    // mUserMutex.
    void ClearActiveUser(const std::string& ssoId);

    struct OidMetadataObj {
        std::string mScope;
        std::uint16_t mSubscriptionCount = 0;
        bool mPersonalized = false;
    };

    struct InternalRefreshTokenObject {
        std::string mRefreshToken;
        std::string mExpiryDate;
        int mLifetime = 0;
        bool mActive = false;
    };

private:
    using Clock = std::chrono::steady_clock;
    // Scope and kind (true: personalised).
    using TokenKey = std::pair<std::string, bool>;
    using TokenEntry = std::pair<TokenCacheObj, Clock::time_point>;

    // The OIDs of the scope (none for the empty scope), in ascending order.
    std::set<std::string> OidsOfScope(const std::string& scope, bool subscribedOnly);
    // How long before its expiry a token of this lifetime (seconds) is due
    // for renewal and no longer served.
    Clock::duration HorizonOf(int lifetime) const;
    // Inserts or replaces the entry; true when it was new.
    bool StoreToken(const TokenKey& key, TokenCacheObj obj, Clock::time_point expiry);

    std::map<std::string, OidMetadataObj> mOids;
    std::map<TokenKey, TokenEntry> mTokens;
    std::map<std::string, InternalRefreshTokenObject> mUsers;
    std::mutex mOidMutex;    // guards mOids
    std::mutex mTokenMutex;  // guards mTokens
    std::mutex mUserMutex;   // guards mUsers
    const std::uint16_t mTokenExpiryHorizon;  // seconds
};

}  // namespace sarvind

#endif
