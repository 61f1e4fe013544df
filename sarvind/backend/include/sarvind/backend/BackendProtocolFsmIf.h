#ifndef SARVIND_BACKEND_BACKENDPROTOCOLFSMIF_H
#define SARVIND_BACKEND_BACKENDPROTOCOLFSMIF_H

#include "sarvind/backend/TokenRequest.h"

#include "fsm/EventDispatcher.h"
#include "fsm/Fsm.h"
#include "fsm/FsmEventData.h"
#include "fsm/FsmStreamCommunicatorIf.h"

#include <cstdint>
#include <memory>
#include <string>

namespace sarvind {
namespace backend {

struct BackendProtocolFsmConfig {
    std::string mPath;  // request target of the POST
    std::string mHost;  // for the Host header
    std::uint16_t mPort = 0;
    std::int32_t mResponseTimeoutMs = 0;  // longest wait for a complete response
    std::uint64_t mMaxResponseSize = 0;   // bytes, head and body together
};

// A decoded 200 answer.
class TokenResponseEventData : public fsm::FsmEventData {
public:
    std::int32_t mExpiresInSeconds = 0;
    std::int32_t mExpiresInSecondsRT = 0;
    std::string mScope;
    std::string mSsoid;
    std::string mAccessToken;
    std::string mRefreshToken;
};

// Any other answer, or a 200 whose body did not decode (status 500).
class TokenResponseErrorEventData : public fsm::FsmEventData {
public:
    std::int32_t mStatus = 0;
    std::string mReason;
    std::string mTransactionId;
    std::string mErrorDescription;
    std::int32_t mErrorCode = 0;
    bool mHasGenericError = false;
};

// The token exchanges on one connected socket to the backend: one HTTP/1.1
// POST with a protobuf body per request, the answer read with a time-out and
// a size limit. One request at a time; the connection is kept for the next
// one. Outcomes go to the target machine under the event id given to
// StartFsm, with the infos below. Dispatcher thread only.
class BackendProtocolFsmIf : public fsm::Fsm {
public:
    enum TargetEventInfo {
        kTokenResponse = 0,       // TokenResponseEventData
        kConnectionFailed = 1,    // no payload; the machine has ended
        kResponseTooLarge = 2,    // no payload; the machine has ended
        kResponseTimeout = 4,     // no payload; the machine has ended
        kErrorResponse = 5,       // TokenResponseErrorEventData
    };

    virtual bool StartFsm(std::shared_ptr<fsm::EventDispatcher> dispatcher, std::shared_ptr<fsm::Fsm> target,
                          int targetEvent, std::shared_ptr<fsm::FsmStreamCommunicatorIf> communicator,
                          BackendProtocolFsmConfig config) = 0;
    virtual void StartRequest(TokenRequest request) = 0;

protected:
    explicit BackendProtocolFsmIf(std::string name) : fsm::Fsm(std::move(name)) {}
};

}  // namespace backend
}  // namespace sarvind

#endif
