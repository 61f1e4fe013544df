#ifndef ORNAL_NET_PEERIDENTITY_H
#define ORNAL_NET_PEERIDENTITY_H

#include <Poco/Net/SocketAddress.h>

#include <cstdint>

namespace Ornal {
namespace Net {

// The user id that owns the peer's end of a TCP connection on this machine,
// as the kernel's socket diagnostics report it. False when the kernel knows
// no such socket (a peer elsewhere, or a connection already gone).
bool identifyLocalPeer(const Poco::Net::SocketAddress& peer, const Poco::Net::SocketAddress& local, uint32_t& uid);

// The same for the connection of the descriptor fd, whose ends are peer and
// local: the owner found is taken only when, after it was found, the kernel
// still holds fd's own socket under these addresses. A connection that has
// ended (reset before it was accepted, say) may have left them to a later
// one, whose peer would otherwise be taken for this connection's.
bool identifyConnectionPeer(int fd, const Poco::Net::SocketAddress& peer, const Poco::Net::SocketAddress& local,
                            uint32_t& uid);

// What an accept makes of a connection's peer.
enum class PeerStanding {
    kNamed,    // the owner of its socket is found: uid
    kUnnamed,  // a peer from outside this machine, one that has reset, or
               // one bound to no device that its program closed
    kRefused,  // a peer on this machine whose living socket is not found
               // (one found bound to a device counts as not found when it
               // is closed, or has received bytes before this accept)
};

// The standing of the peer of the accepted descriptor fd, whose ends are
// peer and local. A peer on one of this machine's addresses has a socket in
// this machine's table; when that is not found while fd still has a peer
// (it was not reset), the peer hid it (or cannot be told apart from one
// that did), and naming nobody would let it spend the unnamed peers' share.
PeerStanding standingOfConnectionPeer(int fd, const Poco::Net::SocketAddress& peer,
                                      const Poco::Net::SocketAddress& local, uint32_t& uid);

// Whether the peer is on a loopback address: ::1, 127/8, and 127/8 mapped
// into IPv6 (an IPv4 client of a dual-stack "::" server), which Poco's
// IPAddress::isLoopback does not take for one.
bool isLoopbackPeer(const Poco::Net::SocketAddress& peer);

}  // namespace Net
}  // namespace Ornal

#endif
