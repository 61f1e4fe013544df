/*
 * Checks the token daemon codec byte by byte over a connected socket pair: either the codec writes
 * and the test reads the raw bytes at the other end, or the test sends raw bytes and the codec
 * decodes them. A whole message is an id, a two-byte number, a status, three texts with one-byte
 * lengths and a token with a two-byte length; numbers and lengths go high byte first. An error
 * message ends after its number. Tests with several broken inputs build a new pair and codec for
 * each, because a failed read can leave the stream partway through a message.
 */
#include "svnd_zeph/SvndProtocol.h"

#include "support/BytesTestSupport.h"
#include "zoltry_socket/SocketTestSupport.h"
#include "zoltry_socket/StreamCommunicator.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

namespace svnd_zeph {
namespace {

using zoltry_socket::StreamCommunicator;
using zoltry_socket::testing_support::LogRecorder;
using zoltry_socket::testing_support::SocketPair;
using Bytes = std::vector<unsigned char>;
using Level = ara::log::LogLevel;
using Message = SvndProtocol::SvndProtocolMessage;
using test_support::Join;
using test_support::Text;

const std::string kWenk = "0123456789abcdefghijklmn";  // 24 bytes, as the daemon issues them

// The codec over one end of a socket pair; the test is the other end.
class SvndProtocolTest : public ::testing::Test {
protected:
    SvndProtocolTest()
        : mStream(std::make_shared<StreamCommunicator>(mPair.TakeLocal(), 2000, "T: ")), mProtocol(mStream) {}

    Bytes PeerReceived() const { return mPair.PeerReceived(); }
    void PeerSendsThenStops(const Bytes& bytes) const { mPair.PeerSendsThenStops(bytes); }

    // Members are built in this order, and the constructor relies on it: mStream takes its
    // descriptor from mPair, and mProtocol takes mStream. The recorder comes first, so it is
    // already capturing when the others are built and is destroyed last.
    LogRecorder mLog;
    SocketPair mPair;
    std::shared_ptr<StreamCommunicator> mStream;
    SvndProtocol mProtocol;
};

TEST_F(SvndProtocolTest, TokenRequestForOidAbIsThirtyFiveBytes) {
    Message message;
    message.msgId = SvndProtocol::eGetToken;
    message.msgNumber = 1;
    message.wenk = kWenk;
    message.operationTypeId = "ab";
    EXPECT_EQ(mProtocol.SendTokenReqResp(message), 0);
    // Id 3, number 0x0001, status 7 (what a Message holds when the test sets none), length 0x18 =
    // 24 and the text, length 2 and "ab", then a zero length for the sign-on id and a two-byte
    // zero for the token: 5 + 24 + 6 = 35 bytes.
    const Bytes expected = Join({{0x03, 0x00, 0x01, 0x07, 0x18}, Text(kWenk), {0x02, 'a', 'b', 0x00, 0x00, 0x00}});
    ASSERT_EQ(expected.size(), 35U);
    EXPECT_EQ(PeerReceived(), expected);
}

TEST_F(SvndProtocolTest, EveryFieldIsWrittenInOrderWithItsLengthPrefix) {
    Message message;
    message.msgId = SvndProtocol::eRejectPersonalizedToken;
    message.msgNumber = 0xBEEF;
    message.status = 3;
    message.wenk = kWenk;
    message.operationTypeId = "oid";
    message.singleSignOnId = "sso-id";
    message.token = std::string(300, 't');
    EXPECT_TRUE(mProtocol.WriteMessage(message));
    // The token's length takes two bytes, high byte first: 300 is 0x012C. The other texts have a
    // single length byte.
    EXPECT_EQ(PeerReceived(), Join({{0x09, 0xBE, 0xEF, 0x03, 24}, Text(kWenk), {3}, Text("oid"), {6}, Text("sso-id"),
                                    {0x01, 0x2C}, Bytes(300, 't')}));
}

TEST_F(SvndProtocolTest, TextsThatDoNotFitTheirPrefixAreRefusedAndNothingIsSent) {
    struct Case {
        const char* name;
        std::size_t wenk, oid, sso, token;
        bool fits;
    };
    // A one-byte length reaches 255 and the token's two-byte length 65535. Each refused row
    // exceeds one limit by exactly one, so a refusal can be traced to that field.
    const std::vector<Case> cases = {
        {"all at their limit", 255, 255, 255, 65535, true},
        {"session token 256", 256, 1, 0, 0, false},
        {"oid 256", 24, 256, 0, 0, false},
        {"sso id 256", 24, 1, 256, 0, false},
        {"token 65536", 24, 1, 0, 65536, false},
    };
    for (const auto& c : cases) {
        Message message;
        message.msgId = SvndProtocol::eGetPersonalizedToken;
        message.msgNumber = 9;
        message.wenk.assign(c.wenk, 'w');
        message.operationTypeId.assign(c.oid, 'o');
        message.singleSignOnId.assign(c.sso, 's');
        message.token.assign(c.token, 't');
        EXPECT_EQ(SvndProtocol::MessageFits(message), c.fits) << c.name;
        EXPECT_EQ(mProtocol.SendTokenReqResp(message), c.fits ? 0 : 1) << c.name;
        // The 9 fixed bytes are id 1, number 2, status 1, three text lengths 1 each and token
        // length 2. With all texts at their limit that makes 9 + 765 + 65535 = 66309. A refused
        // message must send 0 bytes, since a part of one would put the peer out of step.
        const std::size_t expectedSize = c.fits ? 9 + c.wenk + c.oid + c.sso + c.token : 0;
        EXPECT_EQ(PeerReceived().size(), expectedSize) << c.name;
    }
}

TEST_F(SvndProtocolTest, ErrorMessageIsIdAndNumber) {
    EXPECT_EQ(mProtocol.WriteErrorMessage(SvndProtocol::eAuthorizationFail, 0x0102), 0);
    EXPECT_EQ(PeerReceived(), Bytes({0x0D, 0x01, 0x02}));
    // With the peer gone the write cannot succeed, and the result changes from 0 to 1.
    mPair.ClosePeer();
    EXPECT_EQ(mProtocol.WriteErrorMessage(SvndProtocol::eSocketReadError, 1), 1);
}

TEST_F(SvndProtocolTest, WritingToAClosedStreamFails) {
    mStream->Disconnect();
    Message message;
    message.msgId = SvndProtocol::eGetToken;
    // The two calls report in opposite senses: WriteMessage returns true for success, while
    // SendTokenReqResp returns 0 for success and 1 for failure.
    EXPECT_FALSE(mProtocol.WriteMessage(message));
    EXPECT_EQ(mProtocol.SendTokenReqResp(message), 1);
}

TEST_F(SvndProtocolTest, AnAnswerIsReadWhole) {
    // Id 4, number 0x1234, status 1, the 24-byte text, "ab", an empty sign-on id and a five-byte
    // token. A zero length is valid and yields an empty string.
    PeerSendsThenStops(Join({{0x04, 0x12, 0x34, 0x01, 24}, Text(kWenk), {2}, Text("ab"), {0}, {0x00, 0x05},
                             Text("tokn!")}));
    Message message;
    EXPECT_EQ(mProtocol.ReceiveMessage(message), SvndProtocol::eMessageRead);
    EXPECT_EQ(message.msgId, 4);
    EXPECT_EQ(message.msgNumber, 0x1234);
    EXPECT_EQ(message.status, 1);
    EXPECT_EQ(message.wenk, kWenk);
    EXPECT_EQ(message.operationTypeId, "ab");
    EXPECT_EQ(message.singleSignOnId, "");
    EXPECT_EQ(message.token, "tokn!");
}

TEST_F(SvndProtocolTest, WhatOneEndWritesTheOtherReadsBack) {
    // Both ends of the protocol: the daemon's answer written by this codec.
    auto peerStream = std::make_shared<StreamCommunicator>(mPair.peer, 2000, "P: ");
    // peerStream now works on this descriptor, so the pair gives up its copy and the two do not
    // both act on it.
    mPair.peer = -1;
    SvndProtocol daemon(peerStream);
    Message answer;
    answer.msgId = static_cast<SvndProtocol::EMsgId>(8);
    // The highest number that differs from kNumberNotRead, which is 0xFFFF. Status 14 below is
    // likewise the highest that a read accepts.
    answer.msgNumber = 65534;
    answer.status = 14;
    answer.wenk = kWenk;
    answer.operationTypeId = std::string(255, 'o');
    answer.singleSignOnId = "user";
    answer.token = std::string(65535, 'x');
    // The write ends before the read begins, on the same thread, so the socket buffers have to
    // hold the whole message: 9 + 24 + 255 + 4 + 65535 = 65827 bytes.
    ASSERT_TRUE(daemon.WriteMessage(answer));
    Message read;
    ASSERT_EQ(mProtocol.ReceiveMessage(read), SvndProtocol::eMessageRead);
    EXPECT_EQ(read.msgId, answer.msgId);
    EXPECT_EQ(read.msgNumber, answer.msgNumber);
    EXPECT_EQ(read.status, answer.status);
    EXPECT_EQ(read.wenk, answer.wenk);
    EXPECT_EQ(read.operationTypeId, answer.operationTypeId);
    EXPECT_EQ(read.singleSignOnId, answer.singleSignOnId);
    EXPECT_EQ(read.token, answer.token);
}

TEST_F(SvndProtocolTest, ErrorMessagesEndAfterTheirNumber) {
    struct Case {
        unsigned char id;
        SvndProtocol::EMessageStatus expected;
        SvndProtocol::SvndProtocolStatus status;
        const char* logged;
    };
    // No status is sent with these ids. The first two leave 7, as in a new Message, and the
    // authorization failure gives 14.
    const std::vector<Case> cases = {
        {0x0B, SvndProtocol::eMessageSocketReadError, 7, "SvndProtocol::ReadMessageId received eSocketReadError"},
        {0x0C, SvndProtocol::eMessageIdUnknownReceived, 7, "SvndProtocol::ReadMessageId received eMessageIdUnknown"},
        {0x0D, SvndProtocol::eMessageAuthorizationFail, 14,
         "SvndProtocol::ReadMessageId received eAuthorizationFail"},
    };
    // The three messages go out back to back as nine bytes. If a read took more or less than
    // three, the next one would start at the wrong byte and its id would not match.
    Bytes all;
    for (const auto& c : cases) {
        all.insert(all.end(), {c.id, 0x00, 0x05});
    }
    PeerSendsThenStops(all);
    for (const auto& c : cases) {
        Message message;
        EXPECT_EQ(mProtocol.ReceiveMessage(message), c.expected) << int(c.id);
        EXPECT_EQ(message.msgId, c.id);
        EXPECT_EQ(message.msgNumber, 5);
        EXPECT_EQ(message.status, c.status);
        EXPECT_TRUE(mLog.Has(Level::kDebug, c.logged)) << c.logged;
    }
}

TEST_F(SvndProtocolTest, IdZeroOrAbove13IsUnknownAndFailsTheRead) {
    for (const unsigned char id : {0x00, 0x0E, 0xFF}) {
        SocketPair pair;
        const auto stream = std::make_shared<StreamCommunicator>(pair.TakeLocal(), 2000, "T: ");
        SvndProtocol protocol(stream);
        // The number's two bytes are there to be read, yet msgNumber must stay at kNumberNotRead:
        // the unknown id ends the read before them.
        pair.WritePeer(Bytes{id, 0x00, 0x01});
        Message message;
        // Preset to a valid id, so that the check below shows the read overwrote it.
        message.msgId = SvndProtocol::eGetToken;
        EXPECT_EQ(protocol.ReceiveMessage(message), SvndProtocol::eMessageReadFailed) << int(id);
        EXPECT_EQ(message.msgId, SvndProtocol::eMessageIdUnknown) << int(id);
        EXPECT_EQ(message.msgNumber, SvndProtocol::kNumberNotRead) << int(id);
    }
    EXPECT_TRUE(mLog.Has(Level::kError, "SvndProtocol::ReceiveMessage read messageId failed"));
}

TEST_F(SvndProtocolTest, StatusOutsideOneToFourteenFailsTheRead) {
    for (const unsigned char status : {0x00, 0x0F}) {
        SocketPair pair;
        const auto stream = std::make_shared<StreamCommunicator>(pair.TakeLocal(), 2000, "T: ");
        SvndProtocol protocol(stream);
        // Nine bytes that form a complete message with empty texts, so the status alone can make
        // the read fail. The number before it is kept, and so is the refused status itself.
        pair.WritePeer(Join({{0x04, 0x00, 0x02, status, 0}, {0}, {0}, {0, 0}}));
        Message message;
        EXPECT_EQ(protocol.ReceiveMessage(message), SvndProtocol::eMessageReadFailed) << int(status);
        EXPECT_EQ(message.msgNumber, 2);
        EXPECT_EQ(message.status, status);
    }
    EXPECT_EQ(mLog.Count("SvndProtocol::ReadStatusCode unknown status"), 2);
}

TEST_F(SvndProtocolTest, ShortMessagesFailWithWhatWasReadKept) {
    struct Case {
        const char* name;
        Bytes sent;
        std::uint16_t number;
    };
    // The number is reported once both its bytes have arrived, even if the rest is cut off, which
    // lets a caller tell which request failed. In the fourth row the token claims 0x03E8 = 1000
    // bytes and only 3 follow, yet number 8 is kept.
    const std::vector<Case> cases = {
        {"nothing", {}, SvndProtocol::kNumberNotRead},
        {"half a number", {0x04, 0x00}, SvndProtocol::kNumberNotRead},
        {"closed after the number", {0x04, 0x00, 0x07}, 7},
        {"token length larger than what follows", Join({{0x04, 0x00, 0x08, 0x01, 0, 0, 0, 0x03, 0xE8}, Text("abc")}),
         8},
        {"error message without its number", {0x0D, 0x00}, SvndProtocol::kNumberNotRead},
    };
    for (const auto& c : cases) {
        SocketPair pair;
        const auto stream = std::make_shared<StreamCommunicator>(pair.TakeLocal(), 2000, "T: ");
        SvndProtocol protocol(stream);
        pair.PeerSendsThenStops(c.sent);
        Message message;
        EXPECT_EQ(protocol.ReceiveMessage(message), SvndProtocol::eMessageReadFailed) << c.name;
        EXPECT_EQ(message.msgNumber, c.number) << c.name;
    }
    EXPECT_TRUE(mLog.Has(Level::kError, "SvndProtocol::ReadMessageNumber failed"));
}

// ReadField takes the first byte as the low one, so 01 02 gives 0x0201, unlike the number in a
// whole message, where 12 34 gives 0x1234.
TEST_F(SvndProtocolTest, TwoByteFieldIsReadLowByteFirst) {
    PeerSendsThenStops({0x01, 0x02, 0x7F});
    std::uint16_t value = 0;
    ASSERT_TRUE(mProtocol.ReadField(value, 2));
    EXPECT_EQ(value, 0x0201);
    // A one-byte read into the same variable must clear the high byte left from 0x0201, or the
    // result would be 0x027F.
    ASSERT_TRUE(mProtocol.ReadField(value, 1));
    EXPECT_EQ(value, 0x7F);
    EXPECT_FALSE(mProtocol.ReadField(value, 1));
}

TEST_F(SvndProtocolTest, DisconnectInErrorClosesTheStream) {
    // The fixture and the codec share one stream, so the closing shows through mStream.
    mProtocol.DisconnectInError();
    EXPECT_FALSE(mStream->IsOpen());
}

}  // namespace
}  // namespace svnd_zeph
