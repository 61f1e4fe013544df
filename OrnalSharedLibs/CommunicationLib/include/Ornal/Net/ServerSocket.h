#ifndef ORNAL_NET_SERVERSOCKET_H
#define ORNAL_NET_SERVERSOCKET_H

// The listening socket of every framework HTTP server. Its accept asks the
// process-wide client connection manager before the server sees a new
// connection, and every accepted connection socket removes its record from
// the manager when it is closed.
//
// Threads: a server's accept thread calls acceptConnection; close runs on
// whichever thread closes or releases a connection socket.

#include "Ornal/Net/ClientConnectionManager.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/SharedPtr.h>

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <utility>

namespace Ornal {
namespace Net {

class ServerSocketImpl : public Poco::Net::StreamSocketImpl {
public:
    // A listening socket: no descriptor and no manager yet.
    ServerSocketImpl();
    // A connection socket over an accepted descriptor; reads the peer and
    // local addresses once (and throws when the kernel cannot tell them).
    explicit ServerSocketImpl(int fd);

    // Admits or refuses the next connection (Poco::Net exceptions for the
    // refusals, the descriptor closed first).
    Poco::Net::SocketImpl* acceptConnection(Poco::Net::SocketAddress& clientAddr) override;
    // Removes the connection's record (once), then shuts the connection down
    // and closes the descriptor.
    void close() override;
    // The address read when the socket was made; still there after a close.
    Poco::Net::SocketAddress peerAddress() override;
    bool secure() const override;

    // Makes the socket of an accepted connection and records its kind.
    virtual Poco::Net::SocketImpl* createConnectionSocket(int fd, ClientConnectionInformation& info) const;

    void setConnectionManager(const Poco::SharedPtr<ClientConnectionManager>& manager);
    // The manager's serial of an accepted connection's record (0 for a
    // socket without one): set before the socket is handed on, never after.
    uint64_t recordSerial() const { return m_recordSerial; }
    // The accepted connection as its record names it (serial 0 without one).
    ClientConnection connection() const;
    // The uid that owns the peer's socket, as long as this connection is
    // still established; never the owner of a later connection from the
    // same address and port.
    bool identifyPeer(uint32_t& uid) const;

protected:
    ~ServerSocketImpl() override;
    // A listening socket's descriptor, closed on exec like every other.
    void init(int af) override;

private:
    Poco::SharedPtr<ClientConnectionManager> m_connectionManager;
    Poco::Net::SocketAddress m_peerAddress;
    Poco::Net::SocketAddress m_localAddress;
    uint64_t m_recordSerial = 0;
};

class ServerSocket : public Poco::Net::ServerSocket {
public:
    explicit ServerSocket(ServerSocketImpl* impl);
    // Bound to host:port with address reuse (but not port reuse: no other
    // socket may bind the port while this one listens) and listening with
    // the backlog.
    ServerSocket(const Poco::SharedPtr<ClientConnectionManager>& manager, const std::string& host,
                 unsigned short port, int backlog);
    ~ServerSocket() override;

    void init(const Poco::SharedPtr<ClientConnectionManager>& manager, const std::string& host, unsigned short port,
              int backlog) const;
};

// The socket system calls, unchanged but for accept, whose descriptor closes
// on exec.
class SocketFunctionImpl {
public:
    static int accept(int fd, sockaddr* address, unsigned int* length);
    static long recv(int fd, void* buffer, unsigned long length, int flags);
    static long send(int fd, const void* buffer, unsigned long length, int flags);
    static int close(int fd);
    // The peer's IPv4 address as dotted text and its port (network order);
    // an empty text, after a warning, when getpeername fails.
    static std::pair<std::string, unsigned short> getPeerInformation(int fd);
};

}  // namespace Net
}  // namespace Ornal

#endif
