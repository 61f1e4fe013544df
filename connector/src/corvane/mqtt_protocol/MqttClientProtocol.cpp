/*
 * Turns message objects into MQTT wire bytes and back, keeping nothing between calls. On the way
 * out CreateMessage picks a builder by message kind, and a builder that refuses its message
 * answers with an empty vector. On the way in ParseData picks a handler by the type nibble, and a
 * handler moves position past the packet only once the whole packet has been read. A caller can
 * therefore loop over a receive buffer: go on while messages come, keep the tail when position
 * stays, and give up the stream when it turns -1.
 */
#include "corvane/mqtt_protocol/MqttClientProtocol.h"

#include "lumo_logging/LUMOLogging.h"

#include <utility>

namespace corvane {
namespace mqtt_protocol {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

namespace {

// Length fields of strings on the wire are 16 bits wide.
constexpr std::size_t kMaxStringLength = 0xFFFF;
// The largest value four length bytes can carry.
constexpr unsigned long kMaxRemainingLength = 268435455;

// Writes the length high byte first, then the raw bytes: "MQTT" becomes 00 04 4D 51 54 54. A text
// above 65535 bytes would get a truncated length and shift the meaning of what follows, so the
// packet builders check sizes beforehand.
void AppendString(std::vector<unsigned char>& packet, const std::string& text) {
    packet.push_back(static_cast<unsigned char>((text.size() >> 8) & 0xFF));
    packet.push_back(static_cast<unsigned char>(text.size() & 0xFF));
    packet.insert(packet.end(), text.begin(), text.end());
}

// For the packets whose remaining length is always the same: true once the
// whole packet at position is there. Another remaining length is malformed
// (position -1), but only judged once that many bytes have arrived.
bool FixedSizePacketArrived(const std::vector<unsigned char>& data, long& position, unsigned char remaining) {
    const std::size_t at = static_cast<std::size_t>(position);
    // The 2 stands for the type byte and a single length byte, so a CONNACK needs 4 bytes and a
    // PINGRESP 2. The position must lie inside data, as ParseData ensures, or the unsigned
    // subtraction would wrap.
    if (data.size() - at < 2u + remaining) {
        return false;
    }
    if (data[at + 1] != remaining) {
        position = -1;
        return false;
    }
    return true;
}

}  // namespace

// Selects by mMessageType and casts to the matching class. If tag and class disagree, the cast
// yields null, which the builder answers with a warning and an empty packet. PINGREQ and
// DISCONNECT need only the tag, as they carry no fields.
std::vector<unsigned char> MqttClientProtocol::CreateMessage(std::shared_ptr<MqttMessage> message) const {
    if (!message) {
        return {};
    }
    switch (message->mMessageType) {
    case MQTT_CONNECT:
        return ConnectMessage(std::dynamic_pointer_cast<ConnectReq>(message));
    case MQTT_PUBLISH:
        return PublishMessage(std::dynamic_pointer_cast<PublishReq>(message));
    case MQTT_PUBACK:
        return PubAckMessage(std::dynamic_pointer_cast<PublishResp>(message));
    case MQTT_SUBSCRIBE:
        return SubscribeMessage(std::dynamic_pointer_cast<SubscribeReq>(message));
    case MQTT_UNSUBSCRIBE:
        return UnsubscribeMessage(std::dynamic_pointer_cast<UnsubscribeReq>(message));
    case MQTT_PINGREQ:
        return PingReqMessage();
    case MQTT_DISCONNECT:
        return DisconnectMessage();
    default:
        return {};
    }
}

std::vector<unsigned char> MqttClientProtocol::ConnectMessage(std::shared_ptr<ConnectReq> message) const {
    if (!message || message->mClientId.size() > kMaxStringLength || message->mPassword.size() > kMaxStringLength) {
        LUMOLogging::LogWarning("mqtt_client::MqttClientProtocol::ConnectMessage invalid message");
        return {};
    }
    std::vector<unsigned char> packet;
    packet.reserve(18 + message->mClientId.size() + message->mPassword.size());
    packet.push_back(0x10);
    // The 14 fixed bytes are 6 for the protocol name with its length, 1 for the level, 1 for the
    // flags, 2 for the keep-alive and 2 length bytes each for client id and password. A 10-byte id
    // and a 20-byte password give 44. The 18 reserved above adds the type byte and up to three
    // length bytes, enough for the largest value, 131084.
    AddRemainingLength(packet, message->mClientId.size() + message->mPassword.size() + 14, -1);
    AppendString(packet, "MQTT");
    // Protocol level 4 means MQTT 3.1.1.
    packet.push_back(0x04);
    // Password always, clean session as asked; never a user name or a will.
    packet.push_back(static_cast<unsigned char>(0x40 | (message->mCleanSession ? 0x02 : 0x00)));
    // The keep-alive in seconds. A broker may drop a client that stays silent for one and a half
    // times this, 90 seconds, so the session's PINGREQ timing has to fit this constant.
    Append16BitValue(packet, 60);
    AppendString(packet, message->mClientId);
    AppendString(packet, message->mPassword);
    return packet;
}

// Copies the payload behind the header, so the message stays whole for a later resend; the
// overload below consumes it instead.
std::vector<unsigned char> MqttClientProtocol::PublishMessage(std::shared_ptr<PublishReq> message) const {
    if (!message) {
        LUMOLogging::LogWarning("mqtt_client::MqttClientProtocol::PublishMessage invalid message");
        return {};
    }
    std::vector<unsigned char> packet = PublishHeader(*message);
    if (packet.empty()) {
        return {};
    }
    packet.reserve(packet.size() + message->mPayload.size());
    packet.insert(packet.end(), message->mPayload.begin(), message->mPayload.end());
    return packet;
}

std::vector<unsigned char> MqttClientProtocol::PublishMessage(PublishReq&& message) const {
    // Built while the payload is still in the message, because the remaining length is taken from
    // its size. A refused message also keeps its payload this way.
    const std::vector<unsigned char> header = PublishHeader(message);
    if (header.empty()) {
        return {};
    }
    std::vector<unsigned char> packet = std::move(message.mPayload);
    // A 3-byte topic at QoS 1 with 10 payload bytes has a 9-byte header, so a buffer with capacity
    // 19 or more is reused. Reserving PublishHeaderRoom on top of the payload size is enough to
    // get there.
    if (packet.capacity() - packet.size() < header.size()) {
        // No room behind the payload: one buffer of the packet's size, rather
        // than the doubling an insert would ask for.
        std::vector<unsigned char> built;
        built.reserve(header.size() + packet.size());
        built.insert(built.end(), header.begin(), header.end());
        built.insert(built.end(), packet.begin(), packet.end());
        return built;
    }
    packet.insert(packet.begin(), header.begin(), header.end());
    return packet;
}

std::vector<unsigned char> MqttClientProtocol::PublishHeader(const PublishReq& message) const {
    if (message.mTopic.size() > kMaxStringLength) {
        LUMOLogging::LogWarning("mqtt_client::MqttClientProtocol::PublishMessage invalid message");
        return {};
    }
    // Counts what follows the length bytes: for a 3-byte topic at QoS 1 with 10 payload bytes, 10
    // + 2 + 3 + 2 = 17. The limit is tested before encoding, since a larger value would need a
    // fifth length byte, which MQTT does not allow.
    const unsigned long remaining =
        message.mPayload.size() + (message.mQos != 0 ? 2 : 0) + message.mTopic.size() + 2;
    if (remaining > kMaxRemainingLength) {
        LUMOLogging::LogWarning("mqtt_client::MqttClientProtocol::PublishMessage invalid message");
        return {};
    }
    std::vector<unsigned char> header;
    header.reserve(PublishHeaderRoom(message.mTopic.size()));
    // Retain is bit 0, QoS bits 1 and 2, dup bit 3. A repeated QoS 1 message without retain gives
    // 0x0A, so the first byte is 0x3A.
    const unsigned flags =
        (message.mRetain ? 1u : 0u) | (static_cast<unsigned>(message.mQos) << 1) | (message.mDup ? 8u : 0u);
    header.push_back(static_cast<unsigned char>(0x30 | (flags & 0x0F)));
    AddRemainingLength(header, remaining, -1);
    AppendString(header, message.mTopic);
    // Must stay the same condition as in the sum above; otherwise the announced length is off by
    // two and the receiver loses the packet boundary.
    if (message.mQos != 0) {
        Append16BitValue(header, message.mPacketId);
    }
    return header;
}

std::vector<unsigned char> MqttClientProtocol::PubAckMessage(std::shared_ptr<PublishResp> message) const {
    if (!message) {
        LUMOLogging::LogWarning("mqtt_client::MqttClientProtocol::PubAckMessage invalid message");
        return {};
    }
    // The body is the packet id alone, so the remaining length is a constant 2: id 300 gives 40 02
    // 01 2C.
    std::vector<unsigned char> packet{0x40, 0x02};
    Append16BitValue(packet, message->mPacketId);
    return packet;
}

std::vector<unsigned char> MqttClientProtocol::SubscribeMessage(std::shared_ptr<SubscribeReq> message) const {
    if (!message) {
        LUMOLogging::LogWarning("mqtt_client::MqttClientProtocol::SubscribeMessage invalid message");
        return {};
    }
    // AppendTopics simply stops writing QoS bytes when the list runs out, which would leave later
    // topics without one, so unequal lists are refused here.
    if (message->mTopics.size() != message->mQosList.size()) {
        return {};
    }
    // MQTT fixes the low nibble of the first byte at 2 for SUBSCRIBE, and likewise for the 0xA2 of
    // UNSUBSCRIBE.
    return TopicListMessage(0x82, message->mPacketId, message->mTopics, message->mQosList,
                            "mqtt_client::MqttClientProtocol::SubscribeMessage over max allowed packet size");
}

std::vector<unsigned char> MqttClientProtocol::UnsubscribeMessage(std::shared_ptr<UnsubscribeReq> message) const {
    if (!message) {
        LUMOLogging::LogWarning("mqtt_client::MqttClientProtocol::UnsubscribeMessage invalid message");
        return {};
    }
    // The empty QoS list makes AppendTopics leave out the QoS bytes, the one difference between
    // the two body layouts.
    return TopicListMessage(0xA2, message->mPacketId, message->mTopics, {},
                            "mqtt_client::MqttClientProtocol::UnsubscribeMessage over max allowed packet size");
}

std::vector<unsigned char> MqttClientProtocol::TopicListMessage(unsigned char first, unsigned short packetId,
                                                                const std::vector<std::string>& topics,
                                                                const std::vector<unsigned char>& qosList,
                                                                const char* oversizeText) const {
    for (const auto& topic : topics) {
        if (topic.size() > kMaxStringLength) {
            LUMOLogging::LogWarning(oversizeText);
            return {};
        }
    }
    std::vector<unsigned char> packet{first};
    Append16BitValue(packet, packetId);
    const long topicBytes = AppendTopics(packet, topics, qosList);
    // The length is known only after the topics are written, so it is inserted behind the type
    // byte afterwards. Topic "a/b" with QoS 1 takes 2 + 3 + 1 = 6 bytes; with the packet id the
    // remaining length is 8 and the packet 10 bytes.
    AddRemainingLength(packet, static_cast<unsigned long>(2 + topicBytes), 1);
    // Measured on the finished packet, header included; exactly 131072 bytes still pass.
    if (packet.size() > kMaxRequestPacketSize) {
        LUMOLogging::LogWarning(oversizeText);
        return {};
    }
    return packet;
}

std::vector<unsigned char> MqttClientProtocol::PingReqMessage() const {
    return {0xC0, 0x00};
}

std::vector<unsigned char> MqttClientProtocol::DisconnectMessage() const {
    return {0xE0, 0x00};
}

std::shared_ptr<MqttMessage> MqttClientProtocol::ParseData(const std::vector<unsigned char>& data,
                                                           long& position) const {
    // Leaves position as it is, so a -1 from an earlier malformed packet stays -1 if the caller
    // tries again.
    if (position < 0 || static_cast<std::size_t>(position) >= data.size()) {
        return nullptr;
    }
    // The low nibble holds flags. HandlePublish reads them again from data; the other handlers
    // ignore them.
    const unsigned char type = data[static_cast<std::size_t>(position)] & 0xF0;
    switch (type) {
    case 0x20:
        return HandleConnAck(data, position);
    case 0x30:
        return HandlePublish(data, position);
    case 0x40:
        return HandlePubAck(data, position);
    case 0x90:
        return HandleSubAck(data, position);
    case 0xB0:
        return HandleUnSubAck(data, position);
    case 0xD0:
        return HandlePingResp(data, position);
    default:
        LUMOLogging::LogError(LUMOLogEntry("mqtt_client::MqttClientProtocol: unknown message=") << type);
        position = -1;
        return nullptr;
    }
}

std::shared_ptr<MqttMessage> MqttClientProtocol::HandleConnAck(const std::vector<unsigned char>& data,
                                                               long& position) const {
    if (!FixedSizePacketArrived(data, position, 2)) {
        return nullptr;
    }
    const std::size_t at = static_cast<std::size_t>(position);
    auto message = std::make_shared<ConnectResp>();
    message->mSessionPresent = (data[at + 2] & 0x01) != 0;
    // A refused connection is still a well-formed packet: the code is passed on unjudged, and the
    // caller must check it for 0, accepted.
    message->mReturnCode = data[at + 3];
    position += 4;
    return message;
}

std::shared_ptr<MqttMessage> MqttClientProtocol::HandlePubAck(const std::vector<unsigned char>& data,
                                                              long& position) const {
    return HandlePacketIdAck<PublishResp>(data, position);
}

std::shared_ptr<MqttMessage> MqttClientProtocol::HandleUnSubAck(const std::vector<unsigned char>& data,
                                                                long& position) const {
    return HandlePacketIdAck<UnsubscribeResp>(data, position);
}

// Ack must be default constructible and derive from MqttMessage. The template is defined only
// here, so it can be used only from this source file.
template <typename Ack>
std::shared_ptr<MqttMessage> MqttClientProtocol::HandlePacketIdAck(const std::vector<unsigned char>& data,
                                                                   long& position) const {
    if (!FixedSizePacketArrived(data, position, 2)) {
        return nullptr;
    }
    const std::size_t at = static_cast<std::size_t>(position);
    auto message = std::make_shared<Ack>();
    message->mPacketId = Get16BitValue(data[at + 2], data[at + 3]);
    position += 4;
    return message;
}

std::shared_ptr<MqttMessage> MqttClientProtocol::HandlePingResp(const std::vector<unsigned char>& data,
                                                                long& position) const {
    if (!FixedSizePacketArrived(data, position, 0)) {
        return nullptr;
    }
    position += 2;
    return std::make_shared<PingResp>();
}

bool MqttClientProtocol::ReadVariableHeader(const std::vector<unsigned char>& data, long& position,
                                            long& headerSize, long& remainingLength) const {
    const std::size_t at = static_cast<std::size_t>(position);
    if (data.size() - at < 2) {
        return false;
    }
    unsigned char lengthBytes = 0;
    const long length = GetRemainingLength(data, position + 1, lengthBytes);
    // A negative length is malformed, while no length bytes means more data is needed. A genuine
    // length of 0 comes with one length byte and fails the test below.
    if (length < 0) {
        position = -1;
        return false;
    }
    if (lengthBytes == 0) {
        return false;
    }
    // Both callers start by reading two body bytes, the packet id of a SUBACK or the topic length
    // of a PUBLISH. A shorter body is refused at once, without waiting for more data.
    if (length < 2) {
        position = -1;
        return false;
    }
    headerSize = 1 + lengthBytes;
    remainingLength = length;
    // The outputs are set even when the body is still incomplete, but callers may index into the
    // body only after true.
    return static_cast<unsigned long>(data.size() - at) >= static_cast<unsigned long>(headerSize + length);
}

std::shared_ptr<MqttMessage> MqttClientProtocol::HandleSubAck(const std::vector<unsigned char>& data,
                                                              long& position) const {
    long headerSize = 0;
    long length = 0;
    if (!ReadVariableHeader(data, position, headerSize, length)) {
        return nullptr;
    }
    const std::size_t body = static_cast<std::size_t>(position + headerSize);
    auto message = std::make_shared<SubscribeResp>();
    message->mPacketId = Get16BitValue(data[body], data[body + 1]);
    // What remains after the packet id is one code per requested topic, in request order. A length
    // of 5 gives three codes, a length of 2 an empty list; comparing the count with the request is
    // left to the caller.
    message->mReturnCodes.assign(data.begin() + static_cast<long>(body) + 2,
                                 data.begin() + static_cast<long>(body) + length);
    position += headerSize + length;
    return message;
}

std::shared_ptr<MqttMessage> MqttClientProtocol::HandlePublish(const std::vector<unsigned char>& data,
                                                               long& position) const {
    const std::size_t at = static_cast<std::size_t>(position);
    if (data.size() - at < 2) {
        return nullptr;
    }
    const unsigned char first = data[at];
    const unsigned char qos = (first >> 1) & 0x03;
    // QoS 3 does not exist in MQTT, and the first byte alone shows it, so the packet is refused
    // before its body has arrived.
    if (qos == 3) {
        position = -1;
        return nullptr;
    }
    long headerSize = 0;
    long length = 0;
    if (!ReadVariableHeader(data, position, headerSize, length)) {
        return nullptr;
    }
    const std::size_t body = at + static_cast<std::size_t>(headerSize);
    const long topicLength = Get16BitValue(data[body], data[body + 1]);
    // The topic length comes from the peer, so this test must precede the reads below: it keeps
    // topic and packet id inside the packet. Length 12 with a 3-byte topic at QoS 1 leaves 12 - 3
    // - 2 - 2 = 5 payload bytes; 0 is a valid empty payload.
    const long payloadSize = length - topicLength - 2 - (qos != 0 ? 2 : 0);
    if (payloadSize < 0) {
        position = -1;
        return nullptr;
    }
    auto message = std::make_shared<PublishReq>();
    message->mRetain = (first & 0x01) != 0;
    message->mQos = qos;
    message->mDup = (first & 0x08) != 0;
    const auto topicBegin = data.begin() + static_cast<long>(body) + 2;
    message->mTopic.assign(topicBegin, topicBegin + topicLength);
    auto cursor = topicBegin + topicLength;
    if (qos != 0) {
        message->mPacketId = Get16BitValue(cursor[0], cursor[1]);
        cursor += 2;
    }
    // Topic and payload are copied, so the message does not depend on the receive buffer.
    message->mPayload.assign(cursor, cursor + payloadSize);
    position += headerSize + length;
    return message;
}

void MqttClientProtocol::AddRemainingLength(std::vector<unsigned char>& packet, unsigned long value,
                                            int index) const {
    unsigned char encoded[8];
    int count = 0;
    // Seven bits per byte, lowest group first, with the top bit set while more follow: 321 is 65 +
    // 2 * 128 and becomes C1 02. Running the body before the test gives the value 0 its one byte
    // 00.
    do {
        unsigned char byte = static_cast<unsigned char>(value % 128);
        value /= 128;
        if (value > 0) {
            byte |= 0x80;
        }
        encoded[count++] = byte;
    } while (value > 0 && count < static_cast<int>(sizeof(encoded)));
    if (index < 0) {
        packet.insert(packet.end(), encoded, encoded + count);
    } else {
        packet.insert(packet.begin() + index, encoded, encoded + count);
    }
}

long MqttClientProtocol::GetRemainingLength(const std::vector<unsigned char>& data, long start,
                                            unsigned char& byteCount) const {
    byteCount = 0;
    long value = 0;
    long multiplier = 1;
    unsigned char counted = 0;
    // Ends after at most four bytes, so the value stays within 268435455 and fits a 32-bit long.
    // C1 02 reads as 65 + 2 * 128 = 321 with a byteCount of 2.
    for (std::size_t index = static_cast<std::size_t>(start);; ++index) {
        if (index >= data.size()) {
            // byteCount is still 0 here, which is how the caller tells a missing byte from a real
            // length of 0.
            return 0;
        }
        ++counted;
        value += (data[index] & 0x7F) * multiplier;
        if ((data[index] & 0x80) == 0) {
            byteCount = counted;
            return value;
        }
        // A fourth byte that still announces a fifth can never be valid,
        // whether or not the fifth has arrived.
        if (counted == 4) {
            LUMOLogging::LogError("mqtt_client::GetRemainingLength: Max number of bytes exceeded");
            return -1;
        }
        multiplier *= 128;
    }
}

void MqttClientProtocol::Append16BitValue(std::vector<unsigned char>& packet, unsigned short value) const {
    packet.push_back(static_cast<unsigned char>(value >> 8));
    packet.push_back(static_cast<unsigned char>(value & 0xFF));
}

// The inverse of Append16BitValue, high byte first: 0x01 and 0x2C give 300.
unsigned short MqttClientProtocol::Get16BitValue(unsigned char high, unsigned char low) const {
    return static_cast<unsigned short>(high * 256 + low);
}

// Does not check topic sizes; TopicListMessage does so before calling. The returned count covers
// only the bytes added here, not the packet id already in the packet.
long MqttClientProtocol::AppendTopics(std::vector<unsigned char>& packet, const std::vector<std::string>& topics,
                                      std::vector<unsigned char> qosList) const {
    long written = 0;
    for (std::size_t i = 0; i < topics.size(); ++i) {
        AppendString(packet, topics[i]);
        written += static_cast<long>(topics[i].size()) + 2;
        if (i < qosList.size()) {
            packet.push_back(qosList[i]);
            ++written;
        }
    }
    return written;
}

}  // namespace mqtt_protocol
}  // namespace corvane
