/*
 * Puts the making of the state machines and of the objects they work with behind virtual methods,
 * so that a derived factory can replace any one of them while its users stay unchanged. Each
 * product is handed out as a shared pointer, and a machine made here still has to be started
 * through its own StartFsm.
 */
#ifndef GORLAN_FSMFACTORY_H
#define GORLAN_FSMFACTORY_H

// Creates every component the program's state machines use; stateless,
// one per process. Tests derive from it to put stand-ins in.

#include "corvane/Corvane.h"
#include "gorlan/BackendRequestHandlerFsmIf.h"
#include "gorlan/ContainerValidatorFsmIf.h"
#include "gorlan/CorvaneFsmIf.h"
#include "gorlan/HsmIf.h"
#include "process_lifecycle_adapter/ProcessLifecycleAdapterIf.h"
#include "yelvo_common/TlsAlertsIf.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace gorlan {

class FsmFactory {
public:
    FsmFactory() = default;
    virtual ~FsmFactory() = default;

    // The request text is fixed here, while dispatcher, parent, connector and URL come with
    // StartFsm; as a machine stops after one exchange, each request needs a new one.
    virtual std::shared_ptr<BackendRequestHandlerFsmIf> NewBackendRequestHandlerFsm(std::string name,
                                                                                    std::uint32_t resultEventInfo,
                                                                                    std::string request) const;
    virtual std::shared_ptr<ContainerValidatorFsmIf> NewContainerValidatorFsm() const;
    virtual std::shared_ptr<CorvaneFsmIf> NewCorvaneFsm(std::string transactionType) const;
    // Both callbacks are raw pointers, so the signature passes no ownership of them.
    virtual std::shared_ptr<corvane::Corvane> NewCorvane(corvane::CorvSessionCallbackIf* session,
                                                         corvane::CorvPubSubCallbackIf* pubSub) const;
    // Throws std::runtime_error when the crypto service cannot be reached.
    virtual std::shared_ptr<HsmIf> NewHsm() const;
    virtual std::shared_ptr<yelvo_common::TlsAlertsIf> NewTlsAlerts(std::vector<tls_alert_if::ETlsAlertCode> codes,
                                                                     yelvo_common::TlsAlertsCbIf* callback) const;
    virtual std::shared_ptr<process_lifecycle_adapter::ProcessLifecycleAdapterIf> NewProcessLifecycleAdapter() const;
};

}  // namespace gorlan

#endif
