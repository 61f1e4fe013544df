#include "Ornal/Net/ServerSocket.h"

#include "Logging/Log.h"
#include "PeerIdentity.h"
#include "ThreadName.h"

#include <Poco/Bugcheck.h>
#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Ornal {
namespace Net {

namespace {

// Large enough for every address family the kernel may hand back.
constexpr unsigned int kAddressBufferSize = 110;

void closeDescriptor(int fd) {
    if (fd >= 0) {
        SocketFunctionImpl::close(fd);
    }
}

}  // namespace

ServerSocketImpl::ServerSocketImpl() = default;

ServerSocketImpl::ServerSocketImpl(int fd) : Poco::Net::StreamSocketImpl(fd) {
    m_peerAddress = Poco::Net::SocketImpl::peerAddress();
    m_localAddress = address();
}

void ServerSocketImpl::init(int af) {
    const int fd = ::socket(af, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error();
    }
    reset(fd);
}

ServerSocketImpl::~ServerSocketImpl() {
    try {
        close();
    } catch (...) {
        // A destructor must not throw; close logs what it can.
    }
}

void ServerSocketImpl::setConnectionManager(const Poco::SharedPtr<ClientConnectionManager>& manager) {
    m_connectionManager = manager;
}

Poco::Net::SocketImpl* ServerSocketImpl::acceptConnection(Poco::Net::SocketAddress& clientAddr) {
    if (sockfd() == POCO_INVALID_SOCKET) {
        throw Poco::Net::InvalidSocketException();
    }
    const unsigned short localPort = address().port();
    nameThisThread("httpAccept");
    if (!m_connectionManager) {
        throw Poco::NullPointerException("ClientConnectionManager is not available!");
    }

    alignas(sockaddr_storage) char buffer[kAddressBufferSize];
    unsigned int length = 0;
    int fd = -1;
    int acceptErrno = 0;
    do {
        length = sizeof(buffer);
        fd = SocketFunctionImpl::accept(sockfd(), reinterpret_cast<sockaddr*>(buffer), &length);
        acceptErrno = errno;
    } while (fd < 0 && acceptErrno == EINTR);

    if (m_connectionManager->isMaxConnectionCountReached()) {
        ORNAL_LOG_ERROR("Socket limit reached, no connections accepted anymore.");
        closeDescriptor(fd);
        error(ECONNREFUSED, "Socket limit reached.");
    }
    if (fd < 0) {
        error(acceptErrno);
    }

    clientAddr = Poco::Net::SocketAddress(reinterpret_cast<const sockaddr*>(buffer),
                                          static_cast<poco_socklen_t>(length));
    ORNAL_LOG_DEBUG("New connection from " << clientAddr.toString() << " to " << address().toString());

    ClientConnectionInformation info;
    info.address = clientAddr;
    info.serverPort = localPort;
    sockaddr_storage local{};
    socklen_t localLength = sizeof(local);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0) {
        info.localAddress = Poco::Net::SocketAddress(reinterpret_cast<const sockaddr*>(&local), localLength);
    }
    // The owner of the peer's socket, whatever the peer's address: a program
    // of this machine may connect from one of its addresses outside the
    // loopback range, and its socket is in this machine's table all the
    // same (a remote peer's is not). Its connections count against that
    // uid's share; one whose socket is not found while it lives is refused,
    // never unnamed. Only this connection's peer: one reset while it waited
    // to be accepted may have left its addresses to another.
    uint32_t uid = 0;
    switch (standingOfConnectionPeer(fd, clientAddr, info.localAddress, uid)) {
        case PeerStanding::kNamed:
            info.peerIdentified = true;
            info.peerUid = uid;
            break;
        case PeerStanding::kUnnamed:
            if (!isLoopbackPeer(clientAddr)) {
                info.clientType = ORNAL_CLIENT_SYSTEM_EXTERNAL;
                info.id = "unidentified external client";
            }
            break;
        case PeerStanding::kRefused:
            closeDescriptor(fd);
            error(ECONNREFUSED, "The owner of a connection from this machine was not found.");
    }
    if (!m_connectionManager->isReadyForConnections()) {
        closeDescriptor(fd);
        error(ECONNREFUSED, "Not ready for connections yet.");
    }

    Poco::Net::SocketImpl* connection = createConnectionSocket(fd, info);
    if (connection == nullptr) {
        closeDescriptor(fd);
        error(ECONNABORTED, "Failed to create connection socket");
    }
    uint64_t serial = 0;
    if (!m_connectionManager->addConnection(info, serial)) {
        connection->release();  // no manager share yet: closing records nothing
        error(ECONNREFUSED, "New connection was denied.");
    }
    auto* accepted = static_cast<ServerSocketImpl*>(connection);
    accepted->m_recordSerial = serial;
    accepted->setConnectionManager(m_connectionManager);
    return connection;
}

Poco::Net::SocketImpl* ServerSocketImpl::createConnectionSocket(int fd, ClientConnectionInformation& info) const {
    info.connectionKind = 0;
    return new ServerSocketImpl(fd);
}

void ServerSocketImpl::close() {
    ORNAL_LOG_TRACE("close ServerSocketImpl");
    if (m_connectionManager) {
        // Its own record only: a later connection from the same address and
        // port may have one by now.
        if (m_recordSerial != 0) {
            m_connectionManager->removeConnection(m_peerAddress, m_localAddress, m_recordSerial);
        } else {
            m_connectionManager->removeConnection(m_peerAddress, m_localAddress);
        }
        m_connectionManager = nullptr;
    } else {
        ORNAL_LOG_TRACE("closed without connection manager");
    }
    if (sockfd() == POCO_INVALID_SOCKET) {
        return;
    }
    try {
        shutdown();
    } catch (const Poco::Exception& exception) {
        ORNAL_LOG_INFO("SSLServerSocket: shutdown caught \"" << exception.name() << " - " << exception.message()
                                                             << "\" (Socket probably already invalid.)");
    }
    Poco::Net::SocketImpl::close();
}

Poco::Net::SocketAddress ServerSocketImpl::peerAddress() {
    return m_peerAddress;
}

ClientConnection ServerSocketImpl::connection() const {
    return ClientConnection{m_peerAddress, m_localAddress, m_recordSerial};
}

bool ServerSocketImpl::identifyPeer(uint32_t& uid) const {
    return identifyConnectionPeer(sockfd(), m_peerAddress, m_localAddress, uid);
}

bool ServerSocketImpl::secure() const {
    return false;
}

ServerSocket::ServerSocket(ServerSocketImpl* impl) : Poco::Net::ServerSocket(impl, false) {}

ServerSocket::ServerSocket(const Poco::SharedPtr<ClientConnectionManager>& manager, const std::string& host,
                           unsigned short port, int backlog)
    : Poco::Net::ServerSocket(new ServerSocketImpl, false) {
    init(manager, host, port, backlog);
}

ServerSocket::~ServerSocket() = default;

void ServerSocket::init(const Poco::SharedPtr<ClientConnectionManager>& manager, const std::string& host,
                        unsigned short port, int backlog) const {
    auto* socket = dynamic_cast<ServerSocketImpl*>(impl());
    poco_check_ptr(socket);
    socket->setConnectionManager(manager);
    // Address reuse lets a restarted service bind while old connections
    // linger; port reuse would let any process of the same user bind the
    // port beside it and take a share of the connections.
    socket->bind(Poco::Net::SocketAddress(host, port), true, false);
    socket->listen(backlog);
}

int SocketFunctionImpl::accept(int fd, sockaddr* address, unsigned int* length) {
    return ::accept4(fd, address, reinterpret_cast<socklen_t*>(length), SOCK_CLOEXEC);
}

long SocketFunctionImpl::recv(int fd, void* buffer, unsigned long length, int flags) {
    return static_cast<long>(::recv(fd, buffer, length, flags));
}

long SocketFunctionImpl::send(int fd, const void* buffer, unsigned long length, int flags) {
    return static_cast<long>(::send(fd, buffer, length, flags));
}

int SocketFunctionImpl::close(int fd) {
    return ::close(fd);
}

std::pair<std::string, unsigned short> SocketFunctionImpl::getPeerInformation(int fd) {
    sockaddr_in peer{};
    socklen_t length = sizeof(peer);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        ORNAL_LOG_WARNING("Could not get peer address.");
        return {std::string(), 0};
    }
    char text[INET_ADDRSTRLEN] = {};
    if (peer.sin_family != AF_INET || ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text)) == nullptr) {
        return {std::string(), peer.sin_port};
    }
    return {text, peer.sin_port};
}

}  // namespace Net
}  // namespace Ornal
