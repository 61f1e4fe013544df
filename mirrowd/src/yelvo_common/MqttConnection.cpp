#include "yelvo_common/MqttConnection.h"

#include "corvane/Corvane.h"
#include "lumo_logging/LUMOLogging.h"

namespace yelvo_common {

using lumo_logging::LUMOLogging;

MqttConnection::MqttConnection(std::shared_ptr<corvane::Corvane> corvane, MqttConnectionCbIf* callback)
    : mCorvane(std::move(corvane)), mCallback(callback) {}

int MqttConnection::Connect() {
    const auto result = mCorvane->PubSubConnect(static_cast<corvane::CorvPubSubCallbackIf*>(this));
    if (result == corvane::kPubSubConnected || result == corvane::kPubSubConnectIgnored ||
        result == corvane::kPubSubNoConnection) {
        LUMOLogging::LogInfo("MqttConnection: Connected to MQTT-ZEPH, result=" + std::to_string(result));
        return 0;
    }
    LUMOLogging::LogError("MqttConnection: Failed to connect to MQTT-ZEPH, result=" + std::to_string(result));
    return 1;
}

int MqttConnection::Subscribe(const std::string& topic) {
    const corvane::PubSubResult result = mCorvane->PubSubSubscribe(topic, true);
    if (result.status == corvane::pubsub_status::kSent || result.status == corvane::pubsub_status::kQueued) {
        LUMOLogging::LogInfo("MqttConnection: Subscribed to topic " + topic + ", status=" +
                             std::to_string(result.status));
        return 0;
    }
    LUMOLogging::LogError("MqttConnection: Failed to subscribe to topic " + topic + ", status=" +
                          std::to_string(result.status) + ", Request ID:" + std::to_string(result.packetId));
    return 1;
}

void MqttConnection::Disconnect() {
    mCorvane->PubSubDisconnect();
}

bool MqttConnection::CheckReceivedUpdate() {
    std::lock_guard<std::mutex> lock(mMutex);
    return !mMessages.empty();
}

std::string MqttConnection::GetReceivedMessage() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mMessages.empty()) {
        return std::string();
    }
    std::string message = std::move(mMessages.front());
    mMessages.erase(mMessages.begin());
    return message;
}

int MqttConnection::Publish(const std::string& topic, const std::string& payload, bool acknowledge,
                            std::uint32_t number1, std::uint32_t number2, const std::string& schema) {
    const std::vector<std::uint8_t> bytes(payload.begin(), payload.end());
    const corvane::PubSubResult result =
        mCorvane->PubSubPublish(topic, bytes, number1, number2, corvane::Corvane::PublishPayloadFormat(0), schema, acknowledge);
    return result.status != 0 ? 1 : 0;
}

void MqttConnection::CorvPubSubConnectionState(PubSubConnectionState state) {
    LUMOLogging::LogDebug("MqttConnection: Connection state has changed from " + std::to_string(mConnectionState) +
                          " to " + std::to_string(state));
    if (state == kPubSubReconnected && mConnectionState == kPubSubConnectionLost && mCallback != nullptr) {
        mCallback->MQTTResubscribeCb();
    }
    mConnectionState = static_cast<int>(state);
}

void MqttConnection::CorvPublishReceived(const std::string& topic, const std::vector<std::uint8_t>& payload,
                                         std::uint32_t value) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mMessages.emplace_back(payload.begin(), payload.end());
        // The payload itself stays out of the log: the program never reads
        // it, and a job message may carry data about the vehicle.
        LUMOLogging::LogDebug("MqttConnection: Message received for topic " + topic + ", message:<" +
                              std::to_string(payload.size()) + " bytes>, messageId: " + std::to_string(value));
    }
    if (mCallback != nullptr) {
        mCallback->MQTTMessageReceivedCb();
    }
}

void MqttConnection::CorvSubscribeAcknowledgeReceived(const std::string& topic, SubscriptionStatus status,
                                                      std::uint16_t packetId) {
    LUMOLogging::LogDebug("MqttConnection: Subscribe acknowledged to topic " + topic + ", status " +
                          std::to_string(status) + " Request ID:" + std::to_string(packetId));
    if (status == kSubscriptionFailed && mCallback != nullptr) {
        mCallback->MQTTSubscribeFailedCb();
    }
}

void MqttConnection::CorvSubscribeFailed(const std::string& topic, std::uint16_t packetId) {
    LUMOLogging::LogError("MqttConnection: Subscribe to topic " + topic + " failed, Request ID:" +
                          std::to_string(packetId));
    if (mCallback != nullptr) {
        mCallback->MQTTResubscribeCb();
    }
}

void MqttConnection::CorvPublishAcknowledgeReceived(const std::string& topic, std::uint16_t packetId) {
    LUMOLogging::LogDebug("MqttConnection: Publish acknowledged to topic " + topic + ", Request ID:" +
                          std::to_string(packetId));
}

void MqttConnection::CorvUnsubscribeAcknowledgeReceived(const std::string& topic, std::uint16_t packetId) {
    LUMOLogging::LogDebug("MqttConnection: Unsubscribe acknowledged to topic " + topic + ", Request ID:" +
                          std::to_string(packetId));
}

void MqttConnection::CorvUnsubscribeFailed(const std::string& topic, std::uint16_t packetId) {
    LUMOLogging::LogError("MqttConnection: Unsubscribe to topic " + topic + " failed, Request ID:" +
                          std::to_string(packetId));
}

void MqttConnection::CorvPublishFailed(const std::string& topic, std::uint16_t packetId) {
    LUMOLogging::LogError("MqttConnection: Publish to topic " + topic + " failed, Request ID:" +
                          std::to_string(packetId));
}

void MqttConnection::CorvaneStatus(corvane::SessionStatus status) {
    LUMOLogging::LogDebug("MqttConnection: Corv-Connector status has changed to " + std::to_string(status));
}

}  // namespace yelvo_common
