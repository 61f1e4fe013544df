#include "corvane/mqtt_client/MqttClientImpl.h"
#include "corvane/CallbackGate.h"

#include "PubSubTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace corvane {
namespace mqtt_client {
namespace {

using namespace std::chrono_literals;
using ara::log::LogLevel;
using lumo_test::WaitFor;
using pubsub_testing::Bytes;
using pubsub_testing::Hex;
using pubsub_testing::LogRecorder;
using pubsub_testing::ToHex;

using Clock = std::chrono::steady_clock;

// The socket side: records what the session writes, and when, and when it
// asks for the connection to be dropped.
class FakeSocket : public SocketProviderIf {
public:
    std::int64_t Send(const std::vector<unsigned char>& data) override {
        if (hook) {
            hook(data);
        }
        std::lock_guard<std::mutex> lock(mutex);
        written.push_back(ToHex(data));
        writtenAt.push_back(Clock::now());
        return fail ? -1 : static_cast<std::int64_t>(data.size());
    }
    void CloseConnection() override {
        std::lock_guard<std::mutex> lock(mutex);
        closedAt.push_back(Clock::now());
    }
    std::vector<std::string> Written() {
        std::lock_guard<std::mutex> lock(mutex);
        return written;
    }
    std::vector<Clock::time_point> WrittenAt() {
        std::lock_guard<std::mutex> lock(mutex);
        return writtenAt;
    }
    std::vector<Clock::time_point> ClosedAt() {
        std::lock_guard<std::mutex> lock(mutex);
        return closedAt;
    }
    // The index of the n-th (from 0) write of these bytes, or -1.
    int IndexOf(const std::string& hex, int n = 0) {
        std::lock_guard<std::mutex> lock(mutex);
        for (std::size_t i = 0; i < written.size(); ++i) {
            if (written[i] == hex && n-- == 0) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex);
        written.clear();
        writtenAt.clear();
    }

    std::atomic<bool> fail{false};
    std::function<void(const std::vector<unsigned char>&)> hook;
    std::mutex mutex;
    std::vector<std::string> written;
    std::vector<Clock::time_point> writtenAt;
    std::vector<Clock::time_point> closedAt;
};

// The session's events, as text.
class Events : public MqttClientResponseIf {
public:
    void ConnectStatus(EConnectStatus status) override { Add("connect " + std::to_string(status)); }
    void PublishResponse(const std::string& topic, unsigned short id) override {
        Add("puback '" + topic + "' " + std::to_string(id));
    }
    void SubscribeResponse(const std::string& topic, ESubscribeResponse response, unsigned short id) override {
        Add("suback '" + topic + "' " + std::to_string(response) + " " + std::to_string(id));
    }
    void UnsubscribeResponse(const std::string& topic, unsigned short id) override {
        Add("unsuback '" + topic + "' " + std::to_string(id));
    }
    void MessageReceived(const std::string& topic, std::vector<unsigned char>& payload) override {
        Add("message '" + topic + "' " + ToHex(payload));
    }
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lock(mutex);
        auto taken = events;
        events.clear();
        return taken;
    }

private:
    void Add(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
    }
    std::mutex mutex;
    std::vector<std::string> events;
};

using Strings = std::vector<std::string>;

class MqttClientImplTest : public ::testing::Test {
protected:
    // Started, socket connected, CONNACK 0 received.
    void Open(MqttClientImpl& session) {
        session.Start("secret");
        session.ConnectionStatus(SocketConsumerIf::eSocketConnected);
        auto connAck = Hex("20 02 00 00");
        session.Receive(connAck);
        ASSERT_EQ(events.Take(), Strings{"connect 3"});
        socket.Clear();
    }
    void Open() { Open(client); }
    bool Feed(const std::string& hex) {
        auto bytes = Hex(hex);
        return client.Receive(bytes);
    }

    LogRecorder log;
    FakeSocket socket;
    Events events;
    // Real keep-alive seconds: no PINGREQ comes between what a test writes.
    MqttClientImpl client{"", &events, &socket};
    // A keep-alive second of 1 ms, for the tests of the timer's own thread.
    MqttClientImpl fast{"", &events, &socket, 1ms};
};

TEST_F(MqttClientImplTest, ConnectGoesOutOnceWhenTheSocketIsReported) {
    client.Start("tok");
    client.ConnectionStatus(SocketConsumerIf::eSocketConnected);
    client.ConnectionStatus(SocketConsumerIf::eSocketConnected);
    EXPECT_EQ(socket.Written(), Strings{"10 11 00 04 4D 51 54 54 04 42 00 3C 00 00 00 03 74 6F 6B"});
    EXPECT_EQ(client.GetSessionState(), MqttClientImpl::kSessionConnecting);
    EXPECT_TRUE(log.Has(LogLevel::kVerbose, "MqttClientImpl::ConnectionStatus Status: 1"));
}

TEST_F(MqttClientImplTest, CommandsNeedAStartedClientAndAnOpenSocket) {
    EXPECT_EQ(client.Subscribe("t", 1, 1), MqttClient::eMqttNotSent);
    client.Start("tok");
    EXPECT_EQ(client.Subscribe("t", 1, 2), MqttClient::eMqttNotSent);
    client.ConnectionStatus(SocketConsumerIf::eSocketConnected);
    // Before the CONNACK, with the CONNECT written: already sent.
    EXPECT_EQ(client.Subscribe("t", 1, 3), MqttClient::eMqttOk);
    EXPECT_EQ(socket.Written().back(), "82 06 00 03 00 01 74 01");
    // The id recorded while the socket was still closed names its topic.
    Feed("20 02 00 00 90 03 00 02 01");
    EXPECT_EQ(events.Take(), (Strings{"connect 3", "suback 't' 1 2"}));
}

TEST_F(MqttClientImplTest, BadArgumentsAreRefusedAndRecordNothing) {
    Open();
    EXPECT_EQ(client.Publish("t", {}, 2, true, 9), MqttClient::eMqttProtocolError);
    EXPECT_EQ(client.Publish("", {}, 1, true, 9), MqttClient::eMqttProtocolError);
    EXPECT_EQ(client.Subscribe("", 1, 9), MqttClient::eMqttProtocolError);
    EXPECT_EQ(client.Unsubscribe("", 9), MqttClient::eMqttProtocolError);
    // Topics a broker closes the connection over (the full rules are
    // MqttTopicTest's): a wildcard in a name, one misplaced in a filter,
    // bytes that are not UTF-8.
    EXPECT_EQ(client.Publish("a/+", {}, 1, true, 9), MqttClient::eMqttProtocolError);
    EXPECT_EQ(client.Publish("a/#", {}, 0, true, 9), MqttClient::eMqttProtocolError);
    EXPECT_EQ(client.Publish("a\xff", {}, 1, true, 9), MqttClient::eMqttProtocolError);
    EXPECT_EQ(client.Subscribe("a/#/b", 1, 9), MqttClient::eMqttProtocolError);
    EXPECT_EQ(client.Subscribe("a+", 1, 9), MqttClient::eMqttProtocolError);
    EXPECT_EQ(client.Unsubscribe("#/a", 9), MqttClient::eMqttProtocolError);
    EXPECT_TRUE(socket.Written().empty());
    EXPECT_TRUE(log.Has(LogLevel::kVerbose, "mqtt_client::Unsubscribe: Error: No topic"));
    Feed("40 02 00 09");
    EXPECT_EQ(events.Take(), Strings{"puback '' 9"});
}

TEST_F(MqttClientImplTest, ConnAckCodesMapToConnectStatus) {
    const struct {
        const char* connAck;
        const char* event;
        int state;
    } cases[] = {{"20 02 00 00", "connect 3", MqttClientImpl::kSessionOpen},
                 {"20 02 00 02", "connect 1", MqttClientImpl::kSessionClosed},
                 {"20 02 00 05", "connect 2", MqttClientImpl::kSessionClosed},
                 {"20 02 00 01", "connect 0", MqttClientImpl::kSessionClosed},
                 {"20 02 00 04", "connect 0", MqttClientImpl::kSessionClosed}};
    for (const auto& c : cases) {
        MqttClientImpl fresh("", &events, &socket);
        fresh.Start("tok");
        fresh.ConnectionStatus(SocketConsumerIf::eSocketConnected);
        auto bytes = Hex(c.connAck);
        EXPECT_TRUE(fresh.Receive(bytes));
        EXPECT_EQ(events.Take(), Strings{c.event}) << c.connAck;
        EXPECT_EQ(fresh.GetSessionState(), c.state) << c.connAck;
        if (c.state == MqttClientImpl::kSessionClosed) {
            EXPECT_EQ(fresh.Publish("t", {1}, 1, true, 1), MqttClient::eMqttNotSent) << c.connAck;
        }
    }
}

// A refused session is over: what the daemon still sends after the refusing
// CONNACK (in the same block or later) reaches nobody, and the next session
// hands on again.
TEST_F(MqttClientImplTest, NothingThatFollowsARefusedConnAckIsHandedOn) {
    const struct {
        const char* name;
        std::vector<const char*> blocks;
        const char* refusal;
    } cases[] = {
        {"a message in the same block", {"20 02 00 05 30 05 00 01 74 01 02"}, "connect 2"},
        {"a QoS 1 message in a later block", {"20 02 00 02", "32 06 00 01 74 00 07 01"}, "connect 1"},
        {"acknowledgements", {"20 02 00 05 90 03 00 03 01 40 02 00 04 B0 02 00 05"}, "connect 2"},
        {"a CONNACK that accepts", {"20 02 00 03", "20 02 00 00"}, "connect 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MqttClientImpl fresh("", &events, &socket);
        fresh.Start("tok");
        fresh.ConnectionStatus(SocketConsumerIf::eSocketConnected);
        // Sent before the CONNACK: their acknowledgements would name topics.
        ASSERT_EQ(fresh.Subscribe("s", 1, 3), MqttClient::eMqttOk);
        ASSERT_EQ(fresh.Publish("p", {1}, 1, true, 4), MqttClient::eMqttOk);
        ASSERT_EQ(fresh.Unsubscribe("u", 5), MqttClient::eMqttOk);
        socket.Clear();
        for (const char* block : c.blocks) {
            auto bytes = Hex(block);
            EXPECT_TRUE(fresh.Receive(bytes));
        }
        EXPECT_EQ(events.Take(), Strings{c.refusal});
        EXPECT_TRUE(socket.Written().empty()) << "no PUBACK";
        EXPECT_EQ(fresh.GetSessionState(), MqttClientImpl::kSessionClosed);
        // The next session on a new connection.
        fresh.Stop();
        fresh.Start("tok");
        fresh.ConnectionStatus(SocketConsumerIf::eSocketConnected);
        auto accepted = Hex("20 02 00 00 30 05 00 01 74 01 02");
        EXPECT_TRUE(fresh.Receive(accepted));
        EXPECT_EQ(events.Take(), (Strings{"connect 3", "message 't' 01 02"}));
        socket.Clear();
    }
}

// A broker answers the CONNECT of a connection once: a CONNACK on the open
// session, whatever its code, fails the receive (the owner closes the
// connection, a loss like any other), and nothing after it is handed on.
TEST_F(MqttClientImplTest, ACONNACKOnTheOpenSessionFailsTheReceive) {
    const struct {
        const char* name;
        const char* block;
        Strings before;
    } cases[] = {
        {"refusing", "20 02 00 05 30 05 00 01 74 01 02", {}},
        {"accepting", "20 02 00 00", {}},
        {"after a message in the same block", "30 05 00 01 74 01 02 20 02 00 02 30 05 00 01 75 01 02",
         {"message 't' 01 02"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MqttClientImpl fresh("", &events, &socket);
        Open(fresh);
        auto bytes = Hex(c.block);
        EXPECT_FALSE(fresh.Receive(bytes));
        EXPECT_EQ(events.Take(), c.before) << "no refusal is reported";
        EXPECT_TRUE(log.Has(LogLevel::kError, "mqtt_client::Receive: CONNACK on an open session, connection closed"));
        fresh.Stop();
    }
}

TEST_F(MqttClientImplTest, IncomingQos1PublishIsDeliveredThenAcknowledged) {
    Open();
    EXPECT_TRUE(Feed("32 08 00 03 61 2F 62 12 34 07 30 05 00 01 74 01 02"));
    EXPECT_EQ(events.Take(), (Strings{"message 'a/b' 07", "message 't' 01 02"}));
    // Only the QoS 1 delivery is answered.
    EXPECT_EQ(socket.Written(), Strings{"40 02 12 34"});
    // Each packet is traced where the level is on.
    EXPECT_EQ(log.Count("mqtt_client::HandleMessage: got MQTT_PUBLISH"), 2);
}

TEST_F(MqttClientImplTest, AcknowledgementsNameTheTopicOfTheirPacketId) {
    Open();
    EXPECT_EQ(client.Publish("pub", Bytes("x"), 1, false, 1), MqttClient::eMqttOk);
    EXPECT_EQ(socket.Written().back(), "3A 08 00 03 70 75 62 00 01 78");  // DUP set
    EXPECT_EQ(client.Subscribe("sub", 1, 2), MqttClient::eMqttOk);
    EXPECT_EQ(client.Subscribe("refused", 1, 3), MqttClient::eMqttOk);
    EXPECT_EQ(client.Subscribe("empty", 1, 4), MqttClient::eMqttOk);
    EXPECT_EQ(client.Unsubscribe("unsub", 5), MqttClient::eMqttOk);
    EXPECT_EQ(client.Publish("again", {}, 0, true, 1), MqttClient::eMqttOk);  // id 1 now names "again"
    Feed("40 02 00 01 90 03 00 02 00 90 03 00 03 80 90 02 00 04 B0 02 00 05 40 02 00 63 90 03 00 63 00");
    EXPECT_EQ(events.Take(), (Strings{"puback 'again' 1", "suback 'sub' 0 2", "suback 'refused' 3 3",
                                      // No return code: the subscription failed.
                                      "suback 'empty' 3 4", "unsuback 'unsub' 5",
                                      // An id never used: PUBACK still reported, SUBACK not.
                                      "puback '' 99"}));
}

// The publisher keeps one buffer from message to message: whatever it held
// before, and whether or not it has room for the header, the packet on the
// wire is the one Publish writes, and the buffer comes back empty with its
// capacity.
TEST_F(MqttClientImplTest, APublishedBufferPutsTheSamePacketOnTheWireAndComesBackEmpty) {
    Open();
    std::vector<unsigned char> buffer;
    unsigned short id = 1;
    // Remaining lengths of 127/128 and 16383/16384 bytes need one more
    // length byte; smaller after larger leaves old bytes behind the end.
    for (const std::size_t size : {0, 120, 121, 16376, 16377, 70000, 1, 121, 0, 5000}) {
        for (const unsigned char qos : {0, 1}) {
            std::vector<unsigned char> payload(size);
            for (std::size_t i = 0; i < size; ++i) {
                payload[i] = static_cast<unsigned char>(i * 13 + size);
            }
            ASSERT_EQ(client.Publish("t/x", payload, qos, true, id), MqttClient::eMqttOk);
            const std::string expected = socket.Written().back();

            const bool withRoom = id % 3 != 0;
            buffer.assign(payload.begin(), payload.end());
            if (withRoom) {
                buffer.reserve(size + MqttClient::PublishHeaderRoom("t/x"));
            }
            ASSERT_EQ(client.PublishBuffer("t/x", buffer, qos, true, id), MqttClient::eMqttOk);
            EXPECT_EQ(socket.Written().back(), expected) << size << " QoS " << int(qos) << " room " << withRoom;
            EXPECT_TRUE(buffer.empty());
            EXPECT_GE(buffer.capacity(), size + 7 + (qos != 0 ? 2 : 0)) << size;
            ++id;
        }
    }
    // Refused before a packet is built: nothing written, the payload stays.
    socket.Clear();
    buffer = Bytes("kept");
    EXPECT_EQ(client.PublishBuffer("a/#", buffer, 1, true, id), MqttClient::eMqttProtocolError);
    EXPECT_EQ(client.PublishBuffer("t/x", buffer, 2, true, id), MqttClient::eMqttProtocolError);
    client.Stop();
    EXPECT_EQ(client.PublishBuffer("t/x", buffer, 1, true, id), MqttClient::eMqttNotSent);
    EXPECT_EQ(buffer, Bytes("kept"));
    EXPECT_TRUE(socket.Written().empty());
}

TEST_F(MqttClientImplTest, APacketSplitAtEveryPositionIsDeliveredOnce) {
    Open();
    const auto packets = Hex("32 0A 00 03 61 2F 62 00 07 AA BB CC D0 00 90 03 00 01 01");
    for (std::size_t cut = 1; cut < packets.size(); ++cut) {
        std::vector<unsigned char> first(packets.begin(), packets.begin() + static_cast<long>(cut));
        std::vector<unsigned char> second(packets.begin() + static_cast<long>(cut), packets.end());
        EXPECT_TRUE(client.Receive(first));
        EXPECT_TRUE(client.Receive(second));
        EXPECT_EQ(events.Take(), Strings{"message 'a/b' AA BB CC"}) << "cut at " << cut;
    }
}

TEST_F(MqttClientImplTest, ALargePublishArrivingIn1024ByteBlocksIsJoined) {
    Open();
    std::vector<unsigned char> payload(300000, 0x5A);
    auto bytes = Hex("32");
    std::vector<unsigned char> length;
    mqtt_protocol::MqttClientProtocol().AddRemainingLength(length, payload.size() + 5 + 2, -1);
    bytes.insert(bytes.end(), length.begin(), length.end());
    for (const auto b : Hex("00 03 62 69 67 00 01")) {
        bytes.push_back(b);
    }
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    const auto ping = Hex("D0 00 40 02 00 08");  // more packets in the last block
    bytes.insert(bytes.end(), ping.begin(), ping.end());
    for (std::size_t at = 0; at < bytes.size(); at += 1024) {
        std::vector<unsigned char> block(bytes.begin() + static_cast<long>(at),
                                         bytes.begin() + static_cast<long>(std::min(at + 1024, bytes.size())));
        ASSERT_TRUE(client.Receive(block));
    }
    const auto got = events.Take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].size(), std::string("message 'big' ").size() + payload.size() * 3 - 1);
    EXPECT_EQ(got[1], "puback '' 8");
}

// The bytes of a PUBLISH with the given remaining length; the payload is
// left out.
std::vector<unsigned char> PublishHeader(unsigned char first, unsigned long remaining, const std::string& topicAndId) {
    std::vector<unsigned char> bytes{first};
    mqtt_protocol::MqttClientProtocol().AddRemainingLength(bytes, remaining, -1);
    for (const auto b : Hex(topicAndId)) {
        bytes.push_back(b);
    }
    return bytes;
}

TEST_F(MqttClientImplTest, AnOverLargePublishIsSkippedAndAcknowledgedWithoutHoldingIt) {
    Open();
    const std::size_t limit = MqttClientImpl::kMaxIncomingPacketSize;
    // QoS 1, topic "big", packet id 7, one byte over the limit in all.
    const unsigned long remaining = limit - 1 - 3 + 1;
    const auto header = PublishHeader(0x32, remaining, "00 03 62 69 67 00 07");
    // The header arrives in two pieces, then the payload in blocks of the
    // reader's size; nothing of it is delivered, and the session goes on.
    std::vector<unsigned char> first(header.begin(), header.begin() + 6);
    std::vector<unsigned char> second(header.begin() + 6, header.end());
    EXPECT_TRUE(client.Receive(first));
    EXPECT_TRUE(client.Receive(second));
    EXPECT_TRUE(log.Has(LogLevel::kError,
                        "mqtt_client::Receive: PUBLISH of 1048577 bytes on topic big exceeds the limit of 1048576, dropped"));
    std::size_t left = 1 + 3 + remaining - header.size();
    while (left > 1024) {
        std::vector<unsigned char> block(1024, 0x32);  // payload bytes that look like packets
        EXPECT_TRUE(client.Receive(block));
        left -= 1024;
    }
    std::vector<unsigned char> last(left, 0x32);
    const auto following = Hex("30 05 00 01 74 01 02 40 02 00 08");
    last.insert(last.end(), following.begin(), following.end());
    EXPECT_TRUE(client.Receive(last));
    EXPECT_EQ(events.Take(), (Strings{"message 't' 01 02", "puback '' 8"}));
    // Acknowledged, so that the daemon does not deliver it again.
    EXPECT_EQ(socket.Written(), Strings{"40 02 00 07"});

    // At QoS 0, arriving whole in one block together with the next packet.
    auto whole = PublishHeader(0x30, remaining, "00 01 74");
    whole.resize(1 + 3 + remaining, 0x11);
    whole.push_back(0xD0);
    whole.push_back(0x00);
    EXPECT_TRUE(client.Receive(whole));
    EXPECT_TRUE(events.Take().empty());
    EXPECT_EQ(socket.Written(), Strings{"40 02 00 07"});
    EXPECT_EQ(client.GetSessionState(), MqttClientImpl::kSessionOpen);

    // The largest packet allowed is delivered.
    auto largest = PublishHeader(0x30, limit - 1 - 3, "00 01 74");
    largest.resize(limit, 0x11);
    EXPECT_TRUE(client.Receive(largest));
    EXPECT_EQ(events.Take().size(), 1u);
}

TEST_F(MqttClientImplTest, AnOverLargePacketOfAnotherKindFailsTheReceive) {
    Open();
    // Only the header has arrived: nothing of that size is ever held.
    std::vector<unsigned char> header{0x90};
    mqtt_protocol::MqttClientProtocol().AddRemainingLength(header, MqttClientImpl::kMaxIncomingPacketSize, -1);
    EXPECT_FALSE(client.Receive(header));
    EXPECT_TRUE(log.Has(LogLevel::kError, "mqtt_client::Receive: packet of 1048580 bytes exceeds the limit of 1048576"));
    EXPECT_TRUE(events.Take().empty());
    EXPECT_TRUE(socket.Written().empty());
}

TEST_F(MqttClientImplTest, MalformedBytesFailTheReceiveAfterWhatCameBefore) {
    Open();
    EXPECT_FALSE(Feed("40 02 00 01 50 02 00 01"));
    EXPECT_EQ(events.Take(), Strings{"puback '' 1"});
    // Nothing is held from the bad block.
    EXPECT_TRUE(Feed("D0 00"));
}

// Keep-alive timing with "seconds" of 20 ms; every bound is in those.
class KeepAliveTest : public MqttClientImplTest {
protected:
    static constexpr auto kTick = std::chrono::milliseconds(20);
    // Started, connected, CONNACK 0 received.
    void OpenSlow() {
        slow.Start("tok");
        slow.ConnectionStatus(SocketConsumerIf::eSocketConnected);
        auto connAck = Hex("20 02 00 00");
        slow.Receive(connAck);
        ASSERT_EQ(events.Take(), Strings{"connect 3"});
    }
    // Time from the last write before the n-th PINGREQ to that PINGREQ.
    Clock::duration QuietBeforePing(int n) {
        const int ping = socket.IndexOf("C0 00", n);
        EXPECT_GT(ping, 0);
        const auto at = socket.WrittenAt();
        return ping > 0 ? at[static_cast<std::size_t>(ping)] - at[static_cast<std::size_t>(ping - 1)] : Clock::duration();
    }
    bool WaitPing(int n) {
        return WaitFor([&] { return socket.IndexOf("C0 00", n) >= 0; }, 30s);
    }

    MqttClientImpl slow{"", &events, &socket, kTick};
};

TEST_F(KeepAliveTest, PingReqGoesOutAfterSixtyQuietSecondsOnly) {
    OpenSlow();
    // Writes every 20 "seconds" (or more, on a busy machine) put it off.
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(20 * kTick);
        slow.Publish("t", {}, 0, true, 0);
    }
    ASSERT_TRUE(WaitPing(0));
    // The 60th tick after a write can come no sooner than 59 ticks later.
    EXPECT_GE(QuietBeforePing(0), 59 * kTick);
    EXPECT_TRUE(socket.ClosedAt().empty());
}

TEST_F(KeepAliveTest, NothingReceivedWithinSixtySecondsAfterPingReqDropsTheConnection) {
    OpenSlow();
    ASSERT_TRUE(WaitPing(0));
    const auto pingAt = socket.WrittenAt()[static_cast<std::size_t>(socket.IndexOf("C0 00"))];
    ASSERT_TRUE(WaitFor([&] { return !socket.ClosedAt().empty(); }, 30s));
    EXPECT_GE(socket.ClosedAt()[0] - pingAt, 59 * kTick);
    EXPECT_TRUE(log.Has(LogLevel::kError,
                        "mqtt_client::KeepAliveTimer: nothing received within 60 s after PINGREQ, closing the connection"));
    // Once: the owner reports the loss and stops the session.
    EXPECT_EQ(socket.ClosedAt().size(), 1u);
}

TEST_F(KeepAliveTest, AnAnswerToPingReqKeepsTheConnection) {
    OpenSlow();
    ASSERT_TRUE(WaitPing(0));
    // Answered (again and again, so that a busy machine cannot delay the
    // answer past the limit). Without an answer the connection would be
    // dropped on the tick the next PINGREQ is due.
    const auto deadline = Clock::now() + 30s;
    while (socket.IndexOf("C0 00", 1) < 0 && Clock::now() < deadline) {
        auto pingResp = Hex("D0 00");
        EXPECT_TRUE(slow.Receive(pingResp));
        std::this_thread::sleep_for(kTick);
    }
    ASSERT_GE(socket.IndexOf("C0 00", 1), 0);
    EXPECT_GE(QuietBeforePing(1), 59 * kTick);
    EXPECT_TRUE(socket.ClosedAt().empty());
}

// The hooks below run on the keep-alive thread of the fixture's client,
// which outlives the test body: they own what they use (shared state, the
// fixture), never a local of the test.
TEST_F(MqttClientImplTest, StopOnTheKeepAliveThreadReturns) {
    const auto stopped = std::make_shared<std::atomic<bool>>(false);
    socket.hook = [this, stopped](const std::vector<unsigned char>& bytes) {
        if (ToHex(bytes) == "C0 00" && !*stopped) {
            fast.Stop();  // as the owner does after a failed write
            *stopped = true;
        }
    };
    Open(fast);
    EXPECT_TRUE(WaitFor([&] { return stopped->load(); }, 5s));
    EXPECT_EQ(fast.Publish("t", {}, 0, true, 0), MqttClient::eMqttNotSent);
}

TEST_F(MqttClientImplTest, StopUnderTheSendLockWhileTheTimerWaitsForItReturns) {
    const auto sendLock = std::make_shared<std::mutex>();  // the owner's
    const auto timerWaiting = std::make_shared<std::atomic<bool>>(false);
    socket.hook = [sendLock, timerWaiting](const std::vector<unsigned char>& bytes) {
        if (ToHex(bytes) == "C0 00") {
            *timerWaiting = true;
            std::lock_guard<std::mutex> lock(*sendLock);
        }
    };
    Open(fast);
    {
        std::lock_guard<std::mutex> lock(*sendLock);
        ASSERT_TRUE(WaitFor([&] { return timerWaiting->load(); }, 5s));
        fast.Stop();
    }
    // Start joins the finished timer and begins a new session.
    fast.Start("tok");
    EXPECT_EQ(fast.GetSessionState(), MqttClientImpl::kSessionClosed);
}

// A refused session's keep-alive thread writes nothing more, so it reports
// no loss: the next Start joins it as it is, also under a lock of the owner
// (who starts the next session while holding one) and in the middle of a
// tick.
TEST_F(MqttClientImplTest, ARefusedSessionsKeepAliveThreadIsJoinedUnderALockMidTick) {
    const auto inTick = std::make_shared<std::atomic<bool>>(false);
    const auto release = std::make_shared<std::atomic<bool>>(false);
    socket.hook = [inTick, release](const std::vector<unsigned char>& bytes) {
        if (ToHex(bytes) == "C0 00" && !inTick->exchange(true)) {
            WaitFor([&] { return release->load(); }, 30s);
        }
    };
    fast.Start("tok");
    fast.ConnectionStatus(SocketConsumerIf::eSocketConnected);
    // No CONNACK yet: after 60 quiet ticks a PINGREQ goes out, and its write
    // stalls.
    ASSERT_TRUE(WaitFor([&] { return inTick->load(); }, 10s));
    auto refused = Hex("20 02 00 05");
    ASSERT_TRUE(fast.Receive(refused));
    fast.Stop();
    std::thread releasing([release] {
        // Lets Start reach the join while the tick still runs; the join then
        // waits for the tick, which is all it may do.
        std::this_thread::sleep_for(200ms);
        *release = true;
    });
    {
        ConnectorMutex ownerLock("the owner's lock");
        const std::lock_guard<ConnectorMutex> lock(ownerLock);
        fast.Start("tok");
    }
    releasing.join();
    EXPECT_EQ(events.Take(), Strings{"connect 2"});
    EXPECT_EQ(fast.GetSessionState(), MqttClientImpl::kSessionClosed);
}

TEST_F(MqttClientImplTest, AFailedConnectWriteLeavesTheSessionClosed) {
    socket.fail = true;
    client.Start("tok");
    client.ConnectionStatus(SocketConsumerIf::eSocketConnected);
    EXPECT_EQ(client.GetSessionState(), MqttClientImpl::kSessionClosed);
}

TEST_F(MqttClientImplTest, DisconnectSendsDisconnectAndClosesTheSession) {
    Open();
    client.Disconnect();
    EXPECT_EQ(socket.Written(), Strings{"E0 00"});
    EXPECT_EQ(client.GetSessionState(), MqttClientImpl::kSessionClosed);
}

}  // namespace
}  // namespace mqtt_client
}  // namespace corvane
