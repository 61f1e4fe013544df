#ifndef PROCESS_LIFECYCLE_ADAPTER_PROCESSLIFECYCLEADAPTERIMPL_H
#define PROCESS_LIFECYCLE_ADAPTER_PROCESSLIFECYCLEADAPTERIMPL_H

#include "process_lifecycle_adapter/ProcessLifecycleAdapterApiIf.h"
#include "process_lifecycle_adapter/ProcessLifecycleAdapterIf.h"
#include "signal_handler/SignalHandler.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace process_lifecycle_adapter {

// The adapter's logic. Owns the platform side, the "keepAlive" thread and
// the signal handler with its thread; see ProcessLifecycleAdapter.
class ProcessLifecycleAdapterImpl : public ProcessLifecycleAdapterIf {
public:
    ProcessLifecycleAdapterImpl();
    explicit ProcessLifecycleAdapterImpl(ProcessLifecycleAdapterCallbackIf* callback);
    ~ProcessLifecycleAdapterImpl() override;
    ProcessLifecycleAdapterImpl(const ProcessLifecycleAdapterImpl&) = delete;
    ProcessLifecycleAdapterImpl& operator=(const ProcessLifecycleAdapterImpl&) = delete;

    void Initialize(std::string const& component,
                    ProcessLifecycleAdapterCallbackIf* callback) override;
    // A second call while the keep-alive thread runs is refused with a
    // warning: the running thread uses what the first call configured.
    void Initialize(std::string const& component, ProcessLifecycleAdapterCallbackIf* callback,
                    ProcessLifecycleAdapterStateCallbackIf* stateCallback) override;
    void NotifyInit(std::string const& component,
                    ProcessLifecycleAdapterStateCallbackIf* stateCallback) override;
    void Configure(ConfigParams const& params) override;
    // Needs the platform side: on an adapter built with a callback, only
    // after Initialize.
    void StateChanged(ProcessState state, unsigned int seq) override;
    void StateChanged(bool value) override;

private:
    // On the signal thread, on SIGTERM.
    void Terminate();
    // The "keepAlive" thread.
    void ProcessKeepAliveSignalling(std::uint16_t aliveTime);
    // The platform side, or null before it is created.
    ProcessLifecycleAdapterApiIf* Api();

    std::mutex mApiMutex;  // guards the creation of mApi against SIGTERM's reading it
    std::unique_ptr<ProcessLifecycleAdapterApiIf> mApi;
    std::atomic<ProcessLifecycleAdapterCallbackIf*> mCallback;
    std::thread mKeepAliveThread;
    std::atomic<bool> mRunning{true};
    // Only so that clearing mRunning wakes the keep-alive thread at once;
    // mRunning is cleared with mMutex held, so the wait cannot miss it.
    std::condition_variable mCondition;
    std::mutex mMutex;
    std::atomic<bool> mReportTerminating{true};
    // Last: its thread calls Terminate, which uses everything above.
    signal_handler::SignalHandler mSignalHandler;
};

}  // namespace process_lifecycle_adapter

#endif
