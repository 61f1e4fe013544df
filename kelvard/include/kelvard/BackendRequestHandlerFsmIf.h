#ifndef KELVARD_BACKENDREQUESTHANDLERFSMIF_H
#define KELVARD_BACKENDREQUESTHANDLERFSMIF_H

// One certificate request to the backend: an HTTP/1.1 PUT over a socket
// from the connector state machine, reported to its target once with a
// BackendResponseEventData. Dispatcher thread only.

#include "fsm/Fsm.h"
#include "kelvard/CorvaneFsmIf.h"
#include "kelvard/UrlData.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kelvard {

enum ReturnCode : std::uint8_t {
    kReturnOk = 0,
    kReturnInternalError = 1,
    kReturnTimeout = 2,
    kReturnConnectRefused = 6,
    kReturnNotConnected = 7,
    kReturnIoError = 8,  // also an answer beyond the size limit
    kReturnHttpError = 9,
    kReturnEmptyResponse = 10,
    kReturnUnknownPayload = 11,
};

class BackendResponseEventData : public fsm::FsmEventData {
public:
    BackendResponseEventData(std::string payload, ReturnCode result)
        : mPayload(std::move(payload)), mResult(result) {}
    std::string mPayload;
    ReturnCode mResult;
};

class BackendRequestHandlerFsmIf : public fsm::Fsm {
public:
    using fsm::Fsm::Fsm;
    virtual bool StartFsm(std::shared_ptr<fsm::EventDispatcher> dispatcher, std::shared_ptr<fsm::Fsm> target,
                          int targetEventId, std::string body, std::shared_ptr<CorvaneFsmIf> corvaneFsm,
                          const UrlData& urlData) = 0;
};

}  // namespace kelvard

#endif
