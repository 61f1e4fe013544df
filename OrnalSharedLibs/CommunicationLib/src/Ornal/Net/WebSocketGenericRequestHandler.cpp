/*
 * Takes an HTTP request over into a WebSocket connection of the manager given at construction. The
 * client's record, found by the addresses and serial of the request's connection, decides the
 * path: an unlimited client type is upgraded and registered here, while for any other the manager
 * checks, upgrades and registers in one call. A missing manager or record is answered with status
 * 500, a refused client with 409. Poco and standard exceptions end here as a log line.
 */
#include "Ornal/Net/WebSocketGenericRequestHandler.h"

#include "Global/ServiceLocator.h"
#include "Logging/Log.h"

#include <Poco/Exception.h>

#include <cstdint>

namespace Ornal {
namespace Net {

namespace {

// Proxy and container applications may hold any number of WebSockets. A
// system-external client is limited like every other one.
bool isUnlimitedClientType(uint32_t clientType) {
    return clientType == ORNAL_CLIENT_PROXY_APP || clientType == ORNAL_CLIENT_CONTAINER_APP;
}

}  // namespace

WebSocketGenericRequestHandler::WebSocketGenericRequestHandler(
    const Poco::SharedPtr<WebsocketConnectionManager>& manager)
    : m_manager(manager) {
    // Refused at construction, so handleRequest can pass the plain pointer on without a check of
    // its own.
    if (!m_manager) {
        throw Poco::NullPointerException("WebsocketConnectionManager is not available!");
    }
}

WebSocketGenericRequestHandler::~WebSocketGenericRequestHandler() = default;

void WebSocketGenericRequestHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                                   Poco::Net::HTTPServerResponse& response) {
    registerNewConnection(request, response, m_manager.get());
}

void WebSocketGenericRequestHandler::registerNewConnection(Poco::Net::HTTPServerRequest& request,
                                                           Poco::Net::HTTPServerResponse& response,
                                                           WebsocketConnectionManager* manager) {
    const Poco::Net::SocketAddress client = request.clientAddress();
    ORNAL_LOG_DEBUG("Upgrading connection " << client.toString() << " to use websockets.");
    try {
        if (manager == nullptr) {
            ORNAL_LOG_ERROR("WebsocketConnectionManager not available");
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
            response.send();
            return;
        }
        Poco::SharedPtr<ClientConnectionManager> clients = ApplicationServices::getService<ClientConnectionManager>();
        ClientConnectionInformation info;
        // Its serial goes with the WebSocket, so that closing it later removes this connection's
        // client record and not that of a later one from the same address and port.
        const ClientConnection connection = ClientConnectionManager::connectionOf(request);
        if (!clients || !clients->getClientInfo(connection, info)) {
            ORNAL_LOG_ERROR("Client connection information not available");
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
            response.send();
            return;
        }
        if (isUnlimitedClientType(info.clientType)) {
            // Building the WebSocket answers the handshake through response, so no other status
            // can follow. The timeout of 0 selects the manager's default.
            Poco::SharedPtr<Poco::Net::WebSocket> socket = new Poco::Net::WebSocket(request, response);
            manager->addConnection(socket, 0, connection.serial);
        } else if (!manager->addLimitedConnection(info, request, response)) {
            ORNAL_LOG_WARNING(client.toString() << " already has an open websocket connection. Connection refused.");
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_CONFLICT);
            // Replaces the standard reason text that the status line above has just set.
            response.setReason("Dude, the highlander principle applies.. I warned you.");
            response.send();
        }
    } catch (const Poco::Exception& exception) {
        ORNAL_LOG_WARNING("WebSocketGenericRequestHandler: exception " << exception.displayText());
    } catch (const std::exception& exception) {
        ORNAL_LOG_WARNING("WebSocketGenericRequestHandler: exception " << exception.what());
    }
}

}  // namespace Net
}  // namespace Ornal
