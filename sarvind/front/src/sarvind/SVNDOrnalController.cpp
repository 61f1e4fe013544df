/*
 * Builds the service's objects, connects them and takes them through start and stop. The
 * constructor puts the dispatcher and the bootstrap into the service locator and gives the HTTP
 * handlers one shared cache controller. SetupService then registers the callbacks, boots,
 * registers the handlers, launches the services and starts the cache controller; StopService stops
 * that controller first and shuts the bootstrap down last. Events from outside reach the same
 * cache controller through the interface getters.
 */
#include "SVNDOrnalController.h"

#include "sarvind/LocatorEntries.h"
#include "sarvind/OrnalCacheNotifier.h"
#include "sarvind/SVNDAuthenticator.h"
#include "sarvind/SVNDLogWrapper.h"
#include "sarvind/SVNDOemCallbacks.h"
#include "sarvind/SVNDSubscribeTrigger.h"

#include "Logging/Log.h"
#include "OEMInterface/OEMDispatcher.h"

#include <Poco/Exception.h>
#include <Poco/Message.h>

namespace sarvind {

namespace {

// Handed to the dispatcher with every callback; none of them reads it.
const char kCallbackContext = 0;

// Only registerInBackground comes from the configuration; whatever else the timing holds keeps its
// default.
ketral::SVNDServiceBootstrap::RegistryTiming RegistryTimingOf(const OrnalControllerConfig& config) {
    ketral::SVNDServiceBootstrap::RegistryTiming timing;
    timing.registerInBackground = config.registerInBackground;
    return timing;
}

// The cast drops the signature, so the compiler cannot notice a function registered under an id
// that is called with other arguments.
template <class Function>
const void* AsCallback(Function* function) {
    return reinterpret_cast<const void*>(function);
}

}  // namespace

std::shared_ptr<SVNDOrnalControllerIf> SVNDOrnalControllerIf::Create(TokenFetcherIf& tokenFetcher,
                                                                     storage::SecureStorageUpdateIf& storage,
                                                                     OrnalControllerConfig config) {
    return std::make_shared<SVNDOrnalController>(tokenFetcher, storage, std::move(config));
}

// An empty factory selects the built-in construction; a given one replaces it. The bootstrap
// factory sees the configuration while it is still complete, as its strings are moved out further
// down.
SVNDOrnalController::SVNDOrnalController(TokenFetcherIf& tokenFetcher, storage::SecureStorageUpdateIf& storage,
                                         OrnalControllerConfig config, const CacheControllerFactory& cacheController,
                                         const BootstrapFactory& bootstrap) {
    locator::Register(Poco::SharedPtr<OEMInterface::OEMDispatcher>(new OEMInterface::OEMDispatcher()));
    Poco::SharedPtr<ketral::SVNDServiceBootstrap> bootCtl =
        bootstrap ? bootstrap(config)
                  : Poco::SharedPtr<ketral::SVNDServiceBootstrap>(new ketral::SVNDServiceBootstrap(
                        config.sarvindPort, config.factoryResetPort, config.refreshTokenMgmtPort,
                        RegistryTimingOf(config)));
    locator::Register(bootCtl);

    // Created before the cache controller because both ways of building that controller take the
    // notifier.
    mCacheNotifier = std::make_shared<OrnalCacheNotifier>();
    mCacheController =
        cacheController
            ? cacheController(mCacheNotifier)
            : std::make_shared<CacheController>(mCacheNotifier, tokenFetcher, storage,
                                                CacheControllerConfig{config.tokenExpiryHorizon, config.deleteRequestLimit});
    mRequestHandler = new SVNDRequestHandler();
    mRequestHandler->SetCallbacks(mCacheController);
    mFactoryResetHandler = new SVNDFactoryResetHandler();
    mFactoryResetHandler->SetCallbacks(mCacheController);
    // Moves both strings out of config, so code added below must not read them from there.
    mAuthenticator = new SVNDAuthenticator(
        SVNDAuthenticator::AuthenticatorConfig{std::move(config.svndZephPrefix), std::move(config.veskarOnlineFqn)});
    mRefreshTokenMgmtHandler = new RefreshTokenMgmtHandler();
    mRefreshTokenMgmtHandler->SetCallbacks(mCacheController);
}

// Undoes the log attachment and the two locator entries of the constructor, then drops the
// members.
SVNDOrnalController::~SVNDOrnalController() {
    // Through the dispatcher, its lines stop reaching the log here too.
    if (mFrameworkLogAttached.exchange(false)) {
        DetachFrameworkLog();
    }
    locator::Remove<OEMInterface::OEMDispatcher>();
    // Destroys the bootstrap unless someone else still holds it; its
    // destructor shuts it down.
    locator::Remove<ketral::SVNDServiceBootstrap>();
    // These resets only give up this object's references. The factory reset handler shares
    // ownership of the cache controller, for example, so the controller lives on until its last
    // holder lets go.
    mCacheNotifier.reset();
    mCacheController.reset();
    mRefreshTokenMgmtHandler.reset();
    mAuthenticator.reset();
    mFactoryResetHandler.reset();
    mRequestHandler.reset();
}

// Looked up on each call instead of being kept in a member: a reference held here would keep the
// bootstrap alive after the destructor removes its locator entry.
Poco::SharedPtr<ketral::SVNDServiceBootstrap> SVNDOrnalController::GetBootCtl() const {
    return ApplicationServices::getService<ketral::SVNDServiceBootstrap>();
}

// Turns a missing bootstrap into an exception, so that callers can use the result without a null
// check of their own.
static Poco::SharedPtr<ketral::SVNDServiceBootstrap> Required(Poco::SharedPtr<ketral::SVNDServiceBootstrap> bootCtl) {
    if (!bootCtl) {
        throw Poco::NullPointerException("SVNDServiceBootstrap service not found");
    }
    return bootCtl;
}

// Returns false when a step reports failure, and throws when the dispatcher or the bootstrap is
// not in the locator. Once Bootup has succeeded, the later failure paths remove the handlers and
// shut the bootstrap down again.
bool SVNDOrnalController::SetupService() {
    Logging::Log::ConfigureLogging("Sarvind");
    Logging::Log::SetLogLevel(Poco::Message::PRIO_INFORMATION, "Sarvind");
    // Comes before Bootup so that the callbacks are already in place while the framework boots.
    RegisterCallbacks();
    if (!Required(GetBootCtl())->Bootup()) {
        SVNDLogWrapper::LogE("BootUp failed");
        return false;
    }
    SetupSubscribeHandler();
    if (!RegisterHttpServices()) {
        // Registration may have stopped halfway, so removal is requested for all the handlers,
        // whichever of them got in.
        UnregisterHttpServices();
        Required(GetBootCtl())->Shutdown();
        return false;
    }
    // Done before the launch, so that the reset data is initialised before the services are
    // started.
    mCacheController->InitFactoryResetData();
    if (!Required(GetBootCtl())->LaunchServices()) {
        UnregisterHttpServices();
        Required(GetBootCtl())->Shutdown();
        return false;
    }
    // Last, after nothing else can fail; that is why the failure paths above need no Stop.
    mCacheController->Start();
    return true;
}

// The result is that of the bootstrap's shutdown alone. The handlers leave the locator but stay
// alive in the members.
bool SVNDOrnalController::StopService() {
    mCacheController->Stop();
    UnregisterHttpServices();
    return Required(GetBootCtl())->Shutdown();
}

void SVNDOrnalController::PlaStateChanged(PlaProcessState state) {
    mCacheController->PlaStateChanged(state);
}

bool SVNDOrnalController::CheckHealthStatus() {
    return mCacheController->CheckHealthStatus();
}

// This getter and the three after it return the same cache controller under different interfaces.
// The references do not extend its life, so they must not be used after this object is gone.
CacheUpdateIf& SVNDOrnalController::GetCacheUpdateIf() const {
    return *mCacheController;
}

storage::SecureStorageCallbackIf& SVNDOrnalController::GetSecureStorageCallbackIf() const {
    return *mCacheController;
}

vum_client::VehicleUserMgmtCallbackIf& SVNDOrnalController::GetVehicleUserMgmtCallbackIf() const {
    return *mCacheController;
}

oid_scope::OidScopeCallbackIf& SVNDOrnalController::GetOidScopeCallbackIf() const {
    return *mCacheController;
}

void SVNDOrnalController::RegisterCallbacks() const {
    Poco::SharedPtr<OEMInterface::OEMDispatcher> dispatcher =
        ApplicationServices::getService<OEMInterface::OEMDispatcher>();
    if (!dispatcher) {
        throw Poco::NullPointerException("OEMDispatcher service not found");
    }
    // Each id gets a function of the signature the dispatcher calls it with.
    const void* context = &kCallbackContext;
    dispatcher->registerCallback(ORNAL_CB_LOG_MESSAGE, context, AsCallback(&OEMLoggerCallback));
    // The forwarder counts attachments, and the destructor detaches once. The exchange keeps the
    // two balanced: a second SetupService finds the flag already true and does not attach again.
    if (!mFrameworkLogAttached.exchange(true)) {
        AttachFrameworkLog();
    }
    dispatcher->registerCallback(ORNAL_CB_SYNC_REQUEST, context, AsCallback(&SyncRequestCallback));
    // From here on the callbacks are stubs: IPC and NVM commands are answered with a failure,
    // while binary logs, log events and notifications are dropped.
    dispatcher->registerCallback(ORNAL_CB_IPC_ACQUIRE_MESSAGE_BUFFER, context, AsCallback(&NoIpcBufferCallback));
    dispatcher->registerCallback(ORNAL_CB_IPC_SEND_MESSAGE, context, AsCallback(&NoIpcSendCallback));
    dispatcher->registerCallback(ORNAL_CB_LOG_BINARY, context, AsCallback(&NoLogBinaryCallback));
    dispatcher->registerCallback(ORNAL_CB_LOG_EVENT, context, AsCallback(&NoLogEventCallback));
    dispatcher->registerCallback(ORNAL_CB_NVM_COMMAND, context, AsCallback(&NoNvmCommandCallback));
    dispatcher->registerCallback(ORNAL_CB_NVM_CHANGE, context, AsCallback(&NoEventCallback));
    dispatcher->registerCallback(ORNAL_CB_NVM_RESULT, context, AsCallback(&NoEventCallback));
    dispatcher->registerCallback(ORNAL_CB_SEND_EVENT, context, AsCallback(&NoEventCallback));
}

// A missing trigger is only logged, and SetupService carries on without the cache controller being
// connected to it.
void SVNDOrnalController::SetupSubscribeHandler() const {
    Poco::SharedPtr<SVNDSubscribeTrigger> trigger = ApplicationServices::getService<SVNDSubscribeTrigger>();
    if (!trigger) {
        SVNDLogWrapper::LogE("SVNDSubscribeTrigger service not found");
        return;
    }
    trigger->SetCallbacks(mCacheController);
}

// Stops at the first failure and leaves the earlier entries in place. If the third registration
// fails, two remain, and the caller has to clear them with UnregisterHttpServices.
bool SVNDOrnalController::RegisterHttpServices() const {
    if (!locator::Register(mAuthenticator)) {
        SVNDLogWrapper::LogE("Failed to register SVNDAuthenticator");
        return false;
    }
    if (!locator::Register(mRequestHandler)) {
        SVNDLogWrapper::LogE("Failed to register SVNDRequestHandler");
        return false;
    }
    if (!locator::Register(mFactoryResetHandler)) {
        SVNDLogWrapper::LogE("Failed to register SVNDFactoryResetHandler");
        return false;
    }
    if (!locator::Register(mRefreshTokenMgmtHandler)) {
        SVNDLogWrapper::LogE("Failed to register RefreshTokenMgmtHandler");
        return false;
    }
    return true;
}

void SVNDOrnalController::UnregisterHttpServices() const {
    locator::Remove<SVNDRequestHandler>();
    locator::Remove<SVNDFactoryResetHandler>();
    // Removed under its interface type, the one by which FindAuthenticator looks it up.
    locator::Remove<SVNDAuthenticatorIf>();
    locator::Remove<RefreshTokenMgmtHandler>();
}

}  // namespace sarvind
