/*
 * Forwards the SOCKS client's calls to a SocksProtocolClientImpl, which holds the stream, the
 * request data and the handshake codec. Nothing is decided or stored at this level, so results and
 * failure values are those of the implementation. Strings are taken by value and moved on, which
 * spares a second copy on the way down.
 */
#include "socks_client/SocksProtocolClient.h"

#include "socks_client/SocksProtocolClientImpl.h"
#include "zoltry_socket/DaemonEndpoints.h"

namespace socks_client {

// The extern declaration in the header gives this constant external linkage; a const at namespace
// scope would otherwise be local to this file.
const char* const kSocksDaemonSocketPath = zoltry_socket::endpoints::kSocksProxy;

// The implementation exists from construction on, so the forwarding methods use mImpl without a
// null test. make_shared needs the complete type, which the header only declares.
SocksProtocolClient::SocksProtocolClient() : mImpl(std::make_shared<SocksProtocolClientImpl>()) {}

SocksProtocolClient::~SocksProtocolClient() = default;

SocksStatus SocksProtocolClient::CreateSocketConnection(std::string address, int port, int timeoutMs) {
    return mImpl->CreateSocketConnection(std::move(address), port, timeoutMs);
}

SocksStatus SocksProtocolClient::CreateSocketConnection(std::string path, int timeoutMs) {
    return mImpl->CreateSocketConnection(std::move(path), timeoutMs);
}

SocksStatus SocksProtocolClient::EstablishConnection(std::string address, unsigned short port, std::string userName,
                                                     std::string password) {
    return mImpl->EstablishConnection(std::move(address), port, std::move(userName), std::move(password));
}

SocksStatus SocksProtocolClient::EstablishUdpAssociation(std::string address, unsigned short port,
                                                         std::string userName, std::string password) {
    return mImpl->EstablishUdpAssociation(std::move(address), port, std::move(userName), std::move(password));
}

std::shared_ptr<void> SocksProtocolClient::EstablishUdpConnection() {
    return mImpl->EstablishUdpConnection();
}

void SocksProtocolClient::Disconnect() {
    mImpl->Disconnect();
}

int SocksProtocolClient::Poll(int timeoutMs) const {
    return mImpl->Poll(timeoutMs);
}

std::int64_t SocksProtocolClient::Read(unsigned char* buffer, unsigned long size) const {
    return mImpl->Read(buffer, size);
}

std::vector<unsigned char> SocksProtocolClient::ReadNBytes(unsigned long n) const {
    return mImpl->ReadNBytes(n);
}

std::int64_t SocksProtocolClient::Write(const unsigned char* data, unsigned long size) const {
    return mImpl->Write(data, size);
}

std::int64_t SocksProtocolClient::Write(const std::vector<unsigned char>& message) const {
    return mImpl->Write(message);
}

int SocksProtocolClient::GetSocketHandle() const {
    return mImpl->GetSocketHandle();
}

// Can be const although ownership changes hands, because the change happens behind mImpl.
int SocksProtocolClient::TakeOwnershipOfSocketHandle() const {
    return mImpl->TakeOwnershipOfSocketHandle();
}

std::string SocksProtocolClient::GetBndAddress() const {
    return mImpl->GetBndAddress();
}

unsigned short SocksProtocolClient::GetBndPort() const {
    return mImpl->GetBndPort();
}

std::string SocksProtocolClient::GetAlpnProtocol() const {
    return mImpl->GetAlpnProtocol();
}

}  // namespace socks_client
