#ifndef CORVANE_CORVSERVICECONTROLLERCLIENTIF_H
#define CORVANE_CORVSERVICECONTROLLERCLIENTIF_H

#include "corvane/CorvCallbacks.h"
#include "corvane/CorvaneTypes.h"

#include <string>

namespace corvane {

// The connector's client of the service-controller daemon, as the session
// core sees it.
class CorvServiceControllerClientIf {
public:
    virtual ~CorvServiceControllerClientIf() = default;

    // The session identity token for the next connection attempt.
    virtual void UpdateWenk(const std::string& wenk) = 0;
    // Blocks at most 10 s.
    virtual SCUrlResult GetInvocationUrl(const std::string& oid) = 0;
    // Returns at once; the answer arrives once at the callback.
    virtual bool GetInvocationUrl(const std::string& oid, CorvServiceControllerCallbackIf* callback) = 0;
    // The request id of the subscription, 0 when not accepted.
    virtual unsigned int SubscribeState(const std::string& transactionTypeId,
                                        CorvServiceControllerCallbackIf* callback, unsigned int subscriberId) = 0;
    virtual void UnsubscribeState(unsigned int requestId, unsigned int subscriberId) = 0;
    virtual SCSessionStatus GetSCSessionStatus() = 0;
    virtual bool IsAuthenticated() = 0;
    virtual void Stop() = 0;
    // Blocking requests in progress, and those made from now on, return
    // their time-out status at once (the connector is stopping).
    virtual void EndBlockingWaits() {}
};

}  // namespace corvane

#endif
