#ifndef PROCESS_LIFECYCLE_ADAPTER_PROCESSLIFECYCLEADAPTERSTATECALLBACKIF_H
#define PROCESS_LIFECYCLE_ADAPTER_PROCESSLIFECYCLEADAPTERSTATECALLBACKIF_H

#include "process_lifecycle_adapter/ProcessState.h"

namespace process_lifecycle_adapter {

// Implemented by a program that takes state requests.
class ProcessLifecycleAdapterStateCallbackIf {
public:
    virtual ~ProcessLifecycleAdapterStateCallbackIf() = default;

    // Called on the state-notification thread for each "kOn" or "kPrepSD"
    // request. The program answers with StateChanged(state, seq) on the
    // adapter, at once or once it has completed the change.
    virtual void ProcessLifecycleAdapterEnterState(ProcessState state, unsigned int seq) = 0;
    // Never called by the adapter.
    virtual int ProcessLifecycleAdapterEnterState(ApplicationState /*state*/) { return 2; }
};

}  // namespace process_lifecycle_adapter

#endif
