/*
 * Maps trust-store check statuses to activation reasons and to delete and update decisions, and
 * retry counts to waits, using fixed tables and no state.
 */
#include "kelvard/CertificateDecisions.h"

namespace kelvard {

namespace {

// Indexed by ActivationReason, so the order must follow that enum: entry 4 is the name for
// kReasonFactoryReset.
const char* const StatusStrings[] = {
    "ACTIVATIONREASON_CLAMP30_DETECTED",      "ACTIVATIONREASON_FORCE_REACTIVATION",
    "ACTIVATIONREASON_CLIENT_CERTIFICATE_INVALID", "ACTIVATIONREASON_QUARN_CERTIFICATE_UPDATE",
    "ACTIVATIONREASON_FACTORY_RESET",         "ACTIVATIONREASON_OTHER",
    "ACTIVATION_REASON_DATA_TAMPERED",        "ACTIVATION_REASON_CERT_1YEAR_EXPIRATION",
    "ACTIVATION_REASON_DIAGNOSTIC_ROUTINE",
};

}  // namespace

std::string StatusToString(int activationReason) {
    // The bound comes from the array itself, so with nine entries 8 is the last valid index and 9
    // gives an empty string.
    if (activationReason < 0 || activationReason >= static_cast<int>(sizeof(StatusStrings) / sizeof(*StatusStrings))) {
        return std::string();
    }
    return StatusStrings[activationReason];
}

int ActivationReasonForStatus(int status, bool factoryReset, bool& known) {
    known = true;
    switch (status) {
        case kStatusValid:
            return kReasonOther;
        case kStatusNotStored:
            // The reset flag matters only for this status.
            return factoryReset ? kReasonFactoryReset : kReasonClamp30Detected;
        case kStatusCommonNameMismatch:
            return kReasonQuarnCertificateUpdate;
        case kStatusPathInvalid:
        case kStatusKeyMismatch:
            return kReasonClientCertificateInvalid;
        case kStatusValidityTooShort:
            return kReasonCertOneYearExpiration;
        default:
            known = false;
            return kReasonOther;
    }
}

bool IsFalkDeleteRequired(int status) {
    return status == kStatusCommonNameMismatch || status == kStatusPathInvalid || status == kStatusKeyMismatch;
}

// Covers each status that requires a delete, plus the two that need an update without one: nothing
// stored, and validity too short.
bool IsFalkUpdateRequired(int status) {
    return status == kStatusNotStored || status == kStatusCommonNameMismatch || status == kStatusPathInvalid ||
           status == kStatusKeyMismatch || status == kStatusValidityTooShort;
}

// Counts 1 and 2 give 5, 3 to 6 give 300, 7 to 9 give 900; anything else gives 0.
int GetCertificateUpdateTimeout(int retryCount) {
    if (retryCount <= 0 || retryCount >= 10) {
        return 0;
    }
    if (retryCount <= 2) {
        return 5;
    }
    if (retryCount <= 6) {
        return 300;
    }
    return 900;
}

}  // namespace kelvard
