#ifndef PROCESS_LIFECYCLE_ADAPTER_PROCESSLIFECYCLEADAPTERAPIIF_H
#define PROCESS_LIFECYCLE_ADAPTER_PROCESSLIFECYCLEADAPTERAPIIF_H

#include "process_lifecycle_adapter/ProcessLifecycleAdapterStateCallbackIf.h"
#include "process_lifecycle_adapter/ProcessState.h"

#include <cstdint>
#include <string>

namespace process_lifecycle_adapter {

// The adapter's platform side: everything that touches execution
// management, state notification and health management. Failures are
// logged and absorbed; no operation reports one to its caller.
class ProcessLifecycleAdapterApiIf {
public:
    virtual ~ProcessLifecycleAdapterApiIf() = default;

    // Reports the running state and reads "/etc/<component>-phm.ini".
    virtual void Initialize(std::string const& component) = 0;
    // The same, then registers for state requests.
    virtual void Initialize(std::string const& component,
                            ProcessLifecycleAdapterStateCallbackIf* stateCallback) = 0;
    // Creates the health-management objects; first thing on the keep-alive thread.
    virtual void Start() = 0;
    // The keep-alive period in units of 100 ms; 0 means no keep-alive.
    virtual std::uint16_t GetIAmAliveTime() = 0;
    // Reports the configured checkpoint.
    virtual void IAmAlive() = 0;
    virtual void Terminating() = 0;
    // Confirms that the process entered the state requested under `seq`.
    virtual void StateChanged(ProcessState state, unsigned int seq) = 0;
    virtual void StateChanged(bool) = 0;
};

}  // namespace process_lifecycle_adapter

#endif
