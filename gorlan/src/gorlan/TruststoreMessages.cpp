/*
 * Builds the protobuf messages sent to the backend and takes out of the received ones the single
 * field the program needs. The builders fill a message and serialize it to a string; the parsers
 * do the reverse. A message that cannot be serialized or parsed gives an empty string and an error
 * line in the log, so a caller has to test for empty. The functions share no state and can be
 * called in any order.
 */
#include "gorlan/TruststoreMessages.h"

#include "Pyrm_CO_TruststoreUpdateReportTSCStatus_v1.pb.h"
#include "Pyrm_CO_TruststoreUpdateRequestTSC_v1.pb.h"
#include "Pyrm_CT_TruststoreUpdateResponseTSC_v1.pb.h"
#include "Pyrm_CT_TruststoreUpdateTSCJob_v1.pb.h"

#include "lumo_logging/LUMOLogging.h"

#include <utility>

namespace gorlan {

using lumo_logging::LUMOLogging;
namespace pb = domain::backend::proto;

namespace container_request {

std::string RenewalReasonToString(RenewalReason reason) {
    switch (reason) {
        case kJob:
            return "Job";
        case kUpdateFailed:
            return "UpdateFailed";
        case kEmptyTruststore:
            return "EmptyTruststore";
        case kUnknownCa:
            return "UnknownCa";
    }
    // Reached by a value that is none of the four enumerators, such as one cast from an integer.
    return "ERROR: invalid renewal reason";
}

std::string CreateContainerRequestPayload(RenewalReason reason, std::string containerId, std::string operationTypeId) {
    pb::PyrmCOTruststoreUpdateRequestTSCV1 request;
    // A reason above kUnknownCa is logged and its field left unset; the rest of the request is
    // still filled and returned.
    if (reason > kUnknownCa) {
        LUMOLogging::LogError(std::string("Exception while creating Container Request: ") + "Invalid RenewalReason");
    } else {
        request.set_renewal_reason(static_cast<pb::PyrmCOTruststoreUpdateRequestTSCV1::RenewalReason>(reason));
    }
    request.set_operation_type_id(std::move(operationTypeId));
    request.set_container_id(std::move(containerId));
    request.set_ecu_type(pb::PyrmCOTruststoreUpdateRequestTSCV1::ECU_TYPE_DUNVAR1evo);
    request.set_market_id(pb::PyrmCOTruststoreUpdateRequestTSCV1::MARKET_ID_EU);
    request.set_brand_id(pb::PyrmCOTruststoreUpdateRequestTSCV1::BRAND_ID_NORTHA);
    std::string body;
    // Clearing the body turns a failed serialization into the empty case tested next, so one log
    // line and one return value cover both.
    if (!request.SerializeToString(&body)) {
        body.clear();
    }
    if (body.empty()) {
        LUMOLogging::LogError("Unable to create Container Request!");
    }
    return body;
}

}  // namespace container_request

namespace status_report {

std::string StatusCodeToString(StatusCode code) {
    // Indexed by the code itself, so the texts must stay in the order of the StatusCode values.
    static const char* const kTexts[] = {"Success",         "DownloadError",   "ParseError",   "SignValidationError",
                                         "DowngradeError",  "CertDecodeError", "TscRollback",  "StorageError",
                                         "TimestampError",  "UnexpectedError"};
    return kTexts[code < kUnexpectedError ? code : kUnexpectedError];
}

std::string CreateStatusReportPayload(StatusCode code, std::string containerId) {
    pb::PyrmCOTruststoreUpdateReportTSCStatusV1 report;
    // The same clamp as in StatusCodeToString, so the number sent and the text agree for a code
    // beyond kUnexpectedError.
    report.set_status_code(static_cast<pb::PyrmCOTruststoreUpdateReportTSCStatusV1::StatusCode>(
        code < kUnexpectedError ? code : kUnexpectedError));
    report.set_container_id(std::move(containerId));
    std::string body;
    if (!report.SerializeToString(&body)) {
        body.clear();
    }
    if (body.empty()) {
        LUMOLogging::LogError("Unable to create Status Report!");
    }
    return body;
}

}  // namespace status_report

namespace container_response {

std::string ParseContainerDownloadResponse(std::string body) {
    pb::PyrmCTTruststoreUpdateResponseTSCV1 response;
    // The outcome is kept in a variable because the body is released before it is tested.
    const bool parsed = response.ParseFromString(body);
    // The container is as large as the answer: neither the body nor a copy
    // of the container is kept beside the one handed on.
    std::string().swap(body);
    if (!parsed) {
        LUMOLogging::LogError(std::string("ParseContainerDownloadResponse") + ": Unable to parse Download Response!");
        return std::string();
    }
    // The buffer is moved out of the local message, which is not read again. A response that
    // carries no container gives an empty string here without a log line.
    return std::move(*response.mutable_trust_store_container());
}

}  // namespace container_response

std::string ParseJobRequest(std::vector<std::uint8_t> payload) {
    const std::string bytes(payload.begin(), payload.end());
    pb::PyrmCTTruststoreUpdateTSCJobV1 job;
    if (!job.ParseFromString(bytes)) {
        LUMOLogging::LogError("Failed to parse Job Request to PyrmCTTruststoreUpdateTSCJobV1");
        return std::string();
    }
    // An empty id is logged but not treated apart: the caller gets an empty string, just as after
    // a failed parse.
    if (job.container_id().empty()) {
        LUMOLogging::LogError("PyrmCTTruststoreUpdateTSCJobV1 container ID is empty");
    }
    return job.container_id();
}

}  // namespace gorlan
