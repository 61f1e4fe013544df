#ifndef YELVO_COMMON_MQTTCONNECTIONCBIF_H
#define YELVO_COMMON_MQTTCONNECTIONCBIF_H

namespace yelvo_common {

// The MQTT connection's user; called on the connector's threads.
class MqttConnectionCbIf {
public:
    virtual ~MqttConnectionCbIf() = default;
    virtual void MQTTMessageReceivedCb() = 0;
    virtual void MQTTResubscribeCb() = 0;
    virtual void MQTTSubscribeFailedCb() = 0;
};

}  // namespace yelvo_common

#endif
