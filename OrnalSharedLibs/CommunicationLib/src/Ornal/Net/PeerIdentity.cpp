#include "PeerIdentity.h"

#include "Logging/Log.h"
#include "lumo_peer_ident/SocketOwner.h"

#include <sys/stat.h>

#include <cstring>

namespace Ornal {
namespace Net {

namespace {

sockaddr_in6 toSockaddr(const Poco::Net::SocketAddress& address) {
    sockaddr_in6 raw{};
    std::memcpy(&raw, address.addr(), std::min<std::size_t>(address.length(), sizeof(raw)));
    return raw;
}

lumo_peer_ident::LogSink logSink() {
    return [](lumo_peer_ident::LogLevel level, const std::string& text) {
        switch (level) {
            case lumo_peer_ident::LogLevel::kVerbose:
                ORNAL_LOG_TRACE("Peer identification: " << text);
                break;
            case lumo_peer_ident::LogLevel::kInfo:
                ORNAL_LOG_DEBUG("Peer identification: " << text);
                break;
            case lumo_peer_ident::LogLevel::kError:
                ORNAL_LOG_WARNING("Peer identification: " << text);
                break;
        }
    };
}

}  // namespace

bool identifyLocalPeer(const Poco::Net::SocketAddress& peer, const Poco::Net::SocketAddress& local, uint32_t& uid) {
    const lumo_peer_ident::LogSink log = logSink();
    unsigned int owner = 0;
    unsigned int inode = 0;
    if (!lumo_peer_ident::QueryPeerSocketOwner(toSockaddr(peer), toSockaddr(local), owner, inode, log)) {
        return false;
    }
    uid = owner;
    return true;
}

bool identifyConnectionPeer(int fd, const Poco::Net::SocketAddress& peer, const Poco::Net::SocketAddress& local,
                            uint32_t& uid) {
    struct stat own {};
    if (fd < 0 || ::fstat(fd, &own) != 0) {
        return false;
    }
    uint32_t owner = 0;
    if (!identifyLocalPeer(peer, local, owner)) {
        return false;
    }
    // Asked after the owner: a socket never comes back once it has left the
    // kernel's table, so while it is still there its peer was the socket
    // found above.
    unsigned int inode = 0;
    if (!lumo_peer_ident::QueryEstablishedSocketInode(toSockaddr(local), toSockaddr(peer), inode, logSink()) ||
        inode != own.st_ino) {
        ORNAL_LOG_WARNING("Peer identification: the connection from " << peer.toString()
                                                                       << " has ended; its owner is not taken");
        return false;
    }
    uid = owner;
    return true;
}

bool isLoopbackPeer(const Poco::Net::SocketAddress& peer) {
    const Poco::Net::IPAddress host = peer.host();
    if (host.isLoopback()) {
        return true;
    }
    if (host.family() == Poco::Net::IPAddress::IPv6 && host.isIPv4Mapped()) {
        const auto* bytes = static_cast<const unsigned char*>(host.addr());
        return bytes[12] == 127;
    }
    return false;
}

}  // namespace Net
}  // namespace Ornal
