#ifndef CORVANE_MQTT_CLIENT_MQTTCLIENTRESPONSEIF_H
#define CORVANE_MQTT_CLIENT_MQTTCLIENTRESPONSEIF_H

#include <string>
#include <vector>

namespace corvane {
namespace mqtt_client {

// The session's events. Called on the socket reader thread (with the
// session's receive lock held, so an implementation must not feed bytes back
// into the session from inside a call) or, for failures of a write, on the
// writing thread.
class MqttClientResponseIf {
public:
    enum EConnectStatus : int {
        eConnectFailed = 0,       // CONNACK missing or with a code other than 0, 2 and 5
        eIdentifierRejected = 1,  // CONNACK code 2
        eNotAuthorized = 2,       // CONNACK code 5
        eConnected = 3,           // CONNACK code 0
    };

    // 0, 1, 2: the QoS granted; eSubscribeFailed for any code of 3 or more.
    enum ESubscribeResponse : int {
        eSubscribeQos0 = 0,
        eSubscribeQos1 = 1,
        eSubscribeQos2 = 2,
        eSubscribeFailed = 3,
    };

    virtual ~MqttClientResponseIf() = default;
    virtual void ConnectStatus(EConnectStatus status) = 0;
    virtual void PublishResponse(const std::string& topic, unsigned short packetId) = 0;
    virtual void SubscribeResponse(const std::string& topic, ESubscribeResponse response,
                                   unsigned short packetId) = 0;
    virtual void UnsubscribeResponse(const std::string& topic, unsigned short packetId) = 0;
    virtual void MessageReceived(const std::string& topic, std::vector<unsigned char>& payload) = 0;
};

}  // namespace mqtt_client
}  // namespace corvane

#endif
