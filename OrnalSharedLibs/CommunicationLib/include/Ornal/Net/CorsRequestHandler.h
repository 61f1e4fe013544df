#ifndef ORNAL_NET_CORSREQUESTHANDLER_H
#define ORNAL_NET_CORSREQUESTHANDLER_H

// Cross-origin resource sharing for the framework's HTTP handlers: answers
// preflight requests (OPTIONS) completely and adds the CORS headers to
// simple cross-origin requests. Not a Poco handler: an HTTP handler holds
// one and asks it first; the request goes on only when handleRequest says so.
//
// Only configured origins get CORS headers (none by default): a matched
// origin is echoed with "Vary: Origin", the requested method and headers
// must be on the configured lists, and "*" is answered only when credentials
// are not allowed. A request from any other origin is served as if CORS did
// not exist (no CORS headers: a browser keeps the answer from a page of that
// origin), and its preflight is refused with 403. The owner configures the handler before its server runs; after
// that it is only read, from any server thread.

#include <Poco/Mutex.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <string>
#include <vector>

namespace Ornal {
namespace Net {

class CorsRequestHandler {
public:
    CorsRequestHandler();
    virtual ~CorsRequestHandler();

    // Replaces the allowed origins by this one (none for an empty text).
    void setAllowedOrigin(const std::string& origin);
    void addAllowedOrigin(const std::string& origin);
    void setAllowedCredentials(bool allowed);
    void addAllowedMethod(const std::string& method);
    void addAllowedHeader(const std::string& header);
    void addExposedHeader(const std::string& header);
    void setAllowedMethods(const std::vector<std::string>& methods);

    // True: go on processing the request. False: it has been answered.
    bool handleRequest(const Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) const;
    bool handleSimpleCorsRequest(const Poco::Net::HTTPServerRequest& request,
                                 Poco::Net::HTTPServerResponse& response) const;
    void handlePreflightCorsRequest(const Poco::Net::HTTPServerRequest& request,
                                    Poco::Net::HTTPServerResponse& response) const;
    void addExposedHeadersInResponse(Poco::Net::HTTPServerResponse& response) const;

private:
    // The value of "Access-Control-Allow-Origin" for this origin; empty when
    // the origin is not allowed.
    std::string allowedOriginFor(const std::string& origin) const;
    bool isAllowedMethod(const std::string& method) const;
    // The first requested header name that is not allowed; empty when all are.
    std::string firstRefusedHeader(const std::string& requested) const;
    static void refuse(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status,
                       const std::string& reason);

    std::vector<std::string> m_allowedMethods;
    std::vector<std::string> m_allowedHeaders;
    std::vector<std::string> m_exposedHeaders;
    std::vector<std::string> m_allowedOrigins;
    bool m_credentialsAllowed;
    mutable Poco::Mutex m_mutex;  // guards reading m_exposedHeaders into a response
};

}  // namespace Net
}  // namespace Ornal

#endif
