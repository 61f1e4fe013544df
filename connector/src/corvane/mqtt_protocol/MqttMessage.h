#ifndef CORVANE_MQTT_PROTOCOL_MQTTMESSAGE_H
#define CORVANE_MQTT_PROTOCOL_MQTTMESSAGE_H

// The MQTT 3.1.1 control packets the connector's client builds or accepts,
// as plain data. Created as shared objects; the codec never keeps one.

#include <cstdint>
#include <string>
#include <vector>

namespace corvane {
namespace mqtt_protocol {

// The kind of message, not the packet-type nibble of the wire.
enum MqttMessageType : std::int32_t {
    MQTT_CONNECT = 0,
    MQTT_CONNACK = 1,
    MQTT_PUBLISH = 2,
    MQTT_PUBACK = 3,
    MQTT_SUBSCRIBE = 4,
    MQTT_SUBACK = 5,
    MQTT_UNSUBSCRIBE = 6,
    MQTT_UNSUBACK = 7,
    MQTT_PINGREQ = 8,
    MQTT_PINGRESP = 9,
    MQTT_DISCONNECT = 10,
};

class MqttMessage {
public:
    virtual ~MqttMessage() = default;

    const MqttMessageType mMessageType;
    unsigned short mPacketId = 0;  // 0 where the packet has none

protected:
    explicit MqttMessage(MqttMessageType type) : mMessageType(type) {}
};

class ConnectReq : public MqttMessage {
public:
    ConnectReq() : MqttMessage(MQTT_CONNECT) {}
    bool mCleanSession = false;
    unsigned short mKeepAlive = 0;  // seconds; the wire always carries 60
    std::string mClientId;
    std::string mPassword;
};

class ConnectResp : public MqttMessage {
public:
    ConnectResp() : MqttMessage(MQTT_CONNACK) {}
    bool mSessionPresent = false;
    unsigned char mReturnCode = 0;
};

class PublishReq : public MqttMessage {
public:
    PublishReq() : MqttMessage(MQTT_PUBLISH) {}
    std::string mTopic;
    std::vector<unsigned char> mPayload;
    unsigned char mQos = 0;
    bool mDup = false;
    bool mRetain = false;
};

// The packet id is the acknowledged one.
class PublishResp : public MqttMessage {
public:
    PublishResp() : MqttMessage(MQTT_PUBACK) {}
};

class SubscribeReq : public MqttMessage {
public:
    SubscribeReq() : MqttMessage(MQTT_SUBSCRIBE) {}
    std::vector<std::string> mTopics;
    std::vector<unsigned char> mQosList;  // requested QoS per topic, same order
};

class SubscribeResp : public MqttMessage {
public:
    SubscribeResp() : MqttMessage(MQTT_SUBACK) {}
    std::vector<unsigned char> mReturnCodes;
};

class UnsubscribeReq : public MqttMessage {
public:
    UnsubscribeReq() : MqttMessage(MQTT_UNSUBSCRIBE) {}
    std::vector<std::string> mTopics;
};

class UnsubscribeResp : public MqttMessage {
public:
    UnsubscribeResp() : MqttMessage(MQTT_UNSUBACK) {}
};

class PingReq : public MqttMessage {
public:
    PingReq() : MqttMessage(MQTT_PINGREQ) {}
};

class PingResp : public MqttMessage {
public:
    PingResp() : MqttMessage(MQTT_PINGRESP) {}
};

class DisconnectReq : public MqttMessage {
public:
    DisconnectReq() : MqttMessage(MQTT_DISCONNECT) {}
};

}  // namespace mqtt_protocol
}  // namespace corvane

#endif
