/*
 * Renders one raw SOCKS message as text for the log. The public log calls meet in PrintMessage,
 * which names the message by its type, lets Fields decode the bytes and writes the result behind a
 * head with the client id. Fields walks the bytes by position and leaves the part from byte 4 of a
 * connect message to AddressFields. The codec also logs answers it received only in part, so
 * positions are checked before they are read and a gap shows up as a marker in the text. The one
 * piece of state is the client id, which SetClientId replaces for later lines.
 */
#include "socks_zeph/MessageLogger.h"

#include "lumo_logging/LUMOLogging.h"

#include <cstdio>

namespace socks_zeph {

using lumo_logging::LUMOLogging;

namespace {

// Both markers become part of the field text, so a log reader can tell a message that ended early
// from a message or address type the decoder does not know.
constexpr const char kTruncated[] = "[truncated]";
constexpr const char kInvalid[] = "[invalid]";
constexpr unsigned char kAddressIpv4 = 1;
constexpr unsigned char kAddressDomain = 3;
constexpr unsigned char kAddressIpv6 = 4;

// A value outside the enumerators drops out of the switch and yields nullptr, which PrintMessage
// takes as the sign of an invalid type. A new message type therefore needs a case here as well as
// in Fields.
const char* Description(SocksMessageType type) {
    switch (type) {
        case kMethodSelectionRequest:
            return "SOCKS METHOD SELECTION request(ver, nMethods, methods)";
        case kUnamePasswdRequest:
            return "SOCKS UNAME/PASSWD Request(ver, uLen, uName, pLen, passWd)";
        case kConnectRequest:
            return "SOCKS CONNECT request(ver, cmd, rsv, atyp, dstaddrLen, dstaddr, dstport)";
        case kMethodSelectionResponse:
            return "SOCKS METHOD SELECTION response(ver, method)";
        case kUnamePasswdResponse:
            return "SOCKS UNAME/PASSWD response(ver, status)";
        case kConnectResponse:
            return "SOCKS CONNECT response(ver, status, rsv, atyp, bndAddr, bndPort)";
        case kClientIdResponse:
            return "SOCKS METHOD SELECTION response(ver, method)=>(clientId)";
    }
    return nullptr;
}

// Appends fields one after the other, ", " between them; the first field
// whose bytes are missing ends the text with "[truncated]".
class FieldWriter {
public:
    // Keeps a reference, not a copy: the message has to outlive the writer.
    explicit FieldWriter(const std::vector<unsigned char>& message) : mMessage(message) {}

    // True when byte `index` exists; otherwise marks the text truncated.
    bool Need(unsigned long index) {
        // After the first gap later checks fail silently, so the marker appears once.
        if (mDone) {
            return false;
        }
        if (index < mMessage.size()) {
            return true;
        }
        mText += kTruncated;
        mDone = true;
        return false;
    }
    // Writes the separator left behind by the previous field: empty for the first one, ", "
    // afterwards. No comma is left dangling after the last field.
    void Field(const std::string& text) {
        mText += mSeparator;
        mText += text;
        mSeparator = ", ";
    }
    // The separator goes out before a field whose bytes may be missing.
    void Separate() {
        // Clearing the pending separator stops the next Field from writing it a second time. An
        // answer that ends after its version byte thus reads "ver=SOCKSv5, [truncated]".
        mText += mSeparator;
        mSeparator.clear();
    }
    void Raw(const std::string& text) { mText += text; }
    const std::string& Text() const { return mText; }

private:
    const std::vector<unsigned char>& mMessage;
    std::string mText;
    std::string mSeparator;
    bool mDone = false;
};

}  // namespace

MessageLogger::MessageLogger(unsigned int clientId) : mClientId(std::to_string(clientId)) {}

// The codec calls this once the server has assigned an id; lines written earlier keep the old one.
void MessageLogger::SetClientId(unsigned short clientId) {
    mClientId = std::to_string(clientId);
}

// "Client" is the side writing the log, not the sender, so the codec passes the answers it
// receives through here too.
void MessageLogger::LogClientMessage(const std::vector<unsigned char>& message, SocksMessageType type) const {
    PrintMessage(message, type, kClient);
}

void MessageLogger::LogServerMessage(const std::vector<unsigned char>& message, SocksMessageType type) const {
    PrintMessage(message, type, kServer);
}

void MessageLogger::PrintMessage(const std::vector<unsigned char>& message, SocksMessageType type,
                                 SocksEndpoint endpoint) const {
    // Fields reads message[0] without a check and relies on this return. It also drops the empty
    // buffer the codec passes when not even the version byte arrived.
    if (message.empty()) {
        return;
    }
    const std::string head = std::string("SOCKS MESSAGE TRACE ") + (endpoint == kClient ? "CLIENT: " : "SERVER: ") +
                             "clientId: " + mClientId + " ";
    // Direction follows from the numbering of the types: kConnectRequest (2) logged by the client
    // is SEND, kConnectResponse (12) logged by the client is RECV. A new request type must stay
    // below kMethodSelectionResponse.
    const bool request = type < kMethodSelectionResponse;
    const bool sent = (request && endpoint == kClient) || (!request && endpoint == kServer);
    const char* description = Description(type);
    std::string fields;
    if (description == nullptr) {
        // An unknown type still produces the two regular lines, but its bytes are never decoded
        // because their layout is unknown.
        LUMOLogging::LogError("Invalid log message type");
        description = "";
        fields = kInvalid;
    } else {
        fields = Fields(message, type);
    }
    LUMOLogging::LogDebug(head + (sent ? "SEND " : "RECV ") + description);
    PrintHexMessage(message, head);
    LUMOLogging::LogInfo(head + "Message: " + fields);
}

void MessageLogger::PrintHexMessage(const std::vector<unsigned char>& /*message*/,
                                    const std::string& /*head*/) const {}

// Expects a non-empty message. Each case appends what is there and leaves the switch at the first
// missing byte, so the text built so far is still returned.
std::string MessageLogger::Fields(const std::vector<unsigned char>& message, SocksMessageType type) const {
    FieldWriter out(message);
    switch (type) {
        case kMethodSelectionRequest:
            out.Field("ver=SOCKSv" + std::to_string(message[0]));
            out.Separate();
            out.Raw(AuthMethodListLogString(message, 1));
            break;
        case kMethodSelectionResponse:
            out.Field("ver=SOCKSv" + std::to_string(message[0]));
            out.Separate();
            if (out.Need(1)) {
                out.Raw("method=" + AuthMethodString(message[1]));
            }
            break;
        case kClientIdResponse:
            // Byte 1 being present implies byte 0, so this one check covers both bytes of the id.
            if (out.Need(1)) {
                out.Field("clientId=" + std::to_string(GetUint16(message, 0)));
            }
            break;
        case kUnamePasswdRequest: {
            out.Field("authVer=" + std::to_string(message[0]));
            out.Separate();
            if (!out.Need(1)) {
                break;
            }
            out.Field("uLen=" + std::to_string(message[1]));
            out.Separate();
            // Decoding stops after the name. The password length and password that follow in the
            // same message must stay out of the text: 01 02 61 62 and the rest gives "authVer=1,
            // uLen=2, uName=ab".
            const auto name = GetString(message, 2, message[1]);
            out.Raw("uName=" + name.first);
            if (!name.second) {
                out.Raw(kTruncated);
            }
            break;
        }
        case kUnamePasswdResponse:
            out.Field("authVer=" + std::to_string(message[0]));
            out.Separate();
            if (out.Need(1)) {
                // The status shares the table of the connect replies, so 0 reads "succeeded" and 1
                // "general socks server failure".
                out.Raw("rep=" + GetErrorString(message[1]));
            }
            break;
        case kConnectRequest:
        case kConnectResponse: {
            const bool request = type == kConnectRequest;
            out.Field("ver=SOCKSv" + std::to_string(message[0]));
            out.Separate();
            if (!out.Need(1)) {
                break;
            }
            if (request) {
                out.Field("cmd=" + GetCommandString(message[1]));
            } else {
                out.Field("rep=" + GetErrorString(message[1]));
                if (message[1] != 0) {
                    break;  // a failed reply carries nothing more worth printing
                }
            }
            out.Separate();
            if (!out.Need(2)) {
                break;
            }
            out.Field("rsv");
            out.Separate();
            if (!out.Need(3)) {
                break;
            }
            out.Field("atyp=" + GetAddressTypeString(message[3]));
            out.Separate();
            // AddressFields reads byte 3 as the type and, for a domain name, byte 4 as the length,
            // both without a check of its own.
            if (!out.Need(4)) {
                break;
            }
            out.Raw(AddressFields(message, request));
            break;
        }
    }
    return out.Text();
}

// Request and reply share one layout from byte 3 on and differ in the labels. An early end returns
// the part decoded so far plus the marker; an unknown type returns just the invalid marker, since
// the position of the port cannot be derived.
std::string MessageLogger::AddressFields(const std::vector<unsigned char>& message, bool request) const {
    const unsigned char type = message[3];
    const char* lengthLabel = request ? "dstaddrLen=" : "dstLen=";
    const char* addressLabel = request ? "dstaddr=" : "bndaddr=";
    const char* portLabel = request ? "dstport=" : "bndport=";
    std::string text;
    unsigned long portPosition = 0;
    if (type == kAddressIpv4 || type == kAddressIpv6) {
        const auto address = BinaryIpToReadable(message, type, 4);
        text += addressLabel + address.first;
        if (!address.second) {
            return text + kTruncated;
        }
        text += ", ";
        // The port follows the address directly: at 4 + 4 = 8 for IPv4, at 4 + 16 = 20 for IPv6.
        portPosition = 4 + (type == kAddressIpv4 ? 4 : 16);
    } else if (type == kAddressDomain) {
        const unsigned char length = message[4];
        text += lengthLabel + std::to_string(length) + ", ";
        const auto name = GetString(message, 5, length);
        text += addressLabel + name.first;
        // A name cut short is followed by a comma in a request but not in a reply: "dstaddr=exa,
        // [truncated]" against "bndaddr=exa[truncated]".
        if (request || name.second) {
            text += ", ";
        }
        if (!name.second) {
            return text + kTruncated;
        }
        // The name starts behind its length byte, so 11 characters put the port at 5 + 11 = 16.
        portPosition = 5UL + length;
    } else {
        return kInvalid;
    }
    // Both port bytes must exist before GetUint16 reads them. An IPv4 message needs 10 bytes: with
    // 9, 8 + 1 >= 9 holds and the port is reported as truncated.
    if (portPosition + 1 >= message.size()) {
        return text + kTruncated;
    }
    return text + portLabel + std::to_string(GetUint16(message, portPosition));
}

// The order of the tests matters, as each range relies on the smaller values being gone: 3 to 127,
// then 128 to 253, then 254, which leaves 255 for the last return.
std::string MessageLogger::AuthMethodString(unsigned char method) const {
    if (method == 0) {
        return "'NoAuthRequired'";
    }
    if (method == 1) {
        return "'GssApi'";
    }
    if (method == 2) {
        return "'Username/Password'";
    }
    if (method <= 127) {
        return "'IanaAssigned'";
    }
    if (method <= 253) {
        return "'Reserved/Private'";
    }
    if (method == 254) {
        return "'Private/ClientIdNegotiation'";
    }
    return "'NoAcceptableMethods'";
}

std::string MessageLogger::GetCommandString(unsigned char command) const {
    switch (command) {
        case 1:
            return "Connect";
        case 2:
            return "Bind";
        case 3:
            return "UdpAssociate";
        default:
            return std::to_string(command);
    }
}

std::string MessageLogger::GetAddressTypeString(unsigned char type) const {
    switch (type) {
        case kAddressIpv4:
            return "IPv4";
        case kAddressDomain:
            return "Domain";
        case kAddressIpv6:
            return "IPv6";
        default:
            return std::to_string(type);
    }
}

std::string MessageLogger::GetErrorString(unsigned char reply) const {
    switch (reply) {
        case 0:
            return "succeeded";
        case 1:
            return "general socks server failure";
        case 2:
            return "connection not allowed by ruleset";
        case 3:
            return "network unreachable";
        case 4:
            return "host unreachable";
        case 5:
            return "connection refused";
        case 6:
            return "ttl expired";
        case 7:
            return "command not supported";
        case 8:
            return "address type not supported";
        default:
            return "unassigned/" + std::to_string(reply);
    }
}

// Position is the index of the count byte, with the methods behind it. 05 02 02 fe read from
// position 1 gives "nMethods=2, methods=['Username/Password', 'Private/ClientIdNegotiation']".
std::string MessageLogger::AuthMethodListLogString(const std::vector<unsigned char>& message,
                                                   unsigned int position) const {
    if (position >= message.size()) {
        return kTruncated;
    }
    const unsigned int count = message[position];
    std::string text = "nMethods=" + std::to_string(count) + ", methods=[";
    unsigned int printed = 0;
    for (unsigned long index = position + 1UL; printed < count && index < message.size(); ++index) {
        text += AuthMethodString(message[index]);
        ++printed;
        // Compares with the announced count, not with the bytes present, so a list cut short ends
        // in ", ]" before the marker.
        if (printed != count) {
            text += ", ";
        }
    }
    text += "]";
    // A count of zero is marked as well, giving "methods=[][truncated]".
    if (printed < count || count == 0) {
        text += kTruncated;
    }
    return text;
}

std::pair<std::string, bool> MessageLogger::GetString(const std::vector<unsigned char>& message,
                                                      unsigned long position, unsigned long count) const {
    std::string text;
    unsigned long copied = 0;
    // Stops at the count or at the end of the message, whichever comes first. A count of zero
    // gives an empty text that counts as complete.
    for (unsigned long index = position; copied < count && index < message.size(); ++index, ++copied) {
        text.push_back(static_cast<char>(message[index]));
    }
    return {text, copied == count};
}

unsigned short MessageLogger::GetUint16(const std::vector<unsigned char>& message, unsigned long position) const {
    // The first byte is the high one: 1f 90 becomes 31 * 256 + 144 = 8080.
    return static_cast<unsigned short>((message[position] << 8) | message[position + 1]);
}

std::pair<std::string, bool> MessageLogger::BinaryIpToReadable(const std::vector<unsigned char>& message,
                                                               unsigned char type, unsigned int position) {
    if (position >= message.size()) {
        return {"<empty>", false};
    }
    const bool v4 = type == kAddressIpv4;
    const unsigned long length = v4 ? 4 : 16;
    std::string text;
    unsigned long index = position;
    for (; index < message.size() && index < position + length; ++index) {
        if (index != position) {
            text += v4 ? "." : ":";
        }
        if (v4) {
            text += std::to_string(message[index]);
        } else {
            // Room for two hex digits and the terminating zero.
            char group[3];
            std::snprintf(group, sizeof(group), "%02x", message[index]);
            text += group;
        }
    }
    // The loop can also end because the message did; then the index lies short of the address end
    // and a trailing separator shows that more was expected, as in "10.0.".
    const bool complete = index == position + length;
    if (!complete) {
        text += v4 ? "." : ":";
    }
    return {text, complete};
}

std::string MessageLogger::BinaryIpToReadable(const std::vector<unsigned char>& address) {
    if (address.empty()) {
        return "<empty>";
    }
    // The completeness flag is dropped here: fewer than 16 bytes, other than 4, show a trailing
    // ":", and bytes beyond the sixteenth are ignored.
    return BinaryIpToReadable(address, address.size() == 4 ? kAddressIpv4 : kAddressIpv6, 0).first;
}

}  // namespace socks_zeph
