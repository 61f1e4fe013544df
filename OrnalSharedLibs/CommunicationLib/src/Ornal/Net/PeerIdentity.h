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

}  // namespace Net
}  // namespace Ornal

#endif
