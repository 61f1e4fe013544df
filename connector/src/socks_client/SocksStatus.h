#ifndef SOCKS_CLIENT_SOCKSSTATUS_H
#define SOCKS_CLIENT_SOCKSSTATUS_H

#include <cstdint>

namespace socks_client {

// One byte: the handshake result of the codec, which passes the daemon's
// reply code through unchanged (so any value can occur), and 3 when there is
// no stream to the daemon.
enum SocksStatus : std::uint8_t {
    kSucceeded = 0,
    kGeneralFailure = 1,  // also any local or protocol failure of the handshake
    kNotAllowedByRuleset = 2,
    kNetworkUnreachable = 3,  // also: no stream to the daemon
    kHostUnreachable = 4,
    kConnectionRefused = 5,
    kTtlExpired = 6,
    kCommandNotSupported = 7,
    kAddressTypeNotSupported = 8,
    kAuthenticationRefused = 255,
};

}  // namespace socks_client

#endif
