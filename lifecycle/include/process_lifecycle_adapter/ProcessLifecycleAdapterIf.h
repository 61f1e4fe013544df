/*
 * Sets the contract between a program and its lifecycle adapter: the program hands in its
 * callbacks through Initialize, receives requests on them, and reports a completed state change
 * back through StateChanged.
 */
#ifndef PROCESS_LIFECYCLE_ADAPTER_PROCESSLIFECYCLEADAPTERIF_H
#define PROCESS_LIFECYCLE_ADAPTER_PROCESSLIFECYCLEADAPTERIF_H

#include "process_lifecycle_adapter/ProcessLifecycleAdapterCallbackIf.h"
#include "process_lifecycle_adapter/ProcessLifecycleAdapterStateCallbackIf.h"
#include "process_lifecycle_adapter/ProcessState.h"

#include <string>

namespace process_lifecycle_adapter {

class ProcessLifecycleAdapterIf {
public:
    struct ConfigParams {
        // Report SIGTERM to execution management as the terminating state
        // before the program's terminate callback runs.
        bool reportTerminating;
    };

    // Virtual, so that an adapter deleted through this interface runs its own destructor.
    virtual ~ProcessLifecycleAdapterIf() = default;

    virtual void Initialize(std::string const& component,
                            ProcessLifecycleAdapterCallbackIf* callback) = 0;
    virtual void Initialize(std::string const& component,
                            ProcessLifecycleAdapterCallbackIf* callback,
                            ProcessLifecycleAdapterStateCallbackIf* stateCallback) = 0;
    virtual void NotifyInit(std::string const& component,
                            ProcessLifecycleAdapterStateCallbackIf* stateCallback) = 0;
    virtual void Configure(ConfigParams const& params) = 0;
    // `seq` must be the number that came with the state request, since it ties the confirmation to
    // that request.
    virtual void StateChanged(ProcessState state, unsigned int seq) = 0;
    virtual void StateChanged(bool) = 0;
};

}  // namespace process_lifecycle_adapter

#endif
