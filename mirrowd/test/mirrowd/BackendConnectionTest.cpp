// The three DLC exchanges as they leave and come back, through a recording
// stand-in of the HTTP connection: request texts, status handling, message
// bodies and the log's discretion.

#include "Pyrm_CO_QuarnDlcDownloadRequest_v1.pb.h"
#include "Pyrm_CT_QuarnDlcChallengeResponse_v1.pb.h"
#include "Pyrm_CT_QuarnDlcDownloadResponse_v1.pb.h"
#include "mirrowd/BackendConnection.h"
#include "support/KelvardTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace mirrowd {
namespace {

using yelvo_common::HttpProtocol;

struct Exchange {
    std::string method;
    std::string oid;
    std::string url;
    std::string request;
};

// Records the request the protocol builds and answers with a canned text.
class RecordingConnection : public yelvo_common::HttpConnectionIf {
public:
    RecordingConnection(std::vector<Exchange>& log, std::string response, std::uint8_t result)
        : mLog(log), mResponse(std::move(response)), mResult(result) {}
    std::uint8_t Test(const std::string&, const std::string&) override { return 0; }
    std::uint8_t Get(HttpProtocol& protocol, const std::string& oid, const std::string& url) override {
        return Answer("GET", protocol.GET(), protocol, oid, url);
    }
    std::uint8_t Post(HttpProtocol& protocol, const std::string& oid, const std::string& url) override {
        return Answer("POST", protocol.POST(), protocol, oid, url);
    }
    std::uint8_t Put(HttpProtocol& protocol, const std::string& oid, const std::string& url) override {
        return Answer("PUT", protocol.PUT(), protocol, oid, url);
    }

private:
    std::uint8_t Answer(const std::string& method, const std::string& request, HttpProtocol& protocol,
                        const std::string& oid, const std::string& url) {
        mLog.push_back({method, oid, url, request});
        protocol.ParseResponse(mResponse);
        return mResult;
    }
    std::vector<Exchange>& mLog;
    std::string mResponse;
    std::uint8_t mResult;
};

std::string Response(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

std::string ChallengeBody(const std::string& challenge) {
    domain::backend::proto::PyrmCTQuarnDlcChallengeResponseV1 message;
    message.set_morrik_challenge(challenge);
    return message.SerializeAsString();
}

RequestParams FullParams() {
    RequestParams params;
    params.morrikChallenge = "00112233445566778899aabbccddeeff";
    params.diagnosticId = "165";
    params.partNumber = "5WA035000AB";
    params.morrikIdString = "MORRIK";
    params.quarnVin = {'W', 'V', 'W', 'Z', 'Z', 'Z', '1', 'K', 'Z', 'A', 'W', '0', '0', '0', '0', '4', '2'};
    params.trainingCounter = 42;
    params.pssHash = std::vector<std::uint8_t>(16, 0xAB);
    params.identityHash = {0x0A, 0xFF};
    return params;
}

class BackendConnectionTest : public kelvard_test::LoggedTest {
protected:
    BackendConnection Backend(std::string response, std::uint8_t result = 0) {
        return BackendConnection([this, response, result] {
            return std::make_unique<RecordingConnection>(mExchanges, response, result);
        });
    }
    std::vector<Exchange> mExchanges;
};

TEST_F(BackendConnectionTest, ChallengeRequestIsExactlyTheseLinesToPort443) {
    auto backend = Backend(Response(200, ChallengeBody("C")));
    EXPECT_EQ(backend.ChallengeRequest("tok", "https://backend.example/dlc/challenge"), "C");
    ASSERT_EQ(mExchanges.size(), 1U);
    EXPECT_EQ(mExchanges[0].oid, "Pyrm-OnlineDLC-C003.COquarnDlcChallenge");
    EXPECT_EQ(mExchanges[0].request,
              "GET /dlc/challenge HTTP/1.1\r\n"
              "Host: backend.example\r\n"
              "Content-Type: application/Pyrm_CO_QuarnDlcChallengeRequest_v1+proto\r\n"
              "Accept: application/Pyrm_CT_QuarnDlcChallengeResponse_v1+proto\r\n"
              "Authorization: Bearer tok\r\n"
              "Connection: close\r\n"
              "Content-Length: 0\r\n"
              "\r\n");
    EXPECT_EQ(yelvo_common::HttpConnection::UrlParser("https://backend.example/dlc/challenge").port, 443);
}

TEST_F(BackendConnectionTest, FeedbackHasNoAcceptAndCarriesTheSerialisedMessage) {
    auto backend = Backend(Response(204, ""));
    const auto params = FullParams();
    EXPECT_FALSE(backend.SendStatusFeedback(params, "tok", "http://b:80/dlc/feedback"));
    ASSERT_EQ(mExchanges.size(), 1U);
    const std::string& request = mExchanges[0].request;
    EXPECT_EQ(request.find("Accept:"), std::string::npos);
    const std::string body = backend.CreateStatusUpdateRequest(params);
    EXPECT_NE(request.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
    EXPECT_EQ(request.substr(request.size() - body.size()), body);
}

TEST_F(BackendConnectionTest, StatusCodesDecideEachExchange) {
    struct Case {
        std::string exchange;
        int status;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"challenge", 200, true}, {"challenge", 204, false}, {"challenge", 500, false},
        {"download", 200, true},  {"download", 204, false},  {"feedback", 200, true},
        {"feedback", 204, true},  {"feedback", 404, false},  {"feedback", 500, false},
    };
    domain::backend::proto::PyrmCTQuarnDlcDownloadResponseV1 download;
    download.set_download_container("QUJD");
    for (const auto& c : cases) {
        ClearLog();
        const std::string body = c.exchange == "download" ? download.SerializeAsString() : ChallengeBody("C");
        auto backend = Backend(Response(c.status, c.status == 204 ? "" : body));
        bool accepted = false;
        if (c.exchange == "challenge") {
            accepted = !backend.ChallengeRequest("t", "http://b/x").empty();
        } else if (c.exchange == "download") {
            accepted = !backend.DownloadRequest("t", FullParams(), "http://b/x").empty();
        } else {
            accepted = !backend.SendStatusFeedback(FullParams(), "t", "http://b/x");
        }
        EXPECT_EQ(accepted, c.accepted) << c.exchange << " " << c.status;
        EXPECT_EQ(CountContaining("Unexpected HTTP response: " + std::to_string(c.status) + "!"), c.accepted ? 0 : 1)
            << c.exchange << " " << c.status;
    }
}

TEST_F(BackendConnectionTest, FailedConnectionFailsTheExchange) {
    auto backend = Backend("", 3);
    EXPECT_EQ(backend.ChallengeRequest("t", "http://b/x"), "");
    EXPECT_TRUE(backend.SendStatusFeedback(FullParams(), "t", "http://b/x"));
    EXPECT_EQ(CountContaining("HTTP GET request failed"), 1);
    EXPECT_EQ(CountContaining("HTTP POST request failed"), 1);
}

TEST_F(BackendConnectionTest, RequestBodyHoldsTheEightFieldsInTheirTextForms) {
    auto backend = Backend("");
    auto params = FullParams();
    domain::backend::proto::PyrmCOQuarnDlcDownloadRequestV1 message;
    ASSERT_TRUE(message.ParseFromString(backend.CreateDLCDownloadRequest(params)));
    EXPECT_EQ(message.morrik_challenge(), params.morrikChallenge);
    EXPECT_EQ(message.diagnostic_id(), "165");
    EXPECT_EQ(message.part_number(), "5WA035000AB");
    EXPECT_EQ(message.morrik_id_string(), "MORRIK");
    EXPECT_EQ(message.quarn_vin(), "WVWZZZ1KZAW000042");
    EXPECT_EQ(message.ecu_training_counter(), "002A");
    std::string pss;
    for (int i = 0; i < 16; ++i) {
        pss += "AB";
    }
    EXPECT_EQ(message.pss_hash(), pss);
    EXPECT_EQ(message.identity_hash(), "0AFF");
    // Tags 1 to 8 in order.
    const std::string wire = message.SerializeAsString();
    EXPECT_EQ(wire[0], '\x0a');
    EXPECT_NE(wire.find("\x42\x04" "0AFF"), std::string::npos);
    // Without an identity hash field 8 is left out.
    params.identityHash.clear();
    EXPECT_EQ(backend.CreateStatusUpdateRequest(params), wire.substr(0, wire.size() - 6));
}

TEST_F(BackendConnectionTest, TextFormsOfCounterAndBytes) {
    EXPECT_EQ(TrainingCounterToHex(0), "0000");
    EXPECT_EQ(TrainingCounterToHex(42), "002A");
    EXPECT_EQ(TrainingCounterToHex(65535), "FFFF");
    EXPECT_EQ(BytesToHex({0x0a, 0xff}), "0AFF");
    EXPECT_EQ(BytesToHex({}), "");
}

TEST_F(BackendConnectionTest, AnswerBodiesThatAreNoValidMessageGiveNothing) {
    auto backend = Backend("");
    EXPECT_EQ(backend.ParseReceivedChallenge(ChallengeBody("C") + "\x12\x01x"), "C");  // unknown field 2
    EXPECT_EQ(backend.ParseReceivedChallenge(std::string("\x0a\x02\xff\xfe", 4)), "");  // not UTF-8
    EXPECT_EQ(backend.ParseReceivedChallenge(std::string("\x0a\x10" "0011", 6)), "");   // cut short
    domain::backend::proto::PyrmCTQuarnDlcDownloadResponseV1 download;
    download.set_download_container("QUJD");
    EXPECT_EQ(backend.ParseDlcDownloadResponse(download.SerializeAsString()), "QUJD");
    const std::string whole = download.SerializeAsString();
    EXPECT_EQ(backend.ParseDlcDownloadResponse(whole.substr(0, whole.size() - 1)), "");
}

TEST_F(BackendConnectionTest, IdentityValuesAreNotLoggedAboveDebugNorInTheClear) {
    auto backend = Backend("");
    backend.CreateDLCDownloadRequest(FullParams());
    EXPECT_EQ(CountContaining("WVWZZZ1KZAW000042"), 0);
    EXPECT_EQ(CountContaining("MORRIK"), 0);
    EXPECT_EQ(CountContaining("DlcDownloadReq payload - quarnVin: '<17 characters>'"), 1);
    for (const auto& text : Texts(ara::log::LogLevel::kInfo)) {
        EXPECT_EQ(text.find("payload - "), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace mirrowd
