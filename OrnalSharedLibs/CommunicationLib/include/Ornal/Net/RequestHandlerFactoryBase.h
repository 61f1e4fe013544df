#ifndef ORNAL_NET_REQUESTHANDLERFACTORYBASE_H
#define ORNAL_NET_REQUESTHANDLERFACTORYBASE_H

// The common base of the services' request-handler factories: logs each
// request, refuses one whose body framing is ambiguous (400, connection
// closed), drops one whose connection has ended or been replaced, records
// the software id a loopback client declares in "X-SWID" (with the
// kernel-attested owner of its socket beside it) in its own connection's
// record, and returns the WebSocket upgrade handler or the service's own
// HTTP handler. Poco's HTTP server calls createRequestHandler
// on its threads, several at once; the factory keeps no per-request state.

#include "Ornal/Net/ClientConnectionManager.h"
#include "Ornal/Net/WebsocketConnectionManager.h"

#include <Poco/Mutex.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/SharedPtr.h>

namespace Ornal {
namespace Net {

class RequestHandlerFactoryBase : public Poco::Net::HTTPRequestHandlerFactory {
public:
    RequestHandlerFactoryBase();
    ~RequestHandlerFactoryBase() override;

    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;
    // The service's HTTP handler, one new instance per request.
    virtual Poco::Net::HTTPRequestHandler* createHttpRequestHandler() = 0;
    // The upgrade handler; throws Poco::NullPointerException while no
    // WebSocket connection manager is registered.
    virtual Poco::Net::HTTPRequestHandler* createWebsocketRequestHandler();

    // Takes the WebSocket connection manager from the service locator, once.
    void loadPrerequisite();

protected:
    Poco::SharedPtr<WebsocketConnectionManager> m_websocketConnectionManager;

private:
    void recordSoftwareId(const Poco::Net::HTTPServerRequest& request, const ClientConnection& connection);

    Poco::FastMutex m_prerequisiteMutex;  // guards the fill of m_websocketConnectionManager
};

}  // namespace Net
}  // namespace Ornal

#endif
