#ifndef KELVARD_REGISTRATIONMESSAGES_H
#define KELVARD_REGISTRATIONMESSAGES_H

// The registration exchange's backend messages: the request body made from
// plain values, and the success and error bodies read into plain values.
// The only code of the program that touches the generated messages.
// Stateless; any thread may call.

#include <cstdint>
#include <string>

namespace kelvard {
namespace protobuf {

struct CertificateRequestParams {
    std::int32_t activationReason = 0;
    std::string diagnosticAddress;
    std::string hwVersion;
    std::string swVersion;
    std::string partNumber;
    std::string imei;
    std::string msisdn;
    std::string imsi;
    std::string euiccid;
    std::string iccid;
    std::string operationTypeId;
};

struct CertificateResponse {
    std::string certificate;
    std::string signedVehicleTransactionTypeList;
    std::string signedVehicleTransactionActivationTypeList;
};

// The serialised request; empty (logged) when serialising fails.
std::string CreateProtobuffer(const CertificateRequestParams& params, std::string csrContainer);
// False, and response untouched, when body is no certificate response.
bool ParseResponse(const std::string& body, CertificateResponse& response);
// False, and text untouched, when body is no generic error; else three
// lines for the log.
bool ParseErrorResponse(const std::string& body, std::string& text);

}  // namespace protobuf
}  // namespace kelvard

#endif
