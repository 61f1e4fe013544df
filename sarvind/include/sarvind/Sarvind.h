#ifndef SARVIND_SARVIND_H
#define SARVIND_SARVIND_H

#include "sarvind/SVNDOrnalControllerIf.h"
#include "sarvind/backend/TokenFetcherConfig.h"

#include "process_lifecycle_adapter/ProcessLifecycleAdapter.h"
#include "process_lifecycle_adapter/ProcessLifecycleAdapterCallbackIf.h"
#include "process_lifecycle_adapter/ProcessLifecycleAdapterStateCallbackIf.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace fsm {
class EventDispatcher;
}
namespace thread_handler {
class ThreadHandler;
}

namespace sarvind {

namespace backend {
class BackendRequestHandlerFsmIf;
}
namespace oid_scope {
class OidScopeListenerFsmIf;
}
namespace storage {
class SVNDSecureStorageIf;
}
namespace vum_client {
class VumClientIf;
}
class SVNDConfigurationManagerIf;
class SarvindPlaFsmIf;

// The token service's root object: owns every component, builds them in a
// fixed order, starts them on one event dispatcher, runs the dispatch loop on
// the calling (main) thread until a stop is requested, and answers the
// lifecycle adapter: SIGTERM, health inquiries and the state requests "kOn"
// and "kPrepSD". One per process: constructing it installs the process's
// SIGTERM handling.
class Sarvind : public process_lifecycle_adapter::ProcessLifecycleAdapterCallbackIf,
                public process_lifecycle_adapter::ProcessLifecycleAdapterStateCallbackIf {
public:
    Sarvind();
    // Stops whatever is still running.
    ~Sarvind() override;
    Sarvind(const Sarvind&) = delete;
    Sarvind& operator=(const Sarvind&) = delete;

    // Loads the configuration, starts everything and dispatches until a stop
    // is requested. False when the start failed or the loop ended with a
    // failure (the reason is logged); true after an orderly stop. Every
    // component is stopped by the time it returns. A SIGTERM that came
    // before (from construction on) ends the loop as soon as it runs.
    // Main thread, once.
    bool Start(bool skipFqnCheck);
    // Stops the components in order; only the first call does anything.
    // Runs on the dispatcher thread (through the lifecycle machine), or from
    // Start and the destructor on the main thread.
    void Stop();

    backend::TokenFetcherConfig GetTokenFetcherConfig() const;
    OrnalControllerConfig GetOrnalControllerConfig() const;

    // The secure storage's completion of the flush asked for by "kPrepSD".
    void ReadyForShutdown();

    void ProcessLifecycleAdapterTerminate() override;
    int ProcessLifecycleAdapterGetHealthStatus() override;
    void ProcessLifecycleAdapterEnterState(process_lifecycle_adapter::ProcessState state,
                                           unsigned int sequence) override;
    using process_lifecycle_adapter::ProcessLifecycleAdapterStateCallbackIf::ProcessLifecycleAdapterEnterState;

private:
    // Start's steps from the lifecycle machine's start to the end of the
    // dispatch loop; false on a failed step or a loop ended by a failure.
    bool StartAndDispatch(const std::shared_ptr<fsm::EventDispatcher>& dispatcher);
    // Asks the lifecycle machine to end the loop once it is attached to the
    // dispatcher; until then the request is only remembered.
    void RequestStopWhenAttached();

    std::shared_ptr<backend::BackendRequestHandlerFsmIf> mBackendFsm;
    std::shared_ptr<SVNDConfigurationManagerIf> mConfigurationManager;
    std::shared_ptr<SVNDOrnalControllerIf> mOrnalController;
    std::shared_ptr<thread_handler::ThreadHandler> mThreadHandler;
    std::shared_ptr<vum_client::VumClientIf> mVumClient;
    std::shared_ptr<storage::SVNDSecureStorageIf> mSecureStorage;
    std::shared_ptr<oid_scope::OidScopeListenerFsmIf> mOidScopeListener;
    std::shared_ptr<SarvindPlaFsmIf> mPlaFsm;
    std::mutex mStateMutex;
    std::int32_t mPendingShutdownCount;
    std::uint32_t mStateRequestSequence;
    std::atomic<bool> mIsTerminating;
    bool mIsPrepareForShutdown;

    // A stop requested before the lifecycle machine can take it (SIGTERM
    // during construction or the first start steps) is kept here and handed
    // over as soon as the machine is attached. Guards the two flags below.
    std::mutex mStopRequestMutex;
    bool mPlaFsmAttached;
    bool mStopRequestHandedOver;
    // Set by the first Stop.
    std::atomic<bool> mStopped;
    bool mServiceSetUp;  // main thread only

    // Last, so that it is built when everything its callbacks touch exists
    // and destroyed (its threads joined) before any of it goes.
    process_lifecycle_adapter::ProcessLifecycleAdapter mLifecycleAdapter;
};

}  // namespace sarvind

#endif
