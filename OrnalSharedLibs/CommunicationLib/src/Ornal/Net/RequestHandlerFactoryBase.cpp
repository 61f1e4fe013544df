#include "Ornal/Net/RequestHandlerFactoryBase.h"

#include "Global/ServiceLocator.h"
#include "Logging/Log.h"
#include "Ornal/Net/ClientConnectionManager.h"
#include "Ornal/Net/ServerSocket.h"
#include "Ornal/Net/WebSocketGenericRequestHandler.h"
#include "PeerIdentity.h"
#include "ThreadName.h"
#include "lumo_logging/LogEscape.h"

#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <string>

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

// How long, and how much, a connection closed for an unread body is read
// before it goes: closing with unread bytes makes the kernel reset the
// connection, which can destroy the answer before the client has read it.
constexpr std::chrono::milliseconds kDrainTime{1000};
const Poco::Timespan kDrainReadWait(0, 100000);
constexpr std::size_t kDrainBytes = 4 * 1024 * 1024;

// Whether the handler read the request's body to its end. Only a framed or
// chunked body can be left behind on the connection; a body that ran into an
// error or a time-out is not at its end.
bool bodyReadToItsEnd(Poco::Net::HTTPServerRequest& request) {
    const bool chunked = request.getChunkedTransferEncoding();
    if (!chunked && (!request.hasContentLength() || request.getContentLength64() == 0)) {
        return true;
    }
    std::istream& body = request.stream();
    if (body.eof()) {
        return true;
    }
    if (!body.good()) {
        return false;
    }
    // Past the last byte the stream ends without reading on; before it, the
    // next byte is there (or on its way) from a client that sent its body.
    const int next = body.peek();
    return next == std::char_traits<char>::eof() && !body.bad();
}

void drainBeforeClose(Poco::Net::HTTPServerRequest& request) {
    auto* server = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request);
    if (server == nullptr) {
        return;
    }
    try {
        Poco::Net::StreamSocket& socket = server->socket();
        socket.setReceiveTimeout(kDrainReadWait);
        const auto until = std::chrono::steady_clock::now() + kDrainTime;
        char buffer[16384];
        std::size_t drained = 0;
        while (drained < kDrainBytes && std::chrono::steady_clock::now() < until) {
            const int count = socket.receiveBytes(buffer, sizeof(buffer));
            if (count <= 0) {
                break;
            }
            drained += static_cast<std::size_t>(count);
        }
    } catch (const Poco::Exception&) {
        // A time-out or a reset: nothing more to read either way.
    }
}

// Runs the service's handler, then makes sure that a request body it left
// unread (refused with 413 for its size, or answered before it was read) is
// not read as the next request of the connection: the connection is closed
// after the answer.
class UnreadBodyGuard : public Poco::Net::HTTPRequestHandler {
public:
    explicit UnreadBodyGuard(Poco::Net::HTTPRequestHandler* handler) : m_handler(handler) {}

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
        try {
            m_handler->handleRequest(request, response);
        } catch (...) {
            closeIfUnread(request, response);
            throw;
        }
        closeIfUnread(request, response);
    }

private:
    static void closeIfUnread(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
        if (bodyReadToItsEnd(request)) {
            return;
        }
        ORNAL_LOG_WARNING("Body of the request from " << request.clientAddress().toString()
                                                      << " was not read to its end: closing the connection");
        // Poco closes the connection after a response that does not keep it.
        response.setKeepAlive(false);
        if (response.sent()) {
            drainBeforeClose(request);
        }
    }

    std::unique_ptr<Poco::Net::HTTPRequestHandler> m_handler;
};

// Whether the request's body has one framing that every reader takes
// alike: Content-Length beside Transfer-Encoding, Content-Lengths that
// differ, or one that is no number leave it to the reader where the body
// ends and so where the next request begins.
bool framingIsAmbiguous(const Poco::Net::HTTPServerRequest& request) {
    const std::string& lengthName = Poco::Net::HTTPMessage::CONTENT_LENGTH;
    if (!request.has(lengthName)) {
        return false;
    }
    if (request.has(Poco::Net::HTTPMessage::TRANSFER_ENCODING)) {
        return true;
    }
    std::string length;
    for (auto field = request.find(lengthName); field != request.end(); ++field) {
        if (Poco::icompare(field->first, lengthName) != 0) {
            break;  // the fields are kept in order of their names
        }
        const Poco::StringTokenizer values(field->second, ",",
                                           Poco::StringTokenizer::TOK_TRIM | Poco::StringTokenizer::TOK_IGNORE_EMPTY);
        if (values.count() == 0) {
            return true;
        }
        for (const std::string& value : values) {
            if (value.find_first_not_of("0123456789") != std::string::npos) {
                return true;
            }
            if (!length.empty() && value != length) {
                return true;
            }
            length = value;
        }
    }
    return false;
}

// A request whose framing is ambiguous is refused and its connection
// closed: the bytes after its head cannot be told apart from a request that
// would follow, so none of them is read as one.
class AmbiguousFramingRefusal : public Poco::Net::HTTPRequestHandler {
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
        ORNAL_LOG_WARNING("Request from " << request.clientAddress().toString()
                                          << " frames its body ambiguously: refused, connection closed");
        response.setKeepAlive(false);
        response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
        response.setContentLength(0);
        response.send();
        drainBeforeClose(request);
    }
};

// A request read after its connection ended, or after a later connection
// from the same addresses took its record: nobody can be answered, and it
// must not act for whoever holds those addresses now.
class EndedConnectionDrop : public Poco::Net::HTTPRequestHandler {
public:
    void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) override {
        // Poco ends the connection after a response that does not keep it,
        // sent or not.
        response.setKeepAlive(false);
    }
};

}  // namespace

RequestHandlerFactoryBase::RequestHandlerFactoryBase() = default;

RequestHandlerFactoryBase::~RequestHandlerFactoryBase() = default;

Poco::Net::HTTPRequestHandler* RequestHandlerFactoryBase::createRequestHandler(
    const Poco::Net::HTTPServerRequest& request) {
    const Poco::Net::SocketAddress client = request.clientAddress();
    nameThisThread("httpServe");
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
    if (framingIsAmbiguous(request)) {
        return new AmbiguousFramingRefusal;
    }
    // Who sent the request is known from its connection's record alone. A
    // connection whose record has gone (reset, with its last requests still
    // on their way in) or belongs to a later one from the same address and
    // port has nobody to act for.
    const ClientConnection connection = ClientConnectionManager::connectionOf(request);
    Poco::SharedPtr<ClientConnectionManager> clients = ApplicationServices::getService<ClientConnectionManager>();
    if (clients && connection.serial != 0 && !clients->isCurrent(connection)) {
        ORNAL_LOG_WARNING("Request from " << client.toString() << " came after its connection ended: dropped");
        return new EndedConnectionDrop;
    }
    if (request.has(kSoftwareIdHeader)) {
        recordSoftwareId(request, connection);
    }
    if (request.has(kUpgradeHeader) && Poco::icompare(request.get(kUpgradeHeader), "websocket") == 0) {
        return createWebsocketRequestHandler();
    }
    Poco::Net::HTTPRequestHandler* handler = createHttpRequestHandler();
    return handler == nullptr ? nullptr : new UnreadBodyGuard(handler);
}

void RequestHandlerFactoryBase::recordSoftwareId(const Poco::Net::HTTPServerRequest& request,
                                                 const ClientConnection& connection) {
    const Poco::Net::SocketAddress client = request.clientAddress();
    const std::string& swid = request.get(kSoftwareIdHeader);
    ORNAL_LOG_INFO("Received X-SWID header for connection " << client.toString() << ": "
                                                            << lumo_logging::EscapeForLog(swid));
    // The header is the client's own claim. Only a peer on this machine can
    // be tied to the process that owns its socket; from anywhere else the
    // claim would stand alone.
    if (!isLoopbackPeer(client)) {
        ORNAL_LOG_WARNING("X-SWID header of " << client.toString() << " ignored: only loopback peers may declare one");
        return;
    }
    Poco::SharedPtr<ClientConnectionManager> clients = ApplicationServices::getService<ClientConnectionManager>();
    if (!clients) {
        ORNAL_LOG_ERROR("Unable to access ClientConnectionManager! Can not update connection infos!");
        return;
    }
    ClientConnectionInformation info;
    if (!clients->getClientInfo(connection, info)) {
        ORNAL_LOG_ERROR("Connection info was not found for " << client.toString());
        return;
    }
    info.swid = swid;
    if (!info.peerIdentified) {
        // Asked of this connection's own socket, which must still be the one
        // under its addresses.
        auto* server =
            dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(const_cast<Poco::Net::HTTPServerRequest*>(&request));
        const auto* accepted =
            server != nullptr ? dynamic_cast<const ServerSocketImpl*>(server->socket().impl()) : nullptr;
        uint32_t uid = 0;
        if (accepted != nullptr && accepted->identifyPeer(uid)) {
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
