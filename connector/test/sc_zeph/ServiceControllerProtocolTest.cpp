/*
 * Checks the byte protocol between a client and a daemon, in which a message is an id byte
 * followed by its fields. The tests run the real writers and readers over a connected socket pair:
 * a writer's output is compared byte for byte at the other end, or hand-made bytes are sent for a
 * reader to take apart. ReadMessageId has to run first on a whole message, since the field readers
 * expect the id byte to be gone already. Further tests send messages in both directions through
 * writer and reader, and let several threads write to one stream.
 */
#include "sc_zeph/ServiceControllerProtocol.h"

#include "support/BytesTestSupport.h"
#include "zoltry_socket/SocketTestSupport.h"
#include "zoltry_socket/StreamCommunicator.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace sc_zeph {
namespace {

using Bytes = std::vector<unsigned char>;
using P = ServiceControllerProtocol;
using test_support::Join;
using test_support::Text;
using Stream = P::Stream;

// Both ends of one connected UNIX stream, each a real stream; reads give up
// after 2 s so that a reader asking for too much fails instead of hanging.
class SocketEnds {
public:
    // Makes an unnamed pair of connected sockets, so no path or port is needed and cases cannot
    // collide. What is written at one end arrives at the other. SOCK_CLOEXEC keeps the descriptors
    // out of executed child processes. A failure throws, since no case can run without the pair.
    SocketEnds() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            throw std::runtime_error("socketpair");
        }
        client = std::make_shared<zoltry_socket::StreamCommunicator>(fds[0], 2000, "Client: ");
        daemon = std::make_shared<zoltry_socket::StreamCommunicator>(fds[1], 2000, "Daemon: ");
    }

    // Everything that has arrived at the end so far.
    static Bytes Pending(const Stream& end) {
        // Works on the bare descriptor, so the bytes are seen without any protocol reader in
        // between.
        return zoltry_socket::testing_support::Available(end->GetSocketHandle());
    }

    // Sends raw bytes from the daemon's end and closes its sending side, so
    // that a read asking for more is short.
    void DaemonSendsThenStops(const Bytes& bytes) const {
        // With no bytes to send, closing the sending side is the whole scenario.
        if (!bytes.empty()) {
            daemon->Write(bytes);
        }
        // Only the sending direction is closed. Bytes already sent can still be read; after them a
        // read meets the end of the stream at once and does not have to wait for the 2 s timeout.
        shutdown(daemon->GetSocketHandle(), SHUT_WR);
    }

    Stream client;
    Stream daemon;
};

// The rows fix the layout. Request ids take four bytes, high byte first, so 5 is 00 00 00 05.
// Strings follow a one-byte length, and only the URL has a two-byte length. In the three responses
// that echo a string, a status other than success ends the message after that string, so the URL,
// state or list is left out even though the caller passed one.
TEST(ServiceControllerProtocolTest, WritersLayOutEachMessageByteForByte) {
    const P protocol;
    // 19 characters long, hence the length bytes 0x00, 19 in the success row.
    const std::string url = "https://b.example/x";
    struct Case {
        const char* name;
        std::function<bool(const Stream&)> write;
        Bytes expected;
    };
    const std::vector<Case> cases = {
        {"connect request", [&](const Stream& s) { return protocol.WriteConnectReq(s, "tok"); },
         {0x01, 0x03, 't', 'o', 'k'}},
        {"connect request, empty token", [&](const Stream& s) { return protocol.WriteConnectReq(s, ""); },
         {0x01, 0x00}},
        {"connect response", [&](const Stream& s) { return protocol.WriteConnectResp(s, P::kFailure6); },
         {0x02, 0x06}},
        {"invocation URL request",
         [&](const Stream& s) { return protocol.WriteGetInvocationUrlReq(s, 5, "ab"); },
         {0x03, 0x00, 0x00, 0x00, 0x05, 0x02, 0x61, 0x62}},
        {"invocation URL response, success",
         [&](const Stream& s) { return protocol.WriteGetInvocationUrlResp(s, 0x01020304, P::kSuccess, "o", url); },
         Join({{0x04, 0x01, 0x02, 0x03, 0x04, 0x01, 0x01, 'o', 0x00, 19}, Text(url)})},
        {"invocation URL response, failure carries no URL",
         [&](const Stream& s) { return protocol.WriteGetInvocationUrlResp(s, 7, P::kFailure6, "o", url); },
         {0x04, 0x00, 0x00, 0x00, 0x07, 0x06, 0x01, 'o'}},
        {"subscribe request",
         [&](const Stream& s) { return protocol.WriteSubscribeStateReq(s, 0xFFFFFFFF, "tt"); },
         {0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 't', 't'}},
        {"connection state, success",
         [&](const Stream& s) {
             // With success the state follows the transaction type as one last byte, here 4.
             return protocol.WriteConnectionStateResp(s, 9, P::kSuccess, "t", P::kConnectionState4);
         },
         {0x06, 0x00, 0x00, 0x00, 0x09, 0x01, 0x01, 't', 0x04}},
        {"connection state, failure carries no state",
         [&](const Stream& s) {
             // The same call with status 3: the state argument is ignored and the message ends
             // after the type.
             return protocol.WriteConnectionStateResp(s, 9, P::kFailure3, "t", P::kConnectionState4);
         },
         {0x06, 0x00, 0x00, 0x00, 0x09, 0x03, 0x01, 't'}},
        {"activation state, two entries",
         [&](const Stream& s) {
             // The list is a count and then two bytes per entry, state before detail: 2, then 99
             // and 7, then 1 and 0.
             return protocol.WriteActivationStateResp(s, 2, P::kSuccess, "t",
                                                      {{P::kDisabledOther, 7}, {P::kDisabledReason1, 0}});
         },
         {0x07, 0x00, 0x00, 0x00, 0x02, 0x01, 0x01, 't', 0x02, 99, 7, 1, 0}},
        {"activation state, activated",
         [&](const Stream& s) { return protocol.WriteActivationStateResp(s, 2, P::kSuccess, "t", {}); },
         {0x07, 0x00, 0x00, 0x00, 0x02, 0x01, 0x01, 't', 0x00}},
        {"activation state, failure carries no list",
         [&](const Stream& s) {
             // An entry is passed in, but with a failure not even the count byte is written.
             return protocol.WriteActivationStateResp(s, 2, P::kFailure8, "t", {{P::kDisabledReason1, 1}});
         },
         {0x07, 0x00, 0x00, 0x00, 0x02, 0x08, 0x01, 't'}},
        {"unsubscribe request",
         [&](const Stream& s) { return protocol.WriteUnsubscribeStateReq(s, 1, 0x0A0B0C0D); },
         {0x08, 0x00, 0x00, 0x00, 0x01, 0x0A, 0x0B, 0x0C, 0x0D}},
        {"unsubscribe response",
         [&](const Stream& s) { return protocol.WriteUnsubscribeStateResp(s, 3, P::kNoStatus); },
         {0x09, 0x00, 0x00, 0x00, 0x03, 0x0B}},
        {"Ornal connection state true", [&](const Stream& s) { return protocol.WriteConnectionStateToOrnal(s, true); },
         {0x0A, 0x01}},
        {"Ornal connection state false",
         [&](const Stream& s) { return protocol.WriteConnectionStateToOrnal(s, false); }, {0x0A, 0x00}},
    };
    for (const Case& c : cases) {
        // A new pair for each row, so that bytes left over from one row cannot show up in the
        // next.
        SocketEnds ends;
        EXPECT_TRUE(c.write(ends.client)) << c.name;
        EXPECT_EQ(SocketEnds::Pending(ends.daemon), c.expected) << c.name;
    }
}

// A one-byte length or count reaches 255 and the URL's two-byte length reaches 65535. One more
// must be refused before anything is sent: a wrapped length or half a message would leave the
// reader out of step for the rest of the stream. The limits hold only for fields that are really
// sent, so an oversized URL or list passes when the status is a failure.
TEST(ServiceControllerProtocolTest, WritersRefuseAWholeMessageWhoseFieldDoesNotFit) {
    const P protocol;
    const std::string longest(255, 'x');
    const std::string tooLong(256, 'x');
    const std::string longestUrl(65535, 'u');
    const std::string tooLongUrl(65536, 'u');
    // Parentheses, not braces: this makes 255 copies of one entry, the most that the count byte
    // can state.
    const std::vector<P::SActivationState> mostStates(255, {P::kDisabledReason2, 1});
    const std::vector<P::SActivationState> tooManyStates(256, {P::kDisabledReason2, 1});
    struct Case {
        const char* name;
        std::function<bool(const Stream&)> write;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"token of 255 bytes", [&](const Stream& s) { return protocol.WriteConnectReq(s, longest); }, true},
        {"token of 256 bytes", [&](const Stream& s) { return protocol.WriteConnectReq(s, tooLong); }, false},
        {"OID of 255 bytes", [&](const Stream& s) { return protocol.WriteGetInvocationUrlReq(s, 1, longest); }, true},
        {"OID of 256 bytes", [&](const Stream& s) { return protocol.WriteGetInvocationUrlReq(s, 1, tooLong); },
         false},
        {"transaction type of 256 bytes",
         [&](const Stream& s) { return protocol.WriteSubscribeStateReq(s, 1, tooLong); }, false},
        {"answered OID of 256 bytes",
         [&](const Stream& s) { return protocol.WriteGetInvocationUrlResp(s, 1, P::kSuccess, tooLong, "u"); },
         false},
        {"URL of 65535 bytes",
         [&](const Stream& s) { return protocol.WriteGetInvocationUrlResp(s, 1, P::kSuccess, "o", longestUrl); },
         true},
        {"URL of 65536 bytes",
         [&](const Stream& s) { return protocol.WriteGetInvocationUrlResp(s, 1, P::kSuccess, "o", tooLongUrl); },
         false},
        {"URL of 65536 bytes not sent with a failure",
         [&](const Stream& s) { return protocol.WriteGetInvocationUrlResp(s, 1, P::kFailure4, "o", tooLongUrl); },
         true},
        {"pushed transaction type of 256 bytes",
         [&](const Stream& s) {
             // Status and state are valid here, so only the length of the type can cause the
             // refusal.
             return protocol.WriteConnectionStateResp(s, 1, P::kSuccess, tooLong, P::kConnectionState3);
         },
         false},
        {"255 activation states",
         [&](const Stream& s) { return protocol.WriteActivationStateResp(s, 1, P::kSuccess, "t", mostStates); },
         true},
        {"256 activation states",
         [&](const Stream& s) { return protocol.WriteActivationStateResp(s, 1, P::kSuccess, "t", tooManyStates); },
         false},
        {"256 activation states not sent with a failure",
         [&](const Stream& s) {
             // The 256 entries don't matter here, because a failure is sent without its list.
             return protocol.WriteActivationStateResp(s, 1, P::kFailure5, "t", tooManyStates);
         },
         true},
        {"activation transaction type of 256 bytes",
         [&](const Stream& s) { return protocol.WriteActivationStateResp(s, 1, P::kSuccess, tooLong, {}); },
         false},
    };
    for (const Case& c : cases) {
        SocketEnds ends;
        // Nobody reads while the writer runs, so even the message with the longest URL has to fit
        // into the socket's buffer.
        EXPECT_EQ(c.write(ends.client), c.accepted) << c.name;
        const Bytes sent = SocketEnds::Pending(ends.daemon);
        // For accepted rows it is enough that something arrived; the layout is checked by the test
        // above. For refused rows even a lone id byte would be wrong.
        if (c.accepted) {
            EXPECT_FALSE(sent.empty()) << c.name;
        } else {
            EXPECT_TRUE(sent.empty()) << c.name << ": " << sent.size() << " bytes went out";
        }
    }
}

// Writing to a socket whose other end is closed raises SIGPIPE by default, which would end the
// test program. The writer has to report false instead, and it must do the same for a null stream.
TEST(ServiceControllerProtocolTest, AWriteToAClosedPeerFails) {
    const P protocol;
    SocketEnds ends;
    ends.daemon->Disconnect();
    EXPECT_FALSE(protocol.WriteGetInvocationUrlReq(ends.client, 1, "oid"));
    EXPECT_FALSE(protocol.WriteConnectReq(nullptr, "t"));
}

// The table runs from 0x01 to 0x0A, so 0x00 and 0x0B are its nearest outsiders. An id that is not
// in the table and an id that could not be read give different answers, which lets the caller tell
// an unknown message from a broken stream.
TEST(ServiceControllerProtocolTest, MessageIdsOutsideTheTableAndMissingIdsAreTold) {
    const P protocol;
    struct Case {
        Bytes bytes;
        std::uint8_t id;
    };
    const std::vector<Case> cases = {
        {{0x01}, P::kConnectReq},         {{0x04}, P::kGetInvocationUrlResp},
        {{0x0A}, P::kConnectionStateToOrnal}, {{0x00}, P::kUnknownMessage},
        {{0x0B}, P::kUnknownMessage},     {{0xFF}, P::kUnknownMessage},
        {{}, P::kReadFailed},
    };
    for (const Case& c : cases) {
        SocketEnds ends;
        ends.DaemonSendsThenStops(c.bytes);
        // The conditional has type int, so a failing row prints its byte as a number, or -1 when
        // no byte was sent.
        EXPECT_EQ(protocol.ReadMessageId(ends.client), c.id) << (c.bytes.empty() ? -1 : c.bytes[0]);
    }
}

// Reading what the daemon sends, field by field, as the client does.
class ResponseReadTest : public ::testing::Test {
protected:
    // Good for one call per test, because it closes the daemon's sending side. Cases that need
    // more than one input make their own SocketEnds. The bytes start after the message id, as the
    // field readers expect.
    Stream Client(const Bytes& bytes) {
        mEnds.DaemonSendsThenStops(bytes);
        return mEnds.client;
    }

    // Members are built in this order, so the recorder exists before the streams and is destroyed
    // after them.
    zoltry_socket::testing_support::LogRecorder mLog;
    SocketEnds mEnds;
    P mProtocol;
};

TEST_F(ResponseReadTest, InvocationUrlWithSuccessCarriesTheUrl) {
    // The variables start with values other than the expected ones, so a field that the reader
    // leaves untouched is noticed.
    std::uint32_t id = 0;
    P::EStatusId status = P::kNoStatus;
    std::string oid;
    std::string url;
    ASSERT_TRUE(mProtocol.ReadGetInvocationUrlResp(
        Client(Join({{0x00, 0x00, 0x01, 0x00, 0x01, 0x02, 'o', 'x', 0x00, 0x03}, Text("u:v")})), id, status, oid, url));
    // The bytes 00 00 01 00 are 256 with the high byte first; read in the opposite order they
    // would give 65536.
    EXPECT_EQ(id, 256U);
    EXPECT_EQ(status, P::kSuccess);
    EXPECT_EQ(oid, "ox");
    EXPECT_EQ(url, "u:v");
}

// Status 6 ends the message after the OID. The reader succeeds without touching the URL, so a
// caller that reuses the variable must look at the status before using it.
TEST_F(ResponseReadTest, InvocationUrlWithAFailureLeavesTheUrlAsItWas) {
    std::uint32_t id = 0;
    P::EStatusId status = P::kNoStatus;
    std::string oid;
    std::string url = "before";
    ASSERT_TRUE(mProtocol.ReadGetInvocationUrlResp(Client({0x00, 0x00, 0x00, 0x07, 0x06, 0x01, 'o'}), id, status,
                                                   oid, url));
    EXPECT_EQ(status, P::kFailure6);
    EXPECT_EQ(oid, "o");
    EXPECT_EQ(url, "before");
}

// Accepted are 1, 3 to 8, and 11. Any other byte in the table fails the read and sets the status
// to kNoStatus. That value is itself 11 and may arrive as a valid byte, so only the return value
// tells the two cases apart.
TEST_F(ResponseReadTest, StatusBytesAreValidatedInTheHeader) {
    struct Case {
        std::uint8_t byte;
        bool accepted;
    };
    const std::vector<Case> cases = {{0, false}, {1, true},   {2, false},  {3, true},  {4, true},
                                     {5, true},  {6, true},   {7, true},   {8, true},  {9, false},
                                     {10, false}, {11, true}, {12, false}, {255, false}};
    for (const Case& c : cases) {
        SocketEnds ends;
        ends.DaemonSendsThenStops({0x00, 0x00, 0x00, 0x2A, c.byte});
        std::uint32_t id = 0;
        // Starts as success, so a rejected byte must be seen to overwrite it.
        P::EStatusId status = P::kSuccess;
        EXPECT_EQ(mProtocol.ReadUnsubscribeStateResp(ends.client, id, status), c.accepted) << int(c.byte);
        EXPECT_EQ(id, 42U) << "the request id is read before the status";
        EXPECT_EQ(static_cast<int>(status), c.accepted ? c.byte : static_cast<int>(P::kNoStatus)) << int(c.byte);
    }
}

// The four id bytes are complete and only the status is cut off. The old success value must not
// survive, or a caller that ignores the return value would take the message for a good one.
TEST_F(ResponseReadTest, AMissingStatusByteLeavesNoStatus) {
    std::uint32_t id = 0;
    P::EStatusId status = P::kSuccess;
    EXPECT_FALSE(mProtocol.ReadRespMessageHeader(Client({0x00, 0x00, 0x00, 0x01}), id, status));
    EXPECT_EQ(status, P::kNoStatus);
}

// States 0 to 4 are valid; 5 and 6 fail. The type comes before the state in the message, so it is
// filled in even when the read fails.
TEST_F(ResponseReadTest, ConnectionStatesAboveFourFailTheRead) {
    for (std::uint8_t state = 0; state <= 6; ++state) {
        SocketEnds ends;
        ends.DaemonSendsThenStops({0x00, 0x00, 0x00, 0x03, 0x01, 0x02, 't', 't', state});
        std::uint32_t id = 0;
        P::EStatusId status = P::kNoStatus;
        std::string type;
        P::EConnectionState read = P::kConnectionState1;
        EXPECT_EQ(mProtocol.ReadConnectionStateResp(ends.client, id, status, type, read), state <= 4) << int(state);
        EXPECT_EQ(type, "tt");
        if (state <= 4) {
            EXPECT_EQ(read, state);
        }
    }
}

// Status 4 is a failure, so the message ends after the type. The read succeeds, and the state
// keeps the value that the caller put there.
TEST_F(ResponseReadTest, ConnectionStateWithAFailureHasNoStateByte) {
    std::uint32_t id = 0;
    P::EStatusId status = P::kNoStatus;
    std::string type;
    P::EConnectionState state = P::kConnectionState1;
    ASSERT_TRUE(mProtocol.ReadConnectionStateResp(Client({0x00, 0x00, 0x00, 0x03, 0x04, 0x01, 't'}), id, status,
                                                  type, state));
    EXPECT_EQ(status, P::kFailure4);
    EXPECT_EQ(state, P::kConnectionState1);
}

// The tail is a count followed by pairs. Accepted items are 1 to 4 and 99; the neighbours 0, 5 and
// 98 fail. A failing read does not roll back: with the tail 2, 1, 1, 5, 0 the pair (1, 1) stays in
// the list. A pair is added only when both its bytes are there, so the tail 1, 2 adds nothing.
TEST_F(ResponseReadTest, ActivationListsAreValidatedAndAppended) {
    struct Case {
        const char* name;
        Bytes tail;  // after the transaction type
        bool accepted;
        std::vector<std::pair<int, int>> list;  // what the list holds afterwards (after one old entry)
    };
    const std::vector<Case> cases = {
        {"empty list", {0x00}, true, {}},
        {"every accepted item", {0x05, 1, 10, 2, 20, 3, 30, 4, 40, 99, 50}, true,
         {{1, 10}, {2, 20}, {3, 30}, {4, 40}, {99, 50}}},
        {"item 5 fails, earlier pairs stay", {0x02, 1, 1, 5, 0}, false, {{1, 1}}},
        {"item 0 fails", {0x01, 0, 0}, false, {}},
        {"item 98 fails", {0x01, 98, 0}, false, {}},
        {"fewer pairs than counted", {0x02, 1, 1}, false, {{1, 1}}},
        {"detail byte missing", {0x01, 2}, false, {}},
        {"count missing", {}, false, {}},
    };
    for (const Case& c : cases) {
        SocketEnds ends;
        // A fixed header goes before each tail: request id 8, status success and the one-character
        // type "a".
        ends.DaemonSendsThenStops(Join({{0x00, 0x00, 0x00, 0x08, 0x01, 0x01, 'a'}, c.tail}));
        std::uint32_t id = 0;
        P::EStatusId status = P::kNoStatus;
        std::string type;
        // The old entry shows whether the reader clears the list. It does not, so a caller that
        // reuses a list has to empty it first.
        std::vector<P::SActivationState> list = {{P::kDisabledReason4, 77}};
        EXPECT_EQ(mProtocol.ReadActivationStateResp(ends.client, id, status, type, list), c.accepted) << c.name;
        // One more than the row lists, for the old entry. Asserted because the lines below index
        // the list.
        ASSERT_EQ(list.size(), c.list.size() + 1) << c.name;
        EXPECT_EQ(list[0].detail, 77) << c.name << ": the list is appended to, not cleared";
        for (std::size_t i = 0; i < c.list.size(); ++i) {
            EXPECT_EQ(list[i + 1].activationState, c.list[i].first) << c.name;
            EXPECT_EQ(list[i + 1].detail, c.list[i].second) << c.name;
        }
    }
}

// The status byte 0x0B is valid but is not success, and the type has length 0. The bytes stop
// there, so a reader that asked for a count would come up short and return false.
TEST_F(ResponseReadTest, ActivationStateWithAFailureHasNoList) {
    std::uint32_t id = 0;
    P::EStatusId status = P::kNoStatus;
    std::string type;
    std::vector<P::SActivationState> list;
    ASSERT_TRUE(mProtocol.ReadActivationStateResp(Client({0x00, 0x00, 0x00, 0x08, 0x0B, 0x00}), id, status, type,
                                                  list));
    EXPECT_EQ(status, P::kNoStatus);
    EXPECT_EQ(type, "");
    EXPECT_TRUE(list.empty());
}

TEST_F(ResponseReadTest, AnyNonZeroOrnalFlagIsTrue) {
    for (const std::uint8_t byte : {0, 1, 7, 255}) {
        SocketEnds ends;
        ends.DaemonSendsThenStops({byte});
        // Starts as the opposite of the expected answer, so the reader has to set it for each
        // byte, zero included.
        bool flag = byte == 0;
        ASSERT_TRUE(mProtocol.ReadConnectionStateToOrnal(ends.client, flag));
        EXPECT_EQ(flag, byte != 0) << int(byte);
    }
    bool flag = true;
    // No byte at all is a failed read and is not taken as false.
    EXPECT_FALSE(mProtocol.ReadConnectionStateToOrnal(Client({}), flag));
}

// Three places for the stream to end: inside a string (length 5, but only "ab" follows), inside
// the URL (length 65535, but one byte follows) and before the status of a connect response. A
// stated length must be met in full; the part that did arrive is no success.
TEST_F(ResponseReadTest, ShortBodiesFailEveryReader) {
    std::uint32_t id = 0;
    P::EStatusId status = P::kNoStatus;
    std::string text;
    std::string url;
    EXPECT_FALSE(mProtocol.ReadGetInvocationUrlResp(Client({0x00, 0x00, 0x00, 0x01, 0x01, 0x05, 'a', 'b'}), id,
                                                    status, text, url));
    SocketEnds urlCut;
    urlCut.DaemonSendsThenStops({0x00, 0x00, 0x00, 0x01, 0x01, 0x01, 'a', 0xFF, 0xFF, 'h'});
    EXPECT_FALSE(mProtocol.ReadGetInvocationUrlResp(urlCut.client, id, status, text, url));
    SocketEnds connectCut;
    connectCut.DaemonSendsThenStops({});
    EXPECT_FALSE(mProtocol.ReadConnectResp(connectCut.client, status));
}

// Each writer's message read back by the reader of the other end.
TEST(ServiceControllerProtocolTest, EveryMessageReadsBackAtTheOtherEnd) {
    const P protocol;
    // Several messages are queued on one stream before the first is read. A reader that takes one
    // byte too many or too few therefore makes the next ReadMessageId return the wrong id.
    SocketEnds ends;
    ASSERT_TRUE(protocol.WriteConnectReq(ends.client, "session-token"));
    ASSERT_TRUE(protocol.WriteGetInvocationUrlReq(ends.client, 11, "oid.a"));
    ASSERT_TRUE(protocol.WriteSubscribeStateReq(ends.client, 12, "type.b"));
    // Two ids travel here: 13 is this request's own, and 12 is the id used by the subscribe
    // request above.
    ASSERT_TRUE(protocol.WriteUnsubscribeStateReq(ends.client, 13, 12));

    std::string text;
    std::uint32_t id = 0;
    std::uint32_t other = 0;
    EXPECT_EQ(protocol.ReadMessageId(ends.daemon), P::kConnectReq);
    ASSERT_TRUE(protocol.ReadConnectReq(ends.daemon, text));
    EXPECT_EQ(text, "session-token");
    EXPECT_EQ(protocol.ReadMessageId(ends.daemon), P::kGetInvocationUrlReq);
    ASSERT_TRUE(protocol.ReadGetInvocationUrlReq(ends.daemon, id, text));
    EXPECT_EQ(id, 11U);
    EXPECT_EQ(text, "oid.a");
    EXPECT_EQ(protocol.ReadMessageId(ends.daemon), P::kSubscribeStateReq);
    ASSERT_TRUE(protocol.ReadSubscribeStateReq(ends.daemon, id, text));
    EXPECT_EQ(id, 12U);
    EXPECT_EQ(text, "type.b");
    EXPECT_EQ(protocol.ReadMessageId(ends.daemon), P::kUnsubscribeStateReq);
    ASSERT_TRUE(protocol.ReadUnsubscribeStateReq(ends.daemon, id, other));
    EXPECT_EQ(id, 13U);
    EXPECT_EQ(other, 12U);

    // Now the other direction. These responses carry the ids of the requests they answer, 11 to
    // 13; the connect response and the Ornal message have no id field.
    ASSERT_TRUE(protocol.WriteConnectResp(ends.daemon, P::kSuccess));
    ASSERT_TRUE(protocol.WriteGetInvocationUrlResp(ends.daemon, 11, P::kSuccess, "oid.a", "https://u"));
    ASSERT_TRUE(protocol.WriteConnectionStateResp(ends.daemon, 12, P::kSuccess, "type.b", P::kConnectionState2));
    ASSERT_TRUE(protocol.WriteActivationStateResp(ends.daemon, 12, P::kSuccess, "type.b",
                                                  {{P::kDisabledReason3, 9}}));
    ASSERT_TRUE(protocol.WriteUnsubscribeStateResp(ends.daemon, 13, P::kFailure7));
    ASSERT_TRUE(protocol.WriteConnectionStateToOrnal(ends.daemon, true));

    P::EStatusId status = P::kNoStatus;
    std::string url;
    EXPECT_EQ(protocol.ReadMessageId(ends.client), P::kConnectResp);
    ASSERT_TRUE(protocol.ReadConnectResp(ends.client, status));
    EXPECT_EQ(status, P::kSuccess);
    EXPECT_EQ(protocol.ReadMessageId(ends.client), P::kGetInvocationUrlResp);
    ASSERT_TRUE(protocol.ReadGetInvocationUrlResp(ends.client, id, status, text, url));
    EXPECT_EQ(url, "https://u");
    EXPECT_EQ(protocol.ReadMessageId(ends.client), P::kConnectionStateResp);
    // Starts at state 0, so the expected state 2 can only come from the message.
    P::EConnectionState state = P::kConnectionState0;
    ASSERT_TRUE(protocol.ReadConnectionStateResp(ends.client, id, status, text, state));
    EXPECT_EQ(state, P::kConnectionState2);
    EXPECT_EQ(protocol.ReadMessageId(ends.client), P::kActivationStateResp);
    std::vector<P::SActivationState> list;
    ASSERT_TRUE(protocol.ReadActivationStateResp(ends.client, id, status, text, list));
    ASSERT_EQ(list.size(), 1U);
    EXPECT_EQ(list[0].activationState, P::kDisabledReason3);
    EXPECT_EQ(list[0].detail, 9);
    EXPECT_EQ(protocol.ReadMessageId(ends.client), P::kUnsubscribeStateResp);
    ASSERT_TRUE(protocol.ReadUnsubscribeStateResp(ends.client, id, status));
    EXPECT_EQ(status, P::kFailure7);
    EXPECT_EQ(protocol.ReadMessageId(ends.client), P::kConnectionStateToOrnal);
    bool flag = false;
    ASSERT_TRUE(protocol.ReadConnectionStateToOrnal(ends.client, flag));
    EXPECT_TRUE(flag);
}

// Four threads share one stream, and a message has several fields. If the writers did not keep a
// message together, bytes of two messages would mix, and the reader would find a wrong id byte, a
// short string or an OID that does not match its request id.
TEST(ServiceControllerProtocolTest, MessagesFromManyThreadsNeverInterleave) {
    const P protocol;
    SocketEnds ends;
    constexpr int kThreads = 4;
    constexpr int kMessages = 300;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is copied because the loop goes on changing it. The protocol and the
        // stream are taken by reference and must live until the threads are joined.
        writers.emplace_back([&, t] {
            for (int i = 0; i < kMessages; ++i) {
                // Gives each thread its own range of 300 ids, so ids are unique from 0 to 1199:
                // thread 2 at step 5 sends 605.
                const std::uint32_t id = static_cast<std::uint32_t>(t * kMessages + i);
                EXPECT_TRUE(protocol.WriteGetInvocationUrlReq(ends.client, id, "oid-" + std::to_string(id)));
            }
        });
    }
    // Reading goes on while the writers run. If the threads were joined first, they could fill the
    // socket's buffer and wait for a reader that has not started.
    std::vector<int> seen(kThreads * kMessages, 0);
    for (int n = 0; n < kThreads * kMessages; ++n) {
        ASSERT_EQ(protocol.ReadMessageId(ends.daemon), P::kGetInvocationUrlReq);
        std::uint32_t id = 0;
        std::string oid;
        ASSERT_TRUE(protocol.ReadGetInvocationUrlReq(ends.daemon, id, oid));
        // Must come before the count below, which uses the id as an index.
        ASSERT_LT(id, seen.size());
        // The OID is built from the id, so fields that come from two different messages don't
        // match.
        EXPECT_EQ(oid, "oid-" + std::to_string(id));
        ++seen[id];
    }
    for (auto& writer : writers) {
        writer.join();
    }
    // Order between threads is left open. What counts is that 1200 slots hold exactly 1, so no
    // message was lost or arrived twice.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kThreads * kMessages);
}

}  // namespace
}  // namespace sc_zeph
