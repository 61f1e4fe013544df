#ifndef CORVANE_CORVSERVICECONTROLLERIMPL_H
#define CORVANE_CORVSERVICECONTROLLERIMPL_H

#include "corvane/CorvCallbacks.h"
#include "corvane/CorvServiceControllerClientIf.h"
#include "corvane/CorvaneTypes.h"

#include <memory>
#include <string>

namespace corvane {

// The session core's service-controller part: owns the client of the
// service-controller daemon at its fixed socket and forwards to it. Created
// with the session identity token of the moment; no connection is opened
// before the first request. The owner calls Stop before destroying it.
class CorvServiceControllerImpl {
public:
    explicit CorvServiceControllerImpl(std::string wenk);
    ~CorvServiceControllerImpl();
    CorvServiceControllerImpl(const CorvServiceControllerImpl&) = delete;
    CorvServiceControllerImpl& operator=(const CorvServiceControllerImpl&) = delete;

    void UpdateWenk(std::string wenk);
    SCUrlResult GetInvocationUrl(std::string oid);
    bool GetInvocationUrl(std::string oid, CorvServiceControllerCallbackIf* callback);
    unsigned int SubscribeState(std::string transactionTypeId, CorvServiceControllerCallbackIf* callback,
                                unsigned int subscriberId);
    void UnsubscribeState(unsigned int requestId, unsigned int subscriberId);
    SCSessionStatus GetSCSessionStatus();
    bool IsAuthenticated();
    void Stop();
    void EndBlockingWaits();

private:
    std::unique_ptr<CorvServiceControllerClientIf> mClient;
};

}  // namespace corvane

#endif
