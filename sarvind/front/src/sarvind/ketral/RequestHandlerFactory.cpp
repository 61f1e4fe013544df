/*
 * Routes HTTP requests to resource handlers looked up through ApplicationServices. GET, POST and
 * DELETE first pass a check of path, service and version; then the first path segment picks a
 * handler type, and Dispatch finds its instance and turns its int result into an HTTP status. HEAD
 * is refused without that check. The factory builds a new request handler per call from the worker
 * and service map it was given. A new service needs both an entry in the map and a branch in the
 * method of each verb it supports.
 */
#include "sarvind/ketral/RequestHandlerFactory.h"

#include "sarvind/RefreshTokenMgmtHandler.h"
#include "sarvind/SVNDAnswers.h"
#include "sarvind/SVNDFactoryResetHandler.h"
#include "sarvind/SVNDLogging.h"
#include "sarvind/SVNDRequestHandler.h"
#include "sarvind/SVNDServiceNames.h"

#include "Global/ServiceLocator.h"
#include "Ornal/Command/UrlPath.h"
#include "Ornal/Service/VersionCheck.h"

namespace sarvind {
namespace ketral {

namespace {

using HTTPStatus = Poco::Net::HTTPResponse::HTTPStatus;

// The cast does no range check, so resource handlers must return plain HTTP status numbers such as
// 200 or 404.
HTTPStatus AsStatus(int status) {
    return static_cast<HTTPStatus>(status);
}

// Fills in the error body and returns the matching status. The 403 passed to the response and the
// returned constant state the same code twice, so change them together.
HTTPStatus Forbidden(Ornal::Command::HttpResponse& response) {
    answers::SetErrorResponse(response, 403, "HTTP403 - Request is not allowed");
    return Poco::Net::HTTPResponse::HTTP_FORBIDDEN;
}

// Calls the resource handler registered under Handler, 500 when none is.
template <class Handler, class Call>
HTTPStatus Dispatch(Call call) {
    // The local shared pointer holds a reference for the whole call, so the handler stays alive
    // until its result is back.
    Poco::SharedPtr<Handler> handler = ApplicationServices::getService<Handler>();
    if (!handler) {
        return Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR;
    }
    return AsStatus(call(*handler));
}

}  // namespace

HttpRequestHandler::HttpRequestHandler(Ornal::Util::MessageSync& worker, const ServiceMap& services)
    : Ornal::HttpRequestHandlerBase(worker), mServices(services) {
    SVNDLogging::LogDebugThread("HttpRequestHandler created");
}

HttpRequestHandler::~HttpRequestHandler() {
    SVNDLogging::LogDebugThread("HttpRequestHandler destroyed");
}

// True just for a GET whose raw URI starts with the token management service as a whole path
// segment. Other verbs on that service, DELETE included, give false.
bool HttpRequestHandler::processesOnConnectionThread(const Poco::Net::HTTPServerRequest& request) const {
    if (request.getMethod() != Poco::Net::HTTPRequest::HTTP_GET) {
        return false;
    }
    // The plain form of the path only; any other spelling of the service
    // takes the worker, which answers it the same.
    const std::string& uri = request.getURI();
    // Built once, on the first call that gets this far; C++11 makes that initialisation safe when
    // several threads arrive together.
    static const std::string prefix = std::string("/") + SERVICE_TOKENMANAGEMENT;
    // A URI shorter than the prefix, even an empty one, compares unequal here rather than
    // throwing.
    if (uri.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    // The character after the prefix must end the segment: with a prefix "/abc", the URIs "/abc",
    // "/abc/x" and "/abc?x" match, but "/abcd" does not. The size test comes first so that the
    // index is evaluated only when such a character exists.
    return uri.size() == prefix.size() || uri[prefix.size()] == '/' || uri[prefix.size()] == '?';
}

// HTTP_OK here means "carry on", not a final answer; the caller returns any other status at once.
// Passing also guarantees at least two segments, which is what lets callers use segments.front()
// without a test of their own.
HTTPStatus HttpRequestHandler::CheckServiceAndVersion(const Ornal::Command::HttpRequest& request,
                                                      Ornal::Command::HttpResponse& response,
                                                      const PathSegments& segments) const {
    if (segments.empty()) {
        return Poco::Net::HTTPResponse::HTTP_FORBIDDEN;
    }
    // A service name with nothing after it is refused with an error body, whereas the empty path
    // above gets the bare status.
    if (segments.size() == 1) {
        return Forbidden(response);
    }
    // The lookup key comes from the request's own URL path, while the callers branch on
    // segments.front().
    const auto service = mServices.find(request.getUrlPath().getService());
    if (service == mServices.end()) {
        SVNDLogging::LogInfoThread("HttpRequestHandler::CheckServiceAndVersion: service NOT_FOUND");
        return Poco::Net::HTTPResponse::HTTP_NOT_FOUND;
    }
    // Must follow the lookup, since the accepted versions belong to the service entry found. A
    // mismatch is also a 404, told apart from an unknown service by its plain text body.
    if (!Ornal::Service::VersionCheck::acceptedVersionMatches(request.getHttpRequest(),
                                                              service->second->getVersions())) {
        response.setDataFromText(Ornal::Service::VersionCheck::msgVersionNotImplemented, "text/plain");
        return Poco::Net::HTTPResponse::HTTP_NOT_FOUND;
    }
    return Poco::Net::HTTPResponse::HTTP_OK;
}

HTTPStatus HttpRequestHandler::processGetRequest(const Ornal::Command::HttpRequest& request,
                                                 Ornal::Command::HttpResponse& response, const Poco::URI&,
                                                 const PathSegments& segments) const {
    const HTTPStatus checked = CheckServiceAndVersion(request, response, segments);
    if (checked != Poco::Net::HTTPResponse::HTTP_OK) {
        return checked;
    }
    const std::string& service = segments.front();
    if (service == SERVICE_TOKENMANAGEMENT) {
        // Capturing by reference is fine because Dispatch runs the lambda before it returns.
        return Dispatch<SVNDRequestHandler>([&](SVNDRequestHandler& h) { return h.OnGet(request, response); });
    }
    if (service == SERVICE_FACTORY_RESET) {
        return Dispatch<SVNDFactoryResetHandler>(
            [&](SVNDFactoryResetHandler& h) { return h.OnGet(request, response); });
    }
    if (service == SERVICE_REFRESH_TOKEN_MANAGEMENT) {
        return Dispatch<RefreshTokenMgmtHandler>(
            [&](RefreshTokenMgmtHandler& h) { return h.OnGet(request, response); });
    }
    // Reached when a service is in the map but has no GET branch here. POST and DELETE answer the
    // same case with 403 instead.
    return Poco::Net::HTTPResponse::HTTP_NOT_FOUND;
}

HTTPStatus HttpRequestHandler::processHeadRequest(const Ornal::Command::HttpRequest&, Ornal::Command::HttpResponse&,
                                                  const Poco::URI&, const PathSegments&) const {
    return Poco::Net::HTTPResponse::HTTP_FORBIDDEN;
}

HTTPStatus HttpRequestHandler::processPostRequest(const Ornal::Command::HttpRequest& request,
                                                  Ornal::Command::HttpResponse& response, const Poco::URI&,
                                                  const PathSegments& segments) const {
    const HTTPStatus checked = CheckServiceAndVersion(request, response, segments);
    if (checked != Poco::Net::HTTPResponse::HTTP_OK) {
        return checked;
    }
    const std::string& service = segments.front();
    if (service == SERVICE_FACTORY_RESET) {
        return Dispatch<SVNDFactoryResetHandler>(
            [&](SVNDFactoryResetHandler& h) { return h.OnPost(request, response); });
    }
    if (service == SERVICE_REFRESH_TOKEN_MANAGEMENT) {
        return Dispatch<RefreshTokenMgmtHandler>(
            [&](RefreshTokenMgmtHandler& h) { return h.OnPost(request, response); });
    }
    // Token management has no POST branch, so it ends here even though the service itself is
    // known.
    return Forbidden(response);
}

HTTPStatus HttpRequestHandler::processDeleteRequest(const Ornal::Command::HttpRequest& request,
                                                    Ornal::Command::HttpResponse& response, const Poco::URI&,
                                                    const PathSegments& segments) const {
    const HTTPStatus checked = CheckServiceAndVersion(request, response, segments);
    if (checked != Poco::Net::HTTPResponse::HTTP_OK) {
        return checked;
    }
    // Token management is the one service with a DELETE branch; the others get 403 once the check
    // has passed.
    if (segments.front() == SERVICE_TOKENMANAGEMENT) {
        return Dispatch<SVNDRequestHandler>([&](SVNDRequestHandler& h) { return h.OnDelete(request, response); });
    }
    return Forbidden(response);
}

RequestHandlerFactory::RequestHandlerFactory(Ornal::Util::MessageSync& worker, const ServiceMap& services)
    : mWorker(worker), mServices(services) {}

// Keeps no pointer to the new handler, so the caller has to take ownership and delete it.
Poco::Net::HTTPRequestHandler* RequestHandlerFactory::createHttpRequestHandler() {
    return new HttpRequestHandler(mWorker, mServices);
}

}  // namespace ketral
}  // namespace sarvind
