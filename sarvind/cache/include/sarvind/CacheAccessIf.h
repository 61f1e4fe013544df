#ifndef SARVIND_CACHEACCESSIF_H
#define SARVIND_CACHEACCESSIF_H

#include "sarvind/RequestResult.h"
#include "sarvind/ResultCode.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <string>

namespace sarvind {

// Status of one OID's token as the resource handlers show it.
struct TokenStatus {
    int mStatusCode = 0;
    std::string mErrorText;
};

// How the resource handlers (on the web framework's message worker) and the
// subscription handlers (on the web subscription thread) read and change the
// token state. Implemented by the cache controller; no operation waits for
// the backend.
class CacheAccessIf {
public:
    // GetTokenStatus's status code for an OID the token cache does not know.
    static const int INTERNAL_ERROR = -1;

    virtual ~CacheAccessIf() = default;

    virtual std::string GetOidForUuid(const std::string& resource, const std::string& uuid) = 0;
    virtual Poco::JSON::Object::Ptr GetTokenData(const std::string& resource, const std::string& oid) = 0;
    virtual ResultCode DeleteToken(const std::string& resource, const std::string& uuid) = 0;
    virtual bool GetAllRtmObjects(Poco::JSON::Array::Ptr array) = 0;
    virtual ResultCode HasUser(const std::string& ssoId) = 0;
    virtual std::string GetActiveUser() = 0;
    virtual bool IsDeleteAllowed(const std::string& oid) = 0;
    virtual TokenStatus GetTokenStatus(const std::string& oid) = 0;
    // ssoId empty for a vehicle token.
    virtual ResultCode HasOid(const std::string& oid, const std::string& ssoId) = 0;
    virtual void InitFactoryResetData() = 0;
    virtual bool GetFactoryResetData(Poco::JSON::Object::Ptr object) = 0;
    virtual bool HandleFactoryReset() = 0;
    virtual RequestResult RequestToken(const std::string& oid, const std::string& ssoId) = 0;
    virtual RequestResult RequestRefreshToken(const std::string& ssoId, const std::string& idToken) = 0;
    virtual bool EnableSubscription(const std::string& resource, const std::string& uuid) = 0;
    // The subscription that EnableSubscription let pass has been accepted:
    // only now is a missing token asked for, since a subscription can still
    // be refused after its check.
    virtual void SubscriptionAccepted(const std::string& resource, const std::string& uuid) = 0;
    virtual void DisableSubscription(const std::string& resource, const std::string& uuid) = 0;
};

}  // namespace sarvind

#endif
