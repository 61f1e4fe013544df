/*
 * Forwards each call on a session to the implementation object, which keeps threads, locks and
 * packet coding out of the header. A session begins with Start, then a connected ConnectionStatus
 * sends the CONNECT; a socket reported open before Start is forgotten, because Start resets that
 * state.
 */
#include "corvane/mqtt_client/MqttClient.h"

#include "corvane/mqtt_client/MqttClientImpl.h"
#include "corvane/mqtt_protocol/MqttClientProtocol.h"

#include <utility>

namespace corvane {
namespace mqtt_client {

MqttClient::MqttClient(const std::string& clientId, MqttClientResponseIf* response, SocketProviderIf* provider,
                       std::chrono::milliseconds keepAliveTick)
    : mImpl(std::make_unique<MqttClientImpl>(clientId, response, provider, keepAliveTick)) {}

// Defaulted here, where MqttClientImpl is a complete type, as unique_ptr needs to delete it.
MqttClient::~MqttClient() = default;

bool MqttClient::Receive(std::vector<unsigned char>& data) {
    // False means the stream cannot be continued, for example after a malformed packet; an
    // incomplete one is held and gives true.
    return mImpl->Receive(data);
}

void MqttClient::ConnectionStatus(EConnectionStatus status) {
    mImpl->ConnectionStatus(status);
}

void MqttClient::Start(const std::string& password) {
    // On a running session this only replaces the password, used by the next CONNECT.
    mImpl->Start(password);
}

void MqttClient::Stop() {
    // Does not wait for the keep-alive thread; the next Start or the destructor joins it.
    mImpl->Stop();
}

MqttClient::ECommandResult MqttClient::Publish(const std::string& topic, const std::vector<unsigned char>& payload,
                                               unsigned char qos, bool firstTransmission, unsigned short packetId) {
    return mImpl->Publish(topic, payload, qos, firstTransmission, packetId);
}

MqttClient::ECommandResult MqttClient::Publish(const std::string& topic, std::vector<unsigned char>&& payload,
                                               unsigned char qos, bool firstTransmission, unsigned short packetId) {
    // Without the move, the named parameter would pick the copying overload.
    return mImpl->Publish(topic, std::move(payload), qos, firstTransmission, packetId);
}

MqttClient::ECommandResult MqttClient::PublishBuffer(const std::string& topic, std::vector<unsigned char>& buffer,
                                                     unsigned char qos, bool firstTransmission,
                                                     unsigned short packetId) {
    return mImpl->PublishBuffer(topic, buffer, qos, firstTransmission, packetId);
}

MqttClient::ECommandResult MqttClient::Subscribe(const std::string& topic, unsigned char qos,
                                                 unsigned short packetId) {
    return mImpl->Subscribe(topic, qos, packetId);
}

MqttClient::ECommandResult MqttClient::Unsubscribe(const std::string& topic, unsigned short packetId) {
    return mImpl->Unsubscribe(topic, packetId);
}

std::size_t MqttClient::PublishHeaderRoom(const std::string& topic) {
    return mqtt_protocol::MqttClientProtocol::PublishHeaderRoom(topic.size());
}

void MqttClient::Disconnect() {
    // Has to come before Stop, after which no DISCONNECT is sent.
    mImpl->Disconnect();
}

}  // namespace mqtt_client
}  // namespace corvane
