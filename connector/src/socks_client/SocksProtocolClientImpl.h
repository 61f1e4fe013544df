#ifndef SOCKS_CLIENT_SOCKSPROTOCOLCLIENTIMPL_H
#define SOCKS_CLIENT_SOCKSPROTOCOLCLIENTIMPL_H

#include "socks_client/SocksStatus.h"
#include "corvane/CallbackGate.h"
#include "socks_zeph/ConnectionData.h"
#include "socks_zeph/SocksClientProtocol.h"
#include "zoltry_socket/StreamClientConnectorIf.h"
#include "zoltry_socket/StreamCommunicatorIf.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace socks_client {

// The state behind SocksProtocolClient (see SocksProtocolClientIf for the
// threading rule). Each CreateSocketConnection replaces connector and
// stream, each handshake the record and the codec; a replaced stream whose
// descriptor was not taken over closes its socket when its last owner lets
// it go.
class SocksProtocolClientImpl {
public:
    SocksProtocolClientImpl() = default;
    virtual ~SocksProtocolClientImpl() = default;
    SocksProtocolClientImpl(const SocksProtocolClientImpl&) = delete;
    SocksProtocolClientImpl& operator=(const SocksProtocolClientImpl&) = delete;

    SocksStatus CreateSocketConnection(std::string address, int port, int timeoutMs);
    SocksStatus CreateSocketConnection(std::string path, int timeoutMs);
    SocksStatus EstablishConnection(std::string address, unsigned short port, std::string userName,
                                    std::string password);
    SocksStatus EstablishUdpAssociation(std::string address, unsigned short port, std::string userName,
                                        std::string password);
    virtual std::shared_ptr<void> EstablishUdpConnection();
    void Disconnect();
    int Poll(int timeoutMs) const;
    std::int64_t Read(unsigned char* buffer, unsigned long size) const;
    std::vector<unsigned char> ReadNBytes(unsigned long n) const;
    std::int64_t Write(const unsigned char* data, unsigned long size) const;
    std::int64_t Write(const std::vector<unsigned char>& message) const;
    int GetSocketHandle() const;
    int TakeOwnershipOfSocketHandle() const;
    std::string GetBndAddress() const;
    unsigned short GetBndPort() const;
    std::string GetAlpnProtocol() const;

    // What a reply said, read from its record: the bound address as text
    // (from the JSON member "addr" for address type 3) and the negotiated
    // ALPN protocol (the member "alpn" of a type-3 reply).
    static std::string BndAddressOf(const socks_zeph::ConnectionData& data);
    static std::string AlpnProtocolOf(const socks_zeph::ConnectionData& data);

private:
    // Fills a new record for the request; returns the stream to run it on.
    std::shared_ptr<zoltry_socket::StreamCommunicatorIf> PrepareRequest(const std::string& address,
                                                                        unsigned short port,
                                                                        std::string userName,
                                                                        std::string password);
    std::shared_ptr<zoltry_socket::StreamCommunicatorIf> Stream() const;
    SocksStatus KeepStream(std::shared_ptr<zoltry_socket::StreamClientConnectorIf> connector);

    std::shared_ptr<socks_zeph::SocksClientProtocol> mCodec;
    std::shared_ptr<zoltry_socket::StreamClientConnectorIf> mConnector;
    // Guarded by mStreamMutex: Disconnect reads it from another thread while
    // the driving thread may be replacing it.
    std::shared_ptr<zoltry_socket::StreamCommunicatorIf> mStream;
    std::shared_ptr<socks_zeph::ConnectionData> mData;
    mutable corvane::ConnectorMutex mStreamMutex{"SocksProtocolClientImpl::mStreamMutex"};
};

}  // namespace socks_client

#endif
