#ifndef PROCESS_LIFECYCLE_ADAPTER_PROCESSLIFECYCLEADAPTER_H
#define PROCESS_LIFECYCLE_ADAPTER_PROCESSLIFECYCLEADAPTER_H

#include "process_lifecycle_adapter/ProcessLifecycleAdapterIf.h"

#include <memory>

namespace process_lifecycle_adapter {

class ProcessLifecycleAdapterImpl;

// A program's bridge to execution management, health supervision and state
// notification; one per process.
//
// Constructing it installs the SIGTERM and SIGPIPE handling and starts the
// signal thread. Initialize reports the running state, reads
// "/etc/<component>-phm.ini", registers for state requests when given a
// state callback, and starts the "keepAlive" thread when supervision is
// configured. SIGTERM reports the terminating state and calls the terminate
// callback once, on the signal thread.
//
// Initialize, Configure and StateChanged may be called from any thread.
// Destroying the adapter ends its threads promptly; it must not be destroyed
// from inside one of its own callbacks.
class ProcessLifecycleAdapter : public ProcessLifecycleAdapterIf {
public:
    // The platform side is created at once.
    ProcessLifecycleAdapter();
    // The platform side is created by Initialize.
    explicit ProcessLifecycleAdapter(ProcessLifecycleAdapterCallbackIf* callback);
    ~ProcessLifecycleAdapter() override;
    ProcessLifecycleAdapter(const ProcessLifecycleAdapter&) = delete;
    ProcessLifecycleAdapter& operator=(const ProcessLifecycleAdapter&) = delete;

    void Initialize(std::string const& component,
                    ProcessLifecycleAdapterCallbackIf* callback) override;
    void Initialize(std::string const& component, ProcessLifecycleAdapterCallbackIf* callback,
                    ProcessLifecycleAdapterStateCallbackIf* stateCallback) override;
    void NotifyInit(std::string const& component,
                    ProcessLifecycleAdapterStateCallbackIf* stateCallback) override;
    void Configure(ConfigParams const& params) override;
    void StateChanged(ProcessState state, unsigned int seq) override;
    void StateChanged(bool) override;

private:
    std::unique_ptr<ProcessLifecycleAdapterImpl> mImpl;
};

}  // namespace process_lifecycle_adapter

#endif
