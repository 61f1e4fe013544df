#ifndef SARVIND_SVNDTOKENHANDLERIF_H
#define SARVIND_SVNDTOKENHANDLERIF_H

// The token elements of "tokenmanagement" in the data cache, kept in step
// with the token cache: one element per OID in "accessTokens" or
// "userTokens". The cache controller is the only caller, on the message
// worker (or under its mutex on the subscription thread); ReadTokenData also
// on a connection thread that holds a shared view of the worker and the
// controller's mutex shared.

#include "sarvind/RequestResult.h"

#include <Poco/JSON/Object.h>

#include <string>

namespace sarvind {

class SVNDTokenHandlerIf {
public:
    virtual ~SVNDTokenHandlerIf() = default;
    virtual void Stop() = 0;
    // True when every vehicle token element was cleared.
    virtual bool ClearAllTokensInOrnalCache() = 0;
    virtual void SetToken(const std::string& scope, const std::string& token, int lifetime) = 0;
    virtual void SetTokenError(const std::string& scope, int httpStatus, const std::string& errorText) = 0;
    virtual void SetUserToken(const std::string& scope, const std::string& ssoId, const std::string& token,
                              int lifetime) = 0;
    virtual void SetUserTokenError(const std::string& scope, const std::string& ssoId, int httpStatus,
                                   const std::string& errorText, BackendStatusCode code) = 0;
    virtual void DeleteUserTokens(const std::string& ssoId) = 0;
    // "" when the resource has no element with that UUID.
    virtual std::string GetOidForUuid(const std::string& resource, const std::string& uuid) = 0;
    // The element of the OID with the token handed out for it; the element
    // is brought to carry that token (written only when it does not yet).
    virtual Poco::JSON::Object::Ptr GetTokenData(const std::string& resource, const std::string& oid) = 0;
    // GetTokenData without the write: syncNeeded is set when the element
    // does not carry the token handed out yet, and SyncTokenData (on the
    // worker) must then bring it there. Writes nothing.
    virtual Poco::JSON::Object::Ptr ReadTokenData(const std::string& resource, const std::string& oid,
                                                  bool& syncNeeded) = 0;
    // Writes the token now handed out for the OID into its element, as
    // GetTokenData does, from a fresh read of both.
    virtual void SyncTokenData(const std::string& resource, const std::string& oid) = 0;
    virtual Poco::JSON::Object::Ptr GetElementData(const std::string& resource, const std::string& uuid) = 0;
    virtual void ClearTokenWithoutNotification(const std::string& oid, const std::string& scope,
                                               const std::string& ssoId) = 0;
    virtual void CreateXobject(const std::string& resource, const std::string& oid, const std::string& ssoId) = 0;
    virtual void RemoveOid(const std::string& oid) = 0;
};

}  // namespace sarvind

#endif
