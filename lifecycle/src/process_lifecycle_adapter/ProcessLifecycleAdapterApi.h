/*
 * Gives the adapter a platform side whose header needs none of the platform's own headers, by
 * holding the implementation behind a pointer.
 */
#ifndef PROCESS_LIFECYCLE_ADAPTER_PROCESSLIFECYCLEADAPTERAPI_H
#define PROCESS_LIFECYCLE_ADAPTER_PROCESSLIFECYCLEADAPTERAPI_H

#include "process_lifecycle_adapter/ProcessLifecycleAdapterApiIf.h"

#include <memory>

namespace process_lifecycle_adapter {

class ProcessLifecycleAdapterApiImpl;

// Forwards to the platform side's implementation, which it owns.
class ProcessLifecycleAdapterApi : public ProcessLifecycleAdapterApiIf {
public:
    ProcessLifecycleAdapterApi();
    // Defined in the source file, where the implementation's type is complete; an inline default
    // here would not compile.
    ~ProcessLifecycleAdapterApi() override;

    void Initialize(std::string const& component) override;
    void Initialize(std::string const& component,
                    ProcessLifecycleAdapterStateCallbackIf* stateCallback) override;
    void Start() override;
    std::uint16_t GetIAmAliveTime() override;
    void IAmAlive() override;
    void Terminating() override;
    void StateChanged(ProcessState state, unsigned int seq) override;
    // Ignored.
    void StateChanged(bool) override;

private:
    // Set in the constructor and not replaced afterwards, so the methods use it without a null
    // check.
    std::unique_ptr<ProcessLifecycleAdapterApiImpl> mImpl;
};

}  // namespace process_lifecycle_adapter

#endif
