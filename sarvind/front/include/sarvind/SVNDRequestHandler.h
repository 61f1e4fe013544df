#ifndef SARVIND_SVNDREQUESTHANDLER_H
#define SARVIND_SVNDREQUESTHANDLER_H

// The resource handler of "tokenmanagement": GET of the token of one OID on
// "accessTokens" (vehicle) or "userTokens" (with the user's "ssoid"), and
// DELETE of one element's token ("$fields=token"), which drops it and lets
// the service fetch a new one. Authenticates every client for the OID.
//
// Created once by the web-interface controller and found by the HTTP
// request handler in the service locator. Runs on the message worker only.

#include "sarvind/CacheAccessIf.h"

#include "Ornal/Command/HttpRequest.h"
#include "Ornal/Command/HttpResponse.h"

#include <Poco/JSON/Object.h>
#include <Poco/URI.h>

#include <memory>
#include <string>

namespace sarvind {

class SVNDRequestHandler {
public:
    using QueryParameters = Poco::URI::QueryParameters;

    SVNDRequestHandler() = default;

    void SetCallbacks(std::shared_ptr<CacheAccessIf> cacheAccess);

    // Each returns the HTTP status of the answer and writes its own body.
    int OnGet(const Ornal::Command::HttpRequest& request, Ornal::Command::HttpResponse& response);
    int OnDelete(const Ornal::Command::HttpRequest& request, Ornal::Command::HttpResponse& response);

    int InspectHttpRequest(const Ornal::Command::HttpRequest& request, Ornal::Command::HttpResponse& response) const;
    bool HasQueryParamOid(const QueryParameters& query) const;
    bool HasQueryParamOidSsoid(const QueryParameters& query) const;
    bool HasQueryParamToken(const QueryParameters& query) const;
    bool CheckOidFromTokenCache(const std::string& oid, Poco::JSON::Object::Ptr object,
                                const std::string& ssoId);
    bool CheckUserError(Ornal::Command::HttpResponse& response, const std::string& oid, const std::string& ssoId);

    void SetErrorJsonObj(Poco::JSON::Object::Ptr object, const std::string& text, int code) const;
    void SetErrorResponse(Ornal::Command::HttpResponse& response, int status, const std::string& text) const;
    void SetJsonObj(Poco::JSON::Object::Ptr outer, const Poco::JSON::Object::Ptr& element) const;
    void Set200ErrorResponse(Ornal::Command::HttpResponse& response, const std::string& oid,
                             const std::string& ssoId, const std::string& text, const std::string& statusCode) const;

private:
    std::shared_ptr<CacheAccessIf> mCacheAccess;
};

}  // namespace sarvind

#endif
