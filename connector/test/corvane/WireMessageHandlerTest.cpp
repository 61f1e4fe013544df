/*
 * Checks the building and splitting of the protobuf envelope that carries a payload together with
 * its parameters. The building tests compare the handler's bytes with hand-written ones, with two
 * outside decoders and with the generated serializer. The splitting tests feed it built or
 * hand-written envelopes, and cover both the form that copies the payload and the one that takes
 * over the envelope's buffer. In both directions new bytes go in front of what the output already
 * holds, and a refusal leaves the output as it was.
 */
#include "corvane/pubsub_client/WireMessageHandler.h"

#include "PubSubTestSupport.h"
#include "PubSubWireMessage.pb.h"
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
    // Declared before the handler, so it is constructed first and destroyed last. gtest makes a
    // new fixture for each test, so log counts start afresh in each.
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
    // Read as tag, then value: 0A 02 is field 1 with two payload bytes, 18 01 is field 3 with
    // value 1, 2A 02 is field 5 with the two letters of "m1", and 30 is field 6. Its AC 02 is a
    // varint, low seven bits first: 44 + 2 * 128 = 300.
    EXPECT_EQ(ToHex(envelope), "0A 02 01 02 18 01 2A 02 6D 31 30 AC 02");

    std::vector<unsigned char> empty;
    EXPECT_TRUE(handler.CreateWireMessage(PubSubClientWireMsgParams(), {}, empty));
    // With every parameter at its default and no payload there is no field to write, so a valid
    // envelope can be zero bytes long; success has to be read from the return value, not from the
    // size.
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
    // The process id keeps test processes that run at the same time from writing to each other's
    // file.
    const std::string file = ::testing::TempDir() + "/envelope-" + std::to_string(::getpid()) + ".bin";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the decoders open the file.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(envelope.data()),
                                                static_cast<std::streamsize>(envelope.size()));
    EXPECT_EQ(pubsub_testing::DecodeEnvelope(file),
              R"({"acknowledge_required": true, "compression": 1, "encryption": 0, "expiration_timestamp": 1700000000, )"
              R"("message_id": "id-7", "payload": "dead", "payload_format": 0, "payload_schema_name": "schema.v1"})");
    // And protoc, reading the project's own schema, agrees.
    const std::string decoded = lumo_test::RunCommand(
        "protoc --decode=domain.backend.proto.WireMessageV3 -I " LUMO_SOURCE_DIR "/connector/proto " LUMO_SOURCE_DIR
        "/connector/proto/PubSubWireMessage.proto < " + file);
    // The text format writes bytes that are not printable in octal: \336 is 3 * 64 + 3 * 8 + 6 =
    // 222 = DE, and \255 is 173 = AD. Fields at their default, such as the encryption here, are
    // left out, while the decoder above lists them as 0.
    EXPECT_EQ(decoded,
              "payload: \"\\336\\255\"\ncompression: COMPRESSION_GZIP\npayload_schema_name: \"schema.v1\"\n"
              "message_id: \"id-7\"\nexpiration_timestamp: 1700000000\nacknowledge_required: true\n");
    ::unlink(file.c_str());
}

TEST_F(WireMessageHandlerTest, BuildsTheBytesTheGeneratedSerializerWouldForEveryPayloadSize) {
    // The payload field is written apart from the rest of the message: its
    // length takes one to three bytes here, and an empty payload has no
    // field at all.
    PubSubClientWireMsgParams full;
    // Sets every parameter that is compared below except the encryption type, which stays at its
    // default and which the reference message does not set either.
    full.setCompressionType(PubSubClientWireMsgParams::eCompressionGzip);
    full.setPayloadFormat(PubSubClientWireMsgParams::ePayloadFormatGalderProtobuf3);
    full.setPayloadSchemaName("schema.v1");
    full.setMessageId("id-7");
    full.setExpirationTimeStamp(1700000000);
    full.setAcknowledgeRequired(true);
    // A buffer kept from message to message, as the publisher keeps one:
    // cleared, it still holds the last envelope behind its end.
    std::vector<unsigned char> reused;
    for (const auto& params : {PubSubClientWireMsgParams(), full}) {
        // A varint length holds seven bits per byte, so the sizes sit on both sides of each step:
        // 127 takes one byte, 128 and 16383 take two, 16384 and 65553 take three.
        for (const std::size_t size : {0, 1, 127, 128, 16383, 16384, 65536 + 17}) {
            std::vector<unsigned char> payload(size);
            for (std::size_t i = 0; i < size; ++i) {
                // As 7 is odd, the pattern repeats only after 256 bytes, so a payload that is
                // shifted or cut shows up in the comparison, which a constant fill would partly
                // hide.
                payload[i] = static_cast<unsigned char>(i * 7);
            }
            domain::backend::proto::WireMessageV3 reference;
            reference.set_payload(payload.data(), payload.size());
            // The casts rely on the parameter enumerators having the same numbers as those of the
            // schema; a renumbering on one side makes the comparison fail.
            reference.set_compression(static_cast<domain::backend::proto::WireMessageV3::Compression>(
                params.getCompressionType()));
            reference.set_payload_format(static_cast<domain::backend::proto::WireMessageV3::PayloadFormat>(
                params.getPayloadFormat()));
            reference.set_payload_schema_name(params.getPayloadSchemaName());
            reference.set_message_id(params.getMessageId());
            reference.set_expiration_timestamp(params.getExpirationTimeStamp());
            reference.set_acknowledge_required(params.getAcknowledgeRequired());
            const std::string expected = reference.SerializeAsString();

            std::vector<unsigned char> envelope;
            ASSERT_TRUE(handler.CreateWireMessage(params, payload, envelope)) << size;
            EXPECT_EQ(std::string(envelope.begin(), envelope.end()), expected) << size;

            // In front of what the output holds, with room for more behind.
            std::vector<unsigned char> prefixed{0xEE};
            ASSERT_TRUE(handler.CreateWireMessage(params, payload, prefixed)) << size;
            // The envelope goes in front of the old byte EE, which is therefore the last one and
            // is cut off for the comparison.
            EXPECT_EQ(std::string(prefixed.begin(), prefixed.end() - 1), expected) << size;
            EXPECT_EQ(prefixed.back(), 0xEE) << size;
            std::vector<unsigned char> roomy;
            // The last argument asks for spare capacity behind the envelope; the size itself must
            // not grow by it.
            ASSERT_TRUE(handler.CreateWireMessage(params, payload, roomy, 40)) << size;
            EXPECT_EQ(std::string(roomy.begin(), roomy.end()), expected) << size;
            EXPECT_GE(roomy.capacity(), roomy.size() + 40) << size;

            reused.clear();
            const unsigned char* const before = reused.data();
            // Taken before the call, as the call may enlarge the buffer. On the very first round
            // the capacity is 0 and nothing fits; the second pass starts with the buffer left by
            // the 65553 byte payload, so its sizes up to 16384 must be written without a new
            // allocation.
            const bool fits = reused.capacity() >= expected.size() + 40;
            ASSERT_TRUE(handler.CreateWireMessage(params, payload, reused, 40)) << size;
            EXPECT_EQ(std::string(reused.begin(), reused.end()), expected) << size;
            EXPECT_GE(reused.capacity(), reused.size() + 40) << size;
            if (fits) {
                EXPECT_EQ(reused.data(), before) << size << ": written in place";
            }
        }
    }
}

TEST_F(WireMessageHandlerTest, RefusesParametersOutsideTheSchema) {
    const auto refused = [&](auto set) {
        PubSubClientWireMsgParams params;
        set(params);
        std::vector<unsigned char> out;
        const bool built = handler.CreateWireMessage(params, {1}, out);
        // The payload is not empty, so an output that stayed empty shows that the parameters were
        // refused before anything was written.
        return !built && out.empty();
    };
    EXPECT_TRUE(refused([](auto& p) { p.setCompressionType(PubSubClientWireMsgParams::eCompressionInvalid); }));
    EXPECT_TRUE(refused([](auto& p) { p.setPayloadFormat(PubSubClientWireMsgParams::ePayloadFormatUnsupported); }));
    EXPECT_TRUE(refused([](auto& p) { p.setEncryptionType(PubSubClientWireMsgParams::eEncryptionInvalid); }));
}

TEST_F(WireMessageHandlerTest, SplitsAnEnvelopeIntoParametersAndPayload) {
    PubSubClientWireMsgParams params;
    std::vector<unsigned char> payload;
    // Field 4, the schema name "s", comes last here, behind field 7: a protobuf reader has to
    // accept fields in any order.
    ASSERT_TRUE(handler.GetPayloadAndParams(Hex("0A 02 01 02 18 01 2A 02 6D 31 30 AC 02 38 01 22 01 73"), params, payload));
    EXPECT_EQ(ToHex(payload), "01 02");
    EXPECT_EQ(params.getPayloadFormat(), PubSubClientWireMsgParams::ePayloadFormatGalderProtobuf3);
    EXPECT_EQ(params.getMessageId(), "m1");
    EXPECT_EQ(params.getExpirationTimeStamp(), 300);
    EXPECT_TRUE(params.getAcknowledgeRequired());
    EXPECT_EQ(params.getPayloadSchemaName(), "s");
    EXPECT_TRUE(log.Texts(LogLevel::kWarn).empty());
}

TEST_F(WireMessageHandlerTest, AnEnvelopeHandedOverCarriesItsOwnPayload) {
    PubSubClientWireMsgParams full;
    full.setPayloadFormat(PubSubClientWireMsgParams::ePayloadFormatGalderProtobuf3);
    full.setPayloadSchemaName("schema.v1");
    full.setMessageId("id-7");
    full.setExpirationTimeStamp(1700000000);
    full.setAcknowledgeRequired(true);
    for (const std::size_t size : {0, 2, 65536 + 17}) {
        const std::vector<unsigned char> payload(size, 0x5A);
        std::vector<unsigned char> envelope;
        ASSERT_TRUE(handler.CreateWireMessage(full, payload, envelope));
        // Remembered before the move, to tell a buffer taken over from a copy with equal content.
        const unsigned char* buffer = envelope.data();

        PubSubClientWireMsgParams params;
        std::vector<unsigned char> taken;
        ASSERT_TRUE(handler.GetPayloadAndParams(std::move(envelope), params, taken)) << size;
        EXPECT_EQ(taken, payload) << size;
        // An empty payload has no bytes to keep, so nothing is asked of its buffer.
        if (size > 0) {
            EXPECT_EQ(taken.data(), buffer) << size << ": the payload did not take over the envelope's buffer";
        }
        EXPECT_EQ(params.getPayloadFormat(), full.getPayloadFormat());
        EXPECT_EQ(params.getPayloadSchemaName(), "schema.v1");
        EXPECT_EQ(params.getMessageId(), "id-7");
        EXPECT_EQ(params.getExpirationTimeStamp(), 1700000000);
        EXPECT_TRUE(params.getAcknowledgeRequired());
    }
    // In front of what the output holds, as the copying form does.
    std::vector<unsigned char> output{9};
    PubSubClientWireMsgParams params;
    ASSERT_TRUE(handler.GetPayloadAndParams(Hex("0A 02 01 02 30 01"), params, output));
    EXPECT_EQ(ToHex(output), "01 02 09");
    // A refused envelope is left as it was.
    std::vector<unsigned char> garbage = Hex("FF");
    std::vector<unsigned char> untouched{7};
    EXPECT_FALSE(handler.GetPayloadAndParams(std::move(garbage), params, untouched));
    // std::move is only a cast, so reading the vector again is meaningful here: a refusal must not
    // have taken its content, and the caller still has the bytes.
    EXPECT_EQ(ToHex(garbage), "FF");
    EXPECT_EQ(ToHex(untouched), "07");
}

TEST_F(WireMessageHandlerTest, MarksAndLogsValuesOutsideTheSchema) {
    const struct {
        const char* name;
        // The rows that are not about the expiration carry 30 01, a valid expiration of 1, so that
        // only the named field is out of range. The negative one is -1 as a ten-byte varint: nine
        // times seven set bits and one more make 64.
        const char* envelope;
        // For payload format 300 the text shows 44, the low byte of the value: 300 - 256 = 44.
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
        const std::vector<unsigned char> envelope = Hex(c.envelope);  // the copying form
        // A value outside the schema does not make the envelope fail: the call still returns true,
        // and the caller learns of it from the marked parameter.
        EXPECT_TRUE(handler.GetPayloadAndParams(envelope, params, payload)) << c.name;
        EXPECT_TRUE(c.marked(params)) << c.name;
        // The recorder gathers the warnings of all rows, which works because each row expects a
        // different text.
        EXPECT_TRUE(log.Has(LogLevel::kWarn, c.warning)) << c.name;
    }
}

TEST_F(WireMessageHandlerTest, BytesThatAreNoEnvelopeAreRefused) {
    // In the second, field 5 holds the single byte C3, which opens a two-byte UTF-8 character that
    // never ends; the third announces five payload bytes and has one.
    for (const char* bytes : {"FF", "2A 01 C3", "0A 05 01"}) {  // garbage, invalid UTF-8, truncated
        PubSubClientWireMsgParams params;
        // Both outputs hold something beforehand, so that a parser writing into them before it
        // fails would be noticed.
        params.setMessageId("kept");
        std::vector<unsigned char> payload{9};
        EXPECT_FALSE(handler.GetPayloadAndParams(Hex(bytes), params, payload)) << bytes;
        EXPECT_EQ(params.getMessageId(), "kept");
        EXPECT_EQ(payload.size(), 1u);
    }
    // One message for each of the three inputs, so a refusal is neither silent nor logged twice.
    EXPECT_EQ(log.Count("WireMessageHandler: Can't parse the received wiremessage"), 3);
}

}  // namespace
}  // namespace pubsub_client
}  // namespace corvane
