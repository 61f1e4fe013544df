#include "corvane/pubsub_client/WireMessageHandler.h"

#include "PubSubWireMessage.pb.h"
#include "lumo_logging/LUMOLogging.h"

namespace corvane {
namespace pubsub_client {

using domain::backend::proto::WireMessageV3;
using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

bool WireMessageHandler::CreateWireMessage(const PubSubClientWireMsgParams& params,
                                           const std::vector<unsigned char>& payload,
                                           std::vector<unsigned char>& output) const {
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
    message.set_payload(payload.data(), payload.size());

    const std::size_t size = message.ByteSizeLong();
    std::vector<unsigned char> bytes(size);
    if (size > 0 && !message.SerializeToArray(bytes.data(), static_cast<int>(size))) {
        return false;
    }
    output.insert(output.begin(), bytes.begin(), bytes.end());
    return true;
}

bool WireMessageHandler::GetPayloadAndParams(const std::vector<unsigned char>& envelope,
                                             PubSubClientWireMsgParams& params,
                                             std::vector<unsigned char>& payload) const {
    WireMessageV3 message;
    if (!message.ParseFromArray(envelope.data(), static_cast<int>(envelope.size()))) {
        LUMOLogging::LogWarning("WireMessageHandler: Can't parse the received wiremessage");
        return false;
    }
    const std::string& body = message.payload();
    payload.insert(payload.begin(), body.begin(), body.end());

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
    return true;
}

}  // namespace pubsub_client
}  // namespace corvane
