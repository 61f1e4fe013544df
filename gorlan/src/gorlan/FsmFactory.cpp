/*
 * Builds the parts that GorlanFsm and its helpers work with, so that the state machines ask for a
 * part without naming its concrete class. Each call makes a new object and hands shared ownership
 * to the caller; the factory keeps none of them.
 */
#include "gorlan/FsmFactory.h"

#include "gorlan/BackendRequestHandlerFsm.h"
#include "gorlan/CorvaneFsm.h"
#include "gorlan/FndGalderContainerValidatorFsm.h"
#include "gorlan/Hsm.h"
#include "process_lifecycle_adapter/ProcessLifecycleAdapter.h"
#include "yelvo_common/TlsAlerts.h"

namespace gorlan {

std::shared_ptr<BackendRequestHandlerFsmIf> FsmFactory::NewBackendRequestHandlerFsm(std::string name,
                                                                                    std::uint32_t resultEventInfo,
                                                                                    std::string request) const {
    // The handler gets this factory as a raw pointer and takes no share in its ownership.
    return std::make_shared<BackendRequestHandlerFsm>(this, std::move(name), resultEventInfo, std::move(request));
}

std::shared_ptr<ContainerValidatorFsmIf> FsmFactory::NewContainerValidatorFsm() const {
    return std::make_shared<FndGalderContainerValidatorFsm>(this);
}

std::shared_ptr<CorvaneFsmIf> FsmFactory::NewCorvaneFsm(std::string transactionType) const {
    // Passed by reference here, where the two machines above get a pointer; neither form keeps the
    // factory alive.
    return std::make_shared<CorvaneFsm>(*this, std::move(transactionType));
}

std::shared_ptr<corvane::Corvane> FsmFactory::NewCorvane(corvane::CorvSessionCallbackIf* session,
                                                         corvane::CorvPubSubCallbackIf* pubSub) const {
    // Both callbacks stay owned by the caller, since plain pointers carry no ownership.
    return std::make_shared<corvane::Corvane>(session, pubSub);
}

std::shared_ptr<HsmIf> FsmFactory::NewHsm() const {
    return std::make_shared<Hsm>();
}

std::shared_ptr<yelvo_common::TlsAlertsIf> FsmFactory::NewTlsAlerts(std::vector<tls_alert_if::ETlsAlertCode> codes,
                                                                     yelvo_common::TlsAlertsCbIf* callback) const {
    return std::make_shared<yelvo_common::TlsAlerts>(std::move(codes), callback);
}

std::shared_ptr<process_lifecycle_adapter::ProcessLifecycleAdapterIf> FsmFactory::NewProcessLifecycleAdapter() const {
    return std::make_shared<process_lifecycle_adapter::ProcessLifecycleAdapter>();
}

}  // namespace gorlan
