#ifndef CORVANE_MQTT_CLIENT_MQTTCLIENT_H
#define CORVANE_MQTT_CLIENT_MQTTCLIENT_H

// One MQTT 3.1.1 session with the local MQTT proxy daemon, over a socket
// that its owner opens and feeds. A thin face over MqttClientImpl, which owns
// the keep-alive thread; see there for threads and locks.

#include "corvane/mqtt_client/MqttClientResponseIf.h"
#include "corvane/mqtt_client/SocketConsumerIf.h"
#include "corvane/mqtt_client/SocketProviderIf.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace corvane {
namespace mqtt_client {

class MqttClientImpl;

class MqttClient : public SocketConsumerIf {
public:
    enum ECommandResult : int {
        eMqttProtocolError = 0,  // refused: bad argument or no packet could be built
        eMqttNotSent = 1,        // not started, socket or session not open, or the write failed
        eMqttOk = 2,             // the packet was written
    };

    // The keep-alive period, in ticks of the keep-alive clock (seconds): a
    // PINGREQ goes out after this long without a write, and the link is
    // taken for dead when nothing arrives this long after one.
    static constexpr unsigned char kKeepAliveSeconds = 60;

    // keepAliveTick is the length of one keep-alive second; tests shorten it.
    MqttClient(const std::string& clientId, MqttClientResponseIf* response, SocketProviderIf* provider,
               std::chrono::milliseconds keepAliveTick = std::chrono::seconds(1));
    ~MqttClient() override;
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    bool Receive(std::vector<unsigned char>& data) override;
    void ConnectionStatus(EConnectionStatus status) override;

    void Start(const std::string& password);
    void Stop();
    ECommandResult Publish(const std::string& topic, const std::vector<unsigned char>& payload, unsigned char qos,
                           bool firstTransmission, unsigned short packetId);
    // The same, taking the payload over instead of copying it.
    ECommandResult Publish(const std::string& topic, std::vector<unsigned char>&& payload, unsigned char qos,
                           bool firstTransmission, unsigned short packetId);
    // The same for a payload in a buffer the caller keeps between messages:
    // the packet is built in the buffer (in place, given the spare capacity
    // of PublishHeaderRoom), and once it is written the buffer comes back
    // empty, its capacity kept. A publish refused before the packet is built
    // leaves the payload in the buffer.
    ECommandResult PublishBuffer(const std::string& topic, std::vector<unsigned char>& buffer, unsigned char qos,
                                 bool firstTransmission, unsigned short packetId);
    // The most bytes a PUBLISH on the topic puts in front of its payload: a
    // payload handed over with that much spare capacity becomes the packet
    // in its own buffer.
    static std::size_t PublishHeaderRoom(const std::string& topic);
    ECommandResult Subscribe(const std::string& topic, unsigned char qos, unsigned short packetId);
    ECommandResult Unsubscribe(const std::string& topic, unsigned short packetId);
    void Disconnect();

private:
    std::unique_ptr<MqttClientImpl> mImpl;
};

}  // namespace mqtt_client
}  // namespace corvane

#endif
