/*
 * Opens a stream to the SOCKS daemon, runs the handshake over it and then passes reads and writes
 * through. KeepStream stores the stream of either transport; PrepareRequest turns the destination
 * into request data and binds a codec to that data and stream; EstablishConnection runs the codec.
 * The bind getters later decode the reply from the same data object. Only mStream is guarded by
 * the mutex, because Disconnect may come from another thread; the data and the codec belong to the
 * thread that drives the client.
 */
#include "socks_client/SocksProtocolClientImpl.h"
#include "corvane/CallbackGate.h"

#include "base64_utils/Base64Utils.h"
#include "json_parser/JsonParser.h"
#include "zoltry_socket/TcpClientConnector.h"
#include "zoltry_socket/UnixStreamClientConnector.h"

#include <arpa/inet.h>

namespace socks_client {

namespace {

// Address types as SOCKS5 numbers them, used both for the destination and to tell how the reply's
// bind address is encoded.
constexpr unsigned char kAddressIpv4 = 1;
constexpr unsigned char kAddressDomain = 3;
constexpr unsigned char kAddressIpv6 = 4;
// Room for the longest IPv6 text, 45 characters, and its closing NUL.
constexpr std::size_t kAddressTextSize = 46;
// A write the proxy daemon takes no byte of for the socket request's whole
// time-out fails: the request has its time-out answer by then anyway.
constexpr int kWriteTimeoutMs = 15000;

}  // namespace

// Hands out a shared copy and releases the lock at once. A caller blocked in Read thus holds no
// mutex, so Disconnect can still reach the stream, and the copy keeps the stream alive meanwhile.
std::shared_ptr<zoltry_socket::StreamCommunicatorIf> SocksProtocolClientImpl::Stream() const {
    std::lock_guard<corvane::ConnectorMutex> lock(mStreamMutex);
    return mStream;
}

SocksStatus SocksProtocolClientImpl::KeepStream(std::shared_ptr<zoltry_socket::StreamClientConnectorIf> connector) {
    mConnector = std::move(connector);
    // Connecting may take the whole time-out, so it runs outside the lock.
    auto stream = mConnector->EstablishConnection();
    // Noted before the move below, which empties the local pointer.
    const bool open = stream != nullptr;
    {
        std::lock_guard<corvane::ConnectorMutex> lock(mStreamMutex);
        // A failed attempt stores null over any earlier stream, so later calls report that there
        // is none.
        mStream = std::move(stream);
    }
    return open ? kSucceeded : kNetworkUnreachable;
}

SocksStatus SocksProtocolClientImpl::CreateSocketConnection(std::string address, int port, int timeoutMs) {
    return KeepStream(std::make_shared<zoltry_socket::TcpClientConnector>(
        std::move(address), static_cast<unsigned int>(port), timeoutMs, "SocksTcpClient", "TcpClient",
        kWriteTimeoutMs));
}

SocksStatus SocksProtocolClientImpl::CreateSocketConnection(std::string path, int timeoutMs) {
    return KeepStream(
        std::make_shared<zoltry_socket::UnixStreamClientConnector>(std::move(path), timeoutMs, "SocksDomainClient",
                                                                   kWriteTimeoutMs));
}

std::shared_ptr<zoltry_socket::StreamCommunicatorIf> SocksProtocolClientImpl::PrepareRequest(
    const std::string& address, unsigned short port, std::string userName, std::string password) {
    // A fresh object for each request, so the getters cannot show the reply to an earlier one.
    mData = std::make_shared<socks_zeph::ConnectionData>();
    mData->userName = std::move(userName);
    mData->password = std::move(password);
    unsigned char v4[4];
    unsigned char v6[16];
    if (inet_pton(AF_INET, address.c_str(), v4) == 1) {
        mData->destinationAddressType = kAddressIpv4;
        mData->destinationAddress.assign(reinterpret_cast<const char*>(v4), sizeof(v4));
    } else if (inet_pton(AF_INET6, address.c_str(), v6) == 1) {
        mData->destinationAddressType = kAddressIpv6;
        mData->destinationAddress.assign(reinterpret_cast<const char*>(v6), sizeof(v6));
    } else {
        // A host name for the daemon to resolve.
        mData->destinationAddressType = kAddressDomain;
        mData->destinationAddress = address;
    }
    mData->destinationPort = port;
    auto stream = Stream();
    if (stream) {
        mCodec = std::make_shared<socks_zeph::SocksClientProtocol>(mData, stream, "SocksClient: ");
    }
    return stream;
}

SocksStatus SocksProtocolClientImpl::EstablishConnection(std::string address, unsigned short port,
                                                         std::string userName, std::string password) {
    // Without a stream no codec is made, and mCodec may be null or belong to an earlier request,
    // so it must not be used.
    if (!PrepareRequest(address, port, std::move(userName), std::move(password))) {
        return kNetworkUnreachable;
    }
    // The codec's result is taken over by number, so its codes and SocksStatus must agree.
    return static_cast<SocksStatus>(mCodec->EstablishConnectionWithGateway());
}

SocksStatus SocksProtocolClientImpl::EstablishUdpAssociation(std::string address, unsigned short port,
                                                             std::string userName, std::string password) {
    // Preparing still replaces mData, so the getters lose the reply to an earlier handshake.
    PrepareRequest(address, port, std::move(userName), std::move(password));
    return kNetworkUnreachable;
}

std::shared_ptr<void> SocksProtocolClientImpl::EstablishUdpConnection() {
    return nullptr;
}

void SocksProtocolClientImpl::Disconnect() {
    const auto stream = Stream();
    if (stream) {
        // The stream stays in mStream, so later calls still go to it and not to the no-stream
        // answers below.
        stream->Disconnect();
    }
}

int SocksProtocolClientImpl::Poll(int timeoutMs) const {
    const auto stream = Stream();
    return stream ? stream->Poll(timeoutMs) : -1;
}

std::int64_t SocksProtocolClientImpl::Read(unsigned char* buffer, unsigned long size) const {
    const auto stream = Stream();
    return stream ? stream->Read(buffer, size) : -1;
}

std::vector<unsigned char> SocksProtocolClientImpl::ReadNBytes(unsigned long n) const {
    // An empty result is also the answer without a stream, where Poll, Read and Write give -1.
    const auto stream = Stream();
    return stream ? stream->ReadNBytes(n) : std::vector<unsigned char>();
}

std::int64_t SocksProtocolClientImpl::Write(const unsigned char* data, unsigned long size) const {
    const auto stream = Stream();
    return stream ? stream->Write(data, size) : -1;
}

std::int64_t SocksProtocolClientImpl::Write(const std::vector<unsigned char>& message) const {
    const auto stream = Stream();
    return stream ? stream->Write(message) : -1;
}

int SocksProtocolClientImpl::GetSocketHandle() const {
    const auto stream = Stream();
    return stream ? stream->GetSocketHandle() : -1;
}

int SocksProtocolClientImpl::TakeOwnershipOfSocketHandle() const {
    const auto stream = Stream();
    return stream ? stream->TakeOwnershipOfSocketHandle() : -1;
}

std::string SocksProtocolClientImpl::GetBndAddress() const {
    return mData ? BndAddressOf(*mData) : std::string();
}

unsigned short SocksProtocolClientImpl::GetBndPort() const {
    return mData ? mData->bindPort : 0;
}

std::string SocksProtocolClientImpl::GetAlpnProtocol() const {
    return mData ? AlpnProtocolOf(*mData) : std::string();
}

std::string SocksProtocolClientImpl::BndAddressOf(const socks_zeph::ConnectionData& data) {
    if (data.bindAddressType == kAddressDomain) {
        // A reply of this type may hold JSON: {"addr":"a","alpn":"h2"} gives "a". If no addr value
        // comes out, the whole text is taken as the address.
        json_parser::JsonParser parser(data.bindAddress);
        const std::string address = parser.GetValueByKey("addr");
        return address.empty() ? data.bindAddress : address;
    }
    if (data.bindAddressType != kAddressIpv4 && data.bindAddressType != kAddressIpv6) {
        return std::string();
    }
    // The two numeric types hold their raw bytes as Base64: "fwAAAQ==" decodes to 127, 0, 0, 1 and
    // is printed as 127.0.0.1.
    const std::vector<uint8_t> bytes = base64_utils::Base64Utils::Base64DecodeToBinaryVector(data.bindAddress);
    const bool v4 = data.bindAddressType == kAddressIpv4;
    // inet_ntop reads a whole address; fewer bytes than that print nothing.
    if (bytes.size() != (v4 ? 4U : 16U)) {
        return std::string();
    }
    char text[kAddressTextSize] = {};
    if (inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), text, sizeof(text)) == nullptr) {
        return std::string();
    }
    return text;
}

std::string SocksProtocolClientImpl::AlpnProtocolOf(const socks_zeph::ConnectionData& data) {
    // Just the domain type can carry JSON, so a numeric bind address has no ALPN value to look
    // for.
    if (data.bindAddressType != kAddressDomain) {
        return std::string();
    }
    json_parser::JsonParser parser(data.bindAddress);
    return parser.GetValueByKey("alpn");
}

}  // namespace socks_client
