#include "PeerIdentity.h"

#include "Logging/Log.h"
#include "lumo_peer_ident/SocketOwner.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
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

namespace {

// Whether fd's own socket is still the one the kernel holds under these
// addresses. Asked after the peer's owner: a socket never comes back once
// it has left the kernel's table, so while it is still there its peer was
// the socket found before.
bool ownSocketStands(int fd, const Poco::Net::SocketAddress& peer, const Poco::Net::SocketAddress& local) {
    struct stat own {};
    unsigned int inode = 0;
    if (fd >= 0 && ::fstat(fd, &own) == 0 &&
        lumo_peer_ident::QueryEstablishedSocketInode(toSockaddr(local), toSockaddr(peer), inode, logSink()) &&
        inode == own.st_ino) {
        return true;
    }
    ORNAL_LOG_WARNING("Peer identification: the connection from " << peer.toString()
                                                                   << " has ended; its owner is not taken");
    return false;
}

// Whether the connection of fd was reset: its socket is closed, with no peer
// left to talk to.
bool wasReset(int fd) {
    tcp_info info{};
    socklen_t length = sizeof(info);
    return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state == TCP_CLOSE;
}

}  // namespace

bool identifyConnectionPeer(int fd, const Poco::Net::SocketAddress& peer, const Poco::Net::SocketAddress& local,
                            uint32_t& uid) {
    uint32_t owner = 0;
    if (fd < 0 || !identifyLocalPeer(peer, local, owner) || !ownSocketStands(fd, peer, local)) {
        return false;
    }
    uid = owner;
    return true;
}

PeerStanding standingOfConnectionPeer(int fd, const Poco::Net::SocketAddress& peer,
                                      const Poco::Net::SocketAddress& local, uint32_t& uid) {
    using lumo_peer_ident::Found;
    using lumo_peer_ident::Reach;
    using lumo_peer_ident::Received;
    const lumo_peer_ident::LogSink log = logSink();
    const sockaddr_in6 peerAddress = toSockaddr(peer);
    const sockaddr_in6 localAddress = toSockaddr(local);
    unsigned int owner = 0;
    unsigned int inode = 0;
    // First as bound to no device: the common case, one hash look-up.
    Found found = lumo_peer_ident::FindSocket(peerAddress, localAddress, Reach::kBoundToNoDevice, Received::kAnything,
                                              owner, inode, log);
    if (found == Found::kNone) {
        // A peer that has reset, or one from outside this machine, has no
        // socket here: no further question would find one. Asked after the
        // look-up, a reset means the peer was gone or went afterwards.
        if (wasReset(fd) || !lumo_peer_ident::IsAddressOfThisMachine(peerAddress, log)) {
            return PeerStanding::kUnnamed;
        }
        // A socket bound to the loopback device (or a link-local address's
        // device) can be stood beside: a socket bound to no device connects
        // with its addresses and ports and hides itself afterwards, and
        // this question then finds the other program's living socket. A
        // genuine client at its accept has received no byte from this side,
        // which sends nothing before its accept; the socket of an earlier
        // connection that was answered has. Found with bytes received, it
        // is not this connection's end, and the connection is refused.
        // Asked here only: later, this side has answered its own peer.
        found = lumo_peer_ident::FindSocket(peerAddress, localAddress, Reach::kBoundToALocalDevice,
                                            Received::kNothingYet, owner, inode, log);
        if (found == Found::kOwnerless) {
            // A closed client's leftover on a device may share its addresses
            // and ports with a living socket that was bound to no device at
            // its connect and hidden since: it names no one, closed or not.
            ORNAL_LOG_WARNING("Peer identification: the connection from "
                              << peer.toString() << " has only a closed socket bound to a device; refused");
            return PeerStanding::kRefused;
        }
    }
    switch (found) {
        case Found::kOwned:
            if (!ownSocketStands(fd, peer, local)) {
                return PeerStanding::kUnnamed;
            }
            uid = owner;
            return PeerStanding::kNamed;
        case Found::kOwnerless:
            // Bound to no device and closed by its program: no later socket
            // can share its addresses and ports, so it is this connection's
            // own end, held by no process; it names no one.
            return PeerStanding::kUnnamed;
        case Found::kNone:
            break;
    }
    ORNAL_LOG_WARNING("Peer identification: the connection from "
                      << peer.toString() << " comes from this machine, but no socket of it is found; refused");
    return PeerStanding::kRefused;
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
