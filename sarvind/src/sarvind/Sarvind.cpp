#include "sarvind/Sarvind.h"

#include "sarvind/SVNDConfigurationManagerIf.h"
#include "sarvind/SarvindPlaFsm.h"
#include "sarvind/backend/BackendRequestHandlerFsmIf.h"
#include "sarvind/oid_scope/OidScopeListenerFsmIf.h"
#include "sarvind/storage/SVNDSecureStorageIf.h"
#include "sarvind/vum_client/VumClientIf.h"

#include "fsm/EventDispatcher.h"
#include "ini_file_reader/IniFileReader.h"
#include "lumo_logging/LUMOLogging.h"
#include "thread_handler/ThreadHandler.h"

#include <exception>
#include <string>

namespace sarvind {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;
using process_lifecycle_adapter::ProcessState;

namespace {

constexpr char kComponentName[] = "sarvind";

}  // namespace

Sarvind::Sarvind()
    : mBackendFsm(backend::BackendRequestHandlerFsmIf::Create()),
      mConfigurationManager(
          SVNDConfigurationManagerIf::Create(std::make_shared<ini_file_reader::IniFileReader>())),
      mThreadHandler(std::make_shared<thread_handler::ThreadHandler>()),
      mVumClient(vum_client::VumClientIf::Create(mThreadHandler)),
      mSecureStorage(storage::SVNDSecureStorageIf::Create(mThreadHandler)),
      mOidScopeListener(oid_scope::OidScopeListenerFsmIf::Create()),
      mPlaFsm(std::make_shared<SarvindPlaFsm>()),
      mPendingShutdownCount(0),
      mStateRequestSequence(0),
      mIsTerminating(false),
      mIsPrepareForShutdown(false),
      mPlaFsmAttached(false),
      mStopRequestHandedOver(false),
      mStopped(false),
      mServiceSetUp(false),
      // The terminate callback is known from here on, so that a SIGTERM that
      // comes before the lifecycle adapter is initialised (inside the
      // dispatch loop) still reaches this object.
      mLifecycleAdapter(this) {}

Sarvind::~Sarvind() {
    Stop();
}

bool Sarvind::Start(bool skipFqnCheck) {
    if (!mConfigurationManager->LoadConfiguration()) {
        LUMOLogging::LogError("Sarvind failed to start, invalid configuration");
        return false;
    }
    LUMOLogging::LogInfo("Sarvind started");
    mConfigurationManager->SetSkipFqnCheck(skipFqnCheck);

    // The dispatcher outlives everything that runs on it: whatever road the
    // start takes, the components are stopped before it goes.
    const auto dispatcher = std::make_shared<fsm::EventDispatcher>("EventDispatcher", true);
    bool result = false;
    try {
        storage::SecureStorageUpdateIf* storageUpdate = mSecureStorage->GetSecureStorageUpdateIf();
        mOrnalController = SVNDOrnalControllerIf::Create(*mBackendFsm, *storageUpdate, GetOrnalControllerConfig());
        result = StartAndDispatch(dispatcher);
    } catch (const std::exception& error) {
        LUMOLogging::LogError(std::string("Sarvind stopping with a failure: ") + error.what());
    } catch (...) {
        LUMOLogging::LogError("Sarvind stopping with a failure: unknown exception");
    }
    Stop();
    mPlaFsm->StopFsm();
    {
        std::lock_guard<std::mutex> lock(mStopRequestMutex);
        mPlaFsmAttached = false;
    }
    return result;
}

bool Sarvind::StartAndDispatch(const std::shared_ptr<fsm::EventDispatcher>& dispatcher) {
    auto initialize = [this] {
        mLifecycleAdapter.Initialize(kComponentName, this, this);
    };
    if (!mPlaFsm->StartFsm(dispatcher, initialize, 0)) {
        LUMOLogging::LogFatal("Sarvind failed to start SarvindPlaFsm");
        return false;
    }
    {
        // A SIGTERM that came before is handed over now; the loop then ends
        // with its first events.
        std::lock_guard<std::mutex> lock(mStopRequestMutex);
        mPlaFsmAttached = true;
    }
    RequestStopWhenAttached();

    if (!mBackendFsm->StartFsm(dispatcher, GetTokenFetcherConfig(), mOrnalController->GetCacheUpdateIf())) {
        LUMOLogging::LogFatal("Sarvind failed to start backend FSMs");
        return false;
    }
    mServiceSetUp = true;
    if (!mOrnalController->SetupService()) {
        LUMOLogging::LogError("Sarvind failed to register with ServiceRegistry");
        return false;
    }
    if (!mVumClient->Start(dispatcher, mOrnalController->GetVehicleUserMgmtCallbackIf())) {
        LUMOLogging::LogFatal("Sarvind failed to start VehicleUserMgmtClient");
    }
    if (!mOidScopeListener->StartFsm(dispatcher, mOrnalController->GetOidScopeCallbackIf())) {
        LUMOLogging::LogFatal("Sarvind failed to start OidScopeListener");
    }
    mSecureStorage->Start(mConfigurationManager->GetSecStorageSlotCount(),
                          mConfigurationManager->GetSecStorageRetryCount(),
                          mConfigurationManager->GetSecStorageRetryDelay(),
                          mOrnalController->GetSecureStorageCallbackIf());
    LUMOLogging::LogInfo("Sarvind running");

    const bool result = dispatcher->DispatchEvents();
    if (!result) {
        LUMOLogging::LogError("Sarvind stopping with a failure");
    }
    LUMOLogging::LogInfo("Sarvind stopping");
    return result;
}

void Sarvind::Stop() {
    if (mStopped.exchange(true)) {
        return;
    }
    // State requests that come from now on find nothing to change.
    mIsTerminating.store(true, std::memory_order_release);
    // This thread is the dispatcher's, which takes no request until the stop
    // ends: a request waiting for it, or asked from now on, is answered now.
    mBackendFsm->RefuseRequests();
    // The feeders of the cache first: the listener (its StopFsm joins the
    // client's thread), the storage (its worker writes what was queued, then
    // ends) and the user management client.
    mOidScopeListener->StopFsm();
    mSecureStorage->Stop();
    mVumClient->Stop();
    // Then the web interface and the cache, which nothing feeds any more.
    if (mOrnalController && mServiceSetUp) {
        if (!mOrnalController->StopService()) {
            LUMOLogging::LogError("Sarvind failed to de-register with Service Registry");
        }
    }
    // Joins the storage's and the client's workers.
    mThreadHandler->Stop();
    // Last: the cache's task queue may still have handed requests to the
    // backend, which takes them on this thread.
    mBackendFsm->StopFsm();
}

void Sarvind::RequestStopWhenAttached() {
    std::lock_guard<std::mutex> lock(mStopRequestMutex);
    if (!mIsTerminating.load(std::memory_order_acquire) || !mPlaFsmAttached || mStopRequestHandedOver) {
        return;
    }
    mStopRequestHandedOver = true;
    mPlaFsm->RequestStop([this] { Stop(); });
}

backend::TokenFetcherConfig Sarvind::GetTokenFetcherConfig() const {
    backend::TokenFetcherConfig config;
    config.socksOid = mConfigurationManager->GetBackendSocksOid();
    config.connectionStateTid = mConfigurationManager->GetConnectionStateTid();
    config.tokenRenewalHorizon = static_cast<std::int32_t>(mConfigurationManager->GetTokenExpiryHorizon()) +
                                 static_cast<std::int32_t>(mConfigurationManager->GetTokenExpiryCheckPeriod());
    config.expiryCheckPeriodMs = static_cast<std::int32_t>(mConfigurationManager->GetTokenExpiryCheckPeriod()) * 1000;
    config.retryDelay = mConfigurationManager->GetBackendErrorRetryDelay();
    config.secondRetryDelay = mConfigurationManager->GetBackendErrorRetryDelay();
    config.retryCount = mConfigurationManager->GetBackendErrorRetryCount();
    config.secondRetryCount = mConfigurationManager->GetBackendErrorRetryCount();
    return config;
}

OrnalControllerConfig Sarvind::GetOrnalControllerConfig() const {
    OrnalControllerConfig config;
    config.svndZephPrefix = mConfigurationManager->GetSvndZephPrefix();
    config.veskarOnlineFqn = mConfigurationManager->GetVeskarOnlineFqn();
    config.sarvindPort = mConfigurationManager->GetSarvindPort();
    config.factoryResetPort = mConfigurationManager->GetFactoryResetPort();
    config.refreshTokenMgmtPort = mConfigurationManager->GetRefreshTokenMgmtPort();
    config.tokenExpiryHorizon = mConfigurationManager->GetTokenExpiryHorizon();
    config.deleteRequestLimit = mConfigurationManager->GetDeleteRequestLimit();
    config.skipFqnCheck = mConfigurationManager->GetSkipFqnCheck();
    // The start, and with it the event dispatcher and the backend road,
    // does not wait for the registry's answers.
    config.registerInBackground = true;
    return config;
}

void Sarvind::ProcessLifecycleAdapterTerminate() {
    // Terminating before the line says so: a state request that comes after
    // the line is never confirmed.
    const bool already = mIsTerminating.exchange(true, std::memory_order_acq_rel);
    LUMOLogging::LogInfo("Sarvind received ProcessLifecycleAdapterTerminate");
    if (already) {
        return;
    }
    RequestStopWhenAttached();
}

int Sarvind::ProcessLifecycleAdapterGetHealthStatus() {
    LUMOLogging::LogInfo("Sarvind received health status inquiry");
    if (!mOrnalController) {
        return 0;
    }
    return mOrnalController->CheckHealthStatus() ? 0 : 1;
}

void Sarvind::ProcessLifecycleAdapterEnterState(ProcessState state, unsigned int sequence) {
    LUMOLogging::LogInfo(LUMOLogEntry("ProcessLifecycleAdapterEnterState: state: ")
                         << static_cast<int>(state));
    if (mIsTerminating.load(std::memory_order_acquire)) {
        return;
    }
    std::lock_guard<std::mutex> lock(mStateMutex);
    switch (state) {
    case ProcessState::kPrepSD:
        // A repeated request replaces the number that will be confirmed.
        mStateRequestSequence = sequence;
        if (mIsPrepareForShutdown) {
            return;
        }
        mOrnalController->PlaStateChanged(PREP_SHUTDOWN);
        mBackendFsm->PrepareForShutdown();
        // The completion runs later on the storage's worker; the count is
        // raised before this lock is released, so it always sees it.
        mSecureStorage->PrepareForShutdown([this] { ReadyForShutdown(); });
        ++mPendingShutdownCount;
        mIsPrepareForShutdown = true;
        return;
    case ProcessState::kOn:
        mSecureStorage->ReturnToRunning();
        mBackendFsm->ReturnToRunning();
        mOrnalController->PlaStateChanged(ON);
        mIsPrepareForShutdown = false;
        LUMOLogging::LogDebug("ProcessLifecycleAdapterEnterState: notify kOn state");
        mLifecycleAdapter.StateChanged(ProcessState::kOn, sequence);
        return;
    }
    LUMOLogging::LogInfo("ProcessLifecycleAdapterEnterState: Invalid state");
}

void Sarvind::ReadyForShutdown() {
    LUMOLogging::LogDebug("ReadyForShutdown");
    std::lock_guard<std::mutex> lock(mStateMutex);
    --mPendingShutdownCount;
    if (mPendingShutdownCount != 0) {
        return;
    }
    if (mIsPrepareForShutdown) {
        LUMOLogging::LogDebug("ReadyForShutdown: notify PrepSD state");
        mLifecycleAdapter.StateChanged(ProcessState::kPrepSD, mStateRequestSequence);
        mIsPrepareForShutdown = false;
    }
    mStateRequestSequence = 0;
}

}  // namespace sarvind
