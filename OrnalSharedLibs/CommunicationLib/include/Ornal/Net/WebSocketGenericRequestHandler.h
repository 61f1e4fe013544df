#ifndef ORNAL_NET_WEBSOCKETGENERICREQUESTHANDLER_H
#define ORNAL_NET_WEBSOCKETGENERICREQUESTHANDLER_H

// The Poco handler of an HTTP request that asks for a WebSocket upgrade:
// hands the connection to the WebSocket connection manager, without limit
// for proxy and container applications, through the manager's one-per-client
// admission for every other client, and answers the refusals. Runs on the
// HTTP server thread of the request; made and deleted per request.

#include "Ornal/Net/WebsocketConnectionManager.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/SharedPtr.h>

namespace Ornal {
namespace Net {

class WebSocketGenericRequestHandler : public Poco::Net::HTTPRequestHandler {
public:
    // Poco::NullPointerException "WebsocketConnectionManager is not
    // available!" for an empty manager.
    explicit WebSocketGenericRequestHandler(const Poco::SharedPtr<WebsocketConnectionManager>& manager);
    ~WebSocketGenericRequestHandler() override;

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

    static void registerNewConnection(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                                      WebsocketConnectionManager* manager);

private:
    Poco::SharedPtr<WebsocketConnectionManager> m_manager;
};

}  // namespace Net
}  // namespace Ornal

#endif
