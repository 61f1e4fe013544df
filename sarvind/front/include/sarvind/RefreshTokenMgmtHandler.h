#ifndef SARVIND_REFRESHTOKENMGMTHANDLER_H
#define SARVIND_REFRESHTOKENMGMTHANDLER_H

// The resource handler of "RefreshTokenManagement": GET of the users'
// refresh-token metadata ("refreshTokenMetadata") and POST of a user's
// identity token ("identityTokens"), which the backend exchanges for a
// refresh token. Only the online client is admitted. Neither a token nor a
// request body is ever logged.
//
// Created once by the web-interface controller; runs on the message worker.

#include "sarvind/CacheAccessIf.h"
#include "sarvind/SVNDAuthenticatorIf.h"

#include "Ornal/Command/HttpRequest.h"
#include "Ornal/Command/HttpResponse.h"

#include <memory>
#include <string>

namespace sarvind {

class RefreshTokenMgmtHandler {
public:
    RefreshTokenMgmtHandler() = default;

    void SetCallbacks(std::shared_ptr<CacheAccessIf> cacheAccess);

    int InspectHttpRequest(const Ornal::Command::HttpRequest& request) const;
    void SetErrorMessage(Ornal::Command::HttpResponse& response, int status, const std::string& text) const;
    int OnGet(const Ornal::Command::HttpRequest& request, Ornal::Command::HttpResponse& response) const;
    int OnPost(const Ornal::Command::HttpRequest& request, Ornal::Command::HttpResponse& response) const;

private:
    // What GET and POST check first: the inspection, the resource that the
    // method does not serve, and the client's identity. 200 with the
    // authentication's answer in check, else the status to answer.
    int Admit(const Ornal::Command::HttpRequest& request, Ornal::Command::HttpResponse& response,
              const char* refusedResource, SecurityCheckResult& check) const;

    std::shared_ptr<CacheAccessIf> mCacheAccess;
};

}  // namespace sarvind

#endif
