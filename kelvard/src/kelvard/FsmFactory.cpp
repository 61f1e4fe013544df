/*
 * Makes the state machines, the connector and the platform adapters for the main state machine and
 * its helpers. The methods only build and return: callbacks are passed straight on to what is
 * built. The factory keeps no reference to what it hands out.
 */
#include "kelvard/FsmFactory.h"

#include "kelvard/BackendRequestHandlerFsm.h"
#include "kelvard/CorvaneFsm.h"
#include "kelvard/Hsm.h"

namespace kelvard {

std::shared_ptr<BackendRequestHandlerFsmIf> FsmFactory::NewBackendRequestHandlerFsm() const {
    // The 30 seconds go through TimerDuration, as the delays in KelvardFsm::StartTimer do, so one
    // hook governs both.
    return std::make_shared<BackendRequestHandlerFsm>(TimerDuration(std::chrono::milliseconds(30000)));
}

std::shared_ptr<HsmIf> FsmFactory::NewHsm() const {
    return std::make_shared<Hsm>();
}

std::shared_ptr<CorvaneFsmIf> FsmFactory::NewCorvaneFsm(const std::string& useCase) const {
    // The factory passes itself on, so the new machine can make its own parts through it.
    return std::make_shared<CorvaneFsm>(*this, useCase);
}

std::unique_ptr<corvane::Corvane> FsmFactory::NewCorvane(corvane::CorvSessionCallbackIf* session,
                                                         corvane::CorvPubSubCallbackIf* pubSub) const {
    return std::make_unique<corvane::Corvane>(session, pubSub);
}

std::shared_ptr<process_lifecycle_adapter::ProcessLifecycleAdapter> FsmFactory::NewProcessLifecycleAdapter(
    process_lifecycle_adapter::ProcessLifecycleAdapterCallbackIf* callback) const {
    return std::make_shared<process_lifecycle_adapter::ProcessLifecycleAdapter>(callback);
}

std::shared_ptr<ClampControlIf> FsmFactory::NewClampControl(ClampControlCbIf& owner) const {
    return ClampControlIf::Create(owner);
}

std::shared_ptr<ImmobilizerIf> FsmFactory::NewImmobilizer(ImmobilizerCbIf& owner) const {
    return ImmobilizerIf::Create(owner);
}

std::shared_ptr<SystemTimeIf> FsmFactory::NewSystemTime() const {
    return SystemTimeIf::Create();
}

}  // namespace kelvard
