#ifndef SOCKS_ZEPH_CONNECTIONDATA_H
#define SOCKS_ZEPH_CONNECTIONDATA_H

#include <string>

namespace socks_zeph {

// Request and reply fields of one SOCKS5 handshake. Shared between the
// connection client, which fills the request part and reads the reply part,
// and the codec, which does the opposite; both run on one thread.
struct ConnectionData {
    unsigned char destinationAddressType = 0;  // 1 IPv4, 3 domain name, 4 IPv6
    unsigned char bindAddressType = 0;         // as received in the reply
    std::string userName;
    std::string password;
    // 4 raw bytes (IPv4), 16 raw bytes (IPv6) or the name (domain).
    std::string destinationAddress;
    unsigned short destinationPort = 0;  // host byte order
    // Types 1 and 4: standard Base64 of the raw address bytes; type 3: the
    // received text; empty after a failed reply.
    std::string bindAddress;
    unsigned short bindPort = 0;  // host byte order
};

}  // namespace socks_zeph

#endif
