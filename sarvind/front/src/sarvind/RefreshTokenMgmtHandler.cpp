/*
 * Answers web requests on refresh tokens: a GET lists the metadata of the users, and a POST hands
 * in an identity token to request a refresh token. Both go through Admit, which checks the path,
 * the resource and the caller before either touches the request's content. The data itself comes
 * from the cache access object given to SetCallbacks. The returned number is the HTTP status; a
 * body is set only on some paths.
 */
#include "sarvind/RefreshTokenMgmtHandler.h"

#include "sarvind/SVNDAnswers.h"
#include "sarvind/SVNDAuthenticatorIf.h"
#include "sarvind/SVNDServiceNames.h"
#include "sarvind/SVNDxObjectKeys.h"
#include "sarvind/utils/SVNDUtils.h"

#include "Global/ServiceLocator.h"
#include "Ornal/Command/UrlPath.h"
#include "lumo_logging/LUMOLogging.h"
#include "lumo_logging/LogEscape.h"

#include <Poco/JSON/Array.h>

namespace sarvind {

namespace {

using lumo_logging::LUMOLogging;
using Ornal::Command::HttpRequest;
using Ornal::Command::HttpResponse;
using Ornal::Command::UrlPath;
namespace keys = SVNDxObjectKeys;

const char* const kNotAllowed = "HTTP403 - Request is not allowed";

}  // namespace

// Must be called before requests can be served: with no cache access set, a request that gets as
// far as the cache is answered with 500.
void RefreshTokenMgmtHandler::SetCallbacks(std::shared_ptr<CacheAccessIf> cacheAccess) {
    mCacheAccess = std::move(cacheAccess);
}

void RefreshTokenMgmtHandler::SetErrorMessage(HttpResponse& response, int status, const std::string& text) const {
    answers::SetErrorResponse(response, status, text);
}

// The order of the tests decides which status wins. A PUT on an unknown resource gives 404,
// because the resource is tested before the method, while a PUT on a known one gives 403.
int RefreshTokenMgmtHandler::InspectHttpRequest(const HttpRequest& request) const {
    const UrlPath& path = request.getUrlPath();
    if (!path.isValid()) {
        LUMOLogging::LogInfo("RefreshTokenMgmtHandler::InspectHttpRequest: URL path invalid");
        return 400;
    }
    if (path.getResource() != RESOURCE_IDENTITY_TOKENS && path.getResource() != RESOURCE_REFRESH_TOKEN_METADATA) {
        LUMOLogging::LogInfo("RefreshTokenMgmtHandler::InspectHttpRequest: invalid resource");
        return 404;
    }
    const std::string& method = request.getHttpRequest().getMethod();
    if (method != "GET" && method != "POST") {
        LUMOLogging::LogInfo("RefreshTokenMgmtHandler::InspectHttpRequest: method FORBIDDEN");
        return 403;
    }
    // Only the resource as a whole can be asked for; a path of any other kind is refused.
    if (path.getCharacteristic() != UrlPath::RESOURCE) {
        LUMOLogging::LogInfo("RefreshTokenMgmtHandler::InspectHttpRequest: characteristics FORBIDDEN");
        return 403;
    }
    return 200;
}

// Returns 200 when the caller may go on, and any other value is the final status. Only after 200
// does check hold the authenticator's verdict, and that may still be a refusal: OnGet and OnPost
// must test it themselves, since they word the refusal differently.
int RefreshTokenMgmtHandler::Admit(const HttpRequest& request, HttpResponse& response,
                                   const char* refusedResource, SecurityCheckResult& check) const {
    const int inspected = InspectHttpRequest(request);
    if (inspected != 200) {
        return inspected;
    }
    // InspectHttpRequest accepts both resources for both methods; the pairing is made here, where
    // each method names the resource it does not serve.
    if (request.getUrlPath().getResource() == refusedResource) {
        SetErrorMessage(response, 403, kNotAllowed);
        return 403;
    }
    Poco::SharedPtr<SVNDAuthenticatorIf> authenticator = FindAuthenticator();
    if (!authenticator) {
        return 500;
    }
    check = authenticator->processRTMSecurityCheck(request);
    // This verdict is answered here with 400, so the callers only have to tell ALLOWED from the
    // rest.
    if (check == NO_FQN) {
        SetErrorMessage(response, 400, "HTTP400 - Bad Request");
        return 400;
    }
    return 200;
}

int RefreshTokenMgmtHandler::OnGet(const HttpRequest& request, HttpResponse& response) const {
    LUMOLogging::LogInfo("RefreshTokenMgmtHandler::OnGet");
    // Starts as a refusal, so nothing is granted unless Admit writes another verdict.
    SecurityCheckResult check = NOT_ALLOWED;
    const int admitted = Admit(request, response, RESOURCE_IDENTITY_TOKENS, check);
    if (admitted != 200) {
        return admitted;
    }
    if (check != ALLOWED) {
        SetErrorMessage(response, 403, "HTTP403 - Client is not authorized to request the resource");
        return 403;
    }
    if (!request.getUrlPath().getQueryParameters().empty()) {
        LUMOLogging::LogInfo("RefreshTokenMgmtHandler::OnGet: query not supported");
        return 200;
    }
    if (!mCacheAccess) {
        return 500;
    }
    // The list is filled first and placed in the response only when that succeeded, so a failure
    // never sends a partial listing.
    Poco::JSON::Array::Ptr list = new Poco::JSON::Array();
    if (!mCacheAccess->GetAllRtmObjects(list)) {
        return 500;
    }
    Poco::JSON::Object::Ptr answer = new Poco::JSON::Object();
    answer->set("data", list);
    answer->set(keys::KEY_STATUS, keys::VALUE_OK);
    response.setDataFromObject(answer);
    LUMOLogging::LogInfo("RefreshTokenMgmtHandler::OnGet: " + utils::HttpCodeToHttpStatusString(200));
    return 200;
}

int RefreshTokenMgmtHandler::OnPost(const HttpRequest& request, HttpResponse& response) const {
    LUMOLogging::LogInfo("RefreshTokenMgmtHandler::OnPost");
    SecurityCheckResult check = NOT_ALLOWED;
    const int admitted = Admit(request, response, RESOURCE_REFRESH_TOKEN_METADATA, check);
    if (admitted != 200) {
        return admitted;
    }
    if (check != ALLOWED) {        // This answer names the URI and carries no "status" member; clients
        // of this service expect exactly that shape.
        Poco::JSON::Object::Ptr refusal = new Poco::JSON::Object();
        refusal->set(keys::KEY_URI, request.getUri().toString());
        refusal->set(keys::KEY_CODE, 403);
        refusal->set("message", "HTTP403 - Client is not authorized to request the resource ");
        response.setDataFromObject(refusal);
        return 403;
    }
    // The body carries an identity token: it is never logged, not even when
    // it is malformed (the parser logs its length only).
    const Poco::JSON::Object::Ptr body = request.asJson();
    // A missing member and an empty one are answered differently: a body without the token member
    // gets 403 here, while one whose token is "" passes this test and gets 400 below.
    if (body.isNull() || !body->has(keys::KEY_SSOID_LOWERCASE) || !body->has(keys::KEY_TOKEN)) {
        LUMOLogging::LogInfo("RefreshTokenMgmtHandler::OnPost: " + utils::HttpCodeToHttpStatusString(403));
        return 403;
    }
    // The conversion also accepts a member that is not text, so a numeric id 42 becomes "42".
    const std::string ssoId = body->get(keys::KEY_SSOID_LOWERCASE).convert<std::string>();
    const std::string identityToken = body->get(keys::KEY_TOKEN).convert<std::string>();
    if (ssoId.empty() || identityToken.empty()) {
        LUMOLogging::LogInfo("RefreshTokenMgmtHandler::OnPost: " + utils::HttpCodeToHttpStatusString(400) +
                             ", empty parameter(s)");
        SetErrorMessage(response, 400, "HTTP400 - Missing parameter(s)");
        return 400;
    }
    if (!mCacheAccess) {
        return 500;
    }
    const RequestResult result = mCacheAccess->RequestRefreshToken(ssoId, identityToken);
    if (result.mCode == kSuccess) {
        // The id comes from the request body, so it is escaped before it enters the log. The
        // response carries no token, only status 201.
        LUMOLogging::LogInfo("RefreshTokenMgmtHandler::OnPost: " + utils::HttpCodeToHttpStatusString(201) +
                             ", SSOID: " + lumo_logging::EscapeForLog(ssoId));
        return 201;
    }
    const int status = utils::ResultCode2HTTPStatus(static_cast<ResultCode>(result.mCode));
    LUMOLogging::LogInfo("RefreshTokenMgmtHandler::OnPost: failed with error: " +
                         utils::HttpCodeToHttpStatusString(status) + ", SSOID: " + lumo_logging::EscapeForLog(ssoId));
    // Only an unknown user gets an explaining body; other failures return the status alone.
    if (status == 404) {
        SetErrorMessage(response, 404, "HTTP404 - Unknown user " + ssoId);
    }
    return status;
}

}  // namespace sarvind
