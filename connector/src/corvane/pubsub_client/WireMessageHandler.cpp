#include "corvane/pubsub_client/WireMessageHandler.h"

#include "PubSubWireMessage.pb.h"
#include "lumo_logging/LUMOLogging.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace corvane {
namespace pubsub_client {

using domain::backend::proto::WireMessageV3;
using google::protobuf::io::CodedOutputStream;
using google::protobuf::internal::WireFormatLite;
using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

namespace {
const std::uint32_t kPayloadTag =
    WireFormatLite::MakeTag(WireMessageV3::kPayloadFieldNumber, WireFormatLite::WIRETYPE_LENGTH_DELIMITED);

// The payload as unsigned bytes: copied from a range of the vector's own
// element type, it goes in one block move rather than byte by byte.
struct Bytes {
    const unsigned char* begin;
    const unsigned char* end;
};

Bytes PayloadOf(const WireMessageV3& message) {
    const auto* begin = reinterpret_cast<const unsigned char*>(message.payload().data());
    return {begin, begin + message.payload().size()};
}

bool Parse(const std::vector<unsigned char>& envelope, WireMessageV3& message) {
    if (!message.ParseFromArray(envelope.data(), static_cast<int>(envelope.size()))) {
        LUMOLogging::LogWarning("WireMessageHandler: Can't parse the received wiremessage");
        return false;
    }
    return true;
}

// The parameters of a parsed envelope; values outside the schema are logged
// and marked, but do not refuse it.
void TakeParams(const WireMessageV3& message, PubSubClientWireMsgParams& params) {
    params.setAcknowledgeRequired(message.acknowledge_required());

    const int compression = message.compression();
    if (compression == WireMessageV3::COMPRESSION_NONE || compression == WireMessageV3::COMPRESSION_GZIP) {
        params.setCompressionType(static_cast<PubSubClientWireMsgParams::ECompressionType>(compression));
    } else {
        LUMOLogging::LogWarning("Received message has invalid compression type");
        params.setCompressionType(PubSubClientWireMsgParams::eCompressionInvalid);
    }

    const std::int64_t expiration = message.expiration_timestamp();
    if (expiration <= 0) {
        LUMOLogging::LogWarning(
            LUMOLogEntry("Received message has wrong expiration timestamp value at Corv-Connector side: ")
            << static_cast<long>(expiration));
    }
    params.setExpirationTimeStamp(expiration);

    params.setMessageId(message.message_id());

    const int format = message.payload_format();
    if (format == WireMessageV3::PAYLOAD_FORMAT_PROTOBUF3 || format == WireMessageV3::PAYLOAD_FORMAT_GALDER_PROTOBUF3) {
        params.setPayloadFormat(static_cast<PubSubClientWireMsgParams::EPayloadFormatType>(format));
    } else {
        LUMOLogging::LogWarning(LUMOLogEntry("Incoming payload format")
                                << static_cast<unsigned char>(format & 0xFF) << " is not supported");
        params.setPayloadFormat(PubSubClientWireMsgParams::ePayloadFormatUnsupported);
    }

    if (message.encryption() == WireMessageV3::ENCRYPTION_NONE) {
        params.setEncryptionType(PubSubClientWireMsgParams::eEncryptionNone);
    } else {
        LUMOLogging::LogWarning("Received message has invalid encryption type");
        params.setEncryptionType(PubSubClientWireMsgParams::eEncryptionInvalid);
    }

    params.setPayloadSchemaName(message.payload_schema_name());
}

}  // namespace

bool WireMessageHandler::CreateWireMessage(const PubSubClientWireMsgParams& params,
                                           const std::vector<unsigned char>& payload,
                                           std::vector<unsigned char>& output, std::size_t spare) const {
    WireMessageV3 message;
    message.set_acknowledge_required(params.getAcknowledgeRequired());
    message.set_expiration_timestamp(params.getExpirationTimeStamp());
    message.set_message_id(params.getMessageId());
    message.set_payload_schema_name(params.getPayloadSchemaName());

    switch (params.getCompressionType()) {
    case PubSubClientWireMsgParams::eCompressionNone:
        message.set_compression(WireMessageV3::COMPRESSION_NONE);
        break;
    case PubSubClientWireMsgParams::eCompressionGzip:
        message.set_compression(WireMessageV3::COMPRESSION_GZIP);
        break;
    default:
        return false;
    }
    switch (params.getPayloadFormat()) {
    case PubSubClientWireMsgParams::ePayloadFormatProtobuf3:
        message.set_payload_format(WireMessageV3::PAYLOAD_FORMAT_PROTOBUF3);
        break;
    case PubSubClientWireMsgParams::ePayloadFormatGalderProtobuf3:
        message.set_payload_format(WireMessageV3::PAYLOAD_FORMAT_GALDER_PROTOBUF3);
        break;
    default:
        return false;
    }
    if (params.getEncryptionType() != PubSubClientWireMsgParams::eEncryptionNone) {
        return false;
    }
    message.set_encryption(WireMessageV3::ENCRYPTION_NONE);

    // The payload is copied once, from the caller's bytes to the envelope's,
    // not first into the message: it is field 1, which the serializer puts
    // first and leaves out when empty, so writing its field here and the rest
    // of the message behind it gives the serializer's bytes exactly.
    const std::size_t restSize = message.ByteSizeLong();
    std::size_t payloadFieldSize = 0;
    if (!payload.empty()) {
        payloadFieldSize = CodedOutputStream::VarintSize32(kPayloadTag) +
                           CodedOutputStream::VarintSize64(payload.size()) + payload.size();
    }
    const std::size_t size = payloadFieldSize + restSize;
    if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return false;  // beyond what a protobuf message may hold
    }
    // An empty output is written in place, so that a buffer the caller
    // keeps between messages is not allocated again.
    const bool prepend = !output.empty();
    std::vector<unsigned char> front;
    std::vector<unsigned char>& built = prepend ? front : output;
    built.reserve(size + (prepend ? 0 : spare));
    if (!payload.empty()) {
        std::uint8_t head[5 + 10];  // the tag and the length, as varints of at most 32 and 64 bits
        std::uint8_t* end = CodedOutputStream::WriteVarint32ToArray(kPayloadTag, head);
        end = CodedOutputStream::WriteVarint64ToArray(payload.size(), end);
        built.insert(built.end(), head, end);
        built.insert(built.end(), payload.begin(), payload.end());
    }
    const std::size_t restAt = built.size();
    built.resize(size);
    message.SerializeWithCachedSizesToArray(built.data() + restAt);
    if (prepend) {
        output.insert(output.begin(), front.begin(), front.end());
    }
    return true;
}

bool WireMessageHandler::GetPayloadAndParams(const std::vector<unsigned char>& envelope,
                                             PubSubClientWireMsgParams& params,
                                             std::vector<unsigned char>& payload) const {
    WireMessageV3 message;
    if (!Parse(envelope, message)) {
        return false;
    }
    const Bytes body = PayloadOf(message);
    payload.insert(payload.begin(), body.begin, body.end);
    TakeParams(message, params);
    return true;
}

bool WireMessageHandler::GetPayloadAndParams(std::vector<unsigned char>&& envelope,
                                             PubSubClientWireMsgParams& params,
                                             std::vector<unsigned char>& payload) const {
    WireMessageV3 message;
    if (!Parse(envelope, message)) {
        return false;
    }
    TakeParams(message, params);
    // The payload is a part of the envelope, so the envelope's buffer holds
    // it without growing.
    const Bytes body = PayloadOf(message);
    envelope.assign(body.begin, body.end);
    if (payload.empty()) {
        payload.swap(envelope);
    } else {
        payload.insert(payload.begin(), envelope.begin(), envelope.end());
    }
    return true;
}

}  // namespace pubsub_client
}  // namespace corvane
