/*
 * Drives the SOCKS5 client codec through a socket pair and compares the bytes it sends, its result
 * codes, the connection record it fills and its log lines with expected values. The fixture puts
 * the codec on the local end, while the test scripts the daemon's answers on the peer end. Whole
 * handshakes go through EstablishConnectionWithGateway; other tests call a single request or
 * response step to reach its edge cases. Tables of malformed answers mostly use a new pair, stream
 * and recorder for each case, so that leftover bytes or log lines from one case cannot satisfy the
 * next.
 */
#include "socks_zeph/SocksClientProtocol.h"

#include "support/BytesTestSupport.h"
#include "zoltry_socket/SocketTestSupport.h"
#include "zoltry_socket/StreamCommunicator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

namespace socks_zeph {
namespace {

using Bytes = std::vector<unsigned char>;
using ara::log::LogLevel;
using zoltry_socket::StreamCommunicator;
using zoltry_socket::testing_support::LogRecorder;
using zoltry_socket::testing_support::SocketPair;
using test_support::Join;
using test_support::Text;

// "<head> LINE: <source line><text>"
bool IsStepLine(const std::string& line, const std::string& head, const std::string& text) {
    // Matches everything except the source line number, so moving code in the codec does not break
    // the tests. With head "H" and text " > x", the line "H LINE: 12 > x" passes because "12" is
    // left between the two.
    const std::string start = head + " LINE: ";
    // The size test is strict, so at least one character must remain for the number; all_of would
    // accept an empty rest. It also has to come before compare, whose start position would wrap
    // around on a line shorter than the text.
    if (line.rfind(start, 0) != 0 || line.size() <= start.size() + text.size() ||
        line.compare(line.size() - text.size(), text.size(), text) != 0) {
        return false;
    }
    const std::string number = line.substr(start.size(), line.size() - start.size() - text.size());
    // isdigit is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char.
    return std::all_of(number.begin(), number.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// Looks only at lines of the given level, so the right text logged at another level does not count
// as a match.
bool HasStepLine(const LogRecorder& log, LogLevel level, const std::string& head, const std::string& text) {
    const auto texts = log.Texts(level);
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string& line) { return IsStepLine(line, head, text); });
}

// The codec on one end of a socket pair; the test plays the daemon on the
// other end by writing its whole answer up front and reading afterwards what
// the codec sent.
class SocksCodecTest : public ::testing::Test {
protected:
    // Fills the record with a request that the codec accepts as it stands; tests change just the
    // fields they are about. mPair is declared before mStream, so the pair exists when its local
    // end is handed to the stream.
    SocksCodecTest()
        : mStream(std::make_shared<StreamCommunicator>(mPair.TakeLocal(), 2000, "T: ")),
          mData(std::make_shared<ConnectionData>()) {
        mData->userName = "oid";
        mData->password = "token";
        mData->destinationAddressType = 1;
        mData->destinationAddress = std::string("\x0A\x01\x02\x03", 4);
        mData->destinationPort = 443;
    }

    // The order of the arguments selects the constructor: record first gives the codec that offers
    // method 254 as well and reads a client id as the first answer.
    std::unique_ptr<SocksClientProtocol> Negotiating() {
        return std::make_unique<SocksClientProtocol>(mData, mStream, "SocksClient: ");
    }
    // Stream first, with an explicit client id, gives the codec that offers method 2 alone and
    // expects an ordinary version and method answer.
    std::unique_ptr<SocksClientProtocol> Plain() {
        return std::make_unique<SocksClientProtocol>(mStream, mData, 0, "SocksClient: ");
    }

    // The daemon says this and then nothing more.
    void DaemonAnswers(const Bytes& bytes) const { mPair.PeerSendsThenStops(bytes); }
    // Returns what arrived since the previous call, which lets the table tests share the fixture's
    // pair and still compare one case at a time.
    Bytes Sent() const { return mPair.PeerReceived(); }

    // Members are destroyed in reverse order, so the recorder outlives the stream and the pair
    // declared after it.
    LogRecorder mLog;
    SocketPair mPair;
    std::shared_ptr<StreamCommunicator> mStream;
    std::shared_ptr<ConnectionData> mData;
};

// Version 1 of the username/password exchange, then status 0 for success.
const Bytes kAuthOk = {1, 0};
const Bytes kReplyIpv4 = {5, 0, 0, 1, 127, 0, 0, 1, 0x1F, 0x90};

TEST_F(SocksCodecTest, NegotiatedHandshakeSendsTheExactBytesAndKeepsTheReply) {
    // In negotiation the first two bytes are the client id rather than a version and a method:
    // 0x002A is 42.
    DaemonAnswers(Join({{0x00, 0x2A}, kAuthOk, kReplyIpv4}));
    auto codec = Negotiating();
    EXPECT_EQ(codec->EstablishConnectionWithGateway(), 0);

    // Three messages back to back: the offer of two methods (2 and 254), the credentials with a
    // length byte before each part, and the CONNECT request ending in port 443 as 0x01BB.
    EXPECT_EQ(Sent(), Join({{5, 2, 2, 254}, {1, 3}, Text("oid"), {5}, Text("token"),
                            {5, 1, 0, 1, 0x0A, 1, 2, 3, 0x01, 0xBB}}));
    EXPECT_EQ(codec->GetClientId(), 42);
    EXPECT_EQ(mData->bindAddressType, 1);
    // IPv4 bind addresses are kept as base64 of the raw bytes: 7F 00 00 01 becomes "fwAAAQ==".
    EXPECT_EQ(mData->bindAddress, "fwAAAQ==");
    EXPECT_EQ(mData->bindPort, 8080);

    // The starting line still carries id 0 and the finishing line carries 42, which pins the
    // moment the id changes over.
    EXPECT_TRUE(mLog.Has(LogLevel::kInfo,
                         "SocksClient: EstablishConnectionWithGateway: clientId: 0 Starting SOCKS protocol handshake "
                         "with server"));
    EXPECT_TRUE(mLog.Has(LogLevel::kInfo,
                         "SocksClient: EstablishConnectionWithGateway: clientId: 42 SOCKS protocol handshake with "
                         "server finished."));
    // The message log takes the client id over from the moment it arrives.
    EXPECT_TRUE(mLog.Has(LogLevel::kInfo,
                         "SOCKS MESSAGE TRACE CLIENT: clientId: 0 Message: ver=SOCKSv5, nMethods=2, "
                         "methods=['Username/Password', 'Private/ClientIdNegotiation']"));
    EXPECT_TRUE(mLog.Has(LogLevel::kInfo, "SOCKS MESSAGE TRACE CLIENT: clientId: 42 Message: clientId=42"));
    EXPECT_TRUE(mLog.Has(LogLevel::kInfo,
                         "SOCKS MESSAGE TRACE CLIENT: clientId: 42 Message: authVer=1, uLen=3, uName=oid"));
    EXPECT_TRUE(mLog.Has(LogLevel::kInfo,
                         "SOCKS MESSAGE TRACE CLIENT: clientId: 42 Message: ver=SOCKSv5, cmd=Connect, rsv, "
                         "atyp=IPv4, dstaddr=10.1.2.3, dstport=443"));
    EXPECT_TRUE(mLog.Has(LogLevel::kInfo,
                         "SOCKS MESSAGE TRACE CLIENT: clientId: 42 Message: ver=SOCKSv5, rep=succeeded, rsv, "
                         "atyp=IPv4, bndaddr=127.0.0.1, bndport=8080"));
    EXPECT_TRUE(mLog.Has(LogLevel::kDebug, "IPv4 address (base64): fwAAAQ=="));
    // "token" is the password, and it must not show up in a line of any level. A log text that
    // merely uses that word would fail here too.
    for (const auto& line : mLog.Lines()) {
        EXPECT_EQ(line.text.find("token"), std::string::npos) << line.text;
    }
}

TEST_F(SocksCodecTest, PlainHandshakeOffersOnlyUsernamePassword) {
    // Here 05 02 means version 5 and method 2. The negotiating codec would take the same two bytes
    // as client id 0x0502.
    DaemonAnswers(Join({{5, 2}, kAuthOk, kReplyIpv4}));
    auto codec = Plain();
    EXPECT_EQ(codec->EstablishConnectionWithGateway(), 0);
    const Bytes sent = Sent();
    // Must be an ASSERT: with fewer than three bytes, begin() + 3 below would run past the end of
    // the vector.
    ASSERT_GE(sent.size(), 3U);
    EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 3), (Bytes{5, 1, 2}));
    EXPECT_EQ(codec->GetClientId(), 0);
    EXPECT_TRUE(mLog.Has(LogLevel::kInfo,
                         "SOCKS MESSAGE TRACE CLIENT: clientId: 0 Message: ver=SOCKSv5, method='Username/Password'"));
}

TEST_F(SocksCodecTest, AMissingClientIdFailsTheHandshake) {
    // The client id takes two bytes, so a single byte followed by the end of the stream is a short
    // read and not a small id.
    DaemonAnswers({0x07});
    auto codec = Negotiating();
    EXPECT_EQ(codec->EstablishConnectionWithGateway(), 1);
    EXPECT_TRUE(mLog.Has(LogLevel::kError, "SocksClient: HandleMethodSelectionResp: Failed to receive client ID"));
    EXPECT_TRUE(mLog.Has(LogLevel::kError,
                         "SocksClient: EstablishConnectionWithGateway: clientId: 0 SOCKS protocol handshake with "
                         "server failed."));
    EXPECT_EQ(Sent(), (Bytes{5, 2, 2, 254}));  // nothing after the method selection
}

// Calls the response step directly, with no request sent first, so only the reading of the answer
// is under test.
TEST_F(SocksCodecTest, PlainMethodAnswersOtherThanVersion5Method2AreRefused) {
    struct Case {
        Bytes answer;
        std::string error;
    };
    // The version is checked before the method: {4, 2} names an acceptable method and is still
    // refused for its version. The last two cases end before the version and before the method.
    const std::vector<Case> cases = {
        {{5, 0}, " > Invalid socks method: 0"},
        {{4, 2}, " > Invalid socks version: 4"},
        {{5, 255}, " > Invalid socks method: 255"},
        {{}, " > failed to read socks version from socket."},
        {{5}, " > failed to read socks method from socket."},
    };
    for (const auto& c : cases) {
        // Shadowing the fixture with a recorder and pair for each case is deliberate: once the
        // peer has stopped sending, its pair cannot serve another answer.
        LogRecorder log;
        SocketPair pair;
        auto stream = std::make_shared<StreamCommunicator>(pair.TakeLocal(), 2000, "T: ");
        pair.PeerSendsThenStops(c.answer);
        SocksClientProtocol codec(stream, mData, 0, "SocksClient: ");
        EXPECT_EQ(codec.HandleMethodSelectionResp(), 1);
        EXPECT_TRUE(HasStepLine(log, LogLevel::kError, "SocksClient: HandleMethodSelectionResp: clientId: 0", c.error))
            << c.error;
    }
}

// Each length travels in a single byte, so 255 is the largest that fits. Empty values are allowed,
// and two of them make the message 1, 0, 0.
TEST_F(SocksCodecTest, UserNameAndPasswordTakeUpTo255Bytes) {
    struct Case {
        std::size_t userLength;
        std::size_t passwordLength;
        unsigned char result;
        const char* error;
    };
    const std::vector<Case> cases = {
        {255, 255, 0, nullptr},
        {0, 0, 0, nullptr},
        {256, 5, 1, "SocksClient: SendUnamePasswdRequest: clientId: 0 > the username lenght exceeds maximum length"},
        {5, 256, 1, "SocksClient: SendUnamePasswdRequest: clientId: 0 > the password lenght exceeds maximum length"},
    };
    for (const auto& c : cases) {
        LogRecorder log;
        mData->userName.assign(c.userLength, 'u');
        mData->password.assign(c.passwordLength, 'p');
        auto codec = Plain();
        EXPECT_EQ(codec->SendUnamePasswdRequest(), c.result);
        // Has to be read in every round, also when the request is refused, because all cases write
        // to the same pair.
        const Bytes sent = Sent();
        if (c.result == 0) {
            EXPECT_EQ(sent, Join({{1, static_cast<unsigned char>(c.userLength)}, Bytes(c.userLength, 'u'),
                                  {static_cast<unsigned char>(c.passwordLength)}, Bytes(c.passwordLength, 'p')}));
        } else {
            // The lengths are checked before anything is written, so a refused request leaves no
            // partial message on the wire.
            EXPECT_TRUE(sent.empty());
            EXPECT_TRUE(log.Has(LogLevel::kError, c.error));
        }
    }
}

// Separates a refusal from a broken answer: statuses 1 and 128 both give 255, while a wrong
// version or a cut answer gives 1.
TEST_F(SocksCodecTest, AuthenticationAnswers) {
    struct Case {
        Bytes answer;
        unsigned char result;
        const char* error;
    };
    const std::vector<Case> cases = {
        {{1, 0}, 0, nullptr},
        {{1, 1}, 255, " > invalid status: 1"},
        {{1, 0x80}, 255, " > invalid status: 128"},
        {{2, 0}, 1, " > invalid socks auth version: 2"},
        {{1}, 1, " > failed to read status from socket."},
        {{}, 1, " > failed to read socks auth version from socket."},
    };
    for (const auto& c : cases) {
        LogRecorder log;
        SocketPair pair;
        auto stream = std::make_shared<StreamCommunicator>(pair.TakeLocal(), 2000, "T: ");
        pair.PeerSendsThenStops(c.answer);
        // An id and prefix used nowhere else in these tests show that the log head comes from the
        // constructor arguments.
        const SocksClientProtocol codec(stream, mData, 9, "P: ");
        EXPECT_EQ(codec.HandleUnamePasswdResp(), c.result);
        if (c.error != nullptr) {
            const auto errors = log.Texts(LogLevel::kError);
            // Demands exactly one error line per failure, and being an ASSERT it also protects the
            // errors[0] accesses below.
            ASSERT_EQ(errors.size(), 1U);
            EXPECT_EQ(errors[0].rfind("P: HandleUnamePasswdResp: clientId: 9 LINE: ", 0), 0U) << errors[0];
            EXPECT_EQ(errors[0].substr(errors[0].size() - std::string(c.error).size()), c.error);
        }
    }
}

// Types 1 and 4 need exactly 4 and 16 address bytes and send them without a length. Type 3 puts a
// length byte before the name, so "localhost" goes out as 9 and its nine characters, and 255
// characters are the limit.
TEST_F(SocksCodecTest, ConnectRequestForEachDestinationType) {
    struct Case {
        const char* name;
        unsigned char type;
        std::string address;
        Bytes expected;  // empty: refused
        const char* error;
    };
    const std::string name255(255, 'n');
    // An empty address is refused by a check of its own, whose message names no type. Type 7 is
    // reported as a wrong size although no size would be right for it.
    const std::vector<Case> cases = {
        {"IPv4", 1, std::string("\x0A\x01\x02\x03", 4), {5, 1, 0, 1, 0x0A, 1, 2, 3, 0x01, 0xBB}, nullptr},
        {"IPv6", 4, std::string(15, '\0') + "\x01",
         Join({{5, 1, 0, 4}, Bytes(15, 0), {1, 0x01, 0xBB}}), nullptr},
        {"name", 3, "localhost", Join({{5, 1, 0, 3, 9}, Text("localhost"), {0x01, 0xBB}}), nullptr},
        {"name of 255 bytes", 3, name255, Join({{5, 1, 0, 3, 0xFF}, Text(name255), {0x01, 0xBB}}), nullptr},
        {"name of 256 bytes", 3, std::string(256, 'n'), {}, " > destAddress lenght exceeds the allowed maximum"},
        {"empty", 3, "", {}, " > invalid destination address size"},
        {"short IPv4", 1, "abc", {}, " > invalid destination address size for type1"},
        {"IPv4 bytes as IPv6", 4, "abcd", {}, " > invalid destination address size for type4"},
        {"unknown type", 7, "abcd", {}, " > invalid destination address size for type7"},
    };
    for (const auto& c : cases) {
        LogRecorder log;
        mData->destinationAddressType = c.type;
        mData->destinationAddress = c.address;
        auto codec = Plain();
        // The argument 1 is the command and comes out as the second byte of the request. An empty
        // expected message stands for a refusal, so the result is derived from it.
        EXPECT_EQ(codec->SendConnectRequest(1), c.expected.empty() ? 1 : 0) << c.name;
        EXPECT_EQ(Sent(), c.expected) << c.name;
        if (c.error != nullptr) {
            const auto errors = log.Texts(LogLevel::kError);
            ASSERT_EQ(errors.size(), 1U) << c.name;
            EXPECT_EQ(errors[0].substr(errors[0].size() - std::string(c.error).size()), c.error) << c.name;
        }
    }
}

// Compares the result and the record together, because a failed reply must not leave half an
// address behind.
TEST_F(SocksCodecTest, RepliesAndTheirResults) {
    struct Case {
        const char* name;
        Bytes reply;
        unsigned char result;
        unsigned char type;
        std::string bindAddress;
        unsigned short port;
    };
    // Types 1 and 4 are stored as base64, type 3 as the text itself; 26 is the length of the JSON
    // name. The type is recorded as soon as it is read, so a cut address still shows 1, 3 or 4.
    // Address and port stay empty and 0 unless the whole reply arrived, even when only one port
    // byte is lacking. An unknown type gives 8, a cut reply 1.
    const std::vector<Case> cases = {
        {"IPv4 zeros", {5, 0, 0, 1, 0, 0, 0, 0, 0, 80}, 0, 1, "AAAAAA==", 80},
        {"IPv6", Join({{5, 0, 0, 4}, Bytes(15, 0), {1, 0x01, 0xBB}}), 0, 4, "AAAAAAAAAAAAAAAAAAAAAQ==", 443},
        {"JSON name", Join({{5, 0, 0, 3, 26}, Text("{\"addr\":\"::1\",\"alpn\":\"h2\"}"), {0, 1}}), 0, 3,
         "{\"addr\":\"::1\",\"alpn\":\"h2\"}", 1},
        {"empty name", {5, 0, 0, 3, 0, 0x12, 0x34}, 0, 3, "", 0x1234},
        {"unknown address type", {5, 0, 0, 2, 1, 2, 3, 4, 0, 80}, 8, 2, "", 0},
        {"wrong version", {4, 0, 0, 1, 0, 0, 0, 0, 0, 80}, 1, 0, "", 0},
        {"cut inside the IPv4 address", {5, 0, 0, 1, 127, 0}, 1, 1, "", 0},
        {"cut inside the IPv6 address", {5, 0, 0, 4, 1, 2, 3}, 1, 4, "", 0},
        {"cut inside the name", Join({{5, 0, 0, 3, 9}, Text("local")}), 1, 3, "", 0},
        {"cut before the port", {5, 0, 0, 1, 127, 0, 0, 1, 0x1F}, 1, 1, "", 0},
        {"nothing", {}, 1, 0, "", 0},
        {"version only", {5}, 1, 0, "", 0},
        {"no reserved byte", {5, 0}, 1, 0, "", 0},
        {"no address type", {5, 0, 0}, 1, 0, "", 0},
    };
    for (const auto& c : cases) {
        SocketPair pair;
        auto stream = std::make_shared<StreamCommunicator>(pair.TakeLocal(), 2000, "T: ");
        pair.PeerSendsThenStops(c.reply);
        auto data = std::make_shared<ConnectionData>();
        // Starts with a leftover value to prove that the codec clears it, even when the daemon
        // sends nothing at all.
        data->bindAddress = "stale";
        const SocksClientProtocol codec(stream, data, 0, "SocksClient: ");
        EXPECT_EQ(codec.HandleConnectResp(), c.result) << c.name;
        EXPECT_EQ(data->bindAddressType, c.type) << c.name;
        EXPECT_EQ(data->bindAddress, c.bindAddress) << c.name;
        EXPECT_EQ(data->bindPort, c.port) << c.name;
    }
}

// A code other than 0 is returned as it came, so callers can tell the daemon's reasons apart.
TEST_F(SocksCodecTest, AFailedReplyEndsAtItsCodeAndLeavesTheRestUnread) {
    for (unsigned int code : {1U, 2U, 3U, 4U, 5U, 6U, 7U, 8U, 9U, 255U}) {
        LogRecorder log;
        SocketPair pair;
        auto stream = std::make_shared<StreamCommunicator>(pair.TakeLocal(), 2000, "T: ");
        // Ten bytes go in and the codec takes two, version and code. The other eight must still be
        // readable from the stream afterwards.
        pair.WritePeer(Bytes{5, static_cast<unsigned char>(code), 0, 1, 9, 9, 9, 9, 0, 80});
        const SocksClientProtocol codec(stream, mData, 42, "SocksClient: ");
        EXPECT_EQ(codec.HandleConnectResp(), code);
        EXPECT_TRUE(log.Has(LogLevel::kError,
                            "SocksClient: HandleConnectResp: clientId: 42 CONNECT RESPONSE: " + std::to_string(code)));
        EXPECT_EQ(stream->ReadNBytes(8), (Bytes{0, 1, 9, 9, 9, 9, 0, 80})) << code;
    }
}

// Ties each failure to the step that logs it and to its level. Address problems are reported by
// GetBindAddress, and of those the cut name and the unknown type are warnings rather than errors.
TEST_F(SocksCodecTest, ReplyFailureLogLines) {
    struct Case {
        Bytes reply;
        LogLevel level;
        const char* step;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{4}, LogLevel::kError, "HandleConnectResp", " > Invalid Socks version: 4"},
        {{5}, LogLevel::kError, "HandleConnectResp", " > failed to read status from socket."},
        {{5, 0}, LogLevel::kError, "HandleConnectResp", " > failed to read reserved from socket."},
        {{5, 0, 0}, LogLevel::kError, "HandleConnectResp", " > failed to read address type from socket."},
        {{5, 0, 0, 1, 1}, LogLevel::kError, "GetBindAddress", " > failed to read IPV4 bind address from socket."},
        {{5, 0, 0, 4, 1}, LogLevel::kError, "GetBindAddress", " > failed to read IPV6 bind address from socket."},
        {{5, 0, 0, 3, 4, 'a'}, LogLevel::kWarn, "GetBindAddress", " > failed to read DOMAIN bind address from socket."},
        {{5, 0, 0, 6}, LogLevel::kWarn, "GetBindAddress", " > invalid address type: 6"},
        {{5, 0, 0, 1, 1, 2, 3, 4}, LogLevel::kError, "HandleConnectResp", " > failed to read bind port from socket."},
    };
    for (const auto& c : cases) {
        LogRecorder log;
        SocketPair pair;
        auto stream = std::make_shared<StreamCommunicator>(pair.TakeLocal(), 2000, "T: ");
        pair.PeerSendsThenStops(c.reply);
        const SocksClientProtocol codec(stream, mData, 0, "SocksClient: ");
        // Only failure matters here; the exact codes are checked in RepliesAndTheirResults.
        EXPECT_NE(codec.HandleConnectResp(), 0);
        EXPECT_TRUE(HasStepLine(log, c.level, std::string("SocksClient: ") + c.step + ": clientId: 0", c.text))
            << c.text;
    }
}

// Writing to a closed peer can raise SIGPIPE, which would end the whole test program. The test
// passes only if the write comes back as an ordinary failure.
TEST_F(SocksCodecTest, AClosedStreamFailsTheFirstWrite) {
    mPair.ClosePeer();
    auto codec = Negotiating();
    EXPECT_EQ(codec->EstablishConnectionWithGateway(), 1);
    EXPECT_TRUE(HasStepLine(mLog, LogLevel::kError, "SocksClient: SendMethodSelectionRequest: clientId: 0",
                            " > failed to write METHOD SELECTION request to socket"));
}

TEST_F(SocksCodecTest, AnAuthenticationRefusalEndsTheHandshakeWith255) {
    // Client id 5, then authentication version 1 with status 1, a refusal.
    DaemonAnswers(Join({{0, 5}, {1, 1}}));
    auto codec = Negotiating();
    EXPECT_EQ(codec->EstablishConnectionWithGateway(), 255);
    const Bytes sent = Sent();
    // Four bytes of method selection, then version, length, "oid", length and "token": 15 in all.
    EXPECT_EQ(sent.size(), 4U + 1 + 1 + 3 + 1 + 5);  // no CONNECT request
}

TEST_F(SocksCodecTest, SetCommunicatorMovesTheHandshakeToAnotherStream) {
    SocketPair other;
    auto otherStream = std::make_shared<StreamCommunicator>(other.TakeLocal(), 2000, "O: ");
    auto codec = Plain();
    // Swapped before the first message, so all three bytes of the plain offer must go to the new
    // stream and none to the old one.
    codec->SetCommunicator(otherStream);
    EXPECT_EQ(codec->SendMethodSelectionRequest(), 0);
    EXPECT_TRUE(Sent().empty());
    unsigned char buffer[8];
    // MSG_DONTWAIT makes an empty socket fail at once with -1 instead of hanging the test. The
    // buffer is larger than the three bytes expected, so surplus output would show.
    EXPECT_EQ(recv(other.peer, buffer, sizeof(buffer), MSG_DONTWAIT), 3);
}

}  // namespace
}  // namespace socks_zeph
