/*
 * Turns registration data into the serialized body of a request, and reads the two kinds of reply
 * body, certificate and error, back into plain values. Each function fills a local message and
 * keeps no state between calls. Failure shows in the result alone: an empty string from the
 * builder, false from the two parsers, which write their output argument only once the body has
 * parsed.
 */
#include "kelvard/RegistrationMessages.h"

#include "GenericError_V2.pb.h"
#include "Pyrm_CO_QuarnRegisterAndPairingRequest_v1.pb.h"
#include "Pyrm_CT_QuarnCertificateResponse_v2.pb.h"

#include "lumo_logging/LUMOLogging.h"

namespace kelvard {
namespace protobuf {

std::string CreateProtobuffer(const CertificateRequestParams& params, std::string csrContainer) {
    domain::backend::proto::PyrmCOQuarnRegisterAndPairingRequestV1 request;
    request.set_activation_reason(params.activationReason);
    request.set_csr_container(std::move(csrContainer));
    request.set_operationtypeid(params.operationTypeId);
    // The request owns the submessage this pointer leads to, so it must not be deleted. Asking for
    // it also marks it present, even if its fields stay empty.
    auto* ecu = request.mutable_ecu_capability();
    ecu->set_diagnostic_address(params.diagnosticAddress);
    ecu->set_hw_version(params.hwVersion);
    ecu->set_sw_version(params.swVersion);
    ecu->set_part_number(params.partNumber);
    auto* sim = request.mutable_sim_card_data();
    sim->set_msisdn(params.msisdn);
    sim->set_imsi(params.imsi);
    sim->set_euiccid(params.euiccid);
    sim->set_iccid(params.iccid);
    sim->set_imei(params.imei);
    std::string body;
    // A failed serialization may leave part of the message in the string; clearing it lets the one
    // emptiness check below stand for failure.
    if (!request.SerializeToString(&body)) {
        body.clear();
    }
    if (body.empty()) {
        lumo_logging::LUMOLogging::LogError("ProtocolBuffer: Failed to create protobuffer");
    }
    return body;
}

bool ParseResponse(const std::string& body, CertificateResponse& response) {
    domain::backend::proto::PyrmCTQuarnCertificateResponseV2 message;
    if (!message.ParseFromString(body)) {
        return false;
    }
    response.certificate = message.certificate();
    response.signedVehicleTransactionTypeList = message.signed_vehicle_transaction_type_list();
    response.signedVehicleTransactionActivationTypeList = message.signed_vehicle_transaction_activation_type_list();
    return true;
}

bool ParseErrorResponse(const std::string& body, std::string& text) {
    domain::backend::proto::GenericErrorV2 message;
    if (!message.ParseFromString(body)) {
        return false;
    }
    // One labelled line per field, each ended by a newline: code 7 starts the text with
    // "ErrorCode: 7".
    std::string lines = "ErrorCode: " + std::to_string(message.error_code()) + "\n";
    lines += "ErrorDescription: " + message.error_description() + "\n";
    lines += "TransactionId: " + message.transaction_id() + "\n";
    text = std::move(lines);
    return true;
}

}  // namespace protobuf
}  // namespace kelvard
