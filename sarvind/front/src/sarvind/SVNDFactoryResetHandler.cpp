/*
 * Serves GET and POST of the factory reset service on top of the cache access object, which
 * SetCallbacks has to supply first. GET checks the path, lets the cache access fill a JSON element
 * and wraps it into the answer. POST checks the caller, then the confirmation in the body, and
 * only then starts the reset. Both return an HTTP status code, and several failure paths return it
 * without touching the response body.
 */
#include "sarvind/SVNDFactoryResetHandler.h"

#include "sarvind/SVNDAnswers.h"
#include "sarvind/SVNDAuthenticatorIf.h"
#include "sarvind/SVNDLogWrapper.h"
#include "sarvind/SVNDServiceNames.h"
#include "sarvind/SVNDxObjectKeys.h"
#include "sarvind/utils/SVNDUtils.h"

#include "Global/ServiceLocator.h"
#include "Ornal/Command/UrlPath.h"

namespace sarvind {

namespace {

using Ornal::Command::HttpRequest;
using Ornal::Command::HttpResponse;

// A missing body, a missing key, a null value and a value without a boolean form all count as
// false, so a reset needs a positive confirmation. The conversion is not limited to JSON booleans:
// the number 1 counts as true.
bool IsTrue(const Poco::JSON::Object::Ptr& body) {
    if (body.isNull() || !body->has(SVNDxObjectKeys::KEY_FACTORY_DEFAULT)) {
        return false;
    }
    const Poco::Dynamic::Var value = body->get(SVNDxObjectKeys::KEY_FACTORY_DEFAULT);
    if (value.isEmpty()) {
        return false;
    }
    try {
        return value.convert<bool>();
    } catch (const Poco::Exception&) {
        return false;
    }
}

}  // namespace

void SVNDFactoryResetHandler::SetCallbacks(std::shared_ptr<CacheAccessIf> cacheAccess) {
    mCacheAccess = std::move(cacheAccess);
}

void SVNDFactoryResetHandler::SetJsonObj(Poco::JSON::Object::Ptr answer,
                                         const Poco::JSON::Object::Ptr& element) const {
    answers::SetDataAnswer(answer, element);
}

std::uint16_t SVNDFactoryResetHandler::OnGet(const HttpRequest& request, HttpResponse& response) const {
    SVNDLogWrapper::LogI("FactoryResetHandler::OnGet");
    const Ornal::Command::UrlPath& path = request.getUrlPath();
    if (path.getService() != SERVICE_FACTORY_RESET || path.getResource() != RESOURCE_RESETS) {
        SVNDLogWrapper::LogI("FactoryResetHandler::OnGet: invalid resource");
        return 404;
    }
    if (!mCacheAccess) {
        return 500;
    }
    Poco::JSON::Object::Ptr element = new Poco::JSON::Object();
    // The element is filled in place. On failure the response is still untouched, so the 500 goes
    // out without a partial answer.
    if (!mCacheAccess->GetFactoryResetData(element)) {
        return 500;
    }
    Poco::JSON::Object::Ptr answer = new Poco::JSON::Object();
    SetJsonObj(answer, element);
    response.setDataFromObject(answer);
    SVNDLogWrapper::LogI("FactoryResetHandler::OnGet: " + utils::HttpCodeToHttpStatusString(200));
    return 200;
}

std::uint16_t SVNDFactoryResetHandler::OnPost(const HttpRequest& request, HttpResponse& response) const {
    SVNDLogWrapper::LogI("FactoryResetHandler::OnPost");
    if (!mCacheAccess) {
        return 500;
    }
    // A reset destroys the users' stored refresh tokens: the caller must be
    // a client the platform allows to reset this service.
    Poco::SharedPtr<SVNDAuthenticatorIf> authenticator = FindAuthenticator();
    // Without an authenticator the caller cannot be checked, so the request ends here and nothing
    // is reset.
    if (!authenticator) {
        return 500;
    }
    const SecurityCheckResult check = authenticator->processSecurityCheck(request, SERVICE_FACTORY_RESET);
    // NO_FQN means the caller could not be identified and gives 400. Every other result except
    // ALLOWED gives 403 below.
    if (check == NO_FQN) {
        answers::SetErrorResponse(response, 400, "HTTP400 - Bad Request");
        return 400;
    }
    if (check != ALLOWED) {
        SVNDLogWrapper::LogI("FactoryResetHandler::OnPost: client not authorized");
        answers::SetErrorResponse(response, 403, "HTTP403 - Client is not authorized to request the resource");
        return 403;
    }
    // The body is looked at only after the caller has passed. This 403 means a missing
    // confirmation and, unlike the one above, sets no error body.
    if (!IsTrue(request.asJson())) {
        SVNDLogWrapper::LogI("FactoryResetHandler::OnPost: " + utils::HttpCodeToHttpStatusString(403));
        return 403;
    }
    if (!mCacheAccess->HandleFactoryReset()) {
        return 500;
    }
    SVNDLogWrapper::LogI("FactoryResetHandler::OnPost: " + utils::HttpCodeToHttpStatusString(202));
    return 202;
}

}  // namespace sarvind
