/*
 * Pins down the exact text that the logger writes for raw SOCKS messages. Logging a message gives
 * a debug line that names it and its direction, then an info line with its decoded fields, both
 * tagged with the side and the client id. A recorder collects the lines, and the tests compare
 * whole strings, so a change of wording or punctuation in the logger fails here. Cut or unknown
 * input must still give a line, with a marker where decoding stopped, and the password must not
 * show up at all.
 */
#include "socks_zeph/MessageLogger.h"

#include "zoltry_socket/SocketTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace socks_zeph {
namespace {

using Bytes = std::vector<unsigned char>;
using ara::log::LogLevel;
using zoltry_socket::testing_support::LogRecorder;

// Start of the client-side lines; the tests append the id, " Message: " and the fields.
const char kClientHead[] = "SOCKS MESSAGE TRACE CLIENT: clientId: ";

// Puts a message together from leading bytes, text and trailing bytes. The head is taken by value,
// so it can be extended and returned without touching the caller's bytes. Leaving out the tail
// gives the messages that end inside or right after a name.
std::vector<unsigned char> Concat(Bytes head, const std::string& text, Bytes tail = {}) {
    head.insert(head.end(), text.begin(), text.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// The expected fields leave out the prefix and the client id, which the loop puts in front.
struct FieldCase {
    const char* name;
    Bytes message;
    SocksMessageType type;
    std::string fields;
};

TEST(MessageLoggerTest, EachMessageTypeGivesItsDecodedFields) {
    // The marker "[truncated]" stands where the bytes ran out, after whatever could still be
    // decoded: {5, 3, 2} announces three methods but holds one, so that one is listed first.
    // "[invalid]" follows an unknown address type, since the length of such an address is not
    // known. A failed reply ends after its code, even when an address follows. In the method list,
    // 3 and 127 fall into the assigned range, 128 and 253 into the private one, and 254 has a name
    // of its own.
    const std::vector<FieldCase> cases = {
        {"method selection with client-id method", {5, 2, 2, 254}, kMethodSelectionRequest,
         "ver=SOCKSv5, nMethods=2, methods=['Username/Password', 'Private/ClientIdNegotiation']"},
        {"method selection, every method class", {5, 7, 0, 1, 3, 127, 128, 253, 255}, kMethodSelectionRequest,
         "ver=SOCKSv5, nMethods=7, methods=['NoAuthRequired', 'GssApi', 'IanaAssigned', 'IanaAssigned', "
         "'Reserved/Private', 'Reserved/Private', 'NoAcceptableMethods']"},
        {"method list shorter than announced", {5, 3, 2}, kMethodSelectionRequest,
         "ver=SOCKSv5, nMethods=3, methods=['Username/Password', ][truncated]"},
        {"no methods", {5, 0}, kMethodSelectionRequest, "ver=SOCKSv5, nMethods=0, methods=[][truncated]"},
        {"method selection without count", {5}, kMethodSelectionRequest, "ver=SOCKSv5, [truncated]"},
        {"method answer", {5, 2}, kMethodSelectionResponse, "ver=SOCKSv5, method='Username/Password'"},
        {"method answer refusing", {5, 255}, kMethodSelectionResponse, "ver=SOCKSv5, method='NoAcceptableMethods'"},
        {"client id", {0x00, 0x2A}, kClientIdResponse, "clientId=42"},
        {"client id big-endian", {0x01, 0x02}, kClientIdResponse, "clientId=258"},
        {"authentication answer", {1, 0}, kUnamePasswdResponse, "authVer=1, rep=succeeded"},
        {"authentication refused", {1, 1}, kUnamePasswdResponse, "authVer=1, rep=general socks server failure"},
        {"failed reply", {5, 4}, kConnectResponse, "ver=SOCKSv5, rep=host unreachable"},
        {"failed reply with more bytes", {5, 5, 0, 1, 1, 2, 3, 4, 0, 80}, kConnectResponse,
         "ver=SOCKSv5, rep=connection refused"},
        {"unassigned reply code", {5, 9}, kConnectResponse, "ver=SOCKSv5, rep=unassigned/9"},
        {"IPv4 reply", {5, 0, 0, 1, 10, 0, 0, 1, 0x1F, 0x90}, kConnectResponse,
         "ver=SOCKSv5, rep=succeeded, rsv, atyp=IPv4, bndaddr=10.0.0.1, bndport=8080"},
        {"IPv4 reply without port", {5, 0, 0, 1, 10, 0, 0, 1, 0x1F}, kConnectResponse,
         "ver=SOCKSv5, rep=succeeded, rsv, atyp=IPv4, bndaddr=10.0.0.1, [truncated]"},
        {"reply cut inside the address", {5, 0, 0, 1, 10, 0}, kConnectResponse,
         "ver=SOCKSv5, rep=succeeded, rsv, atyp=IPv4, bndaddr=10.0.[truncated]"},
        {"reply cut before the address type", {5, 0, 0}, kConnectResponse,
         "ver=SOCKSv5, rep=succeeded, rsv, [truncated]"},
        {"reply with JSON address",
         Concat({5, 0, 0, 3, 26}, "{\"addr\":\"::1\",\"alpn\":\"h2\"}", {0x01, 0xBB}), kConnectResponse,
         "ver=SOCKSv5, rep=succeeded, rsv, atyp=Domain, dstLen=26, bndaddr={\"addr\":\"::1\",\"alpn\":\"h2\"}, "
         "bndport=443"},
        {"reply with a cut name", Concat({5, 0, 0, 3, 9}, "host"), kConnectResponse,
         "ver=SOCKSv5, rep=succeeded, rsv, atyp=Domain, dstLen=9, bndaddr=host[truncated]"},
        {"reply with an unknown address type", {5, 0, 0, 2, 1, 2}, kConnectResponse,
         "ver=SOCKSv5, rep=succeeded, rsv, atyp=2, [invalid]"},
        {"IPv4 request", {5, 1, 0, 1, 10, 1, 2, 3, 0x01, 0xBB}, kConnectRequest,
         "ver=SOCKSv5, cmd=Connect, rsv, atyp=IPv4, dstaddr=10.1.2.3, dstport=443"},
        {"IPv6 request",
         {5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1F, 0x90}, kConnectRequest,
         "ver=SOCKSv5, cmd=Connect, rsv, atyp=IPv6, "
         "dstaddr=20:01:0d:b8:00:00:00:00:00:00:00:00:00:00:00:01, dstport=8080"},
        {"domain request", Concat({5, 3, 0, 3, 9}, "localhost", {0, 80}), kConnectRequest,
         "ver=SOCKSv5, cmd=UdpAssociate, rsv, atyp=Domain, dstaddrLen=9, dstaddr=localhost, dstport=80"},
        {"domain request cut inside the name", Concat({5, 2, 0, 3, 9}, "local"), kConnectRequest,
         "ver=SOCKSv5, cmd=Bind, rsv, atyp=Domain, dstaddrLen=9, dstaddr=local, [truncated]"},
        {"domain request without port", Concat({5, 1, 0, 3, 2}, "ab"), kConnectRequest,
         "ver=SOCKSv5, cmd=Connect, rsv, atyp=Domain, dstaddrLen=2, dstaddr=ab, [truncated]"},
        {"request with an unknown command and address type", {5, 9, 0, 7, 1, 2, 3}, kConnectRequest,
         "ver=SOCKSv5, cmd=9, rsv, atyp=7, [invalid]"},
    };
    for (const auto& c : cases) {
        LogRecorder log;
        // The id 7 appears in the expected prefix. The client id messages in the table carry other
        // numbers, which shows that decoding an id does not change the tag of its own line.
        MessageLogger logger(7);
        logger.LogClientMessage(c.message, c.type);
        // ElementsAre asks for exactly one info line, so a field printed on a line of its own
        // would fail as well.
        EXPECT_THAT(log.Texts(LogLevel::kInfo), ::testing::ElementsAre(kClientHead + std::string("7 Message: ") + c.fields))
            << c.name;
    }
}

// The direction depends on both the message and the side: a request is SEND for the client and
// RECV for the server, and a response is the other way round.
TEST(MessageLoggerTest, TheFirstLineNamesTheMessageAndItsDirectionForEachSide) {
    struct Case {
        SocksMessageType type;
        MessageLogger::SocksEndpoint endpoint;
        std::string line;
    };
    const std::vector<Case> cases = {
        {kMethodSelectionRequest, MessageLogger::kClient,
         "SOCKS MESSAGE TRACE CLIENT: clientId: 0 SEND SOCKS METHOD SELECTION request(ver, nMethods, methods)"},
        {kMethodSelectionRequest, MessageLogger::kServer,
         "SOCKS MESSAGE TRACE SERVER: clientId: 0 RECV SOCKS METHOD SELECTION request(ver, nMethods, methods)"},
        {kClientIdResponse, MessageLogger::kClient,
         "SOCKS MESSAGE TRACE CLIENT: clientId: 0 RECV SOCKS METHOD SELECTION response(ver, method)=>(clientId)"},
        {kConnectResponse, MessageLogger::kServer,
         "SOCKS MESSAGE TRACE SERVER: clientId: 0 SEND SOCKS CONNECT response(ver, status, rsv, atyp, bndAddr, "
         "bndPort)"},
        {kUnamePasswdRequest, MessageLogger::kClient,
         "SOCKS MESSAGE TRACE CLIENT: clientId: 0 SEND SOCKS UNAME/PASSWD Request(ver, uLen, uName, pLen, passWd)"},
        {kConnectRequest, MessageLogger::kClient,
         "SOCKS MESSAGE TRACE CLIENT: clientId: 0 SEND SOCKS CONNECT request(ver, cmd, rsv, atyp, dstaddrLen, "
         "dstaddr, dstport)"},
        {kMethodSelectionResponse, MessageLogger::kClient,
         "SOCKS MESSAGE TRACE CLIENT: clientId: 0 RECV SOCKS METHOD SELECTION response(ver, method)"},
        {kUnamePasswdResponse, MessageLogger::kServer,
         "SOCKS MESSAGE TRACE SERVER: clientId: 0 SEND SOCKS UNAME/PASSWD response(ver, status)"},
    };
    for (const auto& c : cases) {
        LogRecorder log;
        const MessageLogger logger(0);
        // The same four bytes serve for each type, because the first line depends only on type and
        // side. What the second line makes of them is not compared, only its level.
        logger.PrintMessage({5, 1, 0, 1}, c.type, c.endpoint);
        const auto lines = log.Lines();
        // This has to stop the test on failure, since both lines are accessed by index below.
        ASSERT_EQ(lines.size(), 2U) << c.line;
        EXPECT_EQ(lines[0].level, LogLevel::kDebug);
        EXPECT_EQ(lines[0].text, c.line);
        EXPECT_EQ(lines[1].level, LogLevel::kInfo);
    }
}

// The info line ends after the user name. The length of the password is left out too, because it
// would already tell something about the password.
TEST(MessageLoggerTest, ThePasswordAndItsLengthAreNeverPrinted) {
    LogRecorder log;
    MessageLogger logger(3);
    // The inner call builds version 1, length 8 and "svc.oid1", followed by the password length 9;
    // the outer call appends the nine password characters.
    const Bytes message = Concat(Concat({1, 8}, "svc.oid1", {9}), "s3cr3t!pw");
    logger.LogClientMessage(message, kUnamePasswdRequest);
    EXPECT_THAT(log.Texts(LogLevel::kInfo),
                ::testing::ElementsAre(std::string(kClientHead) + "3 Message: authVer=1, uLen=8, uName=svc.oid1"));
    // Looks through the lines of all levels, not just the info line. The search is for "pLen="
    // with the equals sign because the debug line lists the field name "pLen" as part of the
    // message layout, which is allowed.
    for (const auto& line : log.Lines()) {
        EXPECT_EQ(line.text.find("s3cr3t"), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find("pLen="), std::string::npos) << line.text;
    }
}

// The logger starts with id 0 and must use the new id in both lines of the next message.
TEST(MessageLoggerTest, SetClientIdChangesTheTagOfLaterLines) {
    LogRecorder log;
    MessageLogger logger(0);
    logger.SetClientId(42);
    logger.LogClientMessage({0x00, 0x2A}, kClientIdResponse);
    EXPECT_TRUE(log.Has(LogLevel::kDebug, "SOCKS MESSAGE TRACE CLIENT: clientId: 42 RECV SOCKS METHOD SELECTION "
                                          "response(ver, method)=>(clientId)"));
    EXPECT_TRUE(log.Has(LogLevel::kInfo, "SOCKS MESSAGE TRACE CLIENT: clientId: 42 Message: clientId=42"));
}

TEST(MessageLoggerTest, EmptyAndUnknownMessages) {
    LogRecorder log;
    MessageLogger logger(1);
    // An empty message gives no output at all, not even the line that names it. This is checked
    // first because the recorder keeps its lines, and the count of three below relies on none
    // being there yet.
    logger.LogClientMessage({}, kConnectRequest);
    EXPECT_TRUE(log.Lines().empty());

    // The cast makes a value that the logger has no name for. It reports an error first but goes
    // on: the naming line ends after "SEND " with nothing behind it, and the fields are just
    // "[invalid]".
    logger.LogClientMessage({5, 1}, static_cast<SocksMessageType>(5));
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[0].level, LogLevel::kError);
    EXPECT_EQ(lines[0].text, "Invalid log message type");
    EXPECT_EQ(lines[1].text, "SOCKS MESSAGE TRACE CLIENT: clientId: 1 SEND ");
    EXPECT_EQ(lines[2].text, "SOCKS MESSAGE TRACE CLIENT: clientId: 1 Message: [invalid]");
}

// Without further arguments the number of bytes decides the form: four give dotted decimal,
// sixteen give hex pairs with colons.
TEST(MessageLoggerTest, ReadableAddresses) {
    EXPECT_EQ(MessageLogger::BinaryIpToReadable(Bytes{}), "<empty>");
    EXPECT_EQ(MessageLogger::BinaryIpToReadable(Bytes{127, 0, 0, 1}), "127.0.0.1");
    EXPECT_EQ(MessageLogger::BinaryIpToReadable(Bytes(16, 0xAB)),
              "ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab");
    // Reading starts behind the four zeros and finds only two bytes of an IPv6 address. The text
    // keeps the colon after the last pair, as more was due, and false reports that the address is
    // incomplete.
    const auto partial = MessageLogger::BinaryIpToReadable(Bytes{0, 0, 0, 0, 0x20, 0x01}, 4, 4);
    EXPECT_EQ(partial.first, "20:01:");
    EXPECT_FALSE(partial.second);
    const MessageLogger logger(0);
    // Asks for three characters from index 1, where only "b" is left: the result is what there
    // was, with false for the shortfall.
    const auto text = logger.GetString({'a', 'b'}, 1, 3);
    EXPECT_EQ(text.first, "b");
    EXPECT_FALSE(text.second);
}

}  // namespace
}  // namespace socks_zeph
