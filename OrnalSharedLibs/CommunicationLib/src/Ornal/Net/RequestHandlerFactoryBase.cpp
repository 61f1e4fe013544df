#include "Ornal/Net/RequestHandlerFactoryBase.h"

#include "DebugUtils/DebugUtils.h"
#include "Global/ServiceLocator.h"
#include "Logging/Log.h"
#include "Ornal/Net/ClientConnectionManager.h"
#include "Ornal/Net/WebSocketGenericRequestHandler.h"
#include "PeerIdentity.h"
#include "lumo_logging/LogEscape.h"

#include <Poco/String.h>

#include <algorithm>
#include <array>

namespace Ornal {
namespace Net {

namespace {

const std::string kSoftwareIdHeader = "X-SWID";
const std::string kUpgradeHeader = "Upgrade";

// Header fields whose values are credentials: logged by their length only.
bool isSecretHeader(const std::string& name) {
    static const std::array<const char*, 4> kSecret = {"Authorization", "Proxy-Authorization", "Cookie",
                                                       "Set-Cookie"};
    return std::any_of(kSecret.begin(), kSecret.end(),
                       [&](const char* secret) { return Poco::icompare(name, secret) == 0; });
}

}  // namespace

RequestHandlerFactoryBase::RequestHandlerFactoryBase() = default;

RequestHandlerFactoryBase::~RequestHandlerFactoryBase() = default;

Poco::Net::HTTPRequestHandler* RequestHandlerFactoryBase::createRequestHandler(
    const Poco::Net::HTTPServerRequest& request) {
    const Poco::Net::SocketAddress client = request.clientAddress();
    DebugUtils::setThreadName("SvDisp" + std::to_string(client.port()),
                              "RequestHandlerFactory::createRequestHandler");
    ORNAL_LOG_INFO("HTTP Request " << client.toString() << " > " << request.serverAddress().toString() << ": "
                                   << lumo_logging::EscapeForLog(request.getMethod()) << " "
                                   << lumo_logging::EscapeForLog(request.getURI()) << " "
                                   << lumo_logging::EscapeForLog(request.getVersion()));
    if (Logging::Log::IsLogLevelActive(Poco::Message::PRIO_TRACE)) {
        for (const auto& field : request) {
            if (isSecretHeader(field.first)) {
                ORNAL_LOG_TRACE(lumo_logging::EscapeForLog(field.first)
                                << ": <redacted, " << field.second.size() << " bytes>");
            } else {
                ORNAL_LOG_TRACE(lumo_logging::EscapeForLog(field.first)
                                << ": " << lumo_logging::EscapeForLog(field.second));
            }
        }
    }
    if (request.has(kSoftwareIdHeader)) {
        recordSoftwareId(request);
    }
    if (request.has(kUpgradeHeader) && Poco::icompare(request.get(kUpgradeHeader), "websocket") == 0) {
        return createWebsocketRequestHandler();
    }
    return createHttpRequestHandler();
}

void RequestHandlerFactoryBase::recordSoftwareId(const Poco::Net::HTTPServerRequest& request) {
    const Poco::Net::SocketAddress client = request.clientAddress();
    const std::string& swid = request.get(kSoftwareIdHeader);
    ORNAL_LOG_INFO("Received X-SWID header for connection " << client.toString() << ": "
                                                            << lumo_logging::EscapeForLog(swid));
    // The header is the client's own claim. Only a peer on this machine can
    // be tied to the process that owns its socket; from anywhere else the
    // claim would stand alone.
    if (!client.host().isLoopback()) {
        ORNAL_LOG_WARNING("X-SWID header of " << client.toString() << " ignored: only loopback peers may declare one");
        return;
    }
    Poco::SharedPtr<ClientConnectionManager> clients = ApplicationServices::getService<ClientConnectionManager>();
    if (!clients) {
        ORNAL_LOG_ERROR("Unable to access ClientConnectionManager! Can not update connection infos!");
        return;
    }
    ClientConnectionInformation info;
    if (!clients->getClientInfo(client, info)) {
        ORNAL_LOG_ERROR("Connection info was not found for " << client.toString());
        return;
    }
    info.swid = swid;
    if (!info.peerIdentified) {
        uint32_t uid = 0;
        if (identifyLocalPeer(client, request.serverAddress(), uid)) {
            info.peerIdentified = true;
            info.peerUid = uid;
            ORNAL_LOG_INFO("Connection " << client.toString() << " is owned by uid " << uid);
        } else {
            ORNAL_LOG_WARNING("Owner of connection " << client.toString() << " could not be identified");
        }
    }
    if (!clients->updateClientData(info)) {
        ORNAL_LOG_ERROR("Failed to update connection info for " << info.address.toString());
    }
}

Poco::Net::HTTPRequestHandler* RequestHandlerFactoryBase::createWebsocketRequestHandler() {
    loadPrerequisite();
    return new WebSocketGenericRequestHandler(m_websocketConnectionManager);
}

void RequestHandlerFactoryBase::loadPrerequisite() {
    Poco::FastMutex::ScopedLock lock(m_prerequisiteMutex);
    if (m_websocketConnectionManager) {
        return;
    }
    m_websocketConnectionManager = ApplicationServices::getService<WebsocketConnectionManager>();
}

}  // namespace Net
}  // namespace Ornal
