/*
 * Turns challenge, download and feedback calls into HTTP exchanges with protobuf bodies. Each call
 * fills a local HttpProtocol with the request, takes a new connection from the factory, and reads
 * status and payload back from that same protocol object. Nothing is kept between calls except the
 * factory and the connector it uses. A challenge obtained first is meant to travel on in the
 * params of the later requests, which share one field mapping. Failures are logged here and reach
 * the caller only as an empty string or, for feedback, as true.
 */
#include "mirrowd/BackendConnection.h"

#include "Pyrm_CO_QuarnDlcDownloadRequest_v1.pb.h"
#include "Pyrm_CO_QuarnDlcStatusFeedbackRequest_v1.pb.h"
#include "Pyrm_CT_QuarnDlcChallengeResponse_v1.pb.h"
#include "Pyrm_CT_QuarnDlcDownloadResponse_v1.pb.h"
#include "lumo_logging/LUMOLogging.h"
#include "yelvo_common/HttpProtocol.h"

namespace mirrowd {

using lumo_logging::LUMOLogging;
using yelvo_common::HttpOption;
using yelvo_common::HttpProtocol;

namespace {

// Each id is handed to Get or Post next to the URL and names the operation type for which the
// connector opens the socket, so an id must stay paired with its own exchange.
constexpr const char* kChallengeOid = "Pyrm-OnlineDLC-C003.COquarnDlcChallenge";
constexpr const char* kDownloadOid = "Pyrm-OnlineDLC-C003.COquarnDlcDownload";
constexpr const char* kFeedbackOid = "Pyrm-OnlineDLC-C003.COquarnDlcStatusFeedback";

// Expects the bare token: the scheme word and its single space are added here.
void SetBearerAuthorization(HttpProtocol& protocol, const std::string& token) {
    protocol.SetOption(HttpOption::kAuthorization, "Bearer " + token);
}

// The vehicle's identity (VIN, identity string, hashes) stays out of the
// log; its length is enough to see that a value was there.
std::string Masked(const std::string& value) {
    return "<" + std::to_string(value.size()) + " characters>";
}

// Works for both request types because their generated classes have the same setters; a field
// added here must exist in both messages. The prefix serves the log lines only and never enters
// the body.
template <typename Message>
std::string FillAndSerialise(const RequestParams& params, const std::string& prefix) {
    Message message;
    message.set_morrik_challenge(params.morrikChallenge);
    message.set_diagnostic_id(params.diagnosticId);
    message.set_part_number(params.partNumber);
    message.set_morrik_id_string(params.morrikIdString);
    // The VIN bytes are copied unchanged, unlike the hashes, which are sent as hexadecimal text.
    message.set_quarn_vin(std::string(params.quarnVin.begin(), params.quarnVin.end()));
    message.set_ecu_training_counter(TrainingCounterToHex(params.trainingCounter));
    message.set_pss_hash(BytesToHex(params.pssHash));
    message.set_identity_hash(BytesToHex(params.identityHash));
    // Checked once up front so that the log strings are not built when debug logging is off.
    if (LUMOLogging::IsLoggingEnabled(lumo_logging::ELUMOLogLevel::kDebug)) {
        LUMOLogging::LogDebug(prefix + "morrikChallenge: '" + message.morrik_challenge() + "'");
        LUMOLogging::LogDebug(prefix + "diagnosticID: '" + message.diagnostic_id() + "'");
        LUMOLogging::LogDebug(prefix + "partNumber: '" + message.part_number() + "'");
        LUMOLogging::LogDebug(prefix + "morrikIdString: '" + Masked(message.morrik_id_string()) + "'");
        LUMOLogging::LogDebug(prefix + "quarnVin: '" + Masked(message.quarn_vin()) + "'");
        LUMOLogging::LogDebug(prefix + "trainingCounter: '" + message.ecu_training_counter() + "'");
        // The length shown is that of the hexadecimal text, twice the byte count: a 32-byte hash
        // appears as "<64 characters>".
        LUMOLogging::LogDebug(prefix + "pssHash: '" + Masked(message.pss_hash()) + "'");
        LUMOLogging::LogDebug(prefix + "identityHash: '" + Masked(message.identity_hash()) + "'");
    }
    return message.SerializeAsString();
}

}  // namespace

// Always gives four upper-case digits, filled from the right with the lowest four bits each time:
// 10 becomes "000A" and 6703 (0x1A2F) becomes "1A2F".
std::string TrainingCounterToHex(std::uint16_t value) {
    static const char* digits = "0123456789ABCDEF";
    std::string text(4, '0');
    for (int i = 3; i >= 0; --i) {
        text[static_cast<std::size_t>(i)] = digits[value & 0xFU];
        value = static_cast<std::uint16_t>(value >> 4U);
    }
    return text;
}

// Writes two upper-case digits per byte, high half first, so leading zeros survive: the bytes
// 0x0F, 0xA0 give "0FA0". No bytes give an empty string.
std::string BytesToHex(const std::vector<std::uint8_t>& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const auto byte : bytes) {
        text += digits[byte >> 4U];
        text += digits[byte & 0xFU];
    }
    return text;
}

BackendConnection::BackendConnection(std::shared_ptr<corvane::Corvane> corvane) : mCorvane(std::move(corvane)) {
    // The lambda captures this and reads mCorvane at each call, so the object must outlive its use
    // and stay in place; a copied object's factory would still refer to the original.
    mFactory = [this] { return std::make_unique<yelvo_common::HttpConnection>(mCorvane); };
}

// mCorvane stays null here; only the other constructor's factory reads it.
BackendConnection::BackendConnection(ConnectionFactory factory) : mFactory(std::move(factory)) {}

std::string BackendConnection::CreateDLCDownloadRequest(const RequestParams& params) const {
    return FillAndSerialise<domain::backend::proto::PyrmCOQuarnDlcDownloadRequestV1>(params,
                                                                                     "DlcDownloadReq payload - ");
}

std::string BackendConnection::CreateStatusUpdateRequest(const RequestParams& params) const {
    return FillAndSerialise<domain::backend::proto::PyrmCOQuarnDlcStatusFeedbackRequestV1>(params,
                                                                                           "Feedback payload - ");
}

// A message that parses but holds an empty challenge gives the same result as an unreadable one;
// only the log tells them apart.
std::string BackendConnection::ParseReceivedChallenge(const std::string& payload) const {
    domain::backend::proto::PyrmCTQuarnDlcChallengeResponseV1 message;
    if (!message.ParseFromString(payload)) {
        LUMOLogging::LogError("Challenge response is no valid message");
        return std::string();
    }
    return message.morrik_challenge();
}

std::string BackendConnection::ParseDlcDownloadResponse(const std::string& payload) const {
    domain::backend::proto::PyrmCTQuarnDlcDownloadResponseV1 message;
    if (!message.ParseFromString(payload)) {
        LUMOLogging::LogError("Download response is no valid message");
        return std::string();
    }
    return message.download_container();
}

std::string BackendConnection::ChallengeRequest(const std::string& token, const std::string& url) {
    // Parsed here just for the path and host options; the connection gets the whole URL and parses
    // it again. With an unparsable URL these parts are empty, and the call ends when Get reports
    // its error.
    const auto parsed = yelvo_common::HttpConnection::UrlParser(url);
    HttpProtocol protocol;
    protocol.SetOption(HttpOption::kPath, parsed.path);
    protocol.SetOption(HttpOption::kHost, parsed.host);
    protocol.SetOption(HttpOption::kContentType, "application/Pyrm_CO_QuarnDlcChallengeRequest_v1+proto");
    protocol.SetOption(HttpOption::kAccept, "application/Pyrm_CT_QuarnDlcChallengeResponse_v1+proto");
    SetBearerAuthorization(protocol, token);
    // Asking the server to close matters for a response without Content-Length, which counts as
    // complete only once the connection is closed.
    protocol.SetOption(HttpOption::kConnection, "close");
    protocol.SetOption(HttpOption::kPayload, "");
    auto connection = mFactory();
    // Zero means only that a final response arrived and was parsed. A 404, for instance, passes
    // this check and is turned away by the status check below.
    if (connection->Get(protocol, kChallengeOid, url) != 0) {
        LUMOLogging::LogError("HTTP GET request failed");
        return std::string();
    }
    if (protocol.ResponseStatusCode() != 200) {
        LUMOLogging::LogError("Unexpected HTTP response: " + std::to_string(protocol.ResponseStatusCode()) + "!");
        return std::string();
    }
    return ParseReceivedChallenge(protocol.ResponsePayload());
}

std::string BackendConnection::DownloadRequest(const std::string& token, const RequestParams& params,
                                               const std::string& url) {
    const auto parsed = yelvo_common::HttpConnection::UrlParser(url);
    HttpProtocol protocol;
    protocol.SetOption(HttpOption::kPath, parsed.path);
    protocol.SetOption(HttpOption::kHost, parsed.host);
    protocol.SetOption(HttpOption::kContentType, "application/Pyrm_CO_QuarnDlcDownloadRequest_v1+proto");
    protocol.SetOption(HttpOption::kAccept, "application/Pyrm_CT_QuarnDlcDownloadResponse_v1+proto");
    SetBearerAuthorization(protocol, token);
    protocol.SetOption(HttpOption::kConnection, "close");
    // The body is serialised before a connection is made, so no socket is open while the params
    // are encoded and logged.
    protocol.SetOption(HttpOption::kPayload, CreateDLCDownloadRequest(params));
    auto connection = mFactory();
    if (connection->Post(protocol, kDownloadOid, url) != 0) {
        LUMOLogging::LogError("HTTP POST request failed");
        return std::string();
    }
    if (protocol.ResponseStatusCode() != 200) {
        LUMOLogging::LogError("Unexpected HTTP response: " + std::to_string(protocol.ResponseStatusCode()) + "!");
        return std::string();
    }
    // Returns the container field as it was sent, still text; decoding it is left to the caller.
    return ParseDlcDownloadResponse(protocol.ResponsePayload());
}

bool BackendConnection::SendStatusFeedback(const RequestParams& params, const std::string& token,
                                           const std::string& url) {
    const auto parsed = yelvo_common::HttpConnection::UrlParser(url);
    HttpProtocol protocol;
    protocol.SetOption(HttpOption::kPath, parsed.path);
    protocol.SetOption(HttpOption::kHost, parsed.host);
    // No Accept option is set, since the answer is judged by its status alone and its payload is
    // never read.
    protocol.SetOption(HttpOption::kContentType, "application/Pyrm_CO_QuarnDlcStatusFeedbackRequest_v1+proto");
    SetBearerAuthorization(protocol, token);
    protocol.SetOption(HttpOption::kConnection, "close");
    protocol.SetOption(HttpOption::kPayload, CreateStatusUpdateRequest(params));
    auto connection = mFactory();
    if (connection->Post(protocol, kFeedbackOid, url) != 0) {
        LUMOLogging::LogError("HTTP POST request failed");
        return true;
    }
    const auto status = protocol.ResponseStatusCode();
    // 204, success without a body, is accepted here but not in the other exchanges, which need a
    // payload. Other codes count as failure, even 201 or 202.
    if (status != 200 && status != 204) {
        LUMOLogging::LogError("Unexpected HTTP response: " + std::to_string(status) + "!");
        return true;
    }
    return false;
}

}  // namespace mirrowd
