#ifndef SOCKS_CLIENT_SOCKSPROTOCOLCLIENTIF_H
#define SOCKS_CLIENT_SOCKSPROTOCOLCLIENTIF_H

#include "socks_client/SocksStatus.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace socks_client {

// One TCP connection to a backend host through the local SOCKS proxy
// daemon: open the stream to the daemon, run the handshake, then use the
// stream as the tunnel or take its descriptor over. One client per
// connection; one thread drives it, and Disconnect may come from any other
// thread at any time (it breaks off a blocked handshake).
class SocksProtocolClientIf {
public:
    virtual ~SocksProtocolClientIf() = default;

    // 0 when the stream to the daemon is open, 3 when not. No retry.
    virtual SocksStatus CreateSocketConnection(std::string address, int port, int timeoutMs) = 0;
    virtual SocksStatus CreateSocketConnection(std::string path, int timeoutMs) = 0;
    virtual SocksStatus EstablishConnection(std::string address, unsigned short port, std::string userName,
                                            std::string password) = 0;
    // Not run by this client: always 3, nothing is sent.
    virtual SocksStatus EstablishUdpAssociation(std::string address, unsigned short port, std::string userName,
                                                std::string password) = 0;
    // Always empty.
    virtual std::shared_ptr<void> EstablishUdpConnection() = 0;
    virtual void Disconnect() = 0;
    virtual int Poll(int timeoutMs) const = 0;
    virtual std::int64_t Read(unsigned char* buffer, unsigned long size) const = 0;
    virtual std::vector<unsigned char> ReadNBytes(unsigned long n) const = 0;
    virtual std::int64_t Write(const unsigned char* data, unsigned long size) const = 0;
    virtual std::int64_t Write(const std::vector<unsigned char>& message) const = 0;
    virtual int GetSocketHandle() const = 0;
    // The caller owns and closes the descriptor from then on.
    virtual int TakeOwnershipOfSocketHandle() const = 0;
    virtual std::string GetBndAddress() const = 0;
    virtual unsigned short GetBndPort() const = 0;
    // The ALPN protocol that the daemon negotiated with the host; empty
    // unless the reply carried it.
    virtual std::string GetAlpnProtocol() const = 0;
};

}  // namespace socks_client

#endif
