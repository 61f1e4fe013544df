/*
 * Relays the platform operations to the owned implementation, except the bool form of
 * StateChanged, which ends here.
 */
#include "process_lifecycle_adapter/ProcessLifecycleAdapterApi.h"

#include "process_lifecycle_adapter/ProcessLifecycleAdapterApiImpl.h"

namespace process_lifecycle_adapter {

ProcessLifecycleAdapterApi::ProcessLifecycleAdapterApi()
    : mImpl(std::make_unique<ProcessLifecycleAdapterApiImpl>()) {}

ProcessLifecycleAdapterApi::~ProcessLifecycleAdapterApi() = default;

void ProcessLifecycleAdapterApi::Initialize(std::string const& component) {
    mImpl->Initialize(component);
}

void ProcessLifecycleAdapterApi::Initialize(std::string const& component,
                                            ProcessLifecycleAdapterStateCallbackIf* stateCallback) {
    mImpl->Initialize(component, stateCallback);
}

void ProcessLifecycleAdapterApi::Start() {
    mImpl->Start();
}

// Call after Start, which zeroes the supervision cycle when the configuration was invalid and so
// makes this 0. Otherwise it is the cycle divided by the expected indications, rounded down: 10
// and 3 give 3, or 300 ms.
std::uint16_t ProcessLifecycleAdapterApi::GetIAmAliveTime() {
    return mImpl->GetIAmAliveTime();
}

void ProcessLifecycleAdapterApi::IAmAlive() {
    mImpl->IAmAlive();
}

void ProcessLifecycleAdapterApi::Terminating() {
    mImpl->Terminating();
}

void ProcessLifecycleAdapterApi::StateChanged(ProcessState state, unsigned int seq) {
    mImpl->StateChanged(state, seq);
}

void ProcessLifecycleAdapterApi::StateChanged(bool) {}

}  // namespace process_lifecycle_adapter
