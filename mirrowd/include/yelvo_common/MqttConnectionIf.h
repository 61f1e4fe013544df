/*
 * Abstracts an MQTT connection so that its user can hold a real one or a test fake; the user's
 * message callback carries no payload, so received messages are pulled through this interface.
 */
#ifndef YELVO_COMMON_MQTTCONNECTIONIF_H
#define YELVO_COMMON_MQTTCONNECTIONIF_H

#include <cstdint>
#include <string>

namespace yelvo_common {

class MqttConnectionIf {
public:
    virtual ~MqttConnectionIf() = default;
    virtual int Subscribe(const std::string& topic) = 0;
    virtual int Connect() = 0;
    virtual void Disconnect() = 0;
    virtual bool CheckReceivedUpdate() = 0;
    virtual std::string GetReceivedMessage() = 0;
    virtual int Publish(const std::string& topic, const std::string& payload, bool acknowledge, std::uint32_t number1,
                        std::uint32_t number2, const std::string& schema) = 0;
};

}  // namespace yelvo_common

#endif
