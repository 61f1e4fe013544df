#ifndef SARVIND_REFRESHTOKENMGMTORNALCACHE_H
#define SARVIND_REFRESHTOKENMGMTORNALCACHE_H

// The users and refresh tokens of "RefreshTokenManagement": one
// "refreshTokenMetadata" element per known user, kept in step with the token
// cache's users and the secure refresh-token storage. A refresh token is
// written to the storage only for a user the token cache knows.
//
// Owned by the cache controller, its only caller, on the message worker. No
// lock of its own: the token cache and the storage guard themselves. The data
// cache is looked up in the service locator for each operation; the notifier
// may be empty, and then nothing is announced.

#include "sarvind/OrnalCacheNotifierIf.h"
#include "sarvind/RefreshTokenMgmtOrnalCacheIf.h"
#include "sarvind/TokenCacheIf.h"
#include "sarvind/storage/SecureStorageUpdateIf.h"

#include "Ornal/DBData/XObject.h"

#include <Poco/JSON/Object.h>
#include <Poco/SharedPtr.h>

#include <memory>
#include <string>
#include <vector>

namespace sarvind {

class RefreshTokenMgmtOrnalCache : public RefreshTokenMgmtOrnalCacheIf {
public:
    using XObjectList = std::vector<Poco::SharedPtr<Ornal::DBData::XObject>>;

    // The storage outlives this object.
    RefreshTokenMgmtOrnalCache(std::shared_ptr<TokenCacheIf> tokenCache, std::shared_ptr<OrnalCacheNotifierIf> notifier,
                               storage::SecureStorageUpdateIf& secureStorage);
    ~RefreshTokenMgmtOrnalCache() override;
    RefreshTokenMgmtOrnalCache(const RefreshTokenMgmtOrnalCache&) = delete;
    RefreshTokenMgmtOrnalCache& operator=(const RefreshTokenMgmtOrnalCache&) = delete;

    // Adds the users not known yet; users missing from the list stay. From
    // the first list on (an empty one too), stored tokens of users not
    // known are obsolete.
    void SetUsers(std::shared_ptr<std::vector<std::string>> users) override;
    void AddUsers(std::shared_ptr<std::vector<std::string>> users) override;
    bool SetActiveUser(const std::string& ssoId) override;
    void DeactivateUser() override;
    // Also removes the user's stored refresh token.
    void DeleteUser(const std::string& ssoId) override;
    // Leaves the stored refresh tokens alone.
    void DeleteAllUsers() override;
    // True when the token reached the user's element. Nothing is stored for
    // a user the token cache does not know.
    bool SetRefreshToken(const std::string& ssoId, const std::string& refreshToken, int lifetime) override;
    bool SetRefreshTokenError(const std::string& ssoId, BackendStatusCode code,
                              const std::string& errorText) override;
    // The tokens the storage loaded at start-up.
    void SetRefreshTokens(std::shared_ptr<std::vector<RefreshTokenObject>> tokens) override;
    bool GetAllRtmObjects(Poco::JSON::Array::Ptr array) override;

private:
    void NotifyResourceUpdate();
    static void UpdateJsonWithRefreshToken(Poco::JSON::Object::Ptr json, const RefreshTokenObject& record);
    bool UpdateObjectToOrnalCache(Ornal::DBData::XObject& element, Poco::JSON::Object::Ptr json, bool silent);
    bool GetUserXObject(const std::string& ssoId, Ornal::DBData::XObject& element);
    void DeleteUserXObject(const std::string& ssoId);
    static void SetCompiledData(const XObjectList& elements, Poco::JSON::Array::Ptr array);
    bool UpdateUserStatusToOrnalCache(Ornal::DBData::XObject& element, bool active);
    bool AddObjectToOrnalCache(Ornal::DBData::XObject& element, const std::string& ssoId,
                               const RefreshTokenObject& record);
    bool AddUserToCaches(const std::string& ssoId, const RefreshTokenObject& record);
    bool SetUser(const std::string& ssoId);
    bool UpdateRefreshTokenToCaches(const RefreshTokenObject& record);

    std::shared_ptr<TokenCacheIf> mTokenCache;
    std::shared_ptr<OrnalCacheNotifierIf> mNotifier;
    storage::SecureStorageUpdateIf& mSecureStorage;
    // A users list arrived: "no users known" then means the vehicle has
    // none, not that nobody said yet.
    bool mUsersListed = false;
};

}  // namespace sarvind

#endif
