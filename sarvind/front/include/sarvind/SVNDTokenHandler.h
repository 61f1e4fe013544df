#ifndef SARVIND_SVNDTOKENHANDLER_H
#define SARVIND_SVNDTOKENHANDLER_H

// The token elements of "tokenmanagement" in the served services' data
// cache, kept in step with the token cache: one element per OID in
// "accessTokens" (vehicle tokens) or "userTokens" (tokens of the active user).
// Changes of elements that WebSocket clients watch go out through the cache
// notifier.
//
// Owned by the cache controller, its only caller: on the message worker or,
// for the lookups, on the subscription thread, always under the controller's
// mutex, so no two operations overlap; but ReadTokenData, which writes
// nothing, may run on several connection threads at once under the shared
// side of that mutex and a shared view of the worker. Stop may come from any thread. The
// data cache is looked up in the service locator for each operation.

#include "sarvind/OrnalCacheNotifierIf.h"
#include "sarvind/SVNDTokenHandlerIf.h"
#include "sarvind/TokenCacheIf.h"

#include "Ornal/DBData/XObject.h"

#include <atomic>
#include <memory>
#include <set>
#include <string>

namespace sarvind {

class SVNDTokenHandler : public SVNDTokenHandlerIf {
public:
    SVNDTokenHandler(std::shared_ptr<TokenCacheIf> tokenCache, std::shared_ptr<OrnalCacheNotifierIf> notifier);
    ~SVNDTokenHandler() override;
    SVNDTokenHandler(const SVNDTokenHandler&) = delete;
    SVNDTokenHandler& operator=(const SVNDTokenHandler&) = delete;

    // Ends every loop over several OIDs or elements after the item in hand,
    // for good.
    void Stop() override;
    bool ClearAllTokensInOrnalCache() override;
    void SetToken(const std::string& scope, const std::string& token, int lifetime) override;
    void SetTokenError(const std::string& scope, int httpStatus, const std::string& errorText) override;
    void SetUserToken(const std::string& scope, const std::string& ssoId, const std::string& token,
                      int lifetime) override;
    void SetUserTokenError(const std::string& scope, const std::string& ssoId, int httpStatus,
                           const std::string& errorText, BackendStatusCode code) override;
    void DeleteUserTokens(const std::string& ssoId) override;
    std::string GetOidForUuid(const std::string& resource, const std::string& uuid) override;
    Poco::JSON::Object::Ptr GetTokenData(const std::string& resource, const std::string& oid) override;
    Poco::JSON::Object::Ptr ReadTokenData(const std::string& resource, const std::string& oid,
                                          bool& syncNeeded) override;
    void SyncTokenData(const std::string& resource, const std::string& oid) override;
    Poco::JSON::Object::Ptr GetElementData(const std::string& resource, const std::string& uuid) override;
    void ClearTokenWithoutNotification(const std::string& oid, const std::string& scope,
                                       const std::string& ssoId) override;
    void CreateXobject(const std::string& resource, const std::string& oid, const std::string& ssoId) override;
    void RemoveOid(const std::string& oid) override;

private:
    static std::string GetResource(const std::string& ssoId);
    static void SetErrorData(Poco::JSON::Object::Ptr json, const std::string& status,
                             const std::string& errorText);
    std::set<std::string> CreateOidList(const std::string& scope);
    // Stores the scope's entry of the level; an empty token keeps the error
    // of the entry that the OID (of that level; none: nothing kept) reads.
    void UpdateTokenCache(const std::string& oid, const std::string& scope, TokenAuthLevel level,
                          const std::string& token, int lifetime);
    bool SetTokenData(const std::string& resource, Poco::JSON::Object::Ptr json,
                      Ornal::DBData::XObject& element);
    bool WriteXobject(const std::string& resource, const std::string& oid, Ornal::DBData::XObject& element,
                      Poco::JSON::Object::Ptr json);
    // The first element of the resource whose attribute holds the value; the
    // missing line is logged (info) when there is none.
    bool FindXobject(const std::string& resource, const std::string& attribute, const std::string& value,
                     Ornal::DBData::XObject& element, const std::string& missing);
    bool ReadXobject(const std::string& resource, const std::string& oid, Ornal::DBData::XObject& element);
    static Poco::JSON::Object::Ptr CopyDataToJsonObj(const Ornal::DBData::XObject& element);
    // The answer for the OID's element: its data with the token handed out
    // (logs "found scope"); null when there is none.
    Poco::JSON::Object::Ptr TokenAnswer(const std::string& resource, const std::string& oid,
                                        Ornal::DBData::XObject& element, bool logScope);
    // ReadTokenData, leaving the element read in element.
    Poco::JSON::Object::Ptr ReadTokenData(const std::string& resource, const std::string& oid,
                                          Ornal::DBData::XObject& element, bool& syncNeeded);
    bool UpdateOrnalCacheWithEmptyTokens(const std::vector<Poco::SharedPtr<Ornal::DBData::XObject>>& elements);
    bool UpdateTokenError(const std::string& resource, const std::string& oid, const std::string& errorText,
                          BackendStatusCode code);
    void SaveTokenError(const std::string& scope, const std::string& ssoId, int httpStatus,
                        const std::string& errorText, BackendStatusCode code);
    bool UpdateToken(const std::string& resource, const std::string& oid, const std::string& token);
    void SaveToken(const std::string& scope, const std::string& ssoId, const std::string& token, int lifetime);

    std::shared_ptr<TokenCacheIf> mTokenCache;
    std::shared_ptr<OrnalCacheNotifierIf> mNotifier;
    std::atomic<bool> mStopped{false};
};

}  // namespace sarvind

#endif
