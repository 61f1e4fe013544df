#ifndef CORVANE_PUBSUB_CLIENT_PUBSUBCLIENTWIREMSGPARAMS_H
#define CORVANE_PUBSUB_CLIENT_PUBSUBCLIENTWIREMSGPARAMS_H

// The metadata of one wire envelope inside the connector: what is set for a
// publish and what a received envelope carried. A plain copyable value.

#include <cstdint>
#include <string>

namespace corvane {
namespace pubsub_client {

class PubSubClientWireMsgParams {
public:
    // The last value of each enumeration marks a received value that the
    // envelope's schema does not define.
    enum ECompressionType : int {
        eCompressionNone = 0,
        eCompressionGzip = 1,
        eCompressionInvalid = 2,
    };
    enum EPayloadFormatType : int {
        ePayloadFormatProtobuf3 = 0,
        ePayloadFormatGalderProtobuf3 = 1,
        ePayloadFormatUnsupported = 2,
    };
    enum EEncryptionType : int {
        eEncryptionNone = 0,
        eEncryptionInvalid = 1,
    };

    void setCompressionType(ECompressionType type) { mCompressionType = type; }
    ECompressionType getCompressionType() const { return mCompressionType; }
    void setPayloadFormat(EPayloadFormatType format) { mPayloadFormat = format; }
    EPayloadFormatType getPayloadFormat() const { return mPayloadFormat; }
    void setPayloadSchemaName(const std::string& name) { mPayloadSchemaName = name; }
    std::string getPayloadSchemaName() const { return mPayloadSchemaName; }
    void setMessageId(const std::string& id) { mMessageId = id; }
    std::string getMessageId() const { return mMessageId; }
    void setExpirationTimeStamp(long seconds) { mExpirationTimeStamp = seconds; }
    std::int64_t getExpirationTimeStamp() const { return mExpirationTimeStamp; }
    void setEncryptionType(EEncryptionType type) { mEncryptionType = type; }
    EEncryptionType getEncryptionType() const { return mEncryptionType; }
    void setAcknowledgeRequired(bool required) { mAcknowledgeRequired = required; }
    bool getAcknowledgeRequired() const { return mAcknowledgeRequired; }

private:
    ECompressionType mCompressionType = eCompressionNone;
    EPayloadFormatType mPayloadFormat = ePayloadFormatProtobuf3;
    std::string mPayloadSchemaName;
    std::string mMessageId;
    std::int64_t mExpirationTimeStamp = 0;  // seconds since 1970-01-01 UTC
    EEncryptionType mEncryptionType = eEncryptionNone;
    bool mAcknowledgeRequired = false;
};

}  // namespace pubsub_client
}  // namespace corvane

#endif
