/*
 * Runs the client side of a SOCKS5 handshake over a byte stream. EstablishConnectionWithGateway
 * alternates a Send step and a Handle step three times: method selection, user name and password,
 * connect request. The first step that does not return kOk ends the run, and its code becomes the
 * result. Request fields come from the shared ConnectionData, and the bound address and port of
 * the reply go back into it. The steps consume the stream byte by byte and keep no read position,
 * so they work only in this order. Messages also go to the MessageLogger, including answers that
 * broke off.
 */
#include "socks_zeph/SocksClientProtocol.h"

#include "base64_utils/Base64Utils.h"
#include "lumo_logging/LUMOLogging.h"

namespace socks_zeph {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

namespace {

constexpr unsigned char kSocksVersion = 5;
constexpr unsigned char kAuthVersion = 1;
constexpr unsigned char kMethodUserPassword = 2;
constexpr unsigned char kMethodClientId = 254;
constexpr unsigned char kCommandConnect = 1;
constexpr unsigned char kAddressTypeIpv4 = 1;
constexpr unsigned char kAddressTypeDomain = 3;
constexpr unsigned char kAddressTypeIpv6 = 4;
constexpr std::size_t kIpv4Size = 4;
constexpr std::size_t kIpv6Size = 16;
constexpr std::size_t kMaxShortText = 255;

// Result codes share one byte with the reply codes of the server, and their values match
// SocksStatus. A result of 1 can therefore be a local failure or the server's own reply 1.
constexpr unsigned char kOk = 0;
constexpr unsigned char kFailure = 1;
constexpr unsigned char kAddressTypeNotSupported = 8;
constexpr unsigned char kAuthenticationRefused = 255;

}  // namespace

// Data and log must not be null, as the steps use them unchecked. A null stream is tolerated: the
// first write then fails and the handshake ends with kFailure before anything is read.
SocksClientProtocol::SocksClientProtocol(std::shared_ptr<zoltry_socket::StreamCommunicatorIf> stream,
                                         std::shared_ptr<ConnectionData> data, std::shared_ptr<MessageLogger> log,
                                         unsigned short clientId, std::string prefix)
    : mStream(std::move(stream)),
      mData(std::move(data)),
      mLog(std::move(log)),
      mClientId(clientId),
      mPrefix(std::move(prefix)),
      mClientIdNegotiation(false) {}

// Creates a logger of its own, tagged with the given id.
SocksClientProtocol::SocksClientProtocol(std::shared_ptr<zoltry_socket::StreamCommunicatorIf> stream,
                                         std::shared_ptr<ConnectionData> data, unsigned short clientId,
                                         std::string prefix)
    : SocksClientProtocol(std::move(stream), std::move(data), std::make_shared<MessageLogger>(clientId), clientId,
                          std::move(prefix)) {}

// Selects client id negotiation: the id starts at 0 in both the codec and its logger until the
// method selection answer supplies the real one.
SocksClientProtocol::SocksClientProtocol(std::shared_ptr<ConnectionData> data,
                                         std::shared_ptr<zoltry_socket::StreamCommunicatorIf> stream,
                                         std::string prefix)
    : SocksClientProtocol(std::move(stream), std::move(data), std::make_shared<MessageLogger>(0), 0,
                          std::move(prefix)) {
    // Set in the body because a delegating constructor cannot initialize members itself, and the
    // constructor it delegates to has set false.
    mClientIdNegotiation = true;
}

// Later steps use the new stream, while the record, the client id and the negotiation mode stay as
// they are.
void SocksClientProtocol::SetCommunicator(std::shared_ptr<zoltry_socket::StreamCommunicatorIf> stream) {
    mStream = std::move(stream);
}

std::string SocksClientProtocol::StepHead(const char* step) const {
    return mPrefix + step + ": clientId: " + std::to_string(mClientId);
}

// The line number is that of the caller, which passes __LINE__. The text brings its own leading "
// > ", so a line reads like "SendConnectRequest: clientId: 7 LINE: 843 > failed ..." behind the
// prefix.
std::string SocksClientProtocol::StepLine(const char* step, int line, const char* text) const {
    return StepHead(step) + " LINE: " + std::to_string(line) + text;
}

void SocksClientProtocol::LogStepError(const char* step, int line, const char* text) const {
    LUMOLogging::LogError(StepLine(step, line, text));
}

// The number is appended directly to the text, without a separator.
void SocksClientProtocol::LogStepError(const char* step, int line, const char* text, unsigned int value) const {
    LUMOLogging::LogError(StepLine(step, line, text) + std::to_string(value));
}

void SocksClientProtocol::LogStepWarning(const char* step, int line, const char* text) const {
    LUMOLogging::LogWarning(StepLine(step, line, text));
}

unsigned char SocksClientProtocol::EstablishConnectionWithGateway() {
    return EstablishConnectionWithGateway(kCommandConnect);
}

// The command goes unchecked into the connect request. The return value is 0 on success, otherwise
// the code of the step that failed: 1 for local and protocol failures, 255 for refused
// credentials, 8 for an unknown bind address type, or the server's reply code as received.
unsigned char SocksClientProtocol::EstablishConnectionWithGateway(unsigned char command) {
    LUMOLogging::LogInfo(StepHead("EstablishConnectionWithGateway") + " Starting SOCKS protocol handshake with server");
    unsigned char result = SendMethodSelectionRequest();
    // Each step runs only if the one before succeeded. An answer left half read would otherwise be
    // taken for the start of the next one.
    if (result == kOk) {
        result = HandleMethodSelectionResp();
    }
    if (result == kOk) {
        result = SendUnamePasswdRequest();
    }
    if (result == kOk) {
        result = HandleUnamePasswdResp();
    }
    if (result == kOk) {
        result = SendConnectRequest(command);
    }
    if (result == kOk) {
        result = HandleConnectResp();
    }
    if (result == kOk) {
        LUMOLogging::LogInfo(StepHead("EstablishConnectionWithGateway") +
                             " SOCKS protocol handshake with server finished.");
    } else {
        LUMOLogging::LogError(StepHead("EstablishConnectionWithGateway") +
                              " SOCKS protocol handshake with server failed.");
    }
    return result;
}

bool SocksClientProtocol::WriteMessageToSocket(const std::vector<unsigned char>& message) const {
    if (!mStream) {
        return false;
    }
    // A short write counts as failure and the remainder is not sent again; a negative return value
    // cannot equal the size either.
    return mStream->Write(message) == static_cast<std::int64_t>(message.size());
}

unsigned char SocksClientProtocol::SendMethodSelectionRequest() const {
    Buffer message;
    InsertUint8(message, kSocksVersion);
    // The count has to match the method bytes that follow: 05 01 02 without negotiation, 05 02 02
    // fe with it.
    InsertUint8(message, mClientIdNegotiation ? 2 : 1);
    InsertUint8(message, kMethodUserPassword);
    if (mClientIdNegotiation) {
        InsertUint8(message, kMethodClientId);
    }
    if (!WriteMessageToSocket(message)) {
        LogStepError("SendMethodSelectionRequest", __LINE__, " > failed to write METHOD SELECTION request to socket");
        return kFailure;
    }
    // Logged after the write, so the log shows a request only once the stream has accepted it
    // whole.
    mLog->LogClientMessage(message, kMethodSelectionRequest);
    return kOk;
}

unsigned char SocksClientProtocol::HandleMethodSelectionResp() {
    // With negotiation the two bytes of the answer are the client id itself, so there is no
    // version or method to check.
    if (mClientIdNegotiation) {
        std::uint16_t clientId = mClientId;
        const bool received = ReadUint16(mStream, clientId);
        mClientId = clientId;
        // The logger gets the id before the answer is logged, so that this line already carries
        // the new id.
        mLog->SetClientId(mClientId);
        Buffer logged;
        InsertUint16(logged, mClientId);
        mLog->LogClientMessage(logged, kClientIdResponse);
        if (!received) {
            LUMOLogging::LogError(mPrefix + "HandleMethodSelectionResp" + ": Failed to receive client ID");
            return kFailure;
        }
        return kOk;
    }

    // Collects the bytes that really arrived. After a failure the logger prints them with a marker
    // for the missing part, or nothing if there are none.
    Buffer logged;
    unsigned char result = kOk;
    std::uint8_t version = 0;
    std::uint8_t method = 0;
    if (!ReadUint8(mStream, version)) {
        LogStepError("HandleMethodSelectionResp", __LINE__, " > failed to read socks version from socket.");
        result = kFailure;
    } else {
        logged.push_back(version);
        // A wrong version ends the step with the method byte still unread, because the peer is
        // then not speaking the expected protocol.
        if (version != kSocksVersion) {
            LogStepError("HandleMethodSelectionResp", __LINE__, " > Invalid socks version: ", version);
            result = kFailure;
        } else if (!ReadUint8(mStream, method)) {
            LogStepError("HandleMethodSelectionResp", __LINE__, " > failed to read socks method from socket.");
            result = kFailure;
        } else {
            logged.push_back(method);
            // User name and password is the one method offered in this mode, so any other choice
            // fails, including 255, the answer that no method is acceptable.
            if (method != kMethodUserPassword) {
                LogStepError("HandleMethodSelectionResp", __LINE__, " > Invalid socks method: ", method);
                result = kFailure;
            }
        }
    }
    mLog->LogClientMessage(logged, kMethodSelectionResponse);
    return result;
}

unsigned char SocksClientProtocol::SendUnamePasswdRequest() const {
    // Each length travels in a single byte, so 255 is the largest that can be sent. Both checks
    // come before the message is built, so nothing is written for a record that does not fit.
    // Empty values pass.
    if (mData->userName.size() > kMaxShortText) {
        LUMOLogging::LogError(StepHead("SendUnamePasswdRequest") + " > the username lenght exceeds maximum length");
        return kFailure;
    }
    if (mData->password.size() > kMaxShortText) {
        LUMOLogging::LogError(StepHead("SendUnamePasswdRequest") + " > the password lenght exceeds maximum length");
        return kFailure;
    }
    Buffer message;
    InsertUint8(message, kAuthVersion);
    // Each text is preceded by its length: "ab" and "xyz" give 01 02 61 62 03 78 79 7a.
    InsertShortString(message, mData->userName);
    InsertShortString(message, mData->password);
    if (!WriteMessageToSocket(message)) {
        LogStepError("SendUnamePasswdRequest", __LINE__, " > failed to write UNAME/PASSWD request to socket");
        return kFailure;
    }
    // This buffer contains the password; the logger decodes it only up to the user name. Writing
    // the raw bytes anywhere else would expose it.
    mLog->LogClientMessage(message, kUnamePasswdRequest);
    return kOk;
}

unsigned char SocksClientProtocol::HandleUnamePasswdResp() const {
    std::uint8_t version = 0;
    if (!ReadUint8(mStream, version)) {
        LogStepError("HandleUnamePasswdResp", __LINE__, " > failed to read socks auth version from socket.");
        return kFailure;
    }
    if (version != kAuthVersion) {
        LogStepError("HandleUnamePasswdResp", __LINE__, " > invalid socks auth version: ", version);
        return kFailure;
    }
    Buffer logged{version};
    unsigned char result = kOk;
    std::uint8_t status = 0;
    if (!ReadUint8(mStream, status)) {
        LogStepError("HandleUnamePasswdResp", __LINE__, " > failed to read status from socket.");
        result = kFailure;
    } else {
        logged.push_back(status);
        if (status != 0) {
            LogStepError("HandleUnamePasswdResp", __LINE__, " > invalid status: ", status);
            // Refused credentials get a code of their own, so the caller can tell them from a
            // broken connection or a malformed answer, which give kFailure.
            result = kAuthenticationRefused;
        }
    }
    mLog->LogClientMessage(logged, kUnamePasswdResponse);
    return result;
}

unsigned char SocksClientProtocol::SendConnectRequest(unsigned char command) const {
    const unsigned char type = mData->destinationAddressType;
    const std::string& address = mData->destinationAddress;
    // Needed for domain names above all: the size test below accepts any length for them,
    // including zero.
    if (address.empty()) {
        LogStepError("SendConnectRequest", __LINE__, " > invalid destination address size");
        return kFailure;
    }
    const bool sizeFits = (type == kAddressTypeIpv4 && address.size() == kIpv4Size) ||
                          (type == kAddressTypeIpv6 && address.size() == kIpv6Size) || type == kAddressTypeDomain;
    if (!sizeFits) {
        LogStepError("SendConnectRequest", __LINE__, " > invalid destination address size for type", type);
        return kFailure;
    }
    if (type == kAddressTypeDomain && address.size() > kMaxShortText) {
        LogStepError("SendConnectRequest", __LINE__, " > destAddress lenght exceeds the allowed maximum");
        return kFailure;
    }
    Buffer message;
    InsertUint8(message, kSocksVersion);
    InsertUint8(message, command);
    InsertUint8(message, 0);
    InsertUint8(message, type);
    // Only a name carries a length byte, as the type already fixes the size of the other two. The
    // whole message takes 10 bytes for IPv4, 22 for IPv6 and 7 plus the name length for a domain.
    if (type == kAddressTypeDomain) {
        InsertShortString(message, address);
    } else {
        InsertStringWithoutSize(message, address);
    }
    InsertUint16(message, mData->destinationPort);
    if (!WriteMessageToSocket(message)) {
        LogStepError("SendConnectRequest", __LINE__, " > failed to write CONNECT request to socket");
        return kFailure;
    }
    mLog->LogClientMessage(message, kConnectRequest);
    return kOk;
}

unsigned char SocksClientProtocol::HandleConnectResp() const {
    Buffer logged;
    // Whatever was read goes to the message log in wire order.
    const auto finish = [this, &logged](unsigned char result) {
        mLog->LogClientMessage(logged, kConnectResponse);
        return result;
    };
    // Cleared first so that a failure on any path below cannot leave the address of an earlier
    // reply behind.
    mData->bindAddress.clear();
    std::uint8_t version = 0;
    if (!ReadUint8(mStream, version)) {
        LogStepError("HandleConnectResp", __LINE__, " > failed to read socks version from socket.");
        return finish(kFailure);
    }
    logged.push_back(version);
    if (version != kSocksVersion) {
        LogStepError("HandleConnectResp", __LINE__, " > Invalid Socks version: ", version);
        return finish(kFailure);
    }
    std::uint8_t reply = 0;
    if (!ReadUint8(mStream, reply)) {
        // Nothing of this reply is logged as a message on this path.
        LogStepError("HandleConnectResp", __LINE__, " > failed to read status from socket.");
        return kFailure;
    }
    logged.push_back(reply);
    if (reply != 0) {
        // The rest of a failed reply is not read: the daemon's reply code
        // says all there is to say.
        LUMOLogging::LogError(StepHead("HandleConnectResp") + " CONNECT RESPONSE: " + std::to_string(reply));
        // Passed on unchanged, so that a reply of 5, for example, reaches the caller as
        // kConnectionRefused.
        return finish(reply);
    }
    std::uint8_t reserved = 0;
    // The reserved byte must be consumed to reach the address type; its value is logged but not
    // checked.
    if (!ReadUint8(mStream, reserved)) {
        LogStepError("HandleConnectResp", __LINE__, " > failed to read reserved from socket.");
        return finish(kFailure);
    }
    logged.push_back(reserved);
    std::uint8_t type = 0;
    if (!ReadUint8(mStream, type)) {
        LogStepError("HandleConnectResp", __LINE__, " > failed to read address type from socket.");
        return finish(kFailure);
    }
    logged.push_back(type);
    mData->bindAddressType = type;
    // Appends the raw address bytes to the log buffer, which keeps them in wire order between type
    // and port.
    const unsigned char addressResult = GetBindAddress(type, mData->bindAddress, logged);
    if (addressResult != kOk) {
        return finish(addressResult);
    }
    std::uint16_t port = 0;
    if (!ReadUint16(mStream, port)) {
        LogStepError("HandleConnectResp", __LINE__, " > failed to read bind port from socket.");
        // The address was already stored, so it is taken back: a failed reply leaves none. The
        // port is written only after the whole reply was read.
        mData->bindAddress.clear();
        return finish(kFailure);
    }
    InsertUint16(logged, port);
    mData->bindPort = port;
    return finish(kOk);
}

// Reads the address part of the reply, whose length depends on the type. The address is assigned
// only after a complete read and stays empty on failure, while bytes are added to the log buffer
// as they arrive.
unsigned char SocksClientProtocol::GetBindAddress(unsigned char type, std::string& address,
                                                  std::vector<unsigned char>& logged) const {
    address.clear();
    if (type == kAddressTypeIpv4 || type == kAddressTypeIpv6) {
        const std::size_t size = type == kAddressTypeIpv4 ? kIpv4Size : kIpv6Size;
        const Buffer bytes = mStream ? mStream->ReadNBytes(size) : Buffer();
        logged.insert(logged.end(), bytes.begin(), bytes.end());
        // A short read fails, but the bytes received were logged above, so the log shows where the
        // address broke off.
        if (bytes.size() != size) {
            LogStepError("GetBindAddress", __LINE__,
                         type == kAddressTypeIpv4 ? " > failed to read IPV4 bind address from socket."
                                              : " > failed to read IPV6 bind address from socket.");
            return kFailure;
        }
        // The record holds Base64 of the raw bytes, not readable text: 7f 00 00 01 is stored as
        // "fwAAAQ==".
        address = base64_utils::Base64Utils::Base64EncodeFromBinaryVector(bytes);
        LUMOLogging::LogDebug(LUMOLogEntry(type == kAddressTypeIpv4 ? "IPv4 address (base64): " : "IPv6 address (base64): ")
                              << address);
        return kOk;
    }
    if (type == kAddressTypeDomain) {
        std::uint8_t length = 0;
        std::string text;
        if (!ReadUint8(mStream, length)) {
            LogStepWarning("GetBindAddress", __LINE__, " > failed to read DOMAIN bind address from socket.");
            return kFailure;
        }
        logged.push_back(length);
        // A length of zero is valid: nothing is read, the address stays empty and the step
        // succeeds, so the port is read next.
        if (length > 0 && !ReadStringWithSize(mStream, text, length)) {
            LogStepWarning("GetBindAddress", __LINE__, " > failed to read DOMAIN bind address from socket.");
            return kFailure;
        }
        logged.insert(logged.end(), text.begin(), text.end());
        // Kept exactly as received, since SocksProtocolClientImpl looks for JSON members in the
        // text of a type-3 reply.
        address = text;
        return kOk;
    }
    LUMOLogging::LogWarning(StepLine("GetBindAddress", __LINE__, " > invalid address type: ") + std::to_string(type));
    // Without a known type the length of the address is unknown, so the port cannot be found and
    // the rest of the reply stays unread.
    return kAddressTypeNotSupported;
}

}  // namespace socks_zeph
