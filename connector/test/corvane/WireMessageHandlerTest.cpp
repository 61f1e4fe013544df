#include "corvane/pubsub_client/WireMessageHandler.h"

#include "PubSubTestSupport.h"
#include "lumo_test/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

namespace corvane {
namespace pubsub_client {
namespace {

using ara::log::LogLevel;
using pubsub_testing::Hex;
using pubsub_testing::LogRecorder;
using pubsub_testing::ToHex;

class WireMessageHandlerTest : public ::testing::Test {
protected:
    LogRecorder log;
    WireMessageHandler handler;
};

TEST_F(WireMessageHandlerTest, BuildsOnlyTheFieldsThatDifferFromTheirDefaults) {
    PubSubClientWireMsgParams params;
    params.setPayloadFormat(PubSubClientWireMsgParams::ePayloadFormatGalderProtobuf3);
    params.setMessageId("m1");
    params.setExpirationTimeStamp(300);
    std::vector<unsigned char> envelope;
    ASSERT_TRUE(handler.CreateWireMessage(params, {1, 2}, envelope));
    EXPECT_EQ(ToHex(envelope), "0A 02 01 02 18 01 2A 02 6D 31 30 AC 02");

    std::vector<unsigned char> empty;
    EXPECT_TRUE(handler.CreateWireMessage(PubSubClientWireMsgParams(), {}, empty));
    EXPECT_TRUE(empty.empty());
}

TEST_F(WireMessageHandlerTest, TheBackendSideReadsWhatIsBuilt) {
    PubSubClientWireMsgParams params;
    params.setCompressionType(PubSubClientWireMsgParams::eCompressionGzip);
    params.setPayloadSchemaName("schema.v1");
    params.setMessageId("id-7");
    params.setExpirationTimeStamp(1700000000);
    params.setAcknowledgeRequired(true);
    std::vector<unsigned char> envelope;
    ASSERT_TRUE(handler.CreateWireMessage(params, {0xDE, 0xAD}, envelope));
    const std::string file = ::testing::TempDir() + "/envelope-" + std::to_string(::getpid()) + ".bin";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(envelope.data()),
                                                static_cast<std::streamsize>(envelope.size()));
    EXPECT_EQ(pubsub_testing::DecodeEnvelope(file),
              R"({"acknowledge_required": true, "compression": 1, "encryption": 0, "expiration_timestamp": 1700000000, )"
              R"("message_id": "id-7", "payload": "dead", "payload_format": 0, "payload_schema_name": "schema.v1"})");
    // And protoc, reading the project's own schema, agrees.
    const std::string decoded = lumo_test::RunCommand(
        "protoc --decode=domain.backend.proto.WireMessageV3 -I " LUMO_SOURCE_DIR "/connector/proto " LUMO_SOURCE_DIR
        "/connector/proto/PubSubWireMessage.proto < " + file);
    EXPECT_EQ(decoded,
              "payload: \"\\336\\255\"\ncompression: COMPRESSION_GZIP\npayload_schema_name: \"schema.v1\"\n"
              "message_id: \"id-7\"\nexpiration_timestamp: 1700000000\nacknowledge_required: true\n");
    ::unlink(file.c_str());
}

TEST_F(WireMessageHandlerTest, RefusesParametersOutsideTheSchema) {
    const auto refused = [&](auto set) {
        PubSubClientWireMsgParams params;
        set(params);
        std::vector<unsigned char> out;
        const bool built = handler.CreateWireMessage(params, {1}, out);
        return !built && out.empty();
    };
    EXPECT_TRUE(refused([](auto& p) { p.setCompressionType(PubSubClientWireMsgParams::eCompressionInvalid); }));
    EXPECT_TRUE(refused([](auto& p) { p.setPayloadFormat(PubSubClientWireMsgParams::ePayloadFormatUnsupported); }));
    EXPECT_TRUE(refused([](auto& p) { p.setEncryptionType(PubSubClientWireMsgParams::eEncryptionInvalid); }));
}

TEST_F(WireMessageHandlerTest, SplitsAnEnvelopeIntoParametersAndPayload) {
    PubSubClientWireMsgParams params;
    std::vector<unsigned char> payload;
    ASSERT_TRUE(handler.GetPayloadAndParams(Hex("0A 02 01 02 18 01 2A 02 6D 31 30 AC 02 38 01 22 01 73"), params, payload));
    EXPECT_EQ(ToHex(payload), "01 02");
    EXPECT_EQ(params.getPayloadFormat(), PubSubClientWireMsgParams::ePayloadFormatGalderProtobuf3);
    EXPECT_EQ(params.getMessageId(), "m1");
    EXPECT_EQ(params.getExpirationTimeStamp(), 300);
    EXPECT_TRUE(params.getAcknowledgeRequired());
    EXPECT_EQ(params.getPayloadSchemaName(), "s");
    EXPECT_TRUE(log.Texts(LogLevel::kWarn).empty());
}

TEST_F(WireMessageHandlerTest, MarksAndLogsValuesOutsideTheSchema) {
    const struct {
        const char* name;
        const char* envelope;
        const char* warning;
        std::function<bool(const PubSubClientWireMsgParams&)> marked;
    } cases[] = {
        {"empty envelope", "", "Received message has wrong expiration timestamp value at Corv-Connector side: 0",
         [](const auto& p) { return p.getExpirationTimeStamp() == 0 && p.getMessageId().empty(); }},
        {"compression 5", "10 05 30 01", "Received message has invalid compression type",
         [](const auto& p) { return p.getCompressionType() == PubSubClientWireMsgParams::eCompressionInvalid; }},
        {"payload format 300", "18 AC 02 30 01", "Incoming payload format44 is not supported",
         [](const auto& p) { return p.getPayloadFormat() == PubSubClientWireMsgParams::ePayloadFormatUnsupported; }},
        {"encryption 3", "40 03 30 01", "Received message has invalid encryption type",
         [](const auto& p) { return p.getEncryptionType() == PubSubClientWireMsgParams::eEncryptionInvalid; }},
        {"negative expiration", "30 FF FF FF FF FF FF FF FF FF 01",
         "Received message has wrong expiration timestamp value at Corv-Connector side: -1",
         [](const auto& p) { return p.getExpirationTimeStamp() == -1; }},
    };
    for (const auto& c : cases) {
        PubSubClientWireMsgParams params;
        std::vector<unsigned char> payload;
        EXPECT_TRUE(handler.GetPayloadAndParams(Hex(c.envelope), params, payload)) << c.name;
        EXPECT_TRUE(c.marked(params)) << c.name;
        EXPECT_TRUE(log.Has(LogLevel::kWarn, c.warning)) << c.name;
    }
}

TEST_F(WireMessageHandlerTest, BytesThatAreNoEnvelopeAreRefused) {
    for (const char* bytes : {"FF", "2A 01 C3", "0A 05 01"}) {  // garbage, invalid UTF-8, truncated
        PubSubClientWireMsgParams params;
        params.setMessageId("kept");
        std::vector<unsigned char> payload{9};
        EXPECT_FALSE(handler.GetPayloadAndParams(Hex(bytes), params, payload)) << bytes;
        EXPECT_EQ(params.getMessageId(), "kept");
        EXPECT_EQ(payload.size(), 1u);
    }
    EXPECT_EQ(log.Count("WireMessageHandler: Can't parse the received wiremessage"), 3);
}

}  // namespace
}  // namespace pubsub_client
}  // namespace corvane
