#ifndef SARVIND_KETRAL_REQUESTHANDLERFACTORY_H
#define SARVIND_KETRAL_REQUESTHANDLERFACTORY_H

// The front door of the token service's three served services. The HTTP
// server of each service gets one RequestHandlerFactory; it makes one
// HttpRequestHandler per plain HTTP request, which checks the addressed
// service and the asked API version on the message worker and hands the
// request to the service's resource handler (found in the service locator).
// Clients are authenticated by the resource handlers, not here.

#include "Ornal/DBData/Service.h"
#include "Ornal/HttpRequestHandlerBase.h"
#include "Ornal/Net/RequestHandlerFactoryBase.h"
#include "Ornal/Util/MessageSync.h"

#include <Poco/SharedPtr.h>

#include <map>
#include <string>

namespace sarvind {
namespace ketral {

using ServiceMap = std::map<std::string, Poco::SharedPtr<Ornal::DBData::Service>>;

// One request; made on a server thread, processed on the message worker,
// but for a GET of "tokenmanagement": that one runs on the connection thread
// under a shared view of the worker (its resource handler carries every
// write to the worker), so that GETs of cached tokens do not queue behind
// each other.
class HttpRequestHandler : public Ornal::HttpRequestHandlerBase {
public:
    HttpRequestHandler(Ornal::Util::MessageSync& worker, const ServiceMap& services);
    ~HttpRequestHandler() override;

    bool processesOnConnectionThread(const Poco::Net::HTTPServerRequest& request) const override;

    HTTPStatus CheckServiceAndVersion(const Ornal::Command::HttpRequest& request,
                                      Ornal::Command::HttpResponse& response, const PathSegments& segments) const;

    HTTPStatus processGetRequest(const Ornal::Command::HttpRequest& request, Ornal::Command::HttpResponse& response,
                                 const Poco::URI& uri, const PathSegments& segments) const override;
    HTTPStatus processHeadRequest(const Ornal::Command::HttpRequest& request, Ornal::Command::HttpResponse& response,
                                  const Poco::URI& uri, const PathSegments& segments) const override;
    HTTPStatus processPostRequest(const Ornal::Command::HttpRequest& request, Ornal::Command::HttpResponse& response,
                                  const Poco::URI& uri, const PathSegments& segments) const override;
    HTTPStatus processDeleteRequest(const Ornal::Command::HttpRequest& request,
                                    Ornal::Command::HttpResponse& response, const Poco::URI& uri,
                                    const PathSegments& segments) const override;

private:
    const ServiceMap& mServices;
};

class RequestHandlerFactory : public Ornal::Net::RequestHandlerFactoryBase {
public:
    // Both outlive the factory (the service bootstrap owns them).
    RequestHandlerFactory(Ornal::Util::MessageSync& worker, const ServiceMap& services);

    Poco::Net::HTTPRequestHandler* createHttpRequestHandler() override;

private:
    Ornal::Util::MessageSync& mWorker;
    const ServiceMap& mServices;
};

}  // namespace ketral
}  // namespace sarvind

#endif
