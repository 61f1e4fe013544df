/*
 * Pins the MQTT client codec to exact wire bytes in both directions: messages are built and
 * compared as hex text, and hex text is parsed into message objects. The fixture owns the codec
 * and a log recorder, so a refusal shows both as an empty result and as a log line. The parsing
 * tests share a table of broker packets, each with its own check, and feed it whole, cut short and
 * joined together. The caller's position carries the verdict: it moves past a complete packet,
 * stays put while bytes are missing and becomes -1 for a malformed one.
 */
#include "corvane/mqtt_protocol/MqttClientProtocol.h"

#include "../PubSubTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvane {
namespace mqtt_protocol {
namespace {

using ara::log::LogLevel;
using pubsub_testing::Bytes;
using pubsub_testing::Hex;
using pubsub_testing::LogRecorder;
using pubsub_testing::ToHex;

// GoogleTest constructs a fresh fixture for each test, so no codec or recorder object is carried
// over from one test to the next.
class MqttClientProtocolTest : public ::testing::Test {
protected:
    // The position goes in as the offset of the packet's first byte and comes out as the verdict.
    // Since this method is const, it compiles only while ParseData can be called on a const codec.
    std::shared_ptr<MqttMessage> Parse(const std::vector<unsigned char>& data, long& position) const {
        return codec.ParseData(data, position);
    }

    MqttClientProtocol codec;
    LogRecorder log;
};

// The id is stored whatever the QoS, but it reaches the wire only for QoS above 0: the QoS 0 rows
// below have their payload directly behind the topic.
std::shared_ptr<PublishReq> Publish(const std::string& topic, const std::vector<unsigned char>& payload,
                                    unsigned char qos, unsigned short id = 0, bool dup = false, bool retain = false) {
    auto message = std::make_shared<PublishReq>();
    message->mTopic = topic;
    message->mPayload = payload;
    message->mQos = qos;
    message->mPacketId = id;
    message->mDup = dup;
    message->mRetain = retain;
    return message;
}

// --- Building ---------------------------------------------------------------

TEST_F(MqttClientProtocolTest, BuildsEveryRequestPacketByteForByte) {
    auto connect = std::make_shared<ConnectReq>();
    connect->mClientId = "c1";
    connect->mKeepAlive = 7;  // the wire always says 60
    auto cleanConnect = std::make_shared<ConnectReq>();
    cleanConnect->mCleanSession = true;
    cleanConnect->mPassword = "pw";
    auto ack = std::make_shared<PublishResp>();
    ack->mPacketId = 0x1234;
    auto subscribe = std::make_shared<SubscribeReq>();
    subscribe->mPacketId = 10;
    subscribe->mTopics = {"a", "bc"};
    subscribe->mQosList = {1, 0};
    auto unsubscribe = std::make_shared<UnsubscribeReq>();
    unsubscribe->mPacketId = 11;
    unsubscribe->mTopics = {"a"};

    // In the first row the remaining length 0x10 is 16: ten bytes from the protocol name to the
    // keep-alive, four for the client id and its length, and two for the empty password. The
    // password flag 0x40 is set in both CONNECT rows, so the password's length field must be there
    // even when it is zero. PUBLISH puts its flags in the first byte: 0x30 plus 8 for dup plus 2
    // for QoS 1 gives 3A.
    const struct {
        const char* name;
        std::shared_ptr<MqttMessage> message;
        const char* bytes;
    } cases[] = {
        {"CONNECT, client id, no password", connect, "10 10 00 04 4D 51 54 54 04 40 00 3C 00 02 63 31 00 00"},
        {"CONNECT, clean session, password", cleanConnect, "10 10 00 04 4D 51 54 54 04 42 00 3C 00 00 00 02 70 77"},
        {"PUBLISH QoS 0", Publish("a/b", {1, 2}, 0), "30 07 00 03 61 2F 62 01 02"},
        {"PUBLISH QoS 1 dup", Publish("a/b", {1, 2}, 1, 5, true), "3A 09 00 03 61 2F 62 00 05 01 02"},
        {"PUBLISH retain", Publish("t", {}, 0, 0, false, true), "31 03 00 01 74"},
        {"PUBACK", ack, "40 02 12 34"},
        {"SUBSCRIBE two topics", subscribe, "82 0B 00 0A 00 01 61 01 00 02 62 63 00"},
        {"UNSUBSCRIBE", unsubscribe, "A2 05 00 0B 00 01 61"},
        {"PINGREQ", std::make_shared<PingReq>(), "C0 00"},
        {"DISCONNECT", std::make_shared<DisconnectReq>(), "E0 00"},
        {"CONNACK is never built", std::make_shared<ConnectResp>(), ""},
        {"SUBACK is never built", std::make_shared<SubscribeResp>(), ""},
        {"UNSUBACK is never built", std::make_shared<UnsubscribeResp>(), ""},
        {"PINGRESP is never built", std::make_shared<PingResp>(), ""},
        {"null", nullptr, ""},
    };
    // An empty packet turns into empty hex text, which is how the last five rows express that
    // nothing is built.
    for (const auto& c : cases) {
        EXPECT_EQ(ToHex(codec.CreateMessage(c.message)), c.bytes) << c.name;
    }
}

// Each length byte carries seven bits, lowest first, and its top bit says that another byte
// follows. The values sit on both sides of each change in size: 127 fits one byte, while 128
// leaves seven zero bits with the continuation bit (80) and then 01.
TEST_F(MqttClientProtocolTest, RemainingLengthTakesOneToFourBytes) {
    const struct {
        unsigned long value;
        const char* bytes;
    } cases[] = {{0, "00"},          {127, "7F"},          {128, "80 01"},          {16383, "FF 7F"},
                 {16384, "80 80 01"}, {2097151, "FF FF 7F"}, {2097152, "80 80 80 01"}, {268435455, "FF FF FF 7F"}};
    for (const auto& c : cases) {
        std::vector<unsigned char> bytes;
        // Index -1 appends to the vector; the insertion at the end of this test passes a real
        // index instead.
        codec.AddRemainingLength(bytes, c.value, -1);
        EXPECT_EQ(ToHex(bytes), c.bytes) << c.value;
        unsigned char count = 0;
        // The count is an output: it tells the caller how many bytes the length field took, and so
        // where the packet's content starts.
        EXPECT_EQ(codec.GetRemainingLength(bytes, 0, count), static_cast<long>(c.value));
        EXPECT_EQ(count, bytes.size());
    }
    std::vector<unsigned char> inserted{0x82, 0xAA};
    // 300 is 2 * 128 + 44, so the bytes are 44 with the continuation bit, AC, and then 02. They go
    // in front of the byte that was at index 1, which moves back.
    codec.AddRemainingLength(inserted, 300, 1);
    EXPECT_EQ(ToHex(inserted), "82 AC 02 AA");
}

TEST_F(MqttClientProtocolTest, SubscribeOfA256ByteTopicCarriesLengthBytes0100) {
    auto subscribe = std::make_shared<SubscribeReq>();
    subscribe->mTopics = {std::string(256, 't')};
    subscribe->mQosList = {1};
    const auto bytes = codec.CreateMessage(subscribe);
    // The terms are type, remaining length, packet id, topic length, topic and QoS. The remaining
    // length of 261 needs two bytes, which puts the topic's length field at indices 5 and 6.
    ASSERT_EQ(bytes.size(), 1u + 2u + 2u + 2u + 256u + 1u);
    EXPECT_EQ(bytes[5], 0x01);
    EXPECT_EQ(bytes[6], 0x00);
}

TEST_F(MqttClientProtocolTest, SubscribeAndUnsubscribeStopAt131072Bytes) {
    // SUBSCRIBE: 1 type + 3 length bytes + 2 id + (2 + n + 1) = n + 9 bytes.
    auto subscribe = std::make_shared<SubscribeReq>();
    // Two topics are needed because a single one ends at 65535 bytes. The second gets 65525, so
    // the sum is 6 + (2 + 65535 + 1) + (2 + 65525 + 1) = 131072, exactly the limit.
    subscribe->mTopics = {std::string(65535, 'a'), std::string(131072 - 9 - 65535 - 3, 'b')};
    subscribe->mQosList = {0, 1};
    EXPECT_EQ(codec.CreateMessage(subscribe).size(), 131072u);
    // The topic is still shorter than 65535 bytes, so it is the packet's total of 131073 that gets
    // it refused.
    subscribe->mTopics[1] += "b";
    EXPECT_TRUE(codec.CreateMessage(subscribe).empty());
    EXPECT_TRUE(log.Has(LogLevel::kWarn, "mqtt_client::MqttClientProtocol::SubscribeMessage over max allowed packet size"));

    auto unsubscribe = std::make_shared<UnsubscribeReq>();
    // UNSUBSCRIBE has no QoS byte behind a topic, so the overhead is 8 for the first topic and 2
    // for the second, and the second may be 65527 bytes long.
    unsubscribe->mTopics = {std::string(65535, 'a'), std::string(131072 - 8 - 65535 - 2, 'b')};
    EXPECT_EQ(codec.CreateMessage(unsubscribe).size(), 131072u);
    unsubscribe->mTopics[1] += "b";
    EXPECT_TRUE(codec.CreateMessage(unsubscribe).empty());
    EXPECT_TRUE(
        log.Has(LogLevel::kWarn, "mqtt_client::MqttClientProtocol::UnsubscribeMessage over max allowed packet size"));
}

// PublishMessage has two forms: one takes a shared message, the other consumes a message and may
// build the packet in the payload's own buffer. The first supplies the expected bytes for the
// second, so the two cannot drift apart unnoticed.
TEST_F(MqttClientProtocolTest, APublishBuiltInItsPayloadsBufferHasTheSameBytes) {
    struct Case {
        const char* name;
        std::shared_ptr<PublishReq> message;
        std::size_t spare;  // capacity behind the payload
    };
    // The 5 taken off the payload sizes is two bytes of topic length, one of topic and two of id,
    // which makes the remaining length exactly 127 or 128. The 64 KiB rows need 1 + 3 + 2 + 9 + 2
    // = 17 bytes in front of the payload, and the last row offers 16.
    const std::vector<Case> cases = {
        {"QoS 0, no room", Publish("a/b", {1, 2}, 0), 0},
        {"QoS 1 dup, room", Publish("a/b", {1, 2}, 1, 5, true), 16},
        {"retain, empty payload", Publish("t", {}, 0, 0, false, true), 0},
        // Remaining length 127 and 128: one and two length bytes.
        {"one length byte", Publish("t", std::vector<unsigned char>(127 - 5, 0x55), 1, 9), 32},
        {"two length bytes", Publish("t", std::vector<unsigned char>(128 - 5, 0x55), 1, 9), 32},
        {"64 KiB, exactly the room", Publish("big/topic", std::vector<unsigned char>(65536, 0xAB), 1, 513),
         1 + 3 + 2 + 9 + 2},
        {"64 KiB, one byte short", Publish("big/topic", std::vector<unsigned char>(65536, 0xAB), 1, 513),
         1 + 3 + 2 + 9 + 2 - 1},
    };
    for (const auto& c : cases) {
        const std::vector<unsigned char> expected = codec.PublishMessage(c.message);
        ASSERT_FALSE(expected.empty()) << c.name;
        // Works on a copy, because the table's message is still needed below for its payload size.
        PublishReq consumed = *c.message;
        // reserve may allocate more than it is asked for, so the room is measured from the real
        // capacity below instead of being taken from the spare value.
        consumed.mPayload.reserve(consumed.mPayload.size() + c.spare);
        // The address must be read before the message is moved away; afterwards it is the only
        // evidence of which buffer was used.
        const unsigned char* buffer = consumed.mPayload.data();
        const bool room = consumed.mPayload.capacity() - consumed.mPayload.size() >= expected.size() -
                                                                                        c.message->mPayload.size();
        const std::vector<unsigned char> packet = codec.PublishMessage(std::move(consumed));
        EXPECT_EQ(ToHex(packet), ToHex(expected)) << c.name;
        // Without enough room a new buffer is allowed, and only the bytes have to match.
        if (room && buffer != nullptr) {
            EXPECT_EQ(packet.data(), buffer) << c.name << ": a new buffer although the payload's had room";
        }
    }
    PublishReq tooLong;
    tooLong.mTopic = std::string(65536, 't');
    EXPECT_TRUE(codec.PublishMessage(std::move(tooLong)).empty());
    EXPECT_TRUE(log.Has(LogLevel::kWarn, "mqtt_client::MqttClientProtocol::PublishMessage invalid message"));
}

// A refusal yields an empty vector, never a shortened packet, so callers have to test for empty
// before sending.
TEST_F(MqttClientProtocolTest, RefusesWhatTheWireCannotCarry) {
    auto mismatched = std::make_shared<SubscribeReq>();
    mismatched->mTopics = {"a", "b"};
    mismatched->mQosList = {1};
    // Topics and QoS values are paired by index; with two topics and one QoS the whole request is
    // refused.
    EXPECT_TRUE(codec.CreateMessage(mismatched).empty());

    // A 16-bit length field cannot describe a longer text.
    EXPECT_TRUE(codec.CreateMessage(Publish(std::string(65536, 't'), {}, 0)).empty());
    // The longest topic still goes out: two bytes for its length field, one for the type and three
    // for the remaining length of 65537.
    EXPECT_EQ(codec.CreateMessage(Publish(std::string(65535, 't'), {}, 0)).size(), 65535u + 2 + 1 + 3);
    auto connect = std::make_shared<ConnectReq>();
    connect->mPassword = std::string(65536, 'p');
    EXPECT_TRUE(codec.CreateMessage(connect).empty());

    // Null is passed to each builder directly here, past the dispatch in CreateMessage, so each
    // has to do its own check.
    EXPECT_TRUE(codec.ConnectMessage(nullptr).empty());
    EXPECT_TRUE(codec.PublishMessage(nullptr).empty());
    EXPECT_TRUE(codec.PubAckMessage(nullptr).empty());
    EXPECT_TRUE(codec.SubscribeMessage(nullptr).empty());
    EXPECT_TRUE(codec.UnsubscribeMessage(nullptr).empty());
    for (const char* text : {"mqtt_client::MqttClientProtocol::ConnectMessage invalid message",
                             "mqtt_client::MqttClientProtocol::PublishMessage invalid message",
                             "mqtt_client::MqttClientProtocol::PubAckMessage invalid message",
                             "mqtt_client::MqttClientProtocol::SubscribeMessage invalid message",
                             "mqtt_client::MqttClientProtocol::UnsubscribeMessage invalid message"}) {
        EXPECT_TRUE(log.Has(LogLevel::kWarn, text)) << text;
    }
}

// --- Parsing ----------------------------------------------------------------

// The bytes a broker sends, and what the codec must make of them.
struct Incoming {
    // Shown in the trace or failure message, since the tests run these rows in loops.
    const char* name;
    const char* bytes;
    // May be handed null. Each check therefore starts with an ASSERT on the cast to the expected
    // type, which leaves the check before a field is read; the loop that called it goes on with
    // the next row.
    std::function<void(const std::shared_ptr<MqttMessage>&)> check;
};

// A new row must be exactly one complete packet: the tests expect the position at its end, and
// expect each shorter piece of it to be incomplete.
std::vector<Incoming> IncomingPackets() {
    return {
        {"CONNACK", "20 02 01 05",
         [](const std::shared_ptr<MqttMessage>& m) {
             auto ack = std::dynamic_pointer_cast<ConnectResp>(m);
             ASSERT_TRUE(ack);
             EXPECT_TRUE(ack->mSessionPresent);
             EXPECT_EQ(ack->mReturnCode, 5);
         }},
        {"PUBLISH QoS 1", "32 09 00 03 61 2F 62 01 02 FF 00",
         [](const std::shared_ptr<MqttMessage>& m) {
             // The remaining length 9 covers two bytes of topic length, three of topic and two of
             // id, which leaves two for the payload.
             auto publish = std::dynamic_pointer_cast<PublishReq>(m);
             ASSERT_TRUE(publish);
             EXPECT_EQ(publish->mTopic, "a/b");
             EXPECT_EQ(publish->mPacketId, 0x0102);
             EXPECT_EQ(ToHex(publish->mPayload), "FF 00");
             EXPECT_EQ(publish->mQos, 1);
             EXPECT_FALSE(publish->mDup);
         }},
        {"PUBLISH QoS 0 retained, dup, empty payload", "39 03 00 01 74",
         [](const std::shared_ptr<MqttMessage>& m) {
             auto publish = std::dynamic_pointer_cast<PublishReq>(m);
             ASSERT_TRUE(publish);
             EXPECT_EQ(publish->mTopic, "t");
             // QoS 0 carries no id on the wire, so the field has to read 0.
             EXPECT_EQ(publish->mPacketId, 0);
             EXPECT_TRUE(publish->mPayload.empty());
             EXPECT_TRUE(publish->mRetain);
             // The first byte 0x39 is 0x30 plus 8 for dup plus 1 for retain; dup is reported as
             // received, although the QoS is 0.
             EXPECT_TRUE(publish->mDup);
         }},
        {"PUBACK", "40 02 00 2A",
         [](const std::shared_ptr<MqttMessage>& m) {
             ASSERT_TRUE(std::dynamic_pointer_cast<PublishResp>(m));
             EXPECT_EQ(m->mPacketId, 42);
         }},
        {"SUBACK", "90 04 00 07 01 80",
         [](const std::shared_ptr<MqttMessage>& m) {
             auto ack = std::dynamic_pointer_cast<SubscribeResp>(m);
             ASSERT_TRUE(ack);
             EXPECT_EQ(ack->mPacketId, 7);
             // 0x80 is MQTT's failure code for a subscription. It is handed on in the list like a
             // granted QoS and does not make the packet malformed.
             EXPECT_EQ(ToHex(ack->mReturnCodes), "01 80");
         }},
        {"SUBACK without return code", "90 02 00 07",
         [](const std::shared_ptr<MqttMessage>& m) {
             auto ack = std::dynamic_pointer_cast<SubscribeResp>(m);
             ASSERT_TRUE(ack);
             EXPECT_EQ(ack->mPacketId, 7);
             // A SUBACK holding only its id is accepted with an empty list, so users of the list
             // cannot count on a first element. Remaining lengths 0 and 1 are malformed.
             EXPECT_TRUE(ack->mReturnCodes.empty());
         }},
        {"UNSUBACK", "B0 02 FF FE",
         [](const std::shared_ptr<MqttMessage>& m) {
             ASSERT_TRUE(std::dynamic_pointer_cast<UnsubscribeResp>(m));
             // With the top bit set in both bytes, this id shows that they are combined as
             // unsigned values, high byte first.
             EXPECT_EQ(m->mPacketId, 0xFFFE);
         }},
        {"PINGRESP", "D0 00", [](const std::shared_ptr<MqttMessage>& m) {
             ASSERT_TRUE(std::dynamic_pointer_cast<PingResp>(m));
         }},
    };
}

TEST_F(MqttClientProtocolTest, ParsesEveryAcceptedPacket) {
    for (const auto& c : IncomingPackets()) {
        SCOPED_TRACE(c.name);
        const auto bytes = Hex(c.bytes);
        long position = 0;
        const auto message = Parse(bytes, position);
        EXPECT_EQ(position, static_cast<long>(bytes.size()));
        c.check(message);
    }
}

TEST_F(MqttClientProtocolTest, APacketCutAtAnyByteIsIncompleteUntilItsLastByte) {
    for (const auto& c : IncomingPackets()) {
        const auto whole = Hex(c.bytes);
        // Starts at one byte and stops before the full size, so the parser is never given an empty
        // buffer here.
        for (std::size_t cut = 1; cut < whole.size(); ++cut) {
            const std::vector<unsigned char> part(whole.begin(), whole.begin() + static_cast<long>(cut));
            long position = 0;
            EXPECT_FALSE(Parse(part, position)) << c.name << " cut at " << cut;
            // The unmoved position lets a receiver append more bytes and parse again from the same
            // place.
            EXPECT_EQ(position, 0) << c.name << " cut at " << cut;
        }
    }
}

TEST_F(MqttClientProtocolTest, SeveralPacketsInOneBufferParseOneAfterTheOther) {
    std::vector<unsigned char> all;
    std::vector<long> ends;
    for (const auto& c : IncomingPackets()) {
        const auto bytes = Hex(c.bytes);
        all.insert(all.end(), bytes.begin(), bytes.end());
        // Running totals: the first packet ends at 4, and the second, 11 bytes long, at 15.
        ends.push_back(static_cast<long>(all.size()));
    }
    const auto packets = IncomingPackets();
    long position = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE(packets[i].name);
        // The position left by one packet is the start of the next; it is never reset within the
        // loop.
        const auto message = Parse(all, position);
        EXPECT_EQ(position, ends[i]);
        packets[i].check(message);
    }
}

TEST_F(MqttClientProtocolTest, PingRespFollowedByPartOfAPubAck) {
    const auto bytes = Hex("D0 00 40 02 00");
    long position = 0;
    EXPECT_TRUE(std::dynamic_pointer_cast<PingResp>(Parse(bytes, position)));
    EXPECT_EQ(position, 2);
    EXPECT_FALSE(Parse(bytes, position));
    // The incomplete PUBACK leaves the position at its own first byte, not at the start of the
    // buffer, so the PINGRESP is not parsed twice.
    EXPECT_EQ(position, 2);
}

TEST_F(MqttClientProtocolTest, LargePublishWithMultiByteLength) {
    std::vector<unsigned char> payload(70000);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        // Multiplying by 7 runs through all 256 byte values before repeating, so lost or shifted
        // payload bytes show up in the comparison.
        payload[i] = static_cast<unsigned char>(i * 7);
    }
    auto sent = Publish("big/topic", payload, 1, 513);
    auto bytes = codec.CreateMessage(sent);
    bytes[0] = 0x32;  // as the broker delivers it
    long position = 0;
    auto parsed = std::dynamic_pointer_cast<PublishReq>(Parse(bytes, position));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(position, static_cast<long>(bytes.size()));
    EXPECT_EQ(parsed->mTopic, "big/topic");
    EXPECT_EQ(parsed->mPacketId, 513);
    EXPECT_EQ(parsed->mPayload, payload);
}

TEST_F(MqttClientProtocolTest, MalformedPacketsSetThePositionToMinusOne) {
    // Some rows are also shorter than they announce, such as D0 01, which lacks its one byte. They
    // must still be malformed, not incomplete, or a receiver would wait for more bytes. In 30 04
    // 00 05 61 62 the topic claims five bytes, but only two are left in the packet.
    const struct {
        const char* name;
        const char* bytes;
    } cases[] = {
        {"CONNACK with remaining length 3", "20 03 00 00"},
        {"PUBACK with remaining length 3", "40 03 00 01 00"},
        {"UNSUBACK with remaining length 1", "B0 01 00 01"},
        {"PINGRESP with remaining length 1", "D0 01"},
        {"PUBLISH with QoS 3", "36 05 00 01 74 00 01"},
        {"PUBLISH topic longer than the packet", "30 04 00 05 61 62"},
        {"PUBLISH QoS 1 without room for the id", "32 03 00 01 74"},
        {"PUBLISH remaining length 0", "30 00"},
        {"PUBLISH remaining length 1", "30 01 00"},
        {"SUBACK remaining length 0", "90 00"},
        {"SUBACK remaining length 1", "90 01 00"},
        {"five length bytes", "30 FF FF FF FF 01"},
        {"four length bytes, all continued", "90 80 80 80 80"},
        {"PUBREC is not accepted", "50 02 00 01"},
        {"CONNECT is not accepted", "10 00"},
    };
    for (const auto& c : cases) {
        const auto bytes = Hex(c.bytes);
        long position = 0;
        EXPECT_FALSE(Parse(bytes, position)) << c.name;
        EXPECT_EQ(position, -1) << c.name;
    }
    EXPECT_TRUE(log.Has(LogLevel::kError, "mqtt_client::GetRemainingLength: Max number of bytes exceeded"));
    // The packet's first byte is logged in decimal: 0x50 is 80 and 0x10 is 16.
    EXPECT_TRUE(log.Has(LogLevel::kError, "mqtt_client::MqttClientProtocol: unknown message=80"));
    EXPECT_TRUE(log.Has(LogLevel::kError, "mqtt_client::MqttClientProtocol: unknown message=16"));
}

// A fourth byte could still end the length field, so this is not malformed yet; four continued
// bytes are.
TEST_F(MqttClientProtocolTest, ThreeContinuedLengthBytesAreStillIncomplete) {
    const auto bytes = Hex("30 FF FF FF");
    long position = 0;
    EXPECT_FALSE(Parse(bytes, position));
    EXPECT_EQ(position, 0);
    // Starts at a value that cannot be right, to prove that the call writes the count even when
    // the length is unfinished.
    unsigned char count = 9;
    EXPECT_EQ(codec.GetRemainingLength(bytes, 1, count), 0);
    // The count tells an unfinished length from a real length of zero: both return 0, but the real
    // one takes one byte and counts 1.
    EXPECT_EQ(count, 0);
}

TEST_F(MqttClientProtocolTest, ParsesWhatItBuildsForPublish) {
    // Only PUBLISH goes both ways; everything else is covered above.
    for (unsigned char qos : {0, 1}) {
        // The id is 0 for QoS 0, because the parser can only report 0 there and the ids are
        // compared below.
        auto sent = Publish("x/y/z", Bytes("payload"), qos, qos != 0 ? 77 : 0, false, true);
        const auto bytes = codec.CreateMessage(sent);
        long position = 0;
        auto parsed = std::dynamic_pointer_cast<PublishReq>(Parse(bytes, position));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->mTopic, sent->mTopic);
        EXPECT_EQ(parsed->mPayload, sent->mPayload);
        EXPECT_EQ(parsed->mQos, qos);
        EXPECT_EQ(parsed->mPacketId, sent->mPacketId);
        EXPECT_TRUE(parsed->mRetain);
    }
}

}  // namespace
}  // namespace mqtt_protocol
}  // namespace corvane
