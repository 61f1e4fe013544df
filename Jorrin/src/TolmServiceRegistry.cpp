/*
 * Connects listeners to services found in static configuration, through a registry service, or by
 * trying the first and then the second, depending on the mode. The public class forwards to a
 * shared Core. There addStatic opens the websocket itself, while addDynamic passes the listener to
 * the handler that the constructor creates and starts. When a static connection is lost, the
 * listener is informed and registered again, and this goes on until stop clears isRunning.
 */
#include "tolm/TolmServiceRegistry.h"

#include "RequestLane.h"
#include "SourceLocation.h"

#include "tolm/ServiceRegistryClientHandler.h"
#include "tolm/TolmAccessor.h"
#include "tolm/TolmClientServices.h"

#include <mutex>

#define REGISTRY_LOCATION TOLM_LOCATION("Jorrin/src/TolmServiceRegistry")

namespace tolm {

// What the registry's notifications need, shared so that they can hold it
// weakly: a notification that comes after the registry is gone does nothing.
class TolmServiceRegistry::Core : public std::enable_shared_from_this<TolmServiceRegistry::Core> {
public:
    void addServiceListener(const std::string& name, const UntypedServiceListener& listener, ServiceFactory factory);
    void addStatic(const std::string& name, const UntypedServiceListener& listener, ServiceFactory factory);
    void addDynamic(const std::string& name, const UntypedServiceListener& listener, ServiceFactory factory);
    void stop();
    // The answer is a snapshot: the lock is released on return, so stop may run directly
    // afterwards.
    bool running() {
        std::lock_guard<std::mutex> lock(mutex);
        return isRunning;
    }

    std::shared_ptr<IConfigManager> configManager;
    std::shared_ptr<ITpAccessFactory> tpAccessFactory;
    std::shared_ptr<IWebsocketManagerFactory> websocketManagerFactory;
    std::shared_ptr<tolmutil::StreamingLogger> logger;
    std::shared_ptr<tolmutil::LoggerFactory> loggerFactory;
    std::shared_ptr<tolmutil::ITaskExecutor> callbackExecutor;
    std::shared_ptr<tolmutil::ITaskExecutor> requestExecutor;
    // Guards isRunning only; never held while calling out.
    std::mutex mutex;
    // Starts as true and is only ever cleared, so a stopped registry cannot be started again.
    bool isRunning = true;
    // Stays null in static-only mode, where the constructor returns before creating it, so
    // addDynamic and stop test it first.
    std::shared_ptr<ServiceRegistryClientHandler> handler;
    Settings settings;
};

TolmServiceRegistry::Settings::~Settings() = default;

TolmServiceRegistry::TolmServiceRegistry(std::shared_ptr<IWebsocketManagerFactory> websocketManagerFactory,
                                         std::shared_ptr<IConfigManager> configManager,
                                         std::shared_ptr<tolmutil::LoggerFactory> loggerFactory,
                                         std::shared_ptr<ITpAccessFactory> tpAccessFactory,
                                         std::shared_ptr<tolmutil::ITaskExecutor> callbackExecutor,
                                         std::shared_ptr<tolmutil::ITaskExecutor> requestExecutor,
                                         const Settings& settings,
                                         std::shared_ptr<const TolmServiceConfigurations::Settings> serviceSettings)
    : m_core(std::make_shared<Core>()) {
    Core& core = *m_core;
    core.configManager = std::move(configManager);
    core.tpAccessFactory = std::move(tpAccessFactory);
    core.websocketManagerFactory = std::move(websocketManagerFactory);
    core.loggerFactory = std::move(loggerFactory);
    core.callbackExecutor = std::move(callbackExecutor);
    core.requestExecutor = std::move(requestExecutor);
    // Uses the member because the parameter was moved from above. The factory must not be null, as
    // it is needed at once.
    std::shared_ptr<tolmutil::ILogger> base(core.loggerFactory->createLogger(JorrinLoggingClassifier::FACILITY_JORRIN));
    core.logger = std::make_shared<tolmutil::StreamingLogger>(
        base->getSubFacilityLogger(JorrinLoggingClassifier::SUB_FACILITY_SERVICE_REGISTRY));
    core.settings = settings;

    std::shared_ptr<IConfigManager> staticConfig;
    switch (core.settings.mode) {
    case STATIC_ONLY:
        core.logger->logInfo() << REGISTRY_LOCATION << "using static mode only";
        return;
    case DYNAMIC_ONLY:
        core.logger->logInfo() << REGISTRY_LOCATION << "using dynamic mode only";
        // No static configuration: the registry service's whole list counts.
        break;
    case STATIC_BEFORE_DYNAMIC:
        core.logger->logInfo() << REGISTRY_LOCATION << "using static before dynamic";
        staticConfig = core.configManager;
        break;
    default:
        // A value outside the three modes leaves the handler null, and Core::addServiceListener
        // ignores listeners in that case.
        return;
    }
    core.handler = std::make_shared<ServiceRegistryClientHandler>(
        core.settings.registryUri, core.settings.servicesSubscriptionFilter, core.callbackExecutor,
        core.loggerFactory, core.logger, staticConfig, std::move(serviceSettings), core.websocketManagerFactory,
        core.tpAccessFactory);
    // These setters come before start so that the handler begins with its complete configuration.
    core.handler->setAvoidRedirect(core.settings.avoidRedirect);
    core.handler->setServicesFilterFunction(core.settings.servicesFilterFunction);
    core.handler->setRootSubscriptionUpdateLimit(core.settings.rootSubscriptionUpdateLimit);
    core.handler->setRootSubscriptionClusters(core.settings.rootSubscriptionClusters);
    core.handler->start();
}

// Stops explicitly, since a callback that has just locked its weak pointer can keep Core alive a
// little longer than the registry.
TolmServiceRegistry::~TolmServiceRegistry() { stop(); }

void TolmServiceRegistry::addServiceListener(const std::string& serviceName, const UntypedServiceListener& listener,
                                             ServiceFactory factory) {
    m_core->addServiceListener(serviceName, listener, std::move(factory));
}

void TolmServiceRegistry::stop() { m_core->stop(); }

// Takes the static path whatever the mode is. With STATIC_BEFORE_DYNAMIC a service unknown to the
// configuration is still passed on to the dynamic path.
void TolmServiceRegistry::addServiceListenerStatic(const std::string& serviceName,
                                                   const UntypedServiceListener& listener, ServiceFactory factory) {
    m_core->addStatic(serviceName, listener, std::move(factory));
}

// Has no effect when there is no handler, as in static-only mode.
void TolmServiceRegistry::addServiceListenerDynamic(const std::string& serviceName,
                                                    const UntypedServiceListener& listener, ServiceFactory factory) {
    m_core->addDynamic(serviceName, listener, std::move(factory));
}

// The match is exact, so "static" selects STATIC_ONLY, while "Static" or an empty text gives
// defaultMode.
TolmServiceRegistry::Mode TolmServiceRegistry::str2mode(const std::string& text, Mode defaultMode) {
    if (text == STR_MODE_STATIC_ONLY) {
        return STATIC_ONLY;
    }
    if (text == STR_MODE_DYNAMIC_ONLY) {
        return DYNAMIC_ONLY;
    }
    if (text == STR_MODE_STATIC_BEFORE_DYNAMIC) {
        return STATIC_BEFORE_DYNAMIC;
    }
    return defaultMode;
}

TolmServiceRegistry::Mode TolmServiceRegistry::getMode() const { return m_core->settings.mode; }

std::shared_ptr<ServiceRegistryClientHandler> TolmServiceRegistry::getHandler() const { return m_core->handler; }

void TolmServiceRegistry::Core::addServiceListener(const std::string& name, const UntypedServiceListener& listener,
                                                   ServiceFactory factory) {
    switch (settings.mode) {
    case DYNAMIC_ONLY:
        addDynamic(name, listener, std::move(factory));
        return;
    case STATIC_ONLY:
    // Both modes share this path because addStatic itself switches to the registry service when
    // the combined mode needs it.
    case STATIC_BEFORE_DYNAMIC:
        addStatic(name, listener, std::move(factory));
        return;
    default:
        return;
    }
}

void TolmServiceRegistry::Core::addStatic(const std::string& name, const UntypedServiceListener& listener,
                                          ServiceFactory factory) {
    logger->logInfo() << REGISTRY_LOCATION << " service=" << name;
    // Ends the reconnect cycle: the disconnect callback below registers the listener again, and
    // after stop that attempt returns here.
    if (!running()) {
        return;
    }
    // Only the combined mode asks whether the service is configured; in static-only mode the
    // configuration is used without this check.
    if (settings.mode == STATIC_BEFORE_DYNAMIC) {
        if (!configManager->isServiceConfigurationKnown(name)) {
            logger->logTrace() << REGISTRY_LOCATION << "service=" << name
                               << " is unknown to static configuration, using service registry instead";
            addDynamic(name, listener, std::move(factory));
            return;
        }
        logger->logTrace() << REGISTRY_LOCATION << "service=" << name << " is known to static configuration";
    }
    const auto record = configManager->getServiceConfiguration(name);
    auto manager = websocketManagerFactory->createWebsocketManager(record, callbackExecutor, loggerFactory);
    // Without a websocket manager, or without an access object below, the listener is neither
    // connected nor notified.
    if (!manager) {
        return;
    }
    auto access = tpAccessFactory->createTpAccess(name, configManager, loggerFactory);
    if (!access) {
        logger->logError() << REGISTRY_LOCATION << "tpAccess cannot be created for service=" << name;
        return;
    }
    auto accessor = std::make_shared<TolmAccessor>(name, loggerFactory, callbackExecutor,
                                                   requestLane(requestExecutor, record.serverBaseUri), access);
    // The connect callback holds this handle, so the service object lives at least as long as the
    // manager keeps that callback.
    std::shared_ptr<Service> handle(factory(accessor, manager));
    const UntypedServiceListener connectedListener = listener;
    // shared_from_this requires Core to be owned by a shared_ptr, which the registry's constructor
    // ensures with make_shared.
    std::weak_ptr<Core> weak = shared_from_this();
    manager->connectToWebsocketAndThen(
        [connectedListener, handle] { connectedListener.serviceAvailable(handle); },
        [weak, listener, name, factory] {
            // The locked pointer keeps Core alive until the callback ends, even if the registry is
            // destroyed between two of its steps.
            auto core = weak.lock();
            if (!core) {
                return;
            }
            // The order matters: the access factory learns of the disconnect before the new
            // registration asks it for access to the same service, and the listener hears of the
            // loss before it can be told of a new connection.
            core->tpAccessFactory->serviceDisconnected(name, core->configManager);
            listener.serviceUnavailable();
            // Goes through the mode choice again. The factory was captured by copy, so each
            // reconnect can build a new service object from it.
            core->addServiceListener(name, listener, factory);
        });
}

// The callback executor and the request executor are both passed on, so the handler can schedule
// work for this listener as it needs.
void TolmServiceRegistry::Core::addDynamic(const std::string& name, const UntypedServiceListener& listener,
                                           ServiceFactory factory) {
    if (handler) {
        handler->addServiceListener(name, listener, callbackExecutor, requestExecutor, std::move(factory));
    }
}

// Runs again from the registry's destructor after an explicit stop, so the handler's stop has to
// accept a second call.
void TolmServiceRegistry::Core::stop() {
    {
        // The flag is cleared before the handler is stopped, so a disconnect that arrives
        // meanwhile does not register its listener again. The lock ends with this block because a
        // callback during the handler's stop may call running, which would block on the same
        // mutex.
        std::lock_guard<std::mutex> lock(mutex);
        isRunning = false;
    }
    if (handler) {
        handler->stop();
    }
}

}  // namespace tolm
