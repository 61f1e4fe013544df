/*
 * Keeps a program in touch with the platform on two threads of its own. Initialize creates the
 * platform side if need be, configures it and, unless the alive time is 0, starts the keep-alive
 * thread, which asks the program for its health and sends a checkpoint once a period. SIGTERM
 * reaches Terminate on the signal handler's thread, which reports, calls the program and ends the
 * keep-alive. The threads share mApi under its lock, the atomic callback pointer and mRunning,
 * which goes to false once and is not set again.
 */
#include "process_lifecycle_adapter/ProcessLifecycleAdapterImpl.h"

#include "process_lifecycle_adapter/ProcessLifecycleAdapterApi.h"

#include "lumo_logging/LUMOLogging.h"

#include <pthread.h>

#include <chrono>

namespace process_lifecycle_adapter {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

namespace {

// The alive time counts in this unit: a value of 5 gives a period of 5 * 100 ms = 500 ms.
constexpr std::chrono::milliseconds kAliveTimeUnit(100);

}  // namespace

ProcessLifecycleAdapterImpl::ProcessLifecycleAdapterImpl()
    : mCallback(nullptr), mSignalHandler([this] { Terminate(); }) {
    // The signal thread already runs when the body starts, so a SIGTERM may call Api() while mApi
    // is being assigned.
    std::lock_guard<std::mutex> lock(mApiMutex);
    mApi = std::make_unique<ProcessLifecycleAdapterApi>();
}

// Leaves the platform side to Initialize; a SIGTERM before that still calls the program, but only
// logs a warning in place of the report.
ProcessLifecycleAdapterImpl::ProcessLifecycleAdapterImpl(ProcessLifecycleAdapterCallbackIf* callback)
    : mCallback(callback), mSignalHandler([this] { Terminate(); }) {}

ProcessLifecycleAdapterImpl::~ProcessLifecycleAdapterImpl() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mRunning.store(false);
    }
    mCondition.notify_all();
    if (mKeepAliveThread.joinable()) {
        mKeepAliveThread.join();
    }
    // A Terminate that passed its mRunning check before the flag was cleared, but has not read the
    // callback yet, then no longer calls the program.
    mCallback.store(nullptr);
    // The members then go in reverse order: the signal handler (joining its
    // thread), the condition variable, the platform side.
}

// The pointer stays good after the lock is released, because mApi is set once and not replaced
// until the adapter is destroyed.
ProcessLifecycleAdapterApiIf* ProcessLifecycleAdapterImpl::Api() {
    std::lock_guard<std::mutex> lock(mApiMutex);
    return mApi.get();
}

void ProcessLifecycleAdapterImpl::Initialize(std::string const& component,
                                             ProcessLifecycleAdapterCallbackIf* callback) {
    ProcessLifecycleAdapterIf& self = *this;
    self.Initialize(component, callback, nullptr);
}

// Registers for state requests without a program callback. Unless the constructor was given one,
// the keep-alive loop then finds null and sends no checkpoint.
void ProcessLifecycleAdapterImpl::NotifyInit(std::string const& component,
                                             ProcessLifecycleAdapterStateCallbackIf* stateCallback) {
    ProcessLifecycleAdapterIf& self = *this;
    self.Initialize(component, nullptr, stateCallback);
}

void ProcessLifecycleAdapterImpl::Initialize(std::string const& component,
                                             ProcessLifecycleAdapterCallbackIf* callback,
                                             ProcessLifecycleAdapterStateCallbackIf* stateCallback) {
    // A thread that has returned stays joinable until joined, so the refusal also holds after an
    // unhealthy answer. With an alive time of 0 there is no thread, and a further call goes
    // through.
    if (mKeepAliveThread.joinable()) {
        LUMOLogging::LogWarning(LUMOLogEntry("ProcessLifecycleAdapterImpl::Initialize ")
                                << component << " ignored: already initialized");
        return;
    }
    ProcessLifecycleAdapterApiIf* api = nullptr;
    {
        std::lock_guard<std::mutex> lock(mApiMutex);
        if (!mApi) {
            mApi = std::make_unique<ProcessLifecycleAdapterApi>();
        }
        api = mApi.get();
    }
    if (stateCallback != nullptr) {
        api->Initialize(component, stateCallback);
    } else {
        api->Initialize(component);
    }
    // Null keeps the callback given to the constructor. The store comes before the thread starts,
    // so its first round already sees the program.
    if (callback != nullptr) {
        mCallback.store(callback);
    }
    const std::uint16_t aliveTime = api->GetIAmAliveTime();
    LUMOLogging::LogDebug(LUMOLogEntry("ProcessKeepAliveSignalling, aliveTime =") << aliveTime);
    if (aliveTime == 0) {
        return;
    }
    mKeepAliveThread = std::thread([this, aliveTime] { ProcessKeepAliveSignalling(aliveTime); });
    (void)pthread_setname_np(mKeepAliveThread.native_handle(), "keepAlive");
}

void ProcessLifecycleAdapterImpl::Configure(ConfigParams const& params) {
    mReportTerminating.store(params.reportTerminating);
}

void ProcessLifecycleAdapterImpl::StateChanged(ProcessState state, unsigned int seq) {
    ProcessLifecycleAdapterApiIf* api = Api();
    if (api == nullptr) {
        LUMOLogging::LogError("ProcessLifecycleAdapterImpl::StateChanged: adapter not instantiated");
        return;
    }
    api->StateChanged(state, seq);
}

void ProcessLifecycleAdapterImpl::StateChanged(bool value) {
    ProcessLifecycleAdapterApiIf* api = Api();
    if (api != nullptr) {
        api->StateChanged(value);
    }
}

void ProcessLifecycleAdapterImpl::ProcessKeepAliveSignalling(std::uint16_t aliveTime) {
    ProcessLifecycleAdapterApiIf* api = Api();
    api->Start();
    const auto period = aliveTime * kAliveTimeUnit;
    while (mRunning.load()) {
        ProcessLifecycleAdapterCallbackIf* callback = mCallback.load();
        if (callback != nullptr) {
            if (callback->ProcessLifecycleAdapterGetHealthStatus() != 0) {
                return;  // unhealthy: no checkpoint any more, for good
            }
            LUMOLogging::LogDebug("ProcessKeepAliveSignalling, call IAmAlive()");
            api->IAmAlive();
        }
        std::unique_lock<std::mutex> lock(mMutex);
        // Counted from after the health inquiry and the checkpoint, so the time these take adds to
        // the period.
        const auto deadline = std::chrono::steady_clock::now() + period;
        mCondition.wait_until(lock, deadline, [this] { return !mRunning.load(); });
    }
}

void ProcessLifecycleAdapterImpl::Terminate() {
    LUMOLogging::LogDebug("ProcessLifecycleAdapterImpl::Terminate");
    if (!mRunning.load()) {
        return;
    }
    // Reported before the program is called, so a slow callback does not delay the report.
    if (mReportTerminating.load()) {
        ProcessLifecycleAdapterApiIf* api = Api();
        if (api != nullptr) {
            api->Terminating();
        } else {
            LUMOLogging::LogWarning("Cannot notify Terminating, adapter not instantiated");
        }
    }
    ProcessLifecycleAdapterCallbackIf* callback = mCallback.load();
    if (callback != nullptr) {
        callback->ProcessLifecycleAdapterTerminate();
    }
    {
        // Cleared only after the callback has returned: checkpoints go on while the program winds
        // down.
        std::lock_guard<std::mutex> lock(mMutex);
        mRunning.store(false);
    }
    mCondition.notify_all();
}

}  // namespace process_lifecycle_adapter
