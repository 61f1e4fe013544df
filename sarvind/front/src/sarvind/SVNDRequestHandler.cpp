/*
 * Answers GET and DELETE for the access and user token resources. Both methods pass the request
 * through one shape check and ask the authenticator about the OID before a token is handed out,
 * requested or deleted through the shared CacheAccessIf. GET takes its OID from the query and
 * requests a token when the cache holds none; DELETE gets a UUID in the path and has to look up
 * the OID first. The returned int is the HTTP status and the response object carries the body, so
 * a path that ends early has to keep the two in agreement.
 */
#include "sarvind/SVNDRequestHandler.h"

#include "sarvind/SVNDAnswers.h"
#include "sarvind/SVNDAuthenticatorIf.h"
#include "sarvind/SVNDLogWrapper.h"
#include "sarvind/SVNDServiceNames.h"
#include "sarvind/SVNDxObjectKeys.h"
#include "sarvind/utils/SVNDUtils.h"
#include "sarvind/vum_client/SsoidKey.h"

#include "Global/ServiceLocator.h"
#include "Ornal/Command/UrlPath.h"
#include "lumo_logging/LogEscape.h"

#include <algorithm>

namespace sarvind {

namespace {

using lumo_logging::EscapeForLog;
using Ornal::Command::HttpRequest;
using Ornal::Command::HttpResponse;
using Ornal::Command::UrlPath;
namespace keys = SVNDxObjectKeys;

const char* const kQueryFields = "$fields";
const char* const kBadRequest = "HTTP400 - Bad Request";

// A comma disqualifies the whole value, so "a,b" is refused and not taken for one OID. Empty
// values fail too, which is why OnGet can count on a non-empty OID once inspection has passed.
bool Usable(const std::string& value) {
    return !value.empty() && value.find(',') == std::string::npos;
}

// Gives an empty string for an absent key. After InspectHttpRequest the key occurs exactly once,
// so the first value is also the only one.
std::string FirstValue(const UrlPath& path, const std::string& key) {
    const std::vector<std::string> values = path.getQueryParameters(key);
    return values.empty() ? std::string() : values.front();
}

// Serves the log lines only; the texts sent to clients are written out where they are set.
std::string Status(int code) {
    return utils::HttpCodeToHttpStatusString(code);
}

}  // namespace

// Until this has run, an inspected and allowed GET ends in 500, and so does a DELETE that passes
// inspection.
void SVNDRequestHandler::SetCallbacks(std::shared_ptr<CacheAccessIf> cacheAccess) {
    mCacheAccess = std::move(cacheAccess);
}

// The exact count also refuses repeated and additional parameters: two names give a size of 2 and
// fail before any value is looked at.
bool SVNDRequestHandler::HasQueryParamOid(const QueryParameters& query) const {
    return query.size() == 1 && query[0].first == keys::KEY_NAME && Usable(query[0].second);
}

bool SVNDRequestHandler::HasQueryParamOidSsoid(const QueryParameters& query) const {
    if (query.size() != 2) {
        return false;
    }
    // Either order is accepted, but each key has to appear once. Two names, or two SSOIDs, also
    // make a size of 2 yet match neither pattern.
    const bool nameFirst = query[0].first == keys::KEY_NAME && query[1].first == keys::KEY_SSOID_LOWERCASE;
    const bool ssoidFirst = query[0].first == keys::KEY_SSOID_LOWERCASE && query[1].first == keys::KEY_NAME;
    return (nameFirst || ssoidFirst) && Usable(query[0].second) && Usable(query[1].second);
}

// DELETE must name the token field and nothing else; an additional parameter or another field
// makes the query invalid.
bool SVNDRequestHandler::HasQueryParamToken(const QueryParameters& query) const {
    return query.size() == 1 && query[0].first == kQueryFields && query[0].second == keys::KEY_TOKEN;
}

// Returns 200 when the handler may go on, otherwise the status to answer with. Two shapes get
// through: GET on the collection with the identifying query, and DELETE on one element with the
// token field. The order of the tests decides which status wins: a GET without a query gets 403
// even if it names an element, because the query is tested before the characteristic. Only some
// refusals fill in a body; the others leave the response untouched.
int SVNDRequestHandler::InspectHttpRequest(const HttpRequest& request, HttpResponse& response) const {
    const UrlPath& path = request.getUrlPath();
    if (!path.isValid()) {
        SVNDLogWrapper::LogI("InspectHttpRequest: URL path invalid");
        return 400;
    }
    const bool userTokens = path.getResource() == RESOURCE_USER_TOKENS;
    if (!userTokens && path.getResource() != RESOURCE_ACCESS_TOKENS) {
        SVNDLogWrapper::LogI("InspectHttpRequest: invalid resource");
        return 404;
    }
    const std::string& method = request.getHttpRequest().getMethod();
    const bool isGet = method == "GET";
    if (!isGet && method != "DELETE") {
        SVNDLogWrapper::LogI("InspectHttpRequest: method FORBIDDEN");
        return 403;
    }
    const QueryParameters query = path.getQueryParameters();
    if (query.empty()) {
        SVNDLogWrapper::LogI("InspectHttpRequest: query missing");
        SetErrorResponse(response, 403,
                         isGet ? "HTTP403 - Client is not authorized to request all tokens"
                               : "HTTP403 - Forbidden delete operation");
        return 403;
    }
    // RESOURCE is a path that ends at the collection. A DELETE here names no element, so it gets
    // 400 rather than the 403 that a GET on a single element gets below.
    if (path.getCharacteristic() == UrlPath::RESOURCE) {
        if (!isGet) {
            SVNDLogWrapper::LogI("InspectHttpRequest: missing UUID");
            return 400;
        }
        // User tokens need the OID and the SSOID, access tokens the OID alone. An SSOID sent along
        // to the access tokens makes the size 2 and is refused.
        if (userTokens ? !HasQueryParamOidSsoid(query) : !HasQueryParamOid(query)) {
            SVNDLogWrapper::LogI("InspectHttpRequest: invalid query");
            SetErrorResponse(response, 400, kBadRequest);
            return 400;
        }
        return 200;
    }
    if (path.getCharacteristic() != UrlPath::ELEMENT || isGet) {
        SVNDLogWrapper::LogI("InspectHttpRequest: characteristics FORBIDDEN");
        return 403;
    }
    if (!HasQueryParamToken(query)) {
        SVNDLogWrapper::LogI("InspectHttpRequest: invalid query");
        SetErrorResponse(response, 400, kBadRequest);
        return 400;
    }
    return 200;
}

// Runs from the cheapest test to the dearest: shape, client, OID, user, stored error, cached
// token, and last a request for a new token. Each stage either answers and returns or leaves the
// response alone for the next one.
int SVNDRequestHandler::OnGet(const HttpRequest& request, HttpResponse& response) {
    SVNDLogWrapper::LogD("OnGet");
    const int inspected = InspectHttpRequest(request, response);
    if (inspected != 200) {
        return inspected;
    }
    const UrlPath& path = request.getUrlPath();
    const std::string resource = path.getResource();
    const bool userTokens = resource == RESOURCE_USER_TOKENS;
    const std::string oid = FirstValue(path, keys::KEY_NAME);
    // Compared with the active user's key: one user whatever the case.
    const std::string ssoId =
        userTokens ? vum_client::CanonicalSsoid(FirstValue(path, keys::KEY_SSOID_LOWERCASE)) : std::string();

    // Looked up for each request and not kept in a member, so a missing authenticator ends that
    // request with 500 instead of letting it through unchecked.
    Poco::SharedPtr<SVNDAuthenticatorIf> authenticator = FindAuthenticator();
    if (!authenticator) {
        return 500;
    }
    const SecurityCheckResult check = authenticator->processSecurityCheck(request, oid);
    if (check == NO_FQN || check == EMPTY_OID) {
        SetErrorResponse(response, 400, kBadRequest);
        return 400;
    }
    // Whatever is neither ALLOWED nor one of the two malformed cases is refused, so a result added
    // to SecurityCheckResult later is denied by default.
    if (check != ALLOWED) {
        SetErrorResponse(response, 403, "HTTP403 - Client is not authorized to request token " + oid);
        return 403;
    }
    // Logged once the client is known: what a stranger asks for is not
    // worth a line of its own.
    if (userTokens) {
        SVNDLogWrapper::LogI("OnGet: request for OID: " + EscapeForLog(oid) + ", SSOID: " + EscapeForLog(ssoId));
    } else {
        SVNDLogWrapper::LogI("OnGet: request for OID: " + EscapeForLog(oid));
    }
    // Tested after the security check, so a client without permission sees 403 whether or not the
    // cache is connected.
    if (!mCacheAccess) {
        return 500;
    }

    // CheckOidFromTokenCache fills this object only when it returns false. The status is then read
    // back from the object, which keeps the body and the HTTP status equal.
    Poco::JSON::Object::Ptr error = new Poco::JSON::Object();
    if (!CheckOidFromTokenCache(oid, error, ssoId)) {
        const int code = error->getValue<int>(keys::KEY_CODE);
        response.setDataFromObject(error);
        SVNDLogWrapper::LogI("OnGet: " + Status(code) + ", OID: " + EscapeForLog(oid) + " not found from cache");
        return code;
    }
    // Access tokens belong to no user and skip this step. A true result means the response is
    // complete, including the status that is returned here.
    if (userTokens && CheckUserError(response, oid, ssoId)) {
        return response.getStatus();
    }
    const TokenStatus status = mCacheAccess->GetTokenStatus(oid);
    if (status.mStatusCode == CacheAccessIf::INTERNAL_ERROR) {
        return 500;
    }
    // A stored persistent error is reported as 200 with the error inside the element. Returning
    // here also keeps the request from reaching RequestToken again.
    if (utils::IsPersistentError(status.mStatusCode)) {
        SVNDLogWrapper::LogI("OnGet: persistent error found from cache for OID: " + oid);
        Set200ErrorResponse(response, oid, ssoId, status.mErrorText, keys::VALUE_ERROR_BACKEND);
        return 200;
    }
    const Poco::JSON::Object::Ptr element = mCacheAccess->GetTokenData(resource, oid);
    if (element.isNull()) {
        return 500;
    }
    const std::string token = element->has(keys::KEY_TOKEN) ? element->getValue<std::string>(keys::KEY_TOKEN) : "";
    Poco::JSON::Object::Ptr answer = new Poco::JSON::Object();
    if (!token.empty()) {
        SetJsonObj(answer, element);
        response.setDataFromObject(answer);
        SVNDLogWrapper::LogI("OnGet: " + Status(200) + ", OID: " + oid + ", token found");
        return 200;
    }
    SVNDLogWrapper::LogD("OnGet: No token found for OID: " + oid);
    // On success the answer uses the element read before this call, so its token is still empty.
    // The 200 means that the request was taken, not that a token is in the body.
    const RequestResult requested = mCacheAccess->RequestToken(oid, ssoId);
    if (requested.mCode == kSuccess) {
        SVNDLogWrapper::LogI("OnGet: " + Status(200) + ", OID: " + oid);
        SetJsonObj(answer, element);
        response.setDataFromObject(answer);
        return 200;
    }
    // The mapping decides the status for every failure; only the two results below add a text. A
    // kListNotReceived without a message goes back with no body set here.
    const int httpStatus = utils::ResultCode2HTTPStatus(static_cast<ResultCode>(requested.mCode));
    if (requested.mCode == kNoRefreshToken) {
        SetErrorResponse(response, 503, "HTTP503 - User has expired and must re-login");
    } else if (requested.mCode == kListNotReceived && !requested.mMessage.empty()) {
        SetErrorResponse(response, 503, requested.mMessage);
    }
    return httpStatus;
}

// Returns true and leaves the object untouched when the OID can be served. For access tokens the
// SSOID is empty. Results without a case of their own end as 404.
bool SVNDRequestHandler::CheckOidFromTokenCache(const std::string& oid, Poco::JSON::Object::Ptr object,
                                                const std::string& ssoId) {
    switch (mCacheAccess->HasOid(oid, ssoId)) {
    case kSuccess:
        return true;
    case kListNotReceived:
        SetErrorJsonObj(object, "HTTP503 - ZORP is not available", 503);
        return false;
    case kAuthLevelMismatch:
        SetErrorJsonObj(object, "HTTP400 - Wrong Interface used for the intended OperationType ID " + oid, 400);
        return false;
    default:
        SetErrorJsonObj(object, "HTTP404 - OperationType ID " + oid + " not Found", 404);
        return false;
    }
}

// Returns true once it has answered the request, false when OnGet may continue. The user must be
// known and must also be the active one: with "A" requested and "B" active, the answer is a 200
// carrying the user mismatch status. The comparison is exact, so the SSOID has to arrive in the
// canonical form that OnGet gives it.
bool SVNDRequestHandler::CheckUserError(HttpResponse& response, const std::string& oid, const std::string& ssoId) {
    switch (mCacheAccess->HasUser(ssoId)) {
    case kEmptyUserList:
        SVNDLogWrapper::LogI("OnGet: " + Status(503) + ", no user available");
        SetErrorResponse(response, 503, "HTTP503 - No user available");
        return true;
    case kListNotReceived:
        SVNDLogWrapper::LogI("OnGet: " + Status(503) + ", Veskar Service not available");
        SetErrorResponse(response, 503, "HTTP503 - Veskar Service not available");
        return true;
    case kUnknownOidOrUser:
        SVNDLogWrapper::LogI("OnGet: user not found for SSOID: " + EscapeForLog(ssoId));
        SetErrorResponse(response, 404, "HTTP404 - User (" + ssoId + ") not Found");
        return true;
    // Success and any result not listed still have to pass the active user test below.
    default:
        break;
    }
    const std::string activeUser = mCacheAccess->GetActiveUser();
    if (activeUser.empty()) {
        SVNDLogWrapper::LogI("OnGet: " + Status(503) + ", no active user available");
        SetErrorResponse(response, 503, "HTTP503 - No user available");
        return true;
    }
    if (activeUser != ssoId) {
        SVNDLogWrapper::LogI("OnGet: active user does not match SSOID: " + EscapeForLog(ssoId));
        Set200ErrorResponse(response, oid, ssoId, "SSOID in request doesn't match current active user",
                            keys::VALUE_ERROR_USER_MISMATCH);
        return true;
    }
    return false;
}

int SVNDRequestHandler::OnDelete(const HttpRequest& request, HttpResponse& response) {
    SVNDLogWrapper::LogD("OnDelete");
    const int inspected = InspectHttpRequest(request, response);
    if (inspected != 200) {
        return inspected;
    }
    const UrlPath& path = request.getUrlPath();
    const std::string resource = path.getResource();
    const std::string uuid = path.getElement();
    Poco::SharedPtr<SVNDAuthenticatorIf> authenticator = FindAuthenticator();
    if (!authenticator) {
        return 500;
    }
    // Comes before the security check, unlike in OnGet, because the OID to be checked is itself
    // read from the cache.
    if (!mCacheAccess) {
        return 500;
    }
    // Permission is granted per OID while the client names a UUID, so this lookup has to precede
    // the check.
    const std::string oid = mCacheAccess->GetOidForUuid(resource, uuid);
    switch (authenticator->processSecurityCheck(request, oid)) {
    case ALLOWED:
        break;
    case NO_FQN:
        SetErrorResponse(response, 400, kBadRequest);
        return 400;
    // An empty OID here means that the UUID led to no token, hence 404; in OnGet the same result
    // is a bad request.
    case EMPTY_OID:
        SetErrorResponse(response, 404, "HTTP404 - Token with ID " + uuid + " not found");
        return 404;
    default:
        SetErrorResponse(response, 403, "HTTP403 - Client is not authorized to delete token " + oid);
        return 403;
    }
    SVNDLogWrapper::LogD("OnDelete: request for UUID: " + EscapeForLog(uuid));
    SVNDLogWrapper::LogI("OnDelete: found OID: " + oid + " for UUID: " + EscapeForLog(uuid));
    // Tested only for allowed clients, and before the stored error, so a refused repeat gets 429
    // whatever state the token is in.
    if (!mCacheAccess->IsDeleteAllowed(oid)) {
        SVNDLogWrapper::LogI("OnDelete: " + Status(429) + ", OID: " + oid);
        SetErrorResponse(response, 429, "HTTP429 - Too many requests to delete token " + oid);
        return 429;
    }
    // With a persistent error stored, the answer is 200 and DeleteToken is not called.
    if (utils::IsPersistentError(mCacheAccess->GetTokenStatus(oid).mStatusCode)) {
        SVNDLogWrapper::LogI("OnDelete: persistent error found from cache for OID: " + oid);
        return 200;
    }
    // kNoScope is the one result treated as a failure; the others all answer 200.
    if (mCacheAccess->DeleteToken(resource, uuid) == kNoScope) {
        return 500;
    }
    SVNDLogWrapper::LogI("OnDelete: " + Status(200) + ", OID: " + oid);
    return 200;
}

// Fills the object without touching a response; OnGet attaches it afterwards.
void SVNDRequestHandler::SetErrorJsonObj(Poco::JSON::Object::Ptr object, const std::string& text,
                                         int code) const {
    answers::SetErrorMembers(object, text, code);
}

void SVNDRequestHandler::SetErrorResponse(HttpResponse& response, int status, const std::string& text) const {
    answers::SetErrorResponse(response, status, text);
}

void SVNDRequestHandler::SetJsonObj(Poco::JSON::Object::Ptr outer,
                                    const Poco::JSON::Object::Ptr& element) const {
    answers::SetDataAnswer(outer, element);
}

// Builds an answer with the same wrapping as a found token. ID, URI and token are present but
// empty, so a client tells the cases apart by the status code member and not by a missing key.
void SVNDRequestHandler::Set200ErrorResponse(HttpResponse& response, const std::string& oid,
                                             const std::string& ssoId, const std::string& text,
                                             const std::string& statusCode) const {
    Poco::JSON::Object::Ptr element = new Poco::JSON::Object();
    element->set(keys::KEY_ID, "");
    element->set(keys::KEY_NAME, oid);
    element->set(keys::KEY_URI, "");
    element->set(keys::KEY_SSOID_LOWERCASE, ssoId);
    element->set(keys::KEY_ERROR_MESSAGE, text);
    element->set(keys::KEY_STATUS_CODE, statusCode);
    element->set(keys::KEY_TOKEN, "");
    Poco::JSON::Object::Ptr answer = new Poco::JSON::Object();
    SetJsonObj(answer, element);
    response.setDataFromObject(answer);
    // CheckUserError's caller returns the status held by the response, so it has to be set here
    // and not merely returned.
    response.setStatus(Poco::Net::HTTPResponse::HTTP_OK);
}

}  // namespace sarvind
