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
// registry client that never ends keeps itself and its manager alive.
void Drain(const std::shared_ptr<tolmutil::ITaskExecutor>& executor) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    executor->add([done] { done->set_value(); }, "VUM set-up drain");
    finished.wait_for(kDrainLimit);
}

}  // namespace

ClientServiceBase::ClientServiceBase(std::string registryUri) : mRegistryUri(std::move(registryUri)) {}

ClientServiceBase::~ClientServiceBase() { TearDownJorrin(); }

void ClientServiceBase::SetupJorrin() {
    if (mStarted.exchange(true)) {
        return;
    }
    const std::string& serviceName = tolmobjects_TOLM::VehicleusermanagementService::getServiceName();
    mLoggerFactory = std::make_shared<OrnalLoggerFactory>();
    mWebsocketManagerFactory = std::make_shared<tolm::DefaultWebsocketManagerFactory>();
    mTpAccessFactory = std::make_shared<tolm::HttpAccessFactory>(std::make_shared<tolmutil::PocoHttpSessionFactory>());
    mConfigManager = std::make_shared<tolm::ConfigManager>();
    mConfigManager->setDefaultConfig(
        tolm::ConfigManager::ServiceConfig("", "/", true, kWatchdogPingInterval, kWatchdogPongTimeout, false));

    auto tolmExecutor = std::make_shared<tolmutil::SingleThreadAsyncTaskExecutor>(
        "tolmExecutor", mLoggerFactory->createLogger("TolmExecutor"));
    mTolmExecutor = tolmExecutor;
    mTolmExecutor->start();
    auto httpExecutor = std::make_shared<tolmutil::SingleThreadAsyncTaskExecutor>(
        "httpExecutor", mLoggerFactory->createLogger("HttpExecutor"));
    mHttpExecutor = httpExecutor;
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
                                                                   mLoggerFactory, mTpAccessFactory, mTolmExecutor,
                                                                   mHttpExecutor, settings, serviceSettings);
    mElementRegistry = std::make_shared<tolm::ElementRegistry>(
        mServiceRegistry, std::shared_ptr<tolmutil::ILogger>(mLoggerFactory->createLogger("ElementRegistry")));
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
    mElementRegistry->unsubscribeFromAll();
    mServiceRegistry->stop();
    Drain(mTolmExecutor);
    mWebsocketManagerFactory->stopAndClearAll();
    mTolmExecutor->stopAndClear();
    mHttpExecutor->stopAndClear();
    mElementRegistry.reset();
    mServiceRegistry.reset();
    // Disconnecting the managers and releasing the registries queue last
    // tasks on the stopped executors; they would never run, and they hold
    // shares of objects that hold the executors.
    mTolmExecutor->clear();
    mHttpExecutor->clear();
    mTolmExecutor.reset();
    mHttpExecutor.reset();
    mWebsocketManagerFactory.reset();
    mLoggerFactory.reset();
    mTpAccessFactory.reset();
    mConfigManager.reset();
}

}  // namespace vum_client
}  // namespace sarvind
