#ifndef YELVO_COMMON_MQTTCONNECTION_H
#define YELVO_COMMON_MQTTCONNECTION_H

#include "corvane/CorvCallbacks.h"
#include "yelvo_common/MqttConnectionCbIf.h"
#include "yelvo_common/MqttConnectionIf.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace corvane {
class Corvane;
}

namespace yelvo_common {

// An MQTT subscription through the connector's pub/sub part: connects,
// subscribes, queues received payloads and tells its user of messages and
// subscription trouble. The connector's threads call the callbacks, which
// only log, queue and forward; the user's calls come from its own thread
// (Subscribe, Connect, Disconnect) or from inside MQTTMessageReceivedCb
// (CheckReceivedUpdate, GetReceivedMessage). The user outlives this object.
class MqttConnection : public MqttConnectionIf,
                       public corvane::CorvPubSubCallbackIf,
                       public corvane::CorvSessionCallbackIf {
public:
    MqttConnection(std::shared_ptr<corvane::Corvane> corvane, MqttConnectionCbIf* callback);
    ~MqttConnection() override = default;

    int Subscribe(const std::string& topic) override;
    int Connect() override;
    void Disconnect() override;
    bool CheckReceivedUpdate() override;
    std::string GetReceivedMessage() override;
    int Publish(const std::string& topic, const std::string& payload, bool acknowledge, std::uint32_t number1,
                std::uint32_t number2, const std::string& schema) override;

    void CorvPubSubConnectionState(PubSubConnectionState state) override;
    void CorvPublishReceived(const std::string& topic, const std::vector<std::uint8_t>& payload,
                             std::uint32_t value) override;
    void CorvPublishAcknowledgeReceived(const std::string& topic, std::uint16_t packetId) override;
    void CorvSubscribeAcknowledgeReceived(const std::string& topic, SubscriptionStatus status,
                                          std::uint16_t packetId) override;
    void CorvUnsubscribeAcknowledgeReceived(const std::string& topic, std::uint16_t packetId) override;
    void CorvPublishFailed(const std::string& topic, std::uint16_t packetId) override;
    void CorvSubscribeFailed(const std::string& topic, std::uint16_t packetId) override;
    void CorvUnsubscribeFailed(const std::string& topic, std::uint16_t packetId) override;
    void CorvaneStatus(corvane::SessionStatus status) override;

private:
    std::shared_ptr<corvane::Corvane> mCorvane;
    MqttConnectionCbIf* mCallback;
    // Written and read on the connector's callback thread only.
    int mConnectionState = 0;
    std::mutex mMutex;  // guards mMessages
    std::vector<std::string> mMessages;
};

}  // namespace yelvo_common

#endif
