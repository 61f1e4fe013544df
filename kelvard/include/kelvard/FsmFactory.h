#ifndef KELVARD_FSMFACTORY_H
#define KELVARD_FSMFACTORY_H

// Creates the components of the program's state machines; stateless, one
// per process. Tests derive from it to put stand-ins in (the clamp control
// and immobilizer adapters, the system time, shorter timers).

#include "corvane/Corvane.h"
#include "kelvard/BackendRequestHandlerFsmIf.h"
#include "kelvard/ClampControlIf.h"
#include "kelvard/CorvaneFsmIf.h"
#include "kelvard/HsmIf.h"
#include "kelvard/ImmobilizerIf.h"
#include "kelvard/SystemTimeIf.h"
#include "process_lifecycle_adapter/ProcessLifecycleAdapter.h"

#include <chrono>
#include <memory>
#include <string>

namespace kelvard {

class FsmFactory {
public:
    FsmFactory() = default;
    virtual ~FsmFactory() = default;

    virtual std::shared_ptr<BackendRequestHandlerFsmIf> NewBackendRequestHandlerFsm() const;
    // Throws std::runtime_error when the crypto service cannot be reached.
    virtual std::shared_ptr<HsmIf> NewHsm() const;
    virtual std::shared_ptr<CorvaneFsmIf> NewCorvaneFsm(const std::string& useCase) const;
    virtual std::unique_ptr<corvane::Corvane> NewCorvane(corvane::CorvSessionCallbackIf* session,
                                                         corvane::CorvPubSubCallbackIf* pubSub) const;
    virtual std::shared_ptr<process_lifecycle_adapter::ProcessLifecycleAdapter> NewProcessLifecycleAdapter(
        process_lifecycle_adapter::ProcessLifecycleAdapterCallbackIf* callback) const;
    // ClampControlIf::Create and ImmobilizerIf::Create.
    virtual std::shared_ptr<ClampControlIf> NewClampControl(ClampControlCbIf& owner) const;
    virtual std::shared_ptr<ImmobilizerIf> NewImmobilizer(ImmobilizerCbIf& owner) const;
    // SystemTimeIf::Create (tests give a clock that is not set yet).
    virtual std::shared_ptr<SystemTimeIf> NewSystemTime() const;
    // The duration every timer of the state machines runs for a nominal
    // one (the retry delays, the 30 s bound of a backend exchange). The
    // program keeps the nominal durations; tests shorten them here.
    virtual std::chrono::milliseconds TimerDuration(std::chrono::milliseconds nominal) const { return nominal; }
};

}  // namespace kelvard

#endif
