#ifndef GORLAN_TRUSTSTOREMESSAGES_H
#define GORLAN_TRUSTSTOREMESSAGES_H

// The trust-store backend messages: request and status bodies made from
// plain values, the container response and the MQTT job read back into
// plain values. The only code of the program that touches the generated
// messages. Stateless; any thread may call.

#include <cstdint>
#include <string>
#include <vector>

namespace gorlan {

namespace container_request {

enum RenewalReason : std::uint32_t {
    kJob = 0,
    kUpdateFailed = 1,
    kEmptyTruststore = 2,
    kUnknownCa = 3,
};

std::string RenewalReasonToString(RenewalReason reason);
// The serialised request; empty (logged) when serialising fails. A reason
// out of range is logged and sent as 0.
std::string CreateContainerRequestPayload(RenewalReason reason, std::string containerId, std::string operationTypeId);

}  // namespace container_request

namespace status_report {

enum StatusCode : std::uint32_t {
    kSuccess = 0,
    kDownloadError = 1,
    kParseError = 2,
    kSignValidationError = 3,
    kDowngradeError = 4,
    kCertDecodeError = 5,
    kTscRollback = 6,
    kStorageError = 7,
    kTimestampError = 8,
    kUnexpectedError = 9,
};

std::string StatusCodeToString(StatusCode code);
// The serialised report; a code above 9 is sent as 9. A success without
// container id serialises to nothing, which is logged and still sent.
std::string CreateStatusReportPayload(StatusCode code, std::string containerId);

}  // namespace status_report

namespace container_response {

// The container of a 200 answer; empty when the body does not parse.
std::string ParseContainerDownloadResponse(std::string body);

}  // namespace container_response

// The container id of an MQTT job message; empty when it does not parse.
std::string ParseJobRequest(std::vector<std::uint8_t> payload);

}  // namespace gorlan

#endif
