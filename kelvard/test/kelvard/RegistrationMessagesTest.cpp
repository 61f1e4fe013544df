/*
 * Checks the encoder for registration requests and the two response parsers against independent
 * readers of the same schemas: protoc on the command line and Python modules generated by protoc.
 * Requests go out through CreateProtobuffer and are read back by protoc or Python, or compared
 * octet by octet as hex. Responses go the other way: Python serialises a message and prints it as
 * hex, and Unhex turns that into the body given to ParseResponse or ParseErrorResponse. Malformed
 * bodies are written by hand as hex, since a proper serialiser would not produce them.
 */
#include "kelvard/RegistrationMessages.h"

#include "lumo_test/TestSupport.h"
#include "support/KelvardTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace kelvard {
namespace protobuf {
namespace {

using ara::log::LogLevel;

const std::string kProtoDir = std::string(LUMO_SOURCE_DIR) + "/kelvard/proto";

// The loop variable is unsigned so that octets from 0x80 up give an index from 0 to 15; a negative
// char would index outside the digits. 0x1a becomes digits[1] and digits[10], "1a".
std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (const unsigned char c : bytes) {
        hex += digits[c >> 4U];
        hex += digits[c & 15U];
    }
    return hex;
}

// Reads whole pairs only, so an odd last character is dropped. The Python scripts rely on this:
// print ends the hex with a newline, and for "1a02\n" (size 5) the loop stops at i = 4. A pair
// that does not start with a hex digit makes std::stoi throw.
std::string Unhex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

class RegistrationMessagesTest : public kelvard_test::LoggedTest {
protected:
    // Debian's protoc reads the body back with the schema.
    std::string ProtocDecode(const std::string& message, const std::string& file, const std::string& body) {
        const std::string path = mTemp.Path() + "/body";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before protoc opens it. Binary mode keeps the octets unchanged.
        std::ofstream(path, std::ios::binary) << body;
        int status = -1;
        const std::string text = lumo_test::RunCommand("protoc --proto_path=" + kProtoDir +
                                                           " --decode=domain.backend.proto." + message + " " + file +
                                                           " < " + path,
                                                       &status);
        EXPECT_EQ(status, 0) << text;
        return text;
    }
    // The schemas compiled for Python; the script gets them as module pb.
    std::string Python(const std::string& module, const std::string& script) {
        // Starts as a failure value, so the check below passes only if the command's status was
        // really stored as 0.
        int status = -1;
        lumo_test::RunCommand("protoc --proto_path=" + kProtoDir + " --python_out=" + mTemp.Path() + " " + kProtoDir +
                                  "/" + module + ".proto",
                              &status);
        EXPECT_EQ(status, 0);
        // The temporary directory goes first on the module path, so the import finds the module
        // just generated there, named after the schema with _pb2 added.
        return lumo_test::RunPython("import sys\nsys.path.insert(0, '" + mTemp.Path() + "')\nimport " + module +
                                    "_pb2 as pb\n" + script);
    }

    lumo_test::TempDirectory mTemp{"kelvard-proto"};
};

TEST_F(RegistrationMessagesTest, EmptyRecordSerialisesToTheTwoEmptySubMessages) {
    // 1a is the tag of field 3 with wire type 2 (3 * 8 + 2 = 26) and 22 that of field 4 (34), each
    // followed by length 0. Both sub-messages are written even when empty, while the scalar fields
    // at their defaults are left out.
    EXPECT_EQ(Hex(CreateProtobuffer(CertificateRequestParams(), "")), "1a002200");
    EXPECT_TRUE(Lines().empty());
}

TEST_F(RegistrationMessagesTest, RequestCarriesEveryFieldUnderItsNumberAsProtocReadsIt) {
    CertificateRequestParams params;
    params.activationReason = 3;
    params.diagnosticAddress = "00A5";
    params.hwVersion = "H1";
    params.swVersion = "S2";
    params.partNumber = "P3";
    params.imei = "imei";
    params.msisdn = "msisdn";
    params.imsi = "imsi";
    params.euiccid = "eu";
    params.iccid = "icc";
    params.operationTypeId = "OID_CERT";
    const std::string body = CreateProtobuffer(params, "container-text");
    EXPECT_EQ(ProtocDecode("PyrmCOQuarnRegisterAndPairingRequestV1", "Pyrm_CO_QuarnRegisterAndPairingRequest_v1.proto",
                           body),
              "activation_reason: 3\n"
              "csr_container: \"container-text\"\n"
              "ecu_capability {\n  diagnostic_address: \"00A5\"\n  hw_version: \"H1\"\n  part_number: \"P3\"\n"
              "  sw_version: \"S2\"\n}\n"
              "sim_card_data {\n  iccid: \"icc\"\n  imei: \"imei\"\n  imsi: \"imsi\"\n  euiccid: \"eu\"\n"
              "  msisdn: \"msisdn\"\n}\n"
              "operationTypeId: \"OID_CERT\"\n");
    // Numbers, not only names: the raw decoding shows each field's tag.
    const std::string raw = lumo_test::RunCommand("printf '" + [&] {
        // The body may hold quotes, NULs or newlines, so each octet goes through the shell as a
        // backslash and three octal digits: 0x08 becomes \010. The fixed width keeps a following
        // digit from being taken into the escape, and the longest form, \377, fits the buffer with
        // its terminator.
        std::string escaped;
        for (const unsigned char c : body) {
            char octal[8];
            std::snprintf(octal, sizeof(octal), "\\%03o", c);
            escaped += octal;
        }
        return escaped;
    }() + "' | protoc --decode_raw");
    // The first five characters are the whole first line, so field 1 must also come first in the
    // body.
    EXPECT_EQ(raw.substr(0, 5), "1: 3\n");
    EXPECT_NE(raw.find("5: \"OID_CERT\""), std::string::npos) << raw;
}

TEST_F(RegistrationMessagesTest, ProgramRecordGivesAnEcuWithoutAddressAnEmptySimAndNoDefaults) {
    struct Case {
        std::string name;
        // Signed, because the wire form of a negative value is one of the cases: -1 is extended to
        // 64 bits, and at 7 bits an octet that takes nine ff and a final 01 after the tag 08.
        std::int32_t reason;
        std::string operationTypeId;
        std::string head;  // the octets before field 3
        // The line the script prints: reason, hardware, software, part number, diagnostic address,
        // size of the SIM message, operation id. The address and id go through repr, so an empty
        // one shows as ''.
        std::string python;
    };
    const std::vector<Case> cases = {
        {"reason 0 and no operation id are left out", 0, "", "", "0|H|S|P|''|0|''"},
        {"negative reason as ten-octet varint", -1, "op", "08ffffffffffffffffff01", "-1|H|S|P|''|0|'op'"},
    };
    for (const Case& c : cases) {
        CertificateRequestParams params;
        params.activationReason = c.reason;
        params.hwVersion = "H";
        params.swVersion = "S";
        params.partNumber = "P";
        params.operationTypeId = c.operationTypeId;
        const std::string body = CreateProtobuffer(params, "");
        // Neither head contains 0x1a, so the first one found is the tag of field 3. With reason 0
        // it stands at position 0 and the head is empty.
        EXPECT_EQ(Hex(body.substr(0, body.find('\x1a'))), c.head) << c.name;
        // 1a09 opens the ECU message with 9 octets: 120148 is field 2 "H", 1a0150 field 3 "P",
        // 220153 field 4 "S". Field 1, the address, is absent. 2200 is the empty SIM message,
        // which makes 2 + 9 + 2 = 13 octets.
        EXPECT_EQ(Hex(body.substr(body.find('\x1a'), 13)), "1a091201481a01502201532200") << c.name;
        // The length is given because a plain literal would end at the NUL.
        EXPECT_NE(body.find(std::string("\x22\x00", 2)), std::string::npos) << c.name;
        // 2a is the tag of field 5 (5 * 8 + 2 = 42). No other octet in these bodies has that
        // value, so finding it means the operation id was written.
        EXPECT_EQ(body.find(std::string("\x2a", 1)) != std::string::npos, !c.operationTypeId.empty()) << c.name;
        const std::string out = Python("Pyrm_CO_QuarnRegisterAndPairingRequest_v1",
                                       "m = pb.PyrmCOQuarnRegisterAndPairingRequestV1()\n"
                                       "m.ParseFromString(bytes.fromhex('" + Hex(body) + "'))\n"
                                       "e = m.ecu_capability\n"
                                       "print(m.activation_reason, e.hw_version, e.sw_version, e.part_number,"
                                       " repr(e.diagnostic_address), m.sim_card_data.ByteSize(),"
                                       " repr(m.operationTypeId), sep='|')\n");
        EXPECT_EQ(out, c.python + "\n") << c.name;
    }
}

TEST_F(RegistrationMessagesTest, ResponseFromPythonIsReadAndItsMsisdnDropped) {
    const std::string body = Unhex(Python("Pyrm_CT_QuarnCertificateResponse_v2",
                                          "m = pb.PyrmCTQuarnCertificateResponseV2(certificate='-----BEGIN CERT',"
                                          " msisdn='4917', signed_vehicle_transaction_type_list=b'\\xff\\x00',"
                                          " signed_vehicle_transaction_activation_type_list=b'\\xc3')\n"
                                          "print(m.SerializeToString().hex())\n"));
    CertificateResponse response;
    ASSERT_TRUE(ParseResponse(body, response));
    EXPECT_EQ(response.certificate, "-----BEGIN CERT");
    // Built with an explicit length, so the comparison covers the NUL as well: the list is binary
    // and must not be cut there.
    EXPECT_EQ(response.signedVehicleTransactionTypeList, std::string("\xff\x00", 2));
    EXPECT_EQ(response.signedVehicleTransactionActivationTypeList, "\xc3");
}

TEST_F(RegistrationMessagesTest, BodiesThatAreNoMessageLeaveTheOutputUntouched) {
    struct Case {
        std::string name;
        std::string body;
        // The same body goes to both parsers; these are the results expected from ParseResponse
        // and ParseErrorResponse. They differ where the schemas give a field different types, as
        // with c328, which is not valid UTF-8 because 28 cannot follow c3.
        bool response;
        bool error;
    };
    // How the less obvious bodies break down: 0a05616263 promises 5 octets and has 3; 780a is
    // field 15 with the varint 10; 0d is field 1 as a fixed 32-bit value; the bad varint runs to
    // eleven octets where ten is the limit; 0c is an end-group tag for field 1.
    const std::vector<Case> cases = {
        {"empty body is every message", "", true, true},
        {"certificate not UTF-8", Unhex("0a02c328"), false, true},
        {"bytes fields need no UTF-8 (a string in the error)", Unhex("1a02c3282201ff"), true, false},
        {"truncated length", Unhex("0a05616263"), false, false},
        {"unknown field skipped", Unhex("780a"), true, true},
        {"wrong wire type is unknown", Unhex("0d01020304"), true, true},
        {"bad varint", Unhex("08ffffffffffffffffffff01"), false, false},
        {"end group without start", Unhex("0c"), false, false},
    };
    for (const Case& c : cases) {
        // Filled beforehand so that a parser which stores some fields and then fails is caught,
        // not just one that returns the wrong result.
        CertificateResponse response{"keep", "keep", "keep"};
        EXPECT_EQ(ParseResponse(c.body, response), c.response) << c.name;
        if (!c.response) {
            EXPECT_EQ(response.certificate, "keep") << c.name;
            EXPECT_EQ(response.signedVehicleTransactionTypeList, "keep") << c.name;
        }
        std::string text = "keep";
        EXPECT_EQ(ParseErrorResponse(c.body, text), c.error) << c.name;
        if (!c.error) {
            EXPECT_EQ(text, "keep") << c.name;
        }
    }
    // The counterpart to the refusals: an accepted body replaces old contents, even by empty
    // strings when it carries no fields.
    CertificateResponse response{"x", "y", "z"};
    ASSERT_TRUE(ParseResponse("", response));
    EXPECT_EQ(response.certificate, "");
    EXPECT_EQ(response.signedVehicleTransactionActivationTypeList, "");
}

TEST_F(RegistrationMessagesTest, ErrorBodyBecomesThreeLines) {
    std::string text;
    ASSERT_TRUE(ParseErrorResponse("", text));
    EXPECT_EQ(text, "ErrorCode: 0\nErrorDescription: \nTransactionId: \n");
    const std::string body = Unhex(Python("GenericError_V2",
                                          "m = pb.GenericErrorV2(error_code=-1, error_description='no such VIN',"
                                          " transaction_id='tx-9')\nprint(m.SerializeToString().hex())\n"));
    // text still holds the lines from the empty body, so this also shows that the parser replaces
    // its output and does not append to it.
    ASSERT_TRUE(ParseErrorResponse(body, text));
    EXPECT_EQ(text, "ErrorCode: -1\nErrorDescription: no such VIN\nTransactionId: tx-9\n");
}

}  // namespace
}  // namespace protobuf
}  // namespace kelvard
