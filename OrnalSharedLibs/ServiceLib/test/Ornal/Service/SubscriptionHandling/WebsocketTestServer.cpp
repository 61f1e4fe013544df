/*
 * Gives tests both ends of real WebSocket connections in one process. A request on the server
 * thread passes through the factory to a handler, which makes a client record if asked, does the
 * upgrade, registers the socket with the current manager and reports the resulting proxy back.
 * connect runs on the test's thread and returns only after that report, so a test can use the
 * connection on either side at once. The two threads share the manager, the client records and the
 * accepted count and proxy, all under m_mutex, with m_changed signalling a new connection.
 */
#include "WebsocketTestServer.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>

namespace ornal_service_test {

using Ornal::Net::WebSocketProxy;
using Ornal::Net::WebsocketConnectionManager;

Client::Client(std::unique_ptr<Poco::Net::WebSocket> socket) : m_socket(std::move(socket)) {}

// Uses m_socket unchecked, so it must not be called after close, which resets the pointer.
void Client::send(const std::string& text) {
    m_socket->sendFrame(text.data(), static_cast<int>(text.size()), Poco::Net::WebSocket::FRAME_TEXT);
}

// An empty text frame returns the same empty string as a timeout or an ended connection, so
// callers cannot tell them apart and drain stops at one.
std::string Client::receive(std::chrono::milliseconds timeout) {
    if (!m_socket) {
        return {};
    }
    // Poco's Timespan counts microseconds, so the default of 20 s becomes 20000 * 1000 = 20000000.
    m_socket->setReceiveTimeout(Poco::Timespan(static_cast<long>(timeout.count()) * 1000));
    try {
        Poco::Buffer<char> buffer(0);
        for (;;) {
            int flags = 0;
            // receiveFrame appends to the buffer, so the payload of a skipped frame, such as a
            // ping, would otherwise end up in front of the next text.
            buffer.resize(0);
            const int n = m_socket->receiveFrame(buffer, flags);
            // Matches only a close frame without payload. One that carries a status code has n of
            // at least 2, so the loop reads on until the stream ends or throws.
            if (n <= 0 && (flags & Poco::Net::WebSocket::FRAME_OP_BITMASK) == Poco::Net::WebSocket::FRAME_OP_CLOSE) {
                return {};
            }
            if ((flags & Poco::Net::WebSocket::FRAME_OP_BITMASK) == Poco::Net::WebSocket::FRAME_OP_TEXT) {
                return std::string(buffer.begin(), buffer.size());
            }
            // Poco reports a peer that ended the TCP connection as zero bytes with zero flags.
            if (n == 0 && flags == 0) {
                return {};
            }
        }
    } catch (const Poco::Exception&) {
        return {};
    }
}

// The quiet period starts anew after each frame: with 50 ms and frames at 0, 40 and 80 ms, all
// three are returned after about 130 ms.
std::vector<std::string> Client::drain(std::chrono::milliseconds quiet) {
    std::vector<std::string> frames;
    for (std::string frame = receive(quiet); !frame.empty(); frame = receive(quiet)) {
        frames.push_back(frame);
    }
    return frames;
}

void Client::close() {
    if (m_socket) {
        try {
            m_socket->shutdown();
            m_socket->close();
        } catch (const Poco::Exception&) {
        }
        // Dropped even if the peer is already gone and the close frame throws. A second close then
        // does nothing, and receive returns empty.
        m_socket.reset();
    }
}

void Client::shutdown() {
    if (m_socket) {
        try {
            // The socket's, not WebSocket::shutdown (a close frame).
            m_socket->StreamSocket::shutdown();
        } catch (const Poco::Exception&) {
        }
    }
}

namespace {

class UpgradeHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit UpgradeHandler(WebsocketServer& server) : m_server(server) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
        // Comes before the registration because addConnection takes the serial that ties the
        // socket to its client record.
        const uint64_t serial = m_server.record(request);
        // This constructor answers the handshake, so the client may see its connection open before
        // the manager knows of it. That gap is why connect waits for accepted.
        Poco::SharedPtr<Poco::Net::WebSocket> socket = new Poco::Net::WebSocket(request, response);
        Poco::SharedPtr<WebsocketConnectionManager> manager = m_server.manager();
        m_server.accepted(manager->addConnection(socket, 0, serial));
    }

private:
    WebsocketServer& m_server;
};

class UpgradeFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit UpgradeFactory(WebsocketServer& server) : m_server(server) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return new UpgradeHandler(m_server);
    }

private:
    WebsocketServer& m_server;
};

}  // namespace

WebsocketServer::WebsocketServer(Poco::SharedPtr<WebsocketConnectionManager> manager) : m_manager(std::move(manager)) {
    // Port 0 lets the system pick a free port, which port() then reports, so servers running side
    // by side do not collide.
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("[::1]:0"));
    auto* params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(8);
    m_server = std::make_unique<Poco::Net::HTTPServer>(new UpgradeFactory(*this), socket, params);
    m_server->start();
}

WebsocketServer::~WebsocketServer() {
    // Handlers hold a reference to this object, so the server is stopped before the members they
    // use are destroyed.
    m_server->stopAll(true);
}

unsigned short WebsocketServer::port() const {
    return m_server->port();
}

// Affects only upgrades that fetch the manager afterwards; connections already registered stay
// with the earlier one.
void WebsocketServer::setManager(Poco::SharedPtr<WebsocketConnectionManager> manager) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_manager = std::move(manager);
}

void WebsocketServer::recordConnectionsIn(Poco::SharedPtr<Ornal::Net::ClientConnectionManager> clients,
                                          uint32_t uid) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_clients = std::move(clients);
    m_uid = uid;
}

uint64_t WebsocketServer::record(const Poco::Net::HTTPServerRequest& request) {
    std::lock_guard<std::mutex> lock(m_mutex);
    uint64_t serial = 0;
    if (m_clients) {
        Ornal::Net::ClientConnectionInformation info;
        info.address = request.clientAddress();
        info.localAddress = request.serverAddress();
        info.peerIdentified = true;
        info.peerUid = m_uid;
        m_clients->addConnection(info, serial);
    }
    return serial;
}

Poco::SharedPtr<WebsocketConnectionManager> WebsocketServer::manager() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_manager;
}

void WebsocketServer::accepted(const WebSocketProxy& proxy) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_acceptedCount;
        // Only a waiting connect() keeps the handle: a kept handle keeps the
        // socket, and with it the TCP connection, open after its close.
        if (m_waiting) {
            m_accepted = proxy;
        }
    }
    m_changed.notify_all();
}

std::unique_ptr<Client> WebsocketServer::connect(WebSocketProxy* proxy) {
    Poco::Net::HTTPClientSession session("::1", port());
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/", Poco::Net::HTTPRequest::HTTP_1_1);
    Poco::Net::HTTPResponse response;
    std::unique_lock<std::mutex> lock(m_mutex);
    // Taken before the handshake, since the handler may finish before the client's constructor
    // returns. If the count was 3 and is already 4 by then, the wait below ends at once instead of
    // missing the signal.
    const std::size_t before = m_acceptedCount;
    m_waiting = true;
    // The handler needs this mutex in record, manager and accepted, so holding it through the
    // handshake would block the very registration being waited for.
    lock.unlock();
    auto socket = std::make_unique<Poco::Net::WebSocket>(session, request, response);
    lock.lock();
    const bool accepted =
        m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_acceptedCount > before; });
    m_waiting = false;
    if (!accepted) {
        throw Poco::TimeoutException("connection not accepted");
    }
    // Connections are made one at a time, so the newest is this client's.
    if (proxy != nullptr) {
        *proxy = m_accepted;
    }
    // Releases the stored handle, so that the server side's socket is not kept open from here once
    // the test is done with it.
    m_accepted = WebSocketProxy(nullptr, nullptr);
    return std::make_unique<Client>(std::move(socket));
}

}  // namespace ornal_service_test
