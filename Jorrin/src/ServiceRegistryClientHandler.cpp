#include "tolm/ServiceRegistryClientHandler.h"

#include "RequestLane.h"
#include "SourceLocation.h"

#include "tolm/DefaultWebsocketManager2.h"
#include "tolm/TolmAccessor.h"
#include "tolmutil/BMetricsLogger.h"

#include <algorithm>
#include <exception>
#include <system_error>

#define HANDLER_LOCATION TOLM_LOCATION("Jorrin/src/ServiceRegistryClientHandler")

namespace tolm {

namespace {

// Whether both lists hold the service in the same place (host, port and
// path as the registry listed them, both unresolved).
bool samePlace(const TolmServiceConfigurations& asked, const TolmServiceConfigurations& now,
               const std::string& name) {
    if (!asked.isServiceConfigurationKnown(name) || !now.isServiceConfigurationKnown(name)) {
        return false;
    }
    const auto before = asked.findService(name);
    const auto after = now.findService(name);
    return *before == *after && before->getPath() == after->getPath();
}

std::string performanceName() {
    std::string prefix = DefaultWebsocketManager2::getSubscriptionEventPrefix();
    if (!prefix.empty() && prefix.back() == '_') {
        prefix.pop_back();
    }
    return prefix;
}

}  // namespace

// A registry that answers again within a second or two (a restart, a
// moment of load) is asked again soon; one that keeps failing is asked at
// most about four times a minute per service.
const std::chrono::milliseconds ServiceRegistryClientHandler::RESOLUTION_RETRY_FIRST{1000};
const std::chrono::milliseconds ServiceRegistryClientHandler::RESOLUTION_RETRY_CAP{16000};

ServiceRegistryClientHandler::ServiceRegistryClientHandler(
    const std::string& registryUri, std::shared_ptr<tolmutil::ITaskExecutor> executor,
    std::shared_ptr<tolmutil::LoggerFactory> loggerFactory, std::shared_ptr<tolmutil::StreamingLogger> logger,
    std::shared_ptr<const Settings> serviceSettings, std::shared_ptr<IWebsocketManagerFactory> websocketManagerFactory,
    std::shared_ptr<ITpAccessFactory> tpAccessFactory)
    : m_registryUri(registryUri),
      m_logger(std::move(logger)),
      m_loggerFactory(std::move(loggerFactory)),
      m_executor(std::move(executor)),
      m_registryClient(std::make_shared<ServiceRegistryClient>(m_executor, m_loggerFactory, std::move(serviceSettings))),
      m_websocketManagerFactory(std::move(websocketManagerFactory)),
      m_tpAccessFactory(std::move(tpAccessFactory)),
      m_performanceName(performanceName()) {}

ServiceRegistryClientHandler::ServiceRegistryClientHandler(
    const std::string& registryUri, const std::vector<std::string>& serviceNames,
    std::shared_ptr<tolmutil::ITaskExecutor> executor, std::shared_ptr<tolmutil::LoggerFactory> loggerFactory,
    std::shared_ptr<tolmutil::StreamingLogger> logger, std::shared_ptr<const Settings> serviceSettings,
    std::shared_ptr<IWebsocketManagerFactory> websocketManagerFactory, std::shared_ptr<ITpAccessFactory> tpAccessFactory)
    : ServiceRegistryClientHandler(registryUri, std::move(executor), std::move(loggerFactory), std::move(logger),
                                   std::move(serviceSettings), std::move(websocketManagerFactory),
                                   std::move(tpAccessFactory)) {
    m_registryClient->setServicesSubscriptionFilter(serviceNames);
}

ServiceRegistryClientHandler::ServiceRegistryClientHandler(
    const std::string& registryUri, const std::vector<std::string>& serviceNames,
    std::shared_ptr<tolmutil::ITaskExecutor> executor, std::shared_ptr<tolmutil::LoggerFactory> loggerFactory,
    std::shared_ptr<tolmutil::StreamingLogger> logger, std::shared_ptr<IConfigManager> staticConfigManager,
    std::shared_ptr<const Settings> serviceSettings, std::shared_ptr<IWebsocketManagerFactory> websocketManagerFactory,
    std::shared_ptr<ITpAccessFactory> tpAccessFactory)
    : ServiceRegistryClientHandler(registryUri, serviceNames, std::move(executor), std::move(loggerFactory),
                                   std::move(logger), std::move(serviceSettings), std::move(websocketManagerFactory),
                                   std::move(tpAccessFactory)) {
    m_registryClient->setStaticConfigManager(std::move(staticConfigManager));
}

ServiceRegistryClientHandler::~ServiceRegistryClientHandler() {
    m_running = false;
    // The client stops itself when its last holder lets it go: here, or the
    // stop task (which holds it while it runs on the executor) once it is
    // done. Stopping it here as well would run two stops at once.
    m_registryClient.reset();
}

void ServiceRegistryClientHandler::setAvoidRedirect(bool avoidRedirect) {
    m_avoidRedirect = avoidRedirect;
    m_logger->logInfo() << "avoidRedirect is " << (avoidRedirect ? "" : "not ") << "enabled";
}

void ServiceRegistryClientHandler::setServicesFilterFunction(ServiceRegistryClient::ServicesFilterFunction function) {
    m_servicesFilterFunction = std::move(function);
}

void ServiceRegistryClientHandler::setRootSubscriptionUpdateLimit(
    const tolmutil::Optional<std::chrono::milliseconds>& updateLimit) {
    m_rootSubscriptionUpdateLimit = updateLimit;
}

void ServiceRegistryClientHandler::setRootSubscriptionClusters(
    const std::vector<ServiceRegistryClient::RootSubscriptionCluster>& clusters) {
    m_registryClient->setRootSubscriptionClusters(clusters);
}

void ServiceRegistryClientHandler::start() {
    std::weak_ptr<ServiceRegistryClientHandler> weak = weak_from_this();
    m_executor->add(
        [weak] {
            if (auto handler = weak.lock()) {
                handler->startClient();
            }
        },
        "ServiceRegistryClientHandler start");
}

void ServiceRegistryClientHandler::startClient() {
    if (!m_running) {
        return;
    }
    m_registryClient->setServicesFilterFunction(m_servicesFilterFunction);
    m_registryClient->setRootSubscriptionUpdateLimit(m_rootSubscriptionUpdateLimit);
    std::weak_ptr<ServiceRegistryClientHandler> weak = weak_from_this();
    m_registryClient->start(
        m_registryUri, m_websocketManagerFactory, m_tpAccessFactory,
        [weak](ServiceRegistryClient& client) {
            if (auto handler = weak.lock()) {
                handler->onConnectionSuccessful(client);
            }
        },
        [weak](ServiceRegistryClient& client) {
            if (auto handler = weak.lock()) {
                handler->onConnectionClosed(client);
                handler->startClient();
            }
        },
        [weak](ServiceRegistryClient&, const TolmServiceConfigurations& services) {
            if (auto handler = weak.lock()) {
                handler->m_logger->logInfo() << "got new services from ServiceRegistry, count="
                                             << services.getServices().size();
                handler->onServicesUpdate(services);
            }
        });
}

void ServiceRegistryClientHandler::stop() {
    m_running = false;
    {
        // No further question is asked again. Joined here, also on the
        // executor: the timer's functions only post to it.
        std::lock_guard<std::mutex> lock(m_retryMutex);
        m_retryTimer.stop();
    }
    // The client is the executor's: its stop runs there, after whatever of
    // its callbacks is queued (those find the handler stopped).
    // Weak: a stopped executor that never runs the task keeps nothing alive
    // (the handler's destructor stops the client then).
    std::weak_ptr<ServiceRegistryClient> weak = m_registryClient;
    m_executor->add(
        [weak] {
            if (auto client = weak.lock()) {
                client->stop();
            }
        },
        "ServiceRegistryClientHandler stop");
}

void ServiceRegistryClientHandler::onConnectionSuccessful(ServiceRegistryClient&) {
    m_logger->logInfo() << "ServiceRegistry connected";
    logPerformanceMessage("ServiceRegistry connected");
}

void ServiceRegistryClientHandler::onConnectionClosed(ServiceRegistryClient&) {
    m_logger->logInfo() << "ServiceRegistry disconnected";
    logPerformanceMessage("ServiceRegistry disconnected");
    std::lock_guard<std::mutex> lock(m_mutex);
    m_currentList.reset();
}

std::shared_ptr<const TolmServiceConfigurations> ServiceRegistryClientHandler::currentList() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_currentList;
}

void ServiceRegistryClientHandler::onServicesUpdate(const TolmServiceConfigurations& services) {
    m_logger->logTrace() << "ServiceRegistryClientHandler onServicesUpdate called";
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_currentList = std::make_shared<const TolmServiceConfigurations>(services);
    }
    wireUnresolved();
}

void ServiceRegistryClientHandler::wireUnresolved(bool afterChange) {
    ++m_wiringPass;
    m_passAfterChange = afterChange;
    std::vector<std::shared_ptr<ServiceListener>> waiting;
    std::shared_ptr<const TolmServiceConfigurations> list;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        waiting.swap(m_unresolved);
        list = m_currentList;
    }
    // Wired without the lock: a listener's factory and callbacks are the
    // caller's. Only the executor changes the lists, so nothing is lost
    // meanwhile.
    std::vector<std::shared_ptr<ServiceListener>> wired;
    std::vector<std::shared_ptr<ServiceListener>> still;
    for (const auto& listener : waiting) {
        (wire(listener, list) ? wired : still).push_back(listener);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_resolved.insert(m_resolved.end(), wired.begin(), wired.end());
    // Listeners added while the lock was free stay after the older ones.
    still.insert(still.end(), m_unresolved.begin(), m_unresolved.end());
    m_unresolved.swap(still);
}

void ServiceRegistryClientHandler::addServiceListener(const std::string& serviceName,
                                                      const UntypedServiceListener& listener,
                                                      std::shared_ptr<tolmutil::ITaskExecutor> callbackExecutor,
                                                      std::shared_ptr<tolmutil::ITaskExecutor> requestExecutor,
                                                      ServiceFactory factory) {
    auto record = std::make_shared<ServiceListener>();
    record->serviceName = serviceName;
    record->connected = listener.serviceAvailable;
    record->disconnected = listener.serviceUnavailable;
    record->error = listener.error;
    record->callbackExecutor = std::move(callbackExecutor);
    record->requestExecutor = std::move(requestExecutor);
    record->factory = std::move(factory);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_unresolved.push_back(record);
    }
    // The wiring uses the registry client, which belongs to the executor.
    std::weak_ptr<ServiceRegistryClientHandler> weak = weak_from_this();
    m_executor->add(
        [weak] {
            if (auto handler = weak.lock()) {
                handler->wireUnresolved();
            }
        },
        "ServiceRegistryClientHandler addServiceListener");
}

bool ServiceRegistryClientHandler::wire(const std::shared_ptr<ServiceListener>& listener,
                                        const std::shared_ptr<const TolmServiceConfigurations>& list) {
    const std::string& name = listener->serviceName;
    m_logger->logTrace() << HANDLER_LOCATION << " addServiceListener service=" << name;
    if (!m_running || !list) {
        return false;
    }
    if (!list->isServiceConfigurationKnown(name)) {
        m_logger->logTrace() << HANDLER_LOCATION << "could not add service listener for service=" << name
                             << ", because service is unknown";
        return false;
    }
    auto entry = list->findService(name);
    if (!entry->isResolved()) {
        const auto asking = m_resolving.find(name);
        if (asking != m_resolving.end()) {
            // Wired when the registry's answer comes. A failed answer is
            // asked again when this wiring came after the question (a
            // registration or loss meanwhile), as it would have asked.
            if (m_passAfterChange && asking->second.pass != m_wiringPass) {
                asking->second.again = true;
            }
            return false;
        }
        const auto retry = m_retries.find(name);
        const bool holding = retry != m_retries.end() && retry->second.holding;
        if (holding && !m_passAfterChange) {
            // Its last question failed: asked again after the back-off, or
            // at the next change.
            m_logger->logTrace() << HANDLER_LOCATION << "waiting to ask again for service=" << name;
            return false;
        }
        if (auto access = m_registryClient->resolutionAccess(*entry, false, m_avoidRedirect)) {
            if (holding) {
                retry->second.holding = false;
            }
            askRegistry(name, access, listener->requestExecutor, list);
        }
    }
    if (!entry->isResolved()) {
        m_logger->logTrace() << HANDLER_LOCATION << "could not resolve service=" << name;
        return false;
    }
    const auto record = list->getServiceConfiguration(name);
    auto manager =
        m_websocketManagerFactory->createWebsocketManager(record, listener->callbackExecutor, m_loggerFactory);
    if (!manager) {
        m_logger->logError() << HANDLER_LOCATION << "websocketManager cannot be created for service=" << name;
        return false;
    }
    auto access = m_tpAccessFactory->createTpAccess(name, list, m_loggerFactory);
    if (!access) {
        m_logger->logError() << HANDLER_LOCATION << "tpAccess cannot be created for service=" << name;
        return false;
    }
    auto accessor = std::make_shared<TolmAccessor>(name, m_loggerFactory, listener->callbackExecutor,
                                                   requestLane(listener->requestExecutor, record.serverBaseUri),
                                                   access);
    std::shared_ptr<Service> handle(listener->factory(accessor, manager));
    std::weak_ptr<ServiceRegistryClientHandler> weak = weak_from_this();
    manager->connectToWebsocketAndThen([listener, handle] { listener->connected(handle); },
                                       [weak, listener] {
                                           auto handler = weak.lock();
                                           if (!handler) {
                                               return;
                                           }
                                           const std::string& lost = listener->serviceName;
                                           handler->m_logger->logInfo()
                                               << "websocket disconnected, serviceName=" << lost;
                                           handler->m_tpAccessFactory->serviceDisconnected(lost,
                                                                                           handler->currentList());
                                           listener->disconnected();
                                           handler->setServiceAsUnresolved(lost);
                                           // Wired again on the executor, which owns
                                           // the registry client.
                                           handler->m_executor->add(
                                               [weak] {
                                                   if (auto again = weak.lock()) {
                                                       again->wireUnresolved();
                                                   }
                                               },
                                               "ServiceRegistryClientHandler rewire");
                                       });
    return true;
}

void ServiceRegistryClientHandler::askRegistry(const std::string& name, const std::shared_ptr<ITpAccess>& access,
                                               const std::shared_ptr<tolmutil::ITaskExecutor>& requestExecutor,
                                               const std::shared_ptr<const TolmServiceConfigurations>& list) {
    if (!requestExecutor) {
        // No request executor to ask on: asked here, as before one was given.
        m_registryClient->resolveService(*list->findService(name), false, m_avoidRedirect);
        return;
    }
    // The exchange runs on the registry's lane of the request executor, so
    // that a registry that stalls holds only its own requests; the executor
    // goes on delivering the other services' answers meanwhile.
    m_resolving[name] = Question{list, m_wiringPass, false};
    std::weak_ptr<ServiceRegistryClientHandler> weak = weak_from_this();
    std::shared_ptr<tolmutil::ITaskExecutor> executor = m_executor;
    std::shared_ptr<tolmutil::StreamingLogger> logger = m_logger;
    requestLane(requestExecutor, m_registryUri)
        ->add(
            [weak, name, access, executor, logger] {
                auto response = std::make_shared<TolmResponse>();
                try {
                    access->resolveService(name, response);
                } catch (const std::exception& e) {
                    logger->logError() << HANDLER_LOCATION << e.what();
                    response.reset();
                }
                executor->add(
                    [weak, name, response] {
                        if (auto handler = weak.lock()) {
                            handler->onResolved(name, response);
                        }
                    },
                    "ServiceRegistryClientHandler resolved");
            },
            "ServiceRegistryClientHandler resolve");
}

void ServiceRegistryClientHandler::onResolved(const std::string& name, const std::shared_ptr<TolmResponse>& response) {
    const auto asked = m_resolving.find(name);
    if (asked == m_resolving.end()) {
        return;
    }
    const Question question = asked->second;
    m_resolving.erase(asked);
    if (!m_running) {
        return;
    }
    const auto list = currentList();
    if (!list) {
        // Disconnected meanwhile: the next list wires again.
        return;
    }
    if (list != question.list && !samePlace(*question.list, *list, name)) {
        // The answer is about an earlier list, which placed the service
        // elsewhere: the current list's entry is asked about anew. (A list
        // whose entry is unchanged takes it: a registry whose list changes
        // faster than it answers would otherwise never have one taken.)
        wireUnresolved(false);
        return;
    }
    bool resolved = false;
    if (response && list->isServiceConfigurationKnown(name)) {
        auto entry = list->findService(name);
        if (!entry->isResolved()) {
            m_registryClient->applyResolution(*entry, *response);
        }
        resolved = entry->isResolved();
    }
    // A failed answer is not asked again at once (a registry that refuses
    // would be asked without pause), only when a registration or a loss
    // came while it was asked, or else after its back-off.
    if (resolved) {
        m_retries.erase(name);
    } else if (!question.again && list->isServiceConfigurationKnown(name)) {
        holdAfterFailure(name);
    }
    if (resolved || question.again) {
        wireUnresolved(false);
    }
}

void ServiceRegistryClientHandler::holdAfterFailure(const std::string& name) {
    Retry& retry = m_retries[name];
    ++retry.failures;
    const std::uint64_t generation = ++retry.generation;
    const unsigned doublings = std::min(retry.failures - 1, 16u);
    const std::chrono::milliseconds delay =
        std::min(RESOLUTION_RETRY_CAP, std::chrono::milliseconds(RESOLUTION_RETRY_FIRST.count() << doublings));
    m_logger->logInfo() << "resolution of service=" << name << " failed, asked again in " << delay.count() << " ms";
    std::weak_ptr<ServiceRegistryClientHandler> weak = weak_from_this();
    std::shared_ptr<tolmutil::ITaskExecutor> executor = m_executor;
    std::lock_guard<std::mutex> lock(m_retryMutex);
    if (!m_running) {
        return;
    }
    try {
        m_retryTimer.start();
    } catch (const std::system_error& e) {
        // Without the timer the next change asks again, as it always does.
        m_logger->logError() << HANDLER_LOCATION << "no timer to ask again for service=" << name << ": " << e.what();
        return;
    }
    retry.holding = true;
    m_retryTimer.addTask(static_cast<long>(delay.count()), [weak, executor, name, generation] {
        executor->add(
            [weak, name, generation] {
                if (auto handler = weak.lock()) {
                    handler->onRetryDue(name, generation);
                }
            },
            "ServiceRegistryClientHandler retry");
    });
}

void ServiceRegistryClientHandler::onRetryDue(const std::string& name, std::uint64_t generation) {
    const auto retry = m_retries.find(name);
    if (retry == m_retries.end() || retry->second.generation != generation || !retry->second.holding) {
        return;
    }
    retry->second.holding = false;
    if (m_running) {
        wireUnresolved(false);
    }
}

void ServiceRegistryClientHandler::setServiceAsUnresolved(const std::string& serviceName) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_resolved.begin(); it != m_resolved.end(); ++it) {
        if ((*it)->serviceName == serviceName) {
            m_unresolved.push_back(*it);
            m_resolved.erase(it);
            return;
        }
    }
}

void ServiceRegistryClientHandler::logPerformanceMessage(const std::string& message) {
    tolmutil::BMetricsLogger::logRawBootmarker("[" + m_performanceName + "] " + message);
}

std::size_t ServiceRegistryClientHandler::unresolvedCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_unresolved.size();
}

std::size_t ServiceRegistryClientHandler::resolvedCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_resolved.size();
}

}  // namespace tolm
