#ifndef PROCESS_LIFECYCLE_ADAPTER_PROCESSLIFECYCLEADAPTERCALLBACKIF_H
#define PROCESS_LIFECYCLE_ADAPTER_PROCESSLIFECYCLEADAPTERCALLBACKIF_H

namespace process_lifecycle_adapter {

// Implemented by the program. Both operations run on the adapter's threads.
class ProcessLifecycleAdapterCallbackIf {
public:
    virtual ~ProcessLifecycleAdapterCallbackIf() = default;

    // Called once, on the signal thread, when SIGTERM arrives: the program
    // starts its orderly stop and returns.
    virtual void ProcessLifecycleAdapterTerminate() = 0;
    // Called on the "keepAlive" thread before each supervision checkpoint:
    // 0 means healthy; any other value ends the checkpoints for good.
    virtual int ProcessLifecycleAdapterGetHealthStatus() = 0;
};

}  // namespace process_lifecycle_adapter

#endif
