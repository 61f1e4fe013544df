#ifndef ORNAL_NET_WEBSOCKETPROXY_H
#define ORNAL_NET_WEBSOCKETPROXY_H

// The copyable handle by which the framework refers to one WebSocket
// connection: the shared Poco WebSocket, the manager that owns the
// connection and the two addresses taken when the handle was made. Writes
// and shutdowns go through the manager. A handle keeps the socket object
// alive, not the connection. Any thread may use a handle; one handle object
// must not be changed by two threads at once.

#include "Ornal/Net/ClientConnectionManager.h"

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/SharedPtr.h>

#include <string>

namespace Ornal {
namespace Net {

class WebsocketConnectionManager;

class WebSocketProxy {
public:
    WebSocketProxy(const Poco::SharedPtr<Poco::Net::WebSocket>& socket, WebsocketConnectionManager* manager);
    // With the addresses the connection had when it was made: a socket whose
    // peer has reset it no longer tells them, yet the handle must still name
    // the connection as every earlier handle of it did.
    // recordSerial: that of the connection's client record (0: none).
    WebSocketProxy(const Poco::SharedPtr<Poco::Net::WebSocket>& socket, WebsocketConnectionManager* manager,
                   const Poco::Net::SocketAddress& address, const Poco::Net::SocketAddress& peerAddress,
                   uint64_t recordSerial = 0);
    WebSocketProxy(const WebSocketProxy& other);
    ~WebSocketProxy();
    WebSocketProxy& operator=(const WebSocketProxy& other);

    Poco::Net::SocketAddress address() const;
    Poco::Net::SocketAddress peerAddress() const;
    // The connection as its client record names it: what its data were
    // sent by is asked with this, never with the addresses alone.
    ClientConnection connection() const;

    // Queues the text as one final text frame; Poco::NullPointerException
    // without a socket.
    void write(const std::string& text) const;
    // Removes the connection with a close frame; false without a socket.
    bool shutdown();
    // Whether the connection's data are still to be handled: it is open and
    // not being closed (a handle without manager is taken as open).
    bool isServed() const;
    // Whether the connection is still registered with its manager (a handle
    // without manager is taken as open). The handle keeps its socket object,
    // so no later connection can answer for this one. Takes only the
    // manager's innermost lock: it may be asked under any other.
    bool isOpen() const;

    // Same socket object (two handles without socket are equal).
    bool operator==(const WebSocketProxy& other) const;
    // By the address of the socket object.
    bool operator<(const WebSocketProxy& other) const;
    // Same socket implementation; Poco::NullPointerException without a socket.
    bool operator==(const Poco::Net::WebSocket& socket) const;

    const Poco::SharedPtr<Poco::Net::WebSocket>& socket() const { return m_socket; }

private:
    Poco::SharedPtr<Poco::Net::WebSocket> m_socket;
    WebsocketConnectionManager* m_manager;
    Poco::Net::SocketAddress m_address;
    Poco::Net::SocketAddress m_peerAddress;
    uint64_t m_recordSerial = 0;
};

}  // namespace Net
}  // namespace Ornal

#endif
