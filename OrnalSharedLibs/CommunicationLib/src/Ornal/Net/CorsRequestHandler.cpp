/*
 * Decides from configured lists of origins, methods and headers which cross-origin requests a
 * browser may make. handleRequest is the entry: an OPTIONS request goes to the preflight path,
 * which writes and sends the whole answer, while another request naming an origin goes to the
 * simple path, which normally just adds headers to a response the caller still has to send. The
 * result tells the caller whether to go on serving. The mutex covers the exposed headers only; the
 * other lists and the credentials flag are read without it, so set them before requests are
 * served.
 */
#include "Ornal/Net/CorsRequestHandler.h"

#include "Logging/Log.h"
#include "Ornal/Net/Header.h"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>

#include <algorithm>

namespace Ornal {
namespace Net {

namespace {

const std::string kAnyOrigin = "*";

// "GET" and "PUT" become "GET, PUT", the form of a list in one HTTP header field. An empty list
// gives an empty string.
std::string join(const std::vector<std::string>& values) {
    std::string joined;
    for (const std::string& value : values) {
        if (!joined.empty()) {
            joined += ", ";
        }
        joined += value;
    }
    return joined;
}

std::string emptyFieldReason(const std::string& field) {
    return "HTTP header field " + field + " is empty";
}

}  // namespace

// Credentials are allowed from the start, so a "*" entry does not open the service to ordinary
// origins until setAllowedCredentials(false) is called; until then they must be listed by name.
// Browsers hide Location from scripts of other origins unless it is exposed.
CorsRequestHandler::CorsRequestHandler() : m_exposedHeaders{"Location"}, m_credentialsAllowed(true) {}

CorsRequestHandler::~CorsRequestHandler() = default;

// Replaces the whole list. An empty origin therefore leaves the list empty, and allowedOriginFor
// then finds no match for a request's origin.
void CorsRequestHandler::setAllowedOrigin(const std::string& origin) {
    m_allowedOrigins.clear();
    addAllowedOrigin(origin);
}

void CorsRequestHandler::addAllowedOrigin(const std::string& origin) {
    // Keeps empty entries out of the list, because allowedOriginFor uses an empty string to say
    // that no entry matched.
    if (!origin.empty()) {
        m_allowedOrigins.push_back(origin);
    }
}

void CorsRequestHandler::setAllowedCredentials(bool allowed) {
    m_credentialsAllowed = allowed;
}

void CorsRequestHandler::addAllowedMethod(const std::string& method) {
    m_allowedMethods.push_back(method);
}

void CorsRequestHandler::addAllowedHeader(const std::string& header) {
    m_allowedHeaders.push_back(header);
}

void CorsRequestHandler::addExposedHeader(const std::string& header) {
    Poco::Mutex::ScopedLock lock(m_mutex);
    m_exposedHeaders.push_back(header);
}

void CorsRequestHandler::setAllowedMethods(const std::vector<std::string>& methods) {
    m_allowedMethods = methods;
}

// Returns the value for the allow-origin header, or an empty string for a refusal. The comparison
// is exact, and the first usable entry decides: with credentials off, the list "*", A answers
// origin A with "*", but the list A, "*" answers it with A.
std::string CorsRequestHandler::allowedOriginFor(const std::string& origin) const {
    for (const std::string& allowed : m_allowedOrigins) {
        if (allowed == origin) {
            return origin;
        }
        // Any origin may read, but never with the client's credentials: a
        // credentialed answer must name the one origin it trusts.
        if (allowed == kAnyOrigin && !m_credentialsAllowed) {
            return kAnyOrigin;
        }
    }
    return std::string();
}

// Method names are case-sensitive in HTTP, so "get" does not match a configured "GET".
bool CorsRequestHandler::isAllowedMethod(const std::string& method) const {
    return std::find(m_allowedMethods.begin(), m_allowedMethods.end(), method) != m_allowedMethods.end();
}

// Header names are compared without regard to case. With Content-Type and X-Id allowed,
// "content-type, , X-Foo" gives two names, the first passes and "X-Foo" is returned. Blank items
// are dropped, so an empty result can only mean that nothing was refused.
std::string CorsRequestHandler::firstRefusedHeader(const std::string& requested) const {
    const Poco::StringTokenizer names(requested, ",",
                                      Poco::StringTokenizer::TOK_TRIM | Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    for (const std::string& name : names) {
        const bool allowed = std::any_of(m_allowedHeaders.begin(), m_allowedHeaders.end(),
                                         [&](const std::string& header) { return Poco::icompare(header, name) == 0; });
        if (!allowed) {
            return name;
        }
    }
    return std::string();
}

// Sends the response at once, so the caller has to return without adding to it or sending it
// again. An empty reason selects Poco's standard phrase for the status.
void CorsRequestHandler::refuse(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status,
                                const std::string& reason) {
    if (reason.empty()) {
        response.setStatusAndReason(status);
    } else {
        response.setStatusAndReason(status, reason);
    }
    response.send();
}

// True means the caller should go on and serve the request; false means it must stop here.
bool CorsRequestHandler::handleRequest(const Poco::Net::HTTPServerRequest& request,
                                       Poco::Net::HTTPServerResponse& response) const {
    // An allow-origin header already in the response marks the CORS part as done. add() appends
    // instead of replacing, so a second pass would produce two such headers, which browsers
    // reject.
    const bool answered = response.has(Header::FIELD_RESPONSE_ALLOW_ORIGIN);
    if (request.getMethod() == Poco::Net::HTTPRequest::HTTP_OPTIONS) {
        if (!answered) {
            handlePreflightCorsRequest(request, response);
        }
        return false;
    }
    if (request.has(Header::FIELD_REQUEST_ORIGIN) && !answered) {
        return handleSimpleCorsRequest(request, response);
    }
    return true;
}

bool CorsRequestHandler::handleSimpleCorsRequest(const Poco::Net::HTTPServerRequest& request,
                                                 Poco::Net::HTTPServerResponse& response) const {
    // handleRequest has checked this already; the test covers a direct call.
    if (!request.has(Header::FIELD_REQUEST_ORIGIN)) {
        ORNAL_LOG_WARNING("Can not get " << Header::FIELD_REQUEST_ORIGIN << " from HTTP header fields");
        refuse(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, std::string());
        return false;
    }
    const std::string& origin = request.get(Header::FIELD_REQUEST_ORIGIN);
    if (origin.empty()) {
        refuse(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, emptyFieldReason(Header::FIELD_REQUEST_ORIGIN));
        return false;
    }
    // Browsers name the origin also on requests of a service's own pages. A
    // request from an origin not allowed (any, when none is configured) is
    // served as if CORS did not exist: without CORS headers, so a browser
    // keeps the answer from a page of another origin.
    const std::string allowed = allowedOriginFor(origin);
    if (allowed.empty()) {
        ORNAL_LOG_DEBUG("Request from origin " << origin << " served without CORS headers: origin not allowed");
        return true;
    }
    {
        // One lock spans the check and the write, so the list can't change between them.
        // addExposedHeadersInResponse takes the same mutex again.
        Poco::Mutex::ScopedLock lock(m_mutex);
        if (!m_exposedHeaders.empty()) {
            addExposedHeadersInResponse(response);
        }
    }
    response.add(Header::FIELD_RESPONSE_ALLOW_ORIGIN, allowed);
    // An answer that names one origin differs from request to request, so Vary tells caches to
    // keep them apart. The answer "*" is the same for all origins and needs no Vary.
    if (allowed != kAnyOrigin) {
        response.add(Header::FIELD_RESPONSE_VARY, Header::FIELD_REQUEST_ORIGIN);
    }
    return true;
}

void CorsRequestHandler::handlePreflightCorsRequest(const Poco::Net::HTTPServerRequest& request,
                                                    Poco::Net::HTTPServerResponse& response) const {
    using Poco::Net::HTTPResponse;
    // handleRequest looks only at the method, so a plain OPTIONS request without an origin or a
    // requested method also ends here, with status 400.
    if (request.getMethod() != Poco::Net::HTTPRequest::HTTP_OPTIONS || !request.has(Header::FIELD_REQUEST_ORIGIN) ||
        !request.has(Header::FIELD_REQUEST_METHOD)) {
        ORNAL_LOG_ERROR("No valid OPTION request to handle");
        refuse(response, HTTPResponse::HTTP_BAD_REQUEST, std::string());
        return;
    }
    const std::string& origin = request.get(Header::FIELD_REQUEST_ORIGIN);
    const std::string& method = request.get(Header::FIELD_REQUEST_METHOD);
    if (origin.empty()) {
        refuse(response, HTTPResponse::HTTP_BAD_REQUEST, emptyFieldReason(Header::FIELD_REQUEST_ORIGIN));
        return;
    }
    if (method.empty()) {
        refuse(response, HTTPResponse::HTTP_BAD_REQUEST, emptyFieldReason(Header::FIELD_REQUEST_METHOD));
        return;
    }
    // Origin, method and headers are checked in this order, and each failure sends its own answer
    // and returns. The CORS headers are added only after these checks, so a 403 carries none from
    // here.
    const std::string allowed = allowedOriginFor(origin);
    if (allowed.empty()) {
        ORNAL_LOG_WARNING("CORS preflight from origin " << origin << " refused: origin not allowed");
        refuse(response, HTTPResponse::HTTP_FORBIDDEN, "Origin not allowed");
        return;
    }
    if (!isAllowedMethod(method)) {
        ORNAL_LOG_WARNING("CORS preflight from origin " << origin << " refused: method " << method
                                                        << " not allowed");
        refuse(response, HTTPResponse::HTTP_FORBIDDEN, "Method not allowed");
        return;
    }
    const bool headersRequested = request.has(Header::FIELD_REQUEST_HEADER);
    // A missing field and an empty one both become an empty string, which firstRefusedHeader lets
    // pass; headersRequested keeps the two cases apart for the code below.
    const std::string requested = headersRequested ? request.get(Header::FIELD_REQUEST_HEADER) : std::string();
    const std::string refused = firstRefusedHeader(requested);
    if (!refused.empty()) {
        ORNAL_LOG_WARNING("CORS preflight from origin " << origin << " refused: header " << refused << " not allowed");
        refuse(response, HTTPResponse::HTTP_FORBIDDEN, "Header not allowed");
        return;
    }
    response.setStatusAndReason(HTTPResponse::HTTP_OK);
    response.add(Header::FIELD_RESPONSE_ALLOW_ORIGIN, allowed);
    if (allowed != kAnyOrigin) {
        response.add(Header::FIELD_RESPONSE_VARY, Header::FIELD_REQUEST_ORIGIN);
    }
    // Names all configured methods, not just the requested one, so a browser that caches the
    // preflight can use it for the others too.
    response.add(Header::FIELD_RESPONSE_ALLOW_METHODS, join(m_allowedMethods));
    if (headersRequested) {
        if (requested.empty()) {
            refuse(response, HTTPResponse::HTTP_BAD_REQUEST, emptyFieldReason(Header::FIELD_REQUEST_HEADER));
            return;
        }
        response.add(Header::FIELD_RESPONSE_ALLOW_HEADERS, join(m_allowedHeaders));
    }
    response.add(Header::FIELD_RESPONSE_ALLOW_CREDETIALS, m_credentialsAllowed ? "true" : "false");
    {
        Poco::Mutex::ScopedLock lock(m_mutex);
        if (!m_exposedHeaders.empty()) {
            addExposedHeadersInResponse(response);
        }
    }
    response.send();
}

void CorsRequestHandler::addExposedHeadersInResponse(Poco::Net::HTTPServerResponse& response) const {
    // Both callers already hold this mutex. That works because Poco::Mutex is recursive; with a
    // non-recursive mutex the thread would block itself here.
    Poco::Mutex::ScopedLock lock(m_mutex);
    response.add(Header::FIELD_RESPONSE_EXPOSE_HEADERS, join(m_exposedHeaders));
}

}  // namespace Net
}  // namespace Ornal
