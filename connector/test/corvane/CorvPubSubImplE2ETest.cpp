// The pub/sub part against a real MQTT broker (mosquitto) behind the MQTT
// proxy daemon simulator, each case alone in the sandbox where [::1]:1883 is
// private. mosquitto_pub and mosquitto_sub, with envelopes made and read by
// sim/mqtt_envelope.py, stand on the backend's side.

#include "corvane/CorvPubSubImpl.h"
#include "corvane/CorvaneCallbackChecker.h"
#include "corvane/mqtt_client/MqttClient.h"

#include "PubSubTestSupport.h"
#include "lumo_test/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using ara::log::LogLevel;
using lumo_test::WaitFor;
using pubsub_testing::Broker;
using pubsub_testing::Bytes;
using pubsub_testing::LogRecorder;
using pubsub_testing::Proxy;
using pubsub_testing::ToHex;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr unsigned short kBrokerPort = 18830;

// Records every callback as a line of text, and whether it came on a
// connector callback thread.
class Program : public CorvPubSubCallbackV2If, public CorvPubSubCallbackIf {
public:
    void CorvPubSubConnectionState(CorvPubSubCallbackIf::PubSubConnectionState state) override { Add("state " + std::to_string(state)); }
    void CorvPublishReceived(const std::string& topic, const std::vector<std::uint8_t>& payload,
                             const std::string& messageId) override {
        Add("received " + topic + " " + ToHex(payload) + " '" + messageId + "'");
    }
    void CorvPublishReceived(const std::string& topic, const std::vector<std::uint8_t>& payload,
                             std::uint32_t value) override {
        Add("received " + topic + " " + ToHex(payload) + " " + std::to_string(value));
    }
    void CorvPublishAcknowledgeReceived(const std::string& topic, std::uint16_t id) override {
        Add("puback " + topic + " " + std::to_string(id));
    }
    void CorvSubscribeAcknowledgeReceived(const std::string& topic, CorvPubSubCallbackIf::SubscriptionStatus status,
                                          std::uint16_t id) override {
        Add("suback " + topic + " " + std::to_string(status) + " " + std::to_string(id));
    }
    void CorvUnsubscribeAcknowledgeReceived(const std::string& topic, std::uint16_t id) override {
        Add("unsuback " + topic + " " + std::to_string(id));
    }
    void CorvPublishFailed(const std::string& topic, std::uint16_t id) override {
        Add("pubfail " + topic + " " + std::to_string(id));
    }
    void CorvSubscribeFailed(const std::string& topic, std::uint16_t id) override {
        Add("subfail " + topic + " " + std::to_string(id));
    }
    void CorvUnsubscribeFailed(const std::string& topic, std::uint16_t id) override {
        Add("unsubfail " + topic + " " + std::to_string(id));
    }

    bool Saw(const std::string& event, std::chrono::milliseconds timeout = 5s) {
        return WaitFor([&] { return Count(event) > 0; }, timeout);
    }
    int Count(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<int>(std::count(events.begin(), events.end(), event));
    }
    int CountPrefix(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const std::string& e) {
            return e.compare(0, prefix.size(), prefix) == 0;
        }));
    }
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    int OnUnmarkedThreads() { return unmarked; }

private:
    void Add(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
        if (CorvaneCallbackChecker::IsAllowedToCallCorvaneMethod()) {
            ++unmarked;
        }
    }
    std::mutex mutex;
    std::vector<std::string> events;
    std::atomic<int> unmarked{0};
};

std::string EventsText(Program& program) {
    std::string text;
    for (const auto& e : program.Events()) {
        text += e + "\n";
    }
    return text;
}

class CorvPubSubImplE2ETest : public ::testing::Test {
protected:
    std::unique_ptr<CorvPubSubImpl> Front(CorvPubSubImpl::Timing timing = CorvPubSubImpl::Timing()) {
        return std::make_unique<CorvPubSubImpl>(nullptr, &program, pubsub_testing::kToken, timing);
    }
    // Connected and subscribed to topic.
    std::unique_ptr<CorvPubSubImpl> Subscribed(const std::string& topic) {
        auto front = Front();
        EXPECT_EQ(front->PubSubConnect(), kPubSubConnected);
        const PubSubResult result = front->PubSubSubscribe(topic);
        EXPECT_EQ(result.status, pubsub_status::kSent);
        EXPECT_TRUE(program.Saw("suback " + topic + " 0 " + std::to_string(result.packetId)));
        return front;
    }
    PubSubResult Publish(CorvPubSubImpl& front, const std::string& topic, const std::string& text,
                         unsigned ttl = 300) {
        return front.PubSubPublish(topic, Bytes(text), ttl, 0, Corvane::kPayloadFormatProtobuf3, "schema", "", false);
    }
    static std::string Now(long offset = 0) { return std::to_string(static_cast<long>(std::time(nullptr)) + offset); }

    LogRecorder log;
    Program program;
    Broker broker{kBrokerPort};
    Proxy proxy{kBrokerPort, pubsub_testing::kToken};
};

TEST_F(CorvPubSubImplE2ETest, ConnectsWithTheTokenAsPasswordAndACleanSession) {
    auto front = Front();
    EXPECT_EQ(front->PubSubConnect(), kPubSubConnected);
    EXPECT_EQ(front->GetConnectionState(), CorvPubSubImpl::eStateConnected);
    const std::string stats = proxy.Stats();
    EXPECT_THAT(stats, HasSubstr(R"("last_connect": {"name": "MQTT", "level": 4, "flags": 66, "keep_alive": 60, )"
                                 R"("client_id": "", "password_matches": true})"));
    EXPECT_EQ(front->PubSubConnect(), kPubSubConnectIgnored);
    EXPECT_TRUE(log.Has(LogLevel::kError,
                        "CorvPubSubImpl: PubSubConnect already called => return PubSubConnectResult::PubSubConnectIgnored"));
    // No state callback for the initial connect: the program has the result.
    EXPECT_EQ(program.CountPrefix("state"), 0);
}

TEST_F(CorvPubSubImplE2ETest, PublishesToItselfAndTheBackendSideThroughTheBroker) {
    auto front = Subscribed("veh/in");

    // Our own QoS 1 publish comes back through the broker.
    const PubSubResult own = Publish(*front, "veh/in", "hello");
    EXPECT_EQ(own.status, pubsub_status::kSent);
    EXPECT_TRUE(program.Saw("puback veh/in " + std::to_string(own.packetId)));
    // Without acknowledge-required the message id does not reach the program.
    EXPECT_TRUE(program.Saw("received veh/in " + ToHex(Bytes("hello")) + " ''"));

    // The backend side at QoS 0 and 1, with a message id it wants acknowledged.
    const std::string qos0 = pubsub_testing::EnvelopeFile("qos0", "--payload-hex 0a0b --message-id m0 --ack --ttl 60");
    const std::string qos1 = pubsub_testing::EnvelopeFile("qos1", "--payload-hex 0c --message-id m1 --ack --format 1");
    pubsub_testing::PublishEnvelope(kBrokerPort, "veh/in", qos0, 0);
    pubsub_testing::PublishEnvelope(kBrokerPort, "veh/in", qos1, 1);
    EXPECT_TRUE(program.Saw("received veh/in 0A 0B 'm0'"));
    EXPECT_TRUE(program.Saw("received veh/in 0C 'm1'"));
    EXPECT_TRUE(log.Has(LogLevel::kInfo, "WireMessage/messageId: 'm1'"));

    // And it reads what we publish.
    const std::string out = ::testing::TempDir() + "/out.bin";
    auto subscriber = lumo_test::SimProcess::Start({"sh", "-c",
                                                    "exec mosquitto_sub -h 127.0.0.1 -p " + std::to_string(kBrokerPort) +
                                                        " -i backend-side -q 1 -t veh/out -C 1 -N > " + out});
    ASSERT_TRUE(WaitFor([&] { return broker.Logged("Sending SUBACK to backend-side"); }, 10s));
    const PubSubResult sent = front->PubSubPublish("veh/out", {0xDE, 0xAD}, 60, 1700000000,
                                                   Corvane::kPayloadFormatGalderProtobuf3, "a.b.C", "id-9", true);
    EXPECT_EQ(sent.status, pubsub_status::kSent);
    EXPECT_TRUE(WaitFor([&] { return !subscriber->Running(); }, 5s));
    EXPECT_EQ(pubsub_testing::DecodeEnvelope(out),
              R"({"acknowledge_required": false, "compression": 0, "encryption": 0, "expiration_timestamp": 1700000060, )"
              R"("message_id": "id-9", "payload": "dead", "payload_format": 1, "payload_schema_name": "a.b.C"})");

    // Every callback came on a connector thread.
    EXPECT_EQ(program.OnUnmarkedThreads(), 0);
}

TEST_F(CorvPubSubImplE2ETest, TheVersion1CallbackGetsZeroInsteadOfTheMessageId) {
    auto front = std::make_unique<CorvPubSubImpl>(&program, nullptr, pubsub_testing::kToken);
    ASSERT_EQ(front->PubSubConnect(), kPubSubConnected);
    const PubSubResult sub = front->PubSubSubscribe("v1");
    ASSERT_TRUE(program.Saw("suback v1 0 " + std::to_string(sub.packetId)));
    pubsub_testing::PublishEnvelope(kBrokerPort, "v1", pubsub_testing::EnvelopeFile("v1", "--payload-hex 01 --message-id x --ack"), 1);
    EXPECT_TRUE(program.Saw("received v1 01 0"));
}

TEST_F(CorvPubSubImplE2ETest, ExpiredAndBrokenDeliveriesAreDropped) {
    auto front = Subscribed("in");
    pubsub_testing::PublishEnvelope(kBrokerPort, "in",
                                    pubsub_testing::EnvelopeFile("old", "--payload-hex 01 --message-id old --ack --expiration " + Now(-2)), 1);
    int status = 0;
    lumo_test::RunCommand("printf '\\377' | mosquitto_pub -h 127.0.0.1 -p " + std::to_string(kBrokerPort) + " -q 1 -t in -s", &status);
    EXPECT_EQ(status, 0);
    // Far enough ahead that making and sending it on a busy machine cannot
    // outlast it.
    pubsub_testing::PublishEnvelope(kBrokerPort, "in",
                                    pubsub_testing::EnvelopeFile("now", "--payload-hex 02 --expiration " + Now(600)), 1);
    EXPECT_TRUE(program.Saw("received in 02 ''"));
    EXPECT_EQ(program.CountPrefix("received"), 1) << EventsText(program);
    EXPECT_TRUE(log.Has(LogLevel::kWarn, "pubsub_client: Invalid wiremessage received, message ignored, topic=in"));
    bool expiredLogged = false;
    for (const auto& text : log.Texts(LogLevel::kInfo)) {
        expiredLogged |= text.rfind("Expired incoming message with MessageID old discarded (expirationTimeStamp=", 0) == 0;
    }
    EXPECT_TRUE(expiredLogged);
    // Both QoS 1 deliveries were acknowledged all the same.
    EXPECT_THAT(proxy.Stats(), HasSubstr(R"({"type": 64, "flags": 0, "size": 4, "id": 2})"));
}

TEST_F(CorvPubSubImplE2ETest, UnsubscribeIsAcknowledgedAndEndsDeliveries) {
    auto front = Subscribed("t/1");
    const PubSubResult unsub = front->PubSubUnsubscribe("t/1");
    EXPECT_EQ(unsub.status, pubsub_status::kSent);
    EXPECT_TRUE(program.Saw("unsuback t/1 " + std::to_string(unsub.packetId)));
    Publish(*front, "t/1", "after");
    EXPECT_TRUE(program.Saw("puback t/1 3"));
    // A delivery still subscribed to would come before one published later.
    const PubSubResult other = front->PubSubSubscribe("t/2");
    ASSERT_TRUE(program.Saw("suback t/2 0 " + std::to_string(other.packetId)));
    Publish(*front, "t/2", "later");
    EXPECT_TRUE(program.Saw("received t/2 " + ToHex(Bytes("later")) + " ''"));
    EXPECT_EQ(program.CountPrefix("received t/1"), 0);
}

TEST_F(CorvPubSubImplE2ETest, PublishArgumentsAreCheckedAndClamped) {
    auto front = Front();
    // Not connected yet: nothing is done.
    EXPECT_EQ(Publish(*front, "t", "x").status, pubsub_status::kNotOpen);
    ASSERT_EQ(front->PubSubConnect(), kPubSubConnected);
    const PubSubResult zero = Publish(*front, "t", "x", 0);
    EXPECT_EQ(zero.status, pubsub_status::kRefused);
    EXPECT_EQ(zero.packetId, 0);
    EXPECT_TRUE(log.Has(LogLevel::kWarn, "PubSubPublish: Wrong TTL value at Corv-Connector side :0"));
    EXPECT_EQ(front->PubSubPublish("t", {1}, 60, 0, static_cast<Corvane::PublishPayloadFormat>(2), "", "", false).status,
              pubsub_status::kRefused);
    EXPECT_TRUE(log.Has(LogLevel::kWarn, "PubSubPublish: Payload format 2 is not supported"));
    Publish(*front, "t", "x", 4);
    EXPECT_TRUE(log.Has(LogLevel::kInfo, "PubSubPublish: Given timeToLive 4 is smaller than allowed min value 5 => "
                                         "timeToLive changed to allowed min value"));
    Publish(*front, "t", "x", 3601);
    EXPECT_TRUE(log.Has(LogLevel::kInfo, "PubSubPublish: Given timeToLive 3601 is greater than allowed max value 3600 "
                                         "=> timeToLive changed to allowed max value"));
    // Already past its time: sent all the same, with a warning.
    const PubSubResult late = front->PubSubPublish("t", {1}, 5, 1000, Corvane::kPayloadFormatProtobuf3, "", "", false);
    EXPECT_EQ(late.status, pubsub_status::kSent);
    EXPECT_THAT(log.Texts(LogLevel::kWarn),
                ::testing::Contains(HasSubstr("PubSubPublish: Message is expired, expirationTimeStamp=1005, current system time=")));
    // An empty topic is refused by the MQTT layer and frees its id at once.
    const PubSubResult empty = Publish(*front, "", "x");
    EXPECT_EQ(empty.status, pubsub_status::kRejected);
    EXPECT_EQ(front->PubSubSubscribe("").status, pubsub_status::kRejected);
}

TEST_F(CorvPubSubImplE2ETest, AWrongTokenIsRefusedAndNotRetried) {
    proxy.Control().Ok(R"({"cmd": "token", "token": "another-token-entirely!!"})");
    CorvPubSubImpl::Timing timing;
    timing.reconnectInterval = 50ms;
    auto front = Front(timing);
    EXPECT_EQ(front->PubSubConnect(), kPubSubConnectRefused);
    EXPECT_EQ(front->GetConnectionState(), CorvPubSubImpl::eStateNotConnected);
    std::this_thread::sleep_for(1s);  // twenty reconnect intervals: none is tried
    EXPECT_EQ(proxy.Counter("connects"), 1);
    // A new token and a new connect: accepted.
    front->UpdateWenk("another-token-entirely!!");
    EXPECT_EQ(front->PubSubConnect(), kPubSubConnected);
}

TEST_F(CorvPubSubImplE2ETest, WithoutTokenNothingIsTried) {
    auto front = std::make_unique<CorvPubSubImpl>(nullptr, &program, "");
    EXPECT_EQ(front->PubSubConnect(), kPubSubNotOpen);
    EXPECT_TRUE(log.Has(LogLevel::kDebug, "CorvPubSubImpl: Connection to mqtt-zeph failed, no wenk"));
    EXPECT_THAT(proxy.Stats(), HasSubstr(R"("connections": 0,)"));
}

TEST_F(CorvPubSubImplE2ETest, WithoutDaemonItReconnectsAndResendsWhatWasQueued) {
    proxy.Kill();
    auto front = Front();
    EXPECT_EQ(front->PubSubConnect(), kPubSubNoConnection);
    EXPECT_TRUE(log.Has(LogLevel::kError, "pubsub_client::ClientSocket::Connect: EConnectionStatus::eFail"));
    EXPECT_TRUE(log.Has(LogLevel::kError, "pubsub_client::PubSubClientImpl: Connection to MQTT-ZEPH failed"));
    const PubSubResult queued = Publish(*front, "q", "kept");
    EXPECT_EQ(queued.status, pubsub_status::kQueued);
    const PubSubResult subscribe = front->PubSubSubscribe("q");
    EXPECT_EQ(subscribe.status, pubsub_status::kQueued);
    proxy.Start();
    EXPECT_TRUE(program.Saw("state 0", 6s)) << EventsText(program);
    // Resent from storage with DUP once due, and acknowledged.
    EXPECT_TRUE(program.Saw("suback q 0 " + std::to_string(subscribe.packetId), 8s)) << EventsText(program);
    EXPECT_TRUE(program.Saw("puback q " + std::to_string(queued.packetId), 8s)) << EventsText(program);
    EXPECT_THAT(proxy.Stats(), HasSubstr(R"({"type": 48, "flags": 10, )"));  // QoS 1 with DUP
    EXPECT_EQ(program.CountPrefix("pubfail"), 0);
}

TEST_F(CorvPubSubImplE2ETest, BrokerKilledAndRestartedMidStreamLosesNothingStored) {
    auto front = Subscribed("s");
    const PubSubResult before = Publish(*front, "s", "before");
    EXPECT_TRUE(program.Saw("puback s " + std::to_string(before.packetId)));
    broker.Kill();
    EXPECT_TRUE(program.Saw("state 1")) << EventsText(program);
    EXPECT_TRUE(log.Has(LogLevel::kWarn, "ClientSocket::SocketReader: Read failed, Socket closed"));
    EXPECT_TRUE(log.Has(LogLevel::kWarn, "pubsub_client::SocketError: Socket to MQTT-ZEPH closed"));
    std::vector<PubSubResult> during;
    for (int i = 0; i < 3; ++i) {
        during.push_back(Publish(*front, "s", "during " + std::to_string(i)));
        EXPECT_EQ(during.back().status, pubsub_status::kQueued);
    }
    // A reconnect trial meets a daemon whose broker is gone.
    EXPECT_TRUE(WaitFor([&] { return proxy.Counter("refused") >= 1; }, 10s));
    broker.Start();
    EXPECT_TRUE(program.Saw("state 0", 6s)) << EventsText(program);
    for (const auto& result : during) {
        EXPECT_TRUE(program.Saw("puback s " + std::to_string(result.packetId), 8s)) << EventsText(program);
    }
    EXPECT_EQ(program.CountPrefix("pubfail"), 0);
    // A clean session forgot the subscription; subscribing again brings
    // the stored messages home.
    const PubSubResult again = front->PubSubSubscribe("s");
    EXPECT_TRUE(program.Saw("suback s 0 " + std::to_string(again.packetId)));
    Publish(*front, "s", "after");
    EXPECT_TRUE(program.Saw("received s " + ToHex(Bytes("after")) + " ''"));
}

TEST_F(CorvPubSubImplE2ETest, ASimulatorRestartIsReportedAndRecovered) {
    auto front = Subscribed("r");
    proxy.Kill();
    EXPECT_TRUE(program.Saw("state 1"));
    proxy.Start();
    EXPECT_TRUE(program.Saw("state 0", 6s)) << EventsText(program);
    EXPECT_EQ(program.Events(), (std::vector<std::string>{"suback r 0 1", "state 1", "state 0"}));
}

TEST_F(CorvPubSubImplE2ETest, QueuedPublishesThatExpireAreReportedFailed) {
    auto front = Subscribed("e");
    proxy.Control().Ok(R"({"cmd": "listen", "on": false})");
    proxy.Control().Ok(R"({"cmd": "drop"})");
    ASSERT_TRUE(program.Saw("state 1"));
    const PubSubResult doomed = Publish(*front, "e", "too late", 5);
    EXPECT_EQ(doomed.status, pubsub_status::kQueued);
    EXPECT_TRUE(program.Saw("pubfail e " + std::to_string(doomed.packetId), 8s)) << EventsText(program);
    EXPECT_EQ(program.CountPrefix("puback"), 0);
}

TEST_F(CorvPubSubImplE2ETest, ARefusalWhileReconnectingEndsReconnection) {
    auto front = Subscribed("x");
    proxy.Control().Ok(R"({"cmd": "refuse", "code": 5})");
    proxy.Control().Ok(R"({"cmd": "drop"})");
    ASSERT_TRUE(program.Saw("state 1"));
    const PubSubResult pending = front->PubSubSubscribe("y");
    EXPECT_EQ(pending.status, pubsub_status::kQueued);
    EXPECT_TRUE(program.Saw("state 2", 6s)) << EventsText(program);
    EXPECT_EQ(front->GetConnectionState(), CorvPubSubImpl::eStateNotConnected);
    EXPECT_EQ(Publish(*front, "x", "no").status, pubsub_status::kNotOpen);
    // A new connect after the refusal ends tries again.
    proxy.Control().Ok(R"({"cmd": "refuse", "code": 0})");
    EXPECT_EQ(front->PubSubConnect(), kPubSubConnected);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(program.CountPrefix("suback y"), 0);
}

TEST_F(CorvPubSubImplE2ETest, ADaemonThatNeverAnswersHoldsATrialOnlyForTheBound) {
    proxy.Control().Ok(R"({"cmd": "stall", "on": true})");
    CorvPubSubImpl::Timing timing;
    timing.connAckTimeout = 300ms;
    auto front = Front(timing);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(front->PubSubConnect(), kPubSubNoConnection);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(log.Has(LogLevel::kError, "CorvPubSubImpl: no answer from mqtt-zeph within 300 ms"));
    proxy.Control().Ok(R"({"cmd": "stall", "on": false})");
    EXPECT_TRUE(program.Saw("state 0", 8s)) << EventsText(program);
}

TEST_F(CorvPubSubImplE2ETest, DestroyingDuringAStalledTrialReturns) {
    auto front = Subscribed("z");
    const int linked = proxy.Counter("accepted");
    proxy.Control().Ok(R"({"cmd": "stall", "on": true})");
    proxy.Control().Ok(R"({"cmd": "drop"})");
    ASSERT_TRUE(program.Saw("state 1"));
    // The daemon has passed the trial's CONNECT on: the reconnect thread now
    // waits for a CONNACK that the stall holds back.
    ASSERT_TRUE(WaitFor([&] { return proxy.Counter("accepted") == linked + 1; }, 10s));
    const auto start = std::chrono::steady_clock::now();
    front.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// The daemon keeps the connection open but stops reading: a publish larger
// than what the socket buffers take in blocks in its write, and every other
// write (the keep-alive's PINGREQ, the resends) waits behind it. Once the
// write has moved nothing for the keep-alive period, the connection ends as
// a lost one and is made again when the daemon reads again.
TEST_F(CorvPubSubImplE2ETest, AWriteTheDaemonStopsReadingEndsTheConnectionAfterTheKeepAlivePeriod) {
    CorvPubSubImpl::Timing timing;
    timing.keepAliveTick = 50ms;
    const auto keepAlive = mqtt_client::MqttClient::kKeepAliveSeconds * timing.keepAliveTick;  // 3 s
    auto front = Front(timing);
    ASSERT_EQ(front->PubSubConnect(), kPubSubConnected);
    proxy.Control().Ok(R"({"cmd": "stall", "on": true})");

    // Far more than both sides' socket buffers hold.
    const std::vector<unsigned char> large(32 * 1024 * 1024, 0x5A);
    PubSubResult result;
    // Each write that moves bytes returns after at most the period, and the
    // daemon's side still takes in a little now and then after the daemon
    // stopped reading (seen: 3 writes); then one moves nothing and fails.
    // A few periods, and a margin for a loaded machine.
    const auto took = pubsub_testing::ReturnsWithin(6 * keepAlive + 30s, "a publish the daemon does not read", [&] {
        result = front->PubSubPublish("big", large, 5, 0, Corvane::kPayloadFormatProtobuf3, "s", "", false);
    });
    EXPECT_GE(took, keepAlive);
    // Kept for resending, as any request made while the connection is down.
    EXPECT_EQ(result.status, pubsub_status::kQueued);
    EXPECT_NE(result.packetId, 0);
    // Two ends are right, whichever comes first: the write that moved nothing
    // for the period fails, or the PINGREQ queued behind it stays unanswered
    // for the period and the keep-alive closes the link.
    EXPECT_TRUE(log.Has(LogLevel::kError, "ClientSocket::Send: Something wrong with the socket, Close also from this end") ||
                log.Has(LogLevel::kError, "mqtt_client::KeepAliveTimer: nothing received within 60 s after PINGREQ, "
                                          "closing the connection"));
    EXPECT_TRUE(program.Saw("state 1")) << EventsText(program);

    proxy.Control().Ok(R"({"cmd": "stall", "on": false})");
    EXPECT_TRUE(program.Saw("state 0", 30s)) << EventsText(program);
    const PubSubResult after = Publish(*front, "after", "small");
    EXPECT_EQ(after.status, pubsub_status::kSent);
    EXPECT_TRUE(program.Saw("puback after " + std::to_string(after.packetId))) << EventsText(program);
    // The loss found by the program's own write was reported on its thread,
    // marked as a callback thread like every other.
    EXPECT_EQ(program.OnUnmarkedThreads(), 0);
}

// Each ends the connection: the program is told of the loss, the connection
// is made again, and a publish made after that goes out and is acknowledged.
TEST_F(CorvPubSubImplE2ETest, MalformedOrOversizedPacketsCloseTheConnection) {
    const struct {
        const char* name;
        const char* bytes;
        const char* log;
    } cases[] = {
        {"PUBREC", "50 02 00 01", "mqtt_client::MqttClientProtocol: unknown message=80"},
        {"two megabytes of SUBACK announced", "90 80 80 80 01",
         "mqtt_client::Receive: packet of 2097157 bytes exceeds the limit of 1048576"},
        // A broker that accepted the session and then refuses it.
        {"a refusing CONNACK on the open session", "20 02 00 05",
         "mqtt_client::Receive: CONNACK on an open session, connection closed"},
        {"an accepting CONNACK on the open session", "20 02 00 00",
         "mqtt_client::Receive: CONNACK on an open session, connection closed"},
    };
    auto front = Subscribed("m");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int lost = program.Count("state 1");
        proxy.Control().Ok(std::string(R"({"cmd": "inject", "hex": ")") + c.bytes + "\"}");
        EXPECT_TRUE(WaitFor([&] { return program.Count("state 1") == lost + 1; })) << EventsText(program);
        EXPECT_TRUE(log.Has(LogLevel::kError, c.log));
        EXPECT_TRUE(log.Has(LogLevel::kWarn, "pubsub_client::DataReceived, invalid data received => close socket"));
        EXPECT_TRUE(WaitFor([&] { return program.Count("state 0") == lost + 1; }, 6s)) << EventsText(program);
        const PubSubResult after = Publish(*front, "after", c.name);
        EXPECT_EQ(after.status, pubsub_status::kSent);
        EXPECT_TRUE(program.Saw("puback after " + std::to_string(after.packetId))) << EventsText(program);
    }
    EXPECT_EQ(front->PubSubConnect(), kPubSubConnectIgnored) << "connected";
}

TEST_F(CorvPubSubImplE2ETest, DestructionSaysGoodbyeAndReportsNothing) {
    auto front = Subscribed("d");
    front.reset();
    EXPECT_TRUE(WaitFor([&] { return proxy.Stats().find(R"({"type": 224, "flags": 0, "size": 2})") != std::string::npos; }));
    EXPECT_EQ(program.CountPrefix("state"), 0);
}

TEST_F(CorvPubSubImplE2ETest, PublishesFromSeveralThreadsWhileTheConnectionDrops) {
    auto front = Subscribed("load/#");
    std::mutex acceptedMutex;
    std::set<std::string> accepted;
    std::atomic<bool> done{false};
    std::thread dropper([&] {
        for (int i = 0; i < 3 && !done; ++i) {
            std::this_thread::sleep_for(150ms);
            proxy.Control().Command(R"({"cmd": "drop"})");
        }
    });
    std::vector<std::thread> publishers;
    for (int t = 0; t < 4; ++t) {
        publishers.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                const std::string topic = "load/" + std::to_string(t) + "/" + std::to_string(i);
                const PubSubResult result = Publish(*front, topic, "x");
                if (result.status == pubsub_status::kSent || result.status == pubsub_status::kQueued) {
                    std::lock_guard<std::mutex> lock(acceptedMutex);
                    accepted.insert(topic + " " + std::to_string(result.packetId));
                }
                std::this_thread::sleep_for(5ms);
            }
        });
    }
    for (auto& thread : publishers) {
        thread.join();
    }
    done = true;
    dropper.join();
    // Every request that was accepted ends acknowledged or reported failed.
    const auto settled = [&] {
        for (const auto& request : accepted) {
            if (program.Count("puback " + request) == 0 && program.Count("pubfail " + request) == 0) {
                return false;
            }
        }
        return true;
    };
    EXPECT_TRUE(WaitFor(settled, 20s)) << EventsText(program);
    EXPECT_GT(program.CountPrefix("puback"), 0);
    // Acknowledgements still on their way come before that of a publish
    // made now; none may add a second report.
    const PubSubResult last = Publish(*front, "load/last", "x");
    EXPECT_TRUE(program.Saw("puback load/last " + std::to_string(last.packetId), 20s)) << EventsText(program);
    for (const auto& request : accepted) {
        EXPECT_EQ(program.Count("puback " + request) + program.Count("pubfail " + request), 1) << request;
    }
}

// The storage holds ten requests: a burst of thirty while the daemon holds
// every answer back evicts twenty, which are reported failed. When the
// acknowledgements of all thirty come, those twenty are not reported again.
TEST_F(CorvPubSubImplE2ETest, EveryPublishOfABurstGetsExactlyOneFinalReport) {
    auto front = Front();
    ASSERT_EQ(front->PubSubConnect(), kPubSubConnected);
    proxy.Control().Ok(R"({"cmd": "stall", "on": true})");
    std::vector<PubSubResult> burst;
    for (int i = 0; i < 30; ++i) {
        burst.push_back(Publish(*front, "burst", std::to_string(i)));
        ASSERT_EQ(burst.back().status, pubsub_status::kSent) << i;
    }
    EXPECT_EQ(program.CountPrefix("pubfail burst"), 20);
    proxy.Control().Ok(R"({"cmd": "stall", "on": false})");
    // The broker answers in order: the last of the burst's answers comes last.
    EXPECT_TRUE(program.Saw("puback burst " + std::to_string(burst.back().packetId), 20s)) << EventsText(program);
    const PubSubResult after = Publish(*front, "burst", "after");
    EXPECT_TRUE(program.Saw("puback burst " + std::to_string(after.packetId), 20s)) << EventsText(program);
    for (std::size_t i = 0; i < burst.size(); ++i) {
        const std::string id = " burst " + std::to_string(burst[i].packetId);
        EXPECT_EQ(program.Count("pubfail" + id), i < 20 ? 1 : 0) << i;
        EXPECT_EQ(program.Count("puback" + id), i < 20 ? 0 : 1) << i;
    }
    // Evicted or acknowledged, every one of them left the storage.
    EXPECT_EQ(program.CountPrefix("pubfail"), 20);
}

TEST_F(CorvPubSubImplE2ETest, ADuplicatePubAckReportsNothing) {
    auto front = Front();
    ASSERT_EQ(front->PubSubConnect(), kPubSubConnected);
    const PubSubResult first = Publish(*front, "dup", "one");
    ASSERT_TRUE(program.Saw("puback dup " + std::to_string(first.packetId)));
    char ack[16];
    std::snprintf(ack, sizeof(ack), "4002%04x", static_cast<unsigned>(first.packetId));
    proxy.Control().Ok(std::string(R"({"cmd": "inject", "hex": ")") + ack + "\"}");
    // The duplicate was handled before the answer to a later publish.
    const PubSubResult second = Publish(*front, "dup", "two");
    ASSERT_TRUE(program.Saw("puback dup " + std::to_string(second.packetId)));
    EXPECT_EQ(program.Count("puback dup " + std::to_string(first.packetId)), 1);
}

// A topic a broker would close the connection over never goes out and is
// never stored: it is refused like one the MQTT layer cannot encode.
TEST_F(CorvPubSubImplE2ETest, TopicsABrokerRefusesAreRefusedWhenGiven) {
    CorvPubSubImpl::Timing timing;
    timing.reconnectInterval = 100ms;
    auto front = Front(timing);
    ASSERT_EQ(front->PubSubConnect(), kPubSubConnected);
    const std::vector<std::string> names = {"a/+", "a/#", "#", "in\xff" "valid", std::string("nul\0", 4), "ctl\x01",
                                            std::string(65536, 't')};
    const std::vector<std::string> filters = {"a/#/b", "a#", "a+/b", "in\xff" "valid", std::string(65536, 't')};
    const auto refusedEverything = [&](const char* when) {
        for (const auto& topic : names) {
            const PubSubResult result = Publish(*front, topic, "x");
            EXPECT_EQ(result.status, pubsub_status::kRejected) << when << " " << topic.substr(0, 16);
            EXPECT_EQ(result.packetId, 0) << when;
        }
        for (const auto& filter : filters) {
            EXPECT_EQ(front->PubSubSubscribe(filter).status, pubsub_status::kRejected) << when << " " << filter.substr(0, 16);
            EXPECT_EQ(front->PubSubUnsubscribe(filter).status, pubsub_status::kRejected) << when;
        }
    };
    refusedEverything("connected");
    EXPECT_TRUE(log.Has(LogLevel::kWarn, "PubSubPublish: not a valid MQTT topic, refused: a/+"));
    EXPECT_TRUE(log.Has(LogLevel::kWarn, "PubSubSubscribe: not a valid MQTT topic, refused: a/#/b"));
    EXPECT_TRUE(log.Has(LogLevel::kWarn, "PubSubUnsubscribe: not a valid MQTT topic, refused: a#"));
    // Logged escaped and cut: no raw byte, no line of 64 KiB.
    EXPECT_TRUE(log.Has(LogLevel::kWarn, "PubSubPublish: not a valid MQTT topic, refused: in\\xFFvalid"));
    EXPECT_TRUE(log.Has(LogLevel::kWarn, "PubSubPublish: not a valid MQTT topic, refused: nul\\x00"));
    EXPECT_TRUE(log.Has(LogLevel::kWarn, "PubSubSubscribe: not a valid MQTT topic, refused: " +
                                             std::string(200, 't') + "... (65536 bytes)"));
    for (const std::string& text : log.Texts(LogLevel::kWarn)) {
        EXPECT_LT(text.size(), 1000u);
        for (const char c : text) {
            EXPECT_TRUE(c >= 0x20 && c < 0x7F) << text.substr(0, 80);
        }
    }
    // Not stored while the connection is down either (it would be sent on
    // the next connection).
    proxy.Control().Ok(R"({"cmd": "listen", "on": false})");
    proxy.Control().Ok(R"({"cmd": "drop"})");
    ASSERT_TRUE(program.Saw("state 1"));
    refusedEverything("reconnecting");
    // What is fine is queued as before, and goes out once connected again.
    const PubSubResult good = Publish(*front, "a/b", "x");
    EXPECT_EQ(good.status, pubsub_status::kQueued);
    proxy.Control().Ok(R"({"cmd": "listen", "on": true})");
    ASSERT_TRUE(program.Saw("state 0", 10s)) << EventsText(program);
    EXPECT_TRUE(program.Saw("puback a/b " + std::to_string(good.packetId), 10s)) << EventsText(program);
    // Nothing bad reached the daemon, so it never closed the connection.
    EXPECT_EQ(program.CountPrefix("state 1"), 1);
    EXPECT_EQ(program.CountPrefix("pubfail") + program.CountPrefix("subfail") + program.CountPrefix("unsubfail"), 0);
    EXPECT_THAT(proxy.Stats(), Not(HasSubstr(R"("topic": "a/+")")));
}

// A delivery over the incoming limit is dropped and acknowledged, and the
// connection stays: closing it would have the daemon deliver it again.
TEST_F(CorvPubSubImplE2ETest, AnOverLargeDeliveryIsDroppedWithoutLosingTheConnection) {
    auto front = Subscribed("big");
    const std::string huge = ::testing::TempDir() + "/huge-" + std::to_string(::getpid()) + ".bin";
    std::ofstream(huge, std::ios::binary) << std::string(2 * 1024 * 1024, 'h');
    pubsub_testing::PublishEnvelope(kBrokerPort, "big", huge, 1);
    EXPECT_TRUE(WaitFor([&] {
        return log.Count("mqtt_client::Receive: PUBLISH of 2097164 bytes on topic big exceeds the limit of 1048576, "
                         "dropped") == 1;
    }, 10s));
    // What follows still arrives on the same connection.
    pubsub_testing::PublishEnvelope(kBrokerPort, "big", pubsub_testing::EnvelopeFile("small", "--payload-hex 05"), 1);
    EXPECT_TRUE(program.Saw("received big 05 ''", 10s)) << EventsText(program);
    EXPECT_EQ(program.CountPrefix("state"), 0) << EventsText(program);
    EXPECT_EQ(proxy.Counter("connects"), 1);
    // Both deliveries were acknowledged; a delivery's PUBACK goes out after
    // its callback, so it may reach the daemon a little after the program
    // saw the message.
    const auto pubAcks = [&] {
        const std::string stats = proxy.Stats();
        std::size_t count = 0;
        for (std::size_t at = stats.find(R"({"type": 64, )"); at != std::string::npos;
             at = stats.find(R"({"type": 64, )", at + 1)) {
            ++count;
        }
        return count;
    };
    EXPECT_TRUE(WaitFor([&] { return pubAcks() >= 2u; }, 10s));
    EXPECT_EQ(pubAcks(), 2u);
    ::unlink(huge.c_str());
}

}  // namespace
}  // namespace corvane
