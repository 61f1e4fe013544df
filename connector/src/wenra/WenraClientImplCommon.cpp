#include "wenra/WenraClientImplCommon.h"

namespace wenra {

namespace {

// Indexed by the daemon status; every status past the table is invalid.
constexpr WenraClientStatus kStatusMap[] = {
    kWenraTokenIssued,         kWenraRefusedStatus1,       kWenraRefusedStatus2,
    kWenraRefusedStatus3,      kWenraRefusedStatus4,       kWenraAlreadyHeld,
    kWenraCommunicationFailure, kWenraCommunicationFailure,
};

}  // namespace

WenraClientStatus WenraClientImplCommon::MapStatusResp(WenraRespStatus status) const {
    if (status >= sizeof(kStatusMap) / sizeof(kStatusMap[0])) {
        return kWenraInvalidResponse;
    }
    return kStatusMap[status];
}

}  // namespace wenra
