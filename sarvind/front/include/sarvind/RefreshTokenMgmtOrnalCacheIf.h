#ifndef SARVIND_REFRESHTOKENMGMTORNALCACHEIF_H
#define SARVIND_REFRESHTOKENMGMTORNALCACHEIF_H

// The users and refresh tokens of "RefreshTokenManagement": one
// "refreshTokenMetadata" element per known user, kept in step with the token
// cache and the secure refresh-token storage. The cache controller is the
// only caller, on the message worker.

#include "sarvind/RefreshTokenObject.h"
#include "sarvind/RequestResult.h"

#include <Poco/JSON/Array.h>

#include <memory>
#include <string>
#include <vector>

namespace sarvind {

class RefreshTokenMgmtOrnalCacheIf {
public:
    virtual ~RefreshTokenMgmtOrnalCacheIf() = default;
    // The whole list of users: the caller deletes the others.
    virtual void SetUsers(std::shared_ptr<std::vector<std::string>> users) = 0;
    // Users known to be listed, in a list that may not be whole: added when
    // unknown, and the refresh tokens stored for others are not taken as
    // obsolete on that account.
    virtual void AddUsers(std::shared_ptr<std::vector<std::string>> users) = 0;
    // True when the user's element now shows the user as active.
    virtual bool SetActiveUser(const std::string& ssoId) = 0;
    virtual void DeactivateUser() = 0;
    virtual void DeleteUser(const std::string& ssoId) = 0;
    virtual void DeleteAllUsers() = 0;
    virtual bool SetRefreshToken(const std::string& ssoId, const std::string& refreshToken, int lifetime) = 0;
    virtual bool SetRefreshTokenError(const std::string& ssoId, BackendStatusCode code,
                                      const std::string& errorText) = 0;
    virtual void SetRefreshTokens(std::shared_ptr<std::vector<RefreshTokenObject>> tokens) = 0;
    virtual bool GetAllRtmObjects(Poco::JSON::Array::Ptr array) = 0;
};

}  // namespace sarvind

#endif
