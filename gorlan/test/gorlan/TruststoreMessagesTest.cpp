/*
 * Checks the protobuf bodies that the container request, status report, container response and job
 * request functions write or read, octet for octet and through their error log lines. Small
 * messages are compared with hand-written wire hex. For two messages, Python's protobuf takes the
 * other side: it decodes a request built here and encodes a response parsed here. Tests that look
 * for the absence of a log line depend on order, because earlier lines stay visible until the log
 * is cleared.
 */
#include "gorlan/TruststoreMessages.h"

#include "lumo_test/TestSupport.h"
#include "support/GorlanTestSupport.h"
#include "support/KelvardTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace gorlan {
namespace {

using ara::log::LogLevel;

const std::string kProtoDir = std::string(LUMO_SOURCE_DIR) + "/gorlan/proto";

using gorlan_test::Hex;

// Reads two digits per octet, so "0a41" gives 0x0a 0x41. An odd last character is dropped, and a
// pair that does not start with a hex digit makes std::stoi throw.
std::string Unhex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

std::vector<std::uint8_t> Octets(const std::string& bytes) {
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

class TruststoreMessagesTest : public kelvard_test::LoggedTest {
protected:
    // Python's protobuf, with the schemas compiled by Debian's protoc, as
    // the backend would read and write the bodies.
    std::string Python(const std::string& module, const std::string& script) {
        // Starts as a failure, so a command that never sets it cannot pass the check below.
        int status = -1;
        lumo_test::RunCommand("protoc --proto_path=" + kProtoDir + " --python_out=" + mTemp.Path() + " " + kProtoDir +
                                  "/" + module + ".proto",
                              &status);
        EXPECT_EQ(status, 0);
        // protoc names its output after the schema with "_pb2" added, so the directory must be on
        // sys.path before the import.
        return lumo_test::RunPython("import sys\nsys.path.insert(0, '" + mTemp.Path() + "')\nimport " + module +
                                    "_pb2 as pb\n" + script);
    }

    lumo_test::TempDirectory mTemp{"gorlan-proto"};
};

TEST_F(TruststoreMessagesTest, RequestOctetsFollowTheFieldNumbersAndLeaveDefaultsOut) {
    struct Case {
        std::uint32_t reason;
        std::string containerId;
        std::string oid;
        std::string hex;
        bool invalidLogged;
    };
    // Each tag is field number * 8 + wire type: 08 03 is field 1 = 3, 1a 01 41 is field 3 = "A",
    // 12 01 4f is field 2 = "O", and 20 04 is field 4 = 4, present in every case. Reason 7 is
    // logged and field 1 left out, yet the rest is still built; reason 0 is left out as a default
    // without a log line.
    const std::vector<Case> cases = {
        {3, "A", "", "08031a01412004", false},
        {7, "A", "", "1a01412004", true},
        {0, "", "", "2004", false},
        {1, "", "O", "080112014f2004", false},
    };
    for (const auto& c : cases) {
        // Without this, the error logged for reason 7 would still be found in the two cases after
        // it.
        ClearLog();
        const auto body = container_request::CreateContainerRequestPayload(
            static_cast<container_request::RenewalReason>(c.reason), c.containerId, c.oid);
        EXPECT_EQ(Hex(body), c.hex) << c.reason;
        EXPECT_EQ(Logged(LogLevel::kError, "Exception while creating Container Request: Invalid RenewalReason"),
                  c.invalidLogged);
    }
}

TEST_F(TruststoreMessagesTest, BackendReadsTheRequestWithItsOwnSchema) {
    const auto body = container_request::CreateContainerRequestPayload(container_request::kUnknownCa, "cid-7", "oid-1");
    const std::string path = mTemp.Path() + "/body";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // Python opens it.
    std::ofstream(path, std::ios::binary) << body;
    const auto text = Python("Pyrm_CO_TruststoreUpdateRequestTSC_v1",
                             "m = pb.PyrmCOTruststoreUpdateRequestTSCV1()\n"
                             "m.ParseFromString(open('" + path + "', 'rb').read())\n"
                             "print(m.renewal_reason, m.operation_type_id, m.container_id, m.ecu_type, m.market_id, "
                             "m.brand_id)\n");
    EXPECT_EQ(text, "3 oid-1 cid-7 4 0 0\n");
}

TEST_F(TruststoreMessagesTest, StatusReportClampsTheCodeAndLogsAnEmptyBody) {
    // Code 12 is sent as 9, and the empty ID leaves field 2 out.
    EXPECT_EQ(Hex(status_report::CreateStatusReportPayload(static_cast<status_report::StatusCode>(12), "")), "0809");
    EXPECT_EQ(Hex(status_report::CreateStatusReportPayload(status_report::kStorageError, "X")), "08071201" "58");
    EXPECT_FALSE(Logged(LogLevel::kError, "Unable to create Status Report!"));
    // Code 0 and an empty ID are both defaults, so nothing is encoded, and an empty body counts as
    // an error.
    EXPECT_EQ(status_report::CreateStatusReportPayload(status_report::kSuccess, ""), "");
    EXPECT_TRUE(Logged(LogLevel::kError, "Unable to create Status Report!"));
}

TEST_F(TruststoreMessagesTest, EnumerationTextsCoverEveryValueAndOutOfRange) {
    EXPECT_EQ(container_request::RenewalReasonToString(container_request::kJob), "Job");
    EXPECT_EQ(container_request::RenewalReasonToString(container_request::kUpdateFailed), "UpdateFailed");
    EXPECT_EQ(container_request::RenewalReasonToString(container_request::kEmptyTruststore), "EmptyTruststore");
    EXPECT_EQ(container_request::RenewalReasonToString(container_request::kUnknownCa), "UnknownCa");
    EXPECT_EQ(container_request::RenewalReasonToString(static_cast<container_request::RenewalReason>(4)),
              "ERROR: invalid renewal reason");
    // The index is the code: 9 is the last named value, 10 the first beyond it, and both give the
    // same text.
    const std::vector<std::string> texts = {"Success",        "DownloadError",   "ParseError",  "SignValidationError",
                                            "DowngradeError", "CertDecodeError", "TscRollback", "StorageError",
                                            "TimestampError", "UnexpectedError", "UnexpectedError"};
    for (std::uint32_t code = 0; code < texts.size(); ++code) {
        EXPECT_EQ(status_report::StatusCodeToString(static_cast<status_report::StatusCode>(code)), texts[code]);
    }
    EXPECT_EQ(status_report::StatusCodeToString(static_cast<status_report::StatusCode>(255)), "UnexpectedError");
}

TEST_F(TruststoreMessagesTest, ContainerResponseFromTheBackendIsReadAndBadBodiesGiveNothing) {
    const auto body = Python("Pyrm_CT_TruststoreUpdateResponseTSC_v1",
                             "m = pb.PyrmCTTruststoreUpdateResponseTSCV1(trust_store_container='CONTAINER-1')\n"
                             "print(m.SerializeToString().hex())\n");
    // Cuts off the newline that Python's print adds.
    EXPECT_EQ(container_response::ParseContainerDownloadResponse(Unhex(body.substr(0, body.size() - 1))),
              "CONTAINER-1");
    // Zero octets are a valid message with its field unset, hence an empty result and no log line.
    EXPECT_EQ(container_response::ParseContainerDownloadResponse(""), "");
    EXPECT_TRUE(Lines().empty());
    // Unknown field 9 is kept by the runtime and does not fail the parse.
    EXPECT_EQ(container_response::ParseContainerDownloadResponse(Unhex("0a0141" "4801")), "A");
    // Field 1 with octets that are no UTF-8.
    EXPECT_EQ(container_response::ParseContainerDownloadResponse(Unhex("0a02c328")), "");
    EXPECT_TRUE(Logged(LogLevel::kError, "ParseContainerDownloadResponse: Unable to parse Download Response!"));
}

TEST_F(TruststoreMessagesTest, JobPayloadGivesItsIdAndEmptyOrBadPayloadsAreLoggedApart) {
    EXPECT_EQ(ParseJobRequest(Octets(Unhex("0a03494432"))), "ID2");
    EXPECT_TRUE(Lines().empty());
    // An empty payload parses, so only the missing ID is logged.
    EXPECT_EQ(ParseJobRequest({}), "");
    EXPECT_TRUE(Logged(LogLevel::kError, "PyrmCTTruststoreUpdateTSCJobV1 container ID is empty"));
    EXPECT_FALSE(Logged(LogLevel::kError, "Failed to parse Job Request to PyrmCTTruststoreUpdateTSCJobV1"));
    ClearLog();
    // The set top bit of ff promises another varint octet that never comes, so parsing itself
    // fails and the empty-ID line must stay away.
    EXPECT_EQ(ParseJobRequest({0xFF}), "");
    EXPECT_TRUE(Logged(LogLevel::kError, "Failed to parse Job Request to PyrmCTTruststoreUpdateTSCJobV1"));
    EXPECT_FALSE(Logged(LogLevel::kError, "PyrmCTTruststoreUpdateTSCJobV1 container ID is empty"));
}

}  // namespace
}  // namespace gorlan
