#include "ClientServiceBase.h"

#include "OrnalLogger.h"
#include "TolmDataObjects_TOLM/Vehicleusermanagement.h"
#include "tolm/TolmServiceConfigurations.h"
#include "tolm/TolmServiceRegistry.h"
#include "tolmutil/PocoHttpSessionFactory.h"
#include "tolmutil/SingleThreadAsyncTaskExecutor.h"

#include <chrono>
#include <future>

namespace sarvind {
namespace vum_client {

namespace {

constexpr std::chrono::milliseconds kWatchdogPingInterval(1000);
constexpr std::chrono::milliseconds kWatchdogPongTimeout(1000);
constexpr auto kDrainLimit = std::chrono::seconds(5);

// Lets the executor run what is queued so far (bounded): the stopped
// registry's client ends itself with a task on the callback executor, and a
// registry client that never ends keeps itself and its manager alive. The
// task holds the promise's only reference: an executor that drops it
// unrun breaks the promise, which ends the wait at once.
void Drain(const std::shared_ptr<tolmutil::ITaskExecutor>& executor) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    executor->add([done = std::move(done)] { done->set_value(); }, "VUM set-up drain");
    finished.wait_for(kDrainLimit);
}

std::shared_ptr<tolmutil::ITaskExecutor> MakeSingleThreadExecutor(const std::string& name,
                                                                  std::unique_ptr<tolmutil::ILogger> logger) {
    return std::make_shared<tolmutil::SingleThreadAsyncTaskExecutor>(name, std::move(logger));
}

}  // namespace

ClientServiceBase::ClientServiceBase(std::string registryUri, ExecutorFactory makeExecutor)
    : mRegistryUri(std::move(registryUri)),
      mMakeExecutor(makeExecutor ? std::move(makeExecutor) : ExecutorFactory(MakeSingleThreadExecutor)) {}

ClientServiceBase::~ClientServiceBase() { TearDownJorrin(); }

// The set-up counts as in place only once every member is built: a failure
// part-way undoes what was built and passes the error on, so that no
// tear-down later meets a half-built set-up.
void ClientServiceBase::SetupJorrin() {
    if (mStarted) {
        return;
    }
    try {
        const std::string& serviceName = tolmobjects_TOLM::VehicleusermanagementService::getServiceName();
        mLoggerFactory = std::make_shared<OrnalLoggerFactory>();
        mWebsocketManagerFactory = std::make_shared<tolm::DefaultWebsocketManagerFactory>();
        mTpAccessFactory =
            std::make_shared<tolm::HttpAccessFactory>(std::make_shared<tolmutil::PocoHttpSessionFactory>());
        mConfigManager = std::make_shared<tolm::ConfigManager>();
        mConfigManager->setDefaultConfig(
            tolm::ConfigManager::ServiceConfig("", "/", true, kWatchdogPingInterval, kWatchdogPongTimeout, false));

        mTolmExecutor = mMakeExecutor("tolmExecutor", mLoggerFactory->createLogger("TolmExecutor"));
        mTolmExecutor->start();
        mHttpExecutor = mMakeExecutor("httpExecutor", mLoggerFactory->createLogger("HttpExecutor"));
        mHttpExecutor->start();

        tolm::TolmServiceRegistry::Settings settings;
        settings.mode = tolm::TolmServiceRegistry::DYNAMIC_ONLY;
        settings.registryUri = mRegistryUri;
        settings.avoidRedirect = false;
        settings.servicesSubscriptionFilter = {serviceName};
        auto serviceSettings = std::make_shared<tolm::TolmServiceConfigurations::Settings>();
        serviceSettings->emplace(serviceName, tolm::TolmServiceConfigurations::ServiceSetting(
                                                  true, kWatchdogPingInterval, kWatchdogPongTimeout));

        mServiceRegistry = std::make_shared<tolm::TolmServiceRegistry>(mWebsocketManagerFactory, mConfigManager,
                                                                       mLoggerFactory, mTpAccessFactory,
                                                                       mTolmExecutor, mHttpExecutor, settings,
                                                                       serviceSettings);
        mElementRegistry = std::make_shared<tolm::ElementRegistry>(
            mServiceRegistry, std::shared_ptr<tolmutil::ILogger>(mLoggerFactory->createLogger("ElementRegistry")));
    } catch (...) {
        Release();
        throw;
    }
    mStarted = true;
}

std::shared_ptr<tolm::TolmClientServices> ClientServiceBase::GetClientServices() {
    SetupJorrin();
    return std::make_shared<tolm::TolmClientServices>(
        tolmobjects_TOLM::VehicleusermanagementService::getServiceName(), mServiceRegistry, mLoggerFactory,
        mElementRegistry, std::make_shared<const tolm::TolmClientServices::ClientSettings>(), nullptr);
}

void ClientServiceBase::TearDownJorrin() {
    if (!mStarted.exchange(false)) {
        return;
    }
    Release();
}

void ClientServiceBase::Release() {
    // Every REST exchange (the registry's resolution of the users service
    // among them) ends first, at once, whatever the server does: the drain
    // and the executors' stops below wait for tasks that may be in one.
    if (mTpAccessFactory) {
        mTpAccessFactory->closeAllSessions();
    }
    if (mElementRegistry) {
        mElementRegistry->unsubscribeFromAll();
    }
    if (mServiceRegistry) {
        mServiceRegistry->stop();
        // The registry exists only over running executors.
        Drain(mTolmExecutor);
    }
    if (mWebsocketManagerFactory) {
        mWebsocketManagerFactory->stopAndClearAll();
    }
    if (mTolmExecutor) {
        mTolmExecutor->stopAndClear();
    }
    if (mHttpExecutor) {
        mHttpExecutor->stopAndClear();
    }
    mElementRegistry.reset();
    mServiceRegistry.reset();
    // Disconnecting the managers and releasing the registries queue last
    // tasks on the stopped executors; they would never run, and they hold
    // shares of objects that hold the executors.
    if (mTolmExecutor) {
        mTolmExecutor->clear();
    }
    if (mHttpExecutor) {
        mHttpExecutor->clear();
    }
    mTolmExecutor.reset();
    mHttpExecutor.reset();
    mWebsocketManagerFactory.reset();
    mLoggerFactory.reset();
    mTpAccessFactory.reset();
    mConfigManager.reset();
}

}  // namespace vum_client
}  // namespace sarvind
