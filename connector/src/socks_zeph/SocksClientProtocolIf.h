#ifndef SOCKS_ZEPH_SOCKSCLIENTPROTOCOLIF_H
#define SOCKS_ZEPH_SOCKSCLIENTPROTOCOLIF_H

#include "zoltry_socket/StreamCommunicatorIf.h"

#include <memory>

namespace socks_zeph {

// Client side of one SOCKS5 handshake over a connected stream.
class SocksClientProtocolIf {
public:
    virtual ~SocksClientProtocolIf() = default;
    // Method selection, authentication, CONNECT and its reply; 0 on success,
    // otherwise the failure byte (1 local or protocol failure, 8 unknown bind
    // address type, 255 authentication refused, else the reply code).
    virtual unsigned char EstablishConnectionWithGateway() = 0;
    virtual void SetCommunicator(std::shared_ptr<zoltry_socket::StreamCommunicatorIf> stream) = 0;
};

}  // namespace socks_zeph

#endif
