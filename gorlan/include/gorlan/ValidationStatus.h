#ifndef GORLAN_VALIDATIONSTATUS_H
#define GORLAN_VALIDATIONSTATUS_H

#include <cstdint>

namespace gorlan {

// Outcome of a container validation. Values 3 and 4 are never produced by
// the validator; the main state machine maps them like InvalidSignature.
enum ValidationStatus : std::uint32_t {
    Valid = 0,
    NoUpdateNeeded = 1,
    InvalidPayload = 2,
    OlderThanInstalled = 5,
    InvalidCertificate = 6,
    FutureTimestamp = 7,
    InvalidSignature = 8,
    ValidationFailure = 9,
};

}  // namespace gorlan

#endif
