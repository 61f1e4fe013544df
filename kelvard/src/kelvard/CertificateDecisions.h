#ifndef KELVARD_CERTIFICATEDECISIONS_H
#define KELVARD_CERTIFICATEDECISIONS_H

// The fixed tables behind the main state machine's certificate decisions.
// Pure functions; any thread.

#include "kelvard/HsmIf.h"

#include <string>

namespace kelvard {

// Values of the request's activation reason.
enum ActivationReason : int {
    kReasonClamp30Detected = 0,
    kReasonForceReactivation = 1,
    kReasonClientCertificateInvalid = 2,
    kReasonQuarnCertificateUpdate = 3,
    kReasonFactoryReset = 4,
    kReasonOther = 5,
    kReasonDataTampered = 6,
    kReasonCertOneYearExpiration = 7,
    kReasonDiagnosticRoutine = 8,
};

// The name of an activation reason; "" outside the table.
std::string StatusToString(int activationReason);
// The activation reason that a trust-store check status leads to, with a
// pending factory-reset request or without. known is false for a status
// outside the table (the reason is then "other").
int ActivationReasonForStatus(int status, bool factoryReset, bool& known);
bool IsFalkDeleteRequired(int status);
bool IsFalkUpdateRequired(int status);
// Seconds to wait before the retry after the given number of failures.
int GetCertificateUpdateTimeout(int retryCount);

}  // namespace kelvard

#endif
