// What the MQTT connection forwards to its user from the connector's
// callbacks (no connector call is made from them).

#include "corvane/Corvane.h"
#include "support/KelvardTestSupport.h"
#include "yelvo_common/MqttConnection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace yelvo_common {
namespace {

using corvane::CorvPubSubCallbackIf;

// Keeps one string per callback in arrival order, so a single vector comparison checks which
// callbacks came, how often and in what sequence.
class RecordingUser : public MqttConnectionCbIf {
public:
    void MQTTMessageReceivedCb() override { mEvents.push_back("message"); }
    void MQTTResubscribeCb() override { mEvents.push_back("resubscribe"); }
    void MQTTSubscribeFailedCb() override { mEvents.push_back("failed"); }
    std::vector<std::string> mEvents;
};

class MqttConnectionTest : public kelvard_test::LoggedTest {
protected:
    RecordingUser mUser;
    // With no connector behind it, the tests play the connector and call the callbacks directly.
    // mUser is declared first, so it outlives the connection that is given its address.
    MqttConnection mConnection{nullptr, &mUser};
};

TEST_F(MqttConnectionTest, MessagesAreQueuedOldestFirstAndEachIsForwardedOnce) {
    mConnection.CorvPublishReceived("t", {'a'}, 0);
    mConnection.CorvPublishReceived("t", {'b', 'c'}, 0);
    // The callback carries no payload; the user learns only that something arrived and fetches the
    // text with GetReceivedMessage.
    EXPECT_EQ(mUser.mEvents, (std::vector<std::string>{"message", "message"}));
    ASSERT_TRUE(mConnection.CheckReceivedUpdate());
    EXPECT_EQ(mConnection.GetReceivedMessage(), "a");
    EXPECT_EQ(mConnection.GetReceivedMessage(), "bc");
    // Two messages in and two reads out leave the queue empty.
    EXPECT_FALSE(mConnection.CheckReceivedUpdate());
    // The payload is not logged, only its size.
    EXPECT_EQ(CountContaining("message:<2 bytes>"), 1);
}

TEST_F(MqttConnectionTest, RefusedOrUnsentSubscriptionsAskForANewOne) {
    mConnection.CorvSubscribeAcknowledgeReceived("t", CorvPubSubCallbackIf::kSubscribed, 1);
    EXPECT_TRUE(mUser.mEvents.empty());
    // A refusal in the acknowledgement reaches the user as "failed", while CorvSubscribeFailed
    // below arrives as "resubscribe".
    mConnection.CorvSubscribeAcknowledgeReceived("t", CorvPubSubCallbackIf::kSubscriptionFailed, 2);
    mConnection.CorvSubscribeFailed("t", 3);
    EXPECT_EQ(mUser.mEvents, (std::vector<std::string>{"failed", "resubscribe"}));
    EXPECT_EQ(CountContaining("MqttConnection: Subscribe to topic t failed, Request ID:3"), 1);
}

TEST_F(MqttConnectionTest, OnlyAReturnFromLostConnectionAsksForResubscription) {
    using S = CorvPubSubCallbackIf::PubSubConnectionState;
    // The first reconnect has no loss before it and stays silent; the second follows a loss and
    // gives the one event; the third follows kPubSubReconnectEnded, which does not count as a
    // loss.
    for (const auto state : {S::kPubSubReconnected, S::kPubSubConnectionLost, S::kPubSubReconnected,
                             S::kPubSubReconnectEnded, S::kPubSubReconnected}) {
        mConnection.CorvPubSubConnectionState(state);
    }
    EXPECT_EQ(mUser.mEvents, (std::vector<std::string>{"resubscribe"}));
}

// Result 3 (the connector keeps reconnecting) counts as connected; the
// program's process tests run it against a connector without a broker.
TEST_F(MqttConnectionTest, ConnectToAConnectorNotStartedFails) {
    RecordingUser user;
    MqttConnection connection(std::make_shared<corvane::Corvane>(static_cast<corvane::CorvSessionCallbackIf*>(nullptr),
                                                                static_cast<corvane::CorvPubSubCallbackIf*>(nullptr)), &user);
    // Connect reports its own failure code, 1; the connector's result, 2, appears only in the log
    // line.
    EXPECT_EQ(connection.Connect(), 1);
    EXPECT_EQ(CountContaining("MqttConnection: Failed to connect to MQTT-ZEPH, result=2"), 1);
}

TEST_F(MqttConnectionTest, WithoutAUserEveryCallbackOnlyLogs) {
    MqttConnection connection(nullptr, nullptr);
    connection.CorvPublishReceived("t", {'a'}, 0);
    connection.CorvSubscribeAcknowledgeReceived("t", CorvPubSubCallbackIf::kSubscriptionFailed, 1);
    connection.CorvSubscribeFailed("t", 2);
    // The loss has to come first, since only a reconnect after it reaches the path that would
    // notify a user.
    connection.CorvPubSubConnectionState(CorvPubSubCallbackIf::kPubSubConnectionLost);
    connection.CorvPubSubConnectionState(CorvPubSubCallbackIf::kPubSubReconnected);
    // Five callbacks were made, hence at least five lines; the lower bound leaves room for extra
    // ones.
    EXPECT_GE(Lines().size(), 5U);
}

}  // namespace
}  // namespace yelvo_common
