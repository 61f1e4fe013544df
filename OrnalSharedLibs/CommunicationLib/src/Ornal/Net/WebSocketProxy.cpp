/*
 * A small copyable handle to one WebSocket, given to listeners and senders in place of the socket
 * itself. Sending, closing and the state questions go to the manager; the addresses and the client
 * record's serial are copies, readable after the socket has closed. Handles are equal when they
 * share one WebSocket object.
 */
#include "Ornal/Net/WebSocketProxy.h"

#include "Logging/Log.h"
#include "Ornal/Net/WebsocketConnectionManager.h"

#include <Poco/Exception.h>

#include <functional>

namespace Ornal {
namespace Net {

WebSocketProxy::WebSocketProxy(const Poco::SharedPtr<Poco::Net::WebSocket>& socket,
                               WebsocketConnectionManager* manager)
    : m_socket(socket), m_manager(manager) {
    // An empty handle is allowed: its addresses stay at their defaults.
    if (!m_socket) {
        return;
    }
    try {
        // Poco throws here for a socket no longer connected; the handle is then made with whatever
        // addresses were read before.
        m_address = m_socket->impl()->address();
        m_peerAddress = m_socket->impl()->peerAddress();
    } catch (const Poco::Exception& exception) {
        ORNAL_LOG_WARNING("WebSocketProxy" << " failed to initialize members due to " << exception.what());
    } catch (...) {
        ORNAL_LOG_WARNING("WebSocketProxy" << " failed to initialize members due to unknown exception");
    }
}

WebSocketProxy::WebSocketProxy(const Poco::SharedPtr<Poco::Net::WebSocket>& socket,
                               WebsocketConnectionManager* manager, const Poco::Net::SocketAddress& address,
                               const Poco::Net::SocketAddress& peerAddress, uint64_t recordSerial)
    : m_socket(socket),
      m_manager(manager),
      m_address(address),
      m_peerAddress(peerAddress),
      m_recordSerial(recordSerial) {}

WebSocketProxy::WebSocketProxy(const WebSocketProxy& other) = default;

WebSocketProxy::~WebSocketProxy() = default;

WebSocketProxy& WebSocketProxy::operator=(const WebSocketProxy& other) = default;

Poco::Net::SocketAddress WebSocketProxy::address() const {
    return m_address;
}

Poco::Net::SocketAddress WebSocketProxy::peerAddress() const {
    return m_peerAddress;
}

ClientConnection WebSocketProxy::connection() const {
    return ClientConnection{m_peerAddress, m_address, m_recordSerial};
}

void WebSocketProxy::write(const std::string& text) const {
    // Throws where shutdown, isServed and isOpen answer false for an empty handle.
    if (!m_socket) {
        throw Poco::NullPointerException("WebSocketProxy holds no socket");
    }
    m_manager->sendMessage(*m_socket, text);
}

bool WebSocketProxy::shutdown() {
    if (!m_socket || m_manager == nullptr) {
        return false;
    }
    return m_manager->shutdownConnection(*this);
}

bool WebSocketProxy::isServed() const {
    if (!m_socket) {
        return false;
    }
    // Without a manager there is nobody to ask, so holding a socket is enough.
    return m_manager == nullptr || m_manager->isServed(*m_socket);
}

bool WebSocketProxy::isOpen() const {
    if (!m_socket) {
        return false;
    }
    return m_manager == nullptr || m_manager->isWritable(*m_socket);
}

bool WebSocketProxy::operator==(const WebSocketProxy& other) const {
    return m_socket.get() == other.m_socket.get();
}

bool WebSocketProxy::operator<(const WebSocketProxy& other) const {
    // std::less orders unrelated pointers consistently, which a plain < does not promise; the
    // order agrees with operator==, so handles can be keys of a set or map.
    return std::less<const Poco::Net::WebSocket*>()(m_socket.get(), other.m_socket.get());
}

bool WebSocketProxy::operator==(const Poco::Net::WebSocket& socket) const {
    if (!m_socket) {
        throw Poco::NullPointerException("WebSocketProxy holds no socket");
    }
    // Poco compares the underlying socket implementation, so another WebSocket object on the same
    // connection matches too, unlike in the comparison of two handles.
    return *m_socket == socket;
}

}  // namespace Net
}  // namespace Ornal
