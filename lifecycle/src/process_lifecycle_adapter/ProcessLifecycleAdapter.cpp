/*
 * Passes each call of the public adapter unchanged to an implementation object that it owns from
 * construction to destruction, which keeps the implementation's headers out of the programs that
 * use the adapter.
 */
#include "process_lifecycle_adapter/ProcessLifecycleAdapter.h"

#include "process_lifecycle_adapter/ProcessLifecycleAdapterImpl.h"

namespace process_lifecycle_adapter {

ProcessLifecycleAdapter::ProcessLifecycleAdapter()
    : mImpl(std::make_unique<ProcessLifecycleAdapterImpl>()) {}

ProcessLifecycleAdapter::ProcessLifecycleAdapter(ProcessLifecycleAdapterCallbackIf* callback)
    : mImpl(std::make_unique<ProcessLifecycleAdapterImpl>(callback)) {}

// Defaulted here and not in the header, because unique_ptr can delete the implementation only
// where its type is complete.
ProcessLifecycleAdapter::~ProcessLifecycleAdapter() = default;

void ProcessLifecycleAdapter::Initialize(std::string const& component,
                                         ProcessLifecycleAdapterCallbackIf* callback) {
    mImpl->Initialize(component, callback);
}

// Both callbacks are passed as raw pointers and this class takes no ownership of them, so deleting
// them stays with the caller.
void ProcessLifecycleAdapter::Initialize(std::string const& component,
                                         ProcessLifecycleAdapterCallbackIf* callback,
                                         ProcessLifecycleAdapterStateCallbackIf* stateCallback) {
    mImpl->Initialize(component, callback, stateCallback);
}

void ProcessLifecycleAdapter::NotifyInit(std::string const& component,
                                         ProcessLifecycleAdapterStateCallbackIf* stateCallback) {
    mImpl->NotifyInit(component, stateCallback);
}

void ProcessLifecycleAdapter::Configure(ConfigParams const& params) {
    mImpl->Configure(params);
}

void ProcessLifecycleAdapter::StateChanged(ProcessState state, unsigned int seq) {
    mImpl->StateChanged(state, seq);
}

void ProcessLifecycleAdapter::StateChanged(bool value) {
    mImpl->StateChanged(value);
}

}  // namespace process_lifecycle_adapter
