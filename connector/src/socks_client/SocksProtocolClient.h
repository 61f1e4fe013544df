/*
 * Gives callers a SOCKS client without pulling in the codec and socket headers that its
 * implementation needs. A CreateSocketConnection call has to succeed before EstablishConnection
 * can, and the bind address, port and ALPN getters have an answer to show only after that.
 */
#ifndef SOCKS_CLIENT_SOCKSPROTOCOLCLIENT_H
#define SOCKS_CLIENT_SOCKSPROTOCOLCLIENT_H

#include "socks_client/SocksProtocolClientIf.h"

#include <memory>

namespace socks_client {

// A forward declaration is enough: shared_ptr accepts an incomplete type here and gets its deleter
// where the object is made.
class SocksProtocolClientImpl;

// Where the SOCKS proxy daemon listens.
extern const char* const kSocksDaemonSocketPath;

// The SOCKS connection client: a facade that forwards every operation to
// its SocksProtocolClientImpl. It always turns client-id negotiation on.
class SocksProtocolClient : public SocksProtocolClientIf {
public:
    SocksProtocolClient();
    ~SocksProtocolClient() override;

    SocksStatus CreateSocketConnection(std::string address, int port, int timeoutMs) override;
    SocksStatus CreateSocketConnection(std::string path, int timeoutMs) override;
    SocksStatus EstablishConnection(std::string address, unsigned short port, std::string userName,
                                    std::string password) override;
    SocksStatus EstablishUdpAssociation(std::string address, unsigned short port, std::string userName,
                                        std::string password) override;
    std::shared_ptr<void> EstablishUdpConnection() override;
    void Disconnect() override;
    int Poll(int timeoutMs) const override;
    std::int64_t Read(unsigned char* buffer, unsigned long size) const override;
    std::vector<unsigned char> ReadNBytes(unsigned long n) const override;
    std::int64_t Write(const unsigned char* data, unsigned long size) const override;
    std::int64_t Write(const std::vector<unsigned char>& message) const override;
    int GetSocketHandle() const override;
    int TakeOwnershipOfSocketHandle() const override;
    std::string GetBndAddress() const override;
    unsigned short GetBndPort() const override;
    std::string GetAlpnProtocol() const override;

private:
    // Shared, so a copy of the facade drives the same connection. The declared destructor rules
    // out an implicit move, so std::move copies too and leaves the source usable.
    std::shared_ptr<SocksProtocolClientImpl> mImpl;
};

}  // namespace socks_client

#endif
