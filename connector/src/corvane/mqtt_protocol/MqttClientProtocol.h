#ifndef CORVANE_MQTT_PROTOCOL_MQTTCLIENTPROTOCOL_H
#define CORVANE_MQTT_PROTOCOL_MQTTCLIENTPROTOCOL_H

// Stateless codec of the MQTT 3.1.1 packets the connector's client uses:
// builds CONNECT, PUBLISH, PUBACK, SUBSCRIBE, UNSUBSCRIBE, PINGREQ and
// DISCONNECT; parses CONNACK, PUBLISH, PUBACK, SUBACK, UNSUBACK and PINGRESP.
// No user name, no will, no QoS 2 exchange. Every operation is const and may
// run on several threads at once.

#include "corvane/mqtt_protocol/MqttMessage.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace corvane {
namespace mqtt_protocol {

class MqttClientProtocol {
public:
    // Largest SUBSCRIBE or UNSUBSCRIBE packet the codec builds.
    static constexpr unsigned long kMaxRequestPacketSize = 0x20000;

    virtual ~MqttClientProtocol() = default;

    // The bytes of one packet; empty for a null message, a kind that is only
    // parsed, or a message the builder refuses.
    std::vector<unsigned char> CreateMessage(std::shared_ptr<MqttMessage> message) const;

    // Parses the packet that begins at position (which must be smaller than
    // data.size()). A message: position is behind the packet. No message and
    // position unchanged: the packet is not complete yet. No message and
    // position -1: malformed, or a kind the client does not accept.
    std::shared_ptr<MqttMessage> ParseData(const std::vector<unsigned char>& data, long& position) const;

    std::vector<unsigned char> ConnectMessage(std::shared_ptr<ConnectReq> message) const;
    std::vector<unsigned char> PublishMessage(std::shared_ptr<PublishReq> message) const;
    // The same packet, built in the buffer of the payload, which the message
    // gives up: the payload moves within its buffer when that has room for
    // the header (PublishHeaderRoom), instead of being copied to a new one.
    std::vector<unsigned char> PublishMessage(PublishReq&& message) const;
    // The most bytes a PUBLISH puts in front of its payload: type and flags,
    // up to four length bytes, the topic with its length, the packet id.
    static constexpr std::size_t PublishHeaderRoom(std::size_t topicLength) { return 1 + 4 + 2 + topicLength + 2; }
    std::vector<unsigned char> PubAckMessage(std::shared_ptr<PublishResp> message) const;
    std::vector<unsigned char> SubscribeMessage(std::shared_ptr<SubscribeReq> message) const;
    std::vector<unsigned char> UnsubscribeMessage(std::shared_ptr<UnsubscribeReq> message) const;
    std::vector<unsigned char> PingReqMessage() const;
    std::vector<unsigned char> DisconnectMessage() const;

    std::shared_ptr<MqttMessage> HandleConnAck(const std::vector<unsigned char>& data, long& position) const;
    std::shared_ptr<MqttMessage> HandlePublish(const std::vector<unsigned char>& data, long& position) const;
    std::shared_ptr<MqttMessage> HandlePubAck(const std::vector<unsigned char>& data, long& position) const;
    std::shared_ptr<MqttMessage> HandleSubAck(const std::vector<unsigned char>& data, long& position) const;
    std::shared_ptr<MqttMessage> HandleUnSubAck(const std::vector<unsigned char>& data, long& position) const;
    std::shared_ptr<MqttMessage> HandlePingResp(const std::vector<unsigned char>& data, long& position) const;

    // Writes value in the variable-length form; a negative index appends,
    // otherwise the bytes are inserted starting at that index.
    void AddRemainingLength(std::vector<unsigned char>& packet, unsigned long value, int index) const;
    // Reads the variable-length value whose first byte is at start. Returns
    // the value with byteCount = the number of length bytes (1 to 4); 0 with
    // byteCount = 0 when the length bytes are not all there yet; -1 when more
    // than four length bytes would be needed.
    long GetRemainingLength(const std::vector<unsigned char>& data, long start, unsigned char& byteCount) const;
    void Append16BitValue(std::vector<unsigned char>& packet, unsigned short value) const;
    unsigned short Get16BitValue(unsigned char high, unsigned char low) const;
    // Per topic: two length bytes, the topic and, while the QoS list lasts,
    // one QoS byte. Returns the number of bytes written.
    long AppendTopics(std::vector<unsigned char>& packet, const std::vector<std::string>& topics,
                      std::vector<unsigned char> qosList) const;

private:
    // The bytes in front of a PUBLISH packet's payload; empty (logged) when
    // the packet cannot be built.
    std::vector<unsigned char> PublishHeader(const PublishReq& message) const;
    // Reads the remaining length of the packet at position and checks it is
    // complete. Returns false with position -1 (malformed) or unchanged
    // (incomplete); true with the header size and the remaining length.
    bool ReadVariableHeader(const std::vector<unsigned char>& data, long& position, long& headerSize,
                            long& remainingLength) const;
    // PUBACK and UNSUBACK: nothing but the packet id.
    template <typename Ack>
    std::shared_ptr<MqttMessage> HandlePacketIdAck(const std::vector<unsigned char>& data, long& position) const;
    // SUBSCRIBE and UNSUBSCRIBE; empty, with oversizeText logged, when a topic
    // or the whole packet is too long.
    std::vector<unsigned char> TopicListMessage(unsigned char first, unsigned short packetId,
                                                const std::vector<std::string>& topics,
                                                const std::vector<unsigned char>& qosList,
                                                const char* oversizeText) const;
};

}  // namespace mqtt_protocol
}  // namespace corvane

#endif
