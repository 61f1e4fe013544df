#include "ornal_client/ClientServiceBase.h"
#include "ornal_client/ClientServiceUtils.h"
#include "ornal_client/OrnalLoggerFactory.h"

#include "tolm/TolmServiceRegistry.h"
#include "tolmutil/KeyedTaskExecutor.h"
#include "tolmutil/PocoHttpSessionFactory.h"
#include "tolmutil/SingleThreadAsyncTaskExecutor.h"

#include <chrono>
#include <future>

namespace ornal_client {

std::shared_ptr<ClientServiceBase> ClientServiceBase::getInstance() {
    static const std::shared_ptr<ClientServiceBase> instance(new ClientServiceBase());
    return instance;
}

namespace {

constexpr auto kDrainLimit = std::chrono::seconds(5);

// Lets the executor run what is queued so far: waits (bounded) for a task
// added now to run. Not from one of its own tasks (a client stopped from its
// callback): the task added would only run after the caller returns, and
// what is queued behind the caller is dropped with the executor's queue
// (the registry client's queued stop holds it weakly; the handler's
// destructor stops it instead).
void drain(const std::shared_ptr<tolmutil::ITaskExecutor>& executor) {
    const auto single = std::dynamic_pointer_cast<tolmutil::SingleThreadAsyncTaskExecutor>(executor);
    if (single && single->onWorker()) {
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    executor->add([done] { done->set_value(); }, "ClientServiceBase drain");
    finished.wait_for(kDrainLimit);
}

// Every REST exchange ends first, at once, whatever its server does: the
// request executor's stop joins its threads, and the callback executor's
// drain waits for its task, each of which may be in an exchange. Then the
// element registry, while the managers can still send its
// unsubscriptions. The service registry stops before the executors: its
// registry client stops on the callback executor, which must still run that
// task (a registry client never stopped keeps itself and its manager alive).
// Then the executors, so that no callback or request runs into the managers
// being disconnected.
void tearDown(const std::shared_ptr<tolm::HttpAccessFactory>& httpAccessFactory,
              const std::shared_ptr<tolm::ElementRegistry>& elementRegistry,
              const std::shared_ptr<tolmutil::ITaskExecutor>& tolmExecutor,
              const std::shared_ptr<tolmutil::ITaskExecutor>& httpExecutor,
              const std::shared_ptr<tolm::IServiceRegistry>& serviceRegistry,
              const std::shared_ptr<tolm::DefaultWebsocketManagerFactory>& websocketManagerFactory) {
    if (httpAccessFactory) {
        httpAccessFactory->closeAllSessions();
    }
    if (elementRegistry) {
        elementRegistry->unsubscribeFromAll();
    }
    if (serviceRegistry) {
        serviceRegistry->stop();
    }
    if (tolmExecutor) {
        drain(tolmExecutor);
        tolmExecutor->stopAndClear();
    }
    if (httpExecutor) {
        httpExecutor->stopAndClear();
    }
    if (websocketManagerFactory) {
        websocketManagerFactory->stopAndClearAll();
    }
    // Disconnecting the managers queues last callbacks on the stopped
    // executors; they would never run, and they hold shares of the objects
    // that hold the executors.
    if (tolmExecutor) {
        tolmExecutor->clear();
    }
    if (httpExecutor) {
        httpExecutor->clear();
    }
}

// Releases the registries before the executors: a service registry that
// goes stops once more and queues its registry client's stop on the callback
// executor, a task that holds the client, which holds the executor. Clearing
// the stopped executors afterwards ends that circle.
void release(std::shared_ptr<tolm::ElementRegistry>& elementRegistry,
             std::shared_ptr<tolm::IServiceRegistry>& serviceRegistry,
             const std::shared_ptr<tolmutil::ITaskExecutor>& tolmExecutor,
             const std::shared_ptr<tolmutil::ITaskExecutor>& httpExecutor) {
    elementRegistry.reset();
    serviceRegistry.reset();
    if (tolmExecutor) {
        tolmExecutor->clear();
    }
    if (httpExecutor) {
        httpExecutor->clear();
    }
}

}  // namespace

// The last share is gone: nobody else can reach the members. The rest are
// released afterwards in reverse declaration order.
ClientServiceBase::~ClientServiceBase() {
    tearDown(m_httpAccessFactory, m_elementRegistry, m_tolmExecutor, m_httpExecutor, m_serviceRegistry,
             m_websocketManagerFactory);
    release(m_elementRegistry, m_serviceRegistry, m_tolmExecutor, m_httpExecutor);
}

void ClientServiceBase::Stop() {
    std::shared_ptr<tolm::ElementRegistry> elementRegistry;
    std::shared_ptr<tolmutil::ITaskExecutor> tolmExecutor;
    std::shared_ptr<tolmutil::ITaskExecutor> httpExecutor;
    std::shared_ptr<tolm::IServiceRegistry> serviceRegistry;
    std::shared_ptr<tolm::DefaultWebsocketManagerFactory> websocketManagerFactory;
    std::shared_ptr<tolm::HttpAccessFactory> httpAccessFactory;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_users == 0 || --m_users > 0) {
            return;
        }
        m_initialised = false;
        // The stopped objects leave the base; the next use builds new ones.
        elementRegistry = std::move(m_elementRegistry);
        tolmExecutor = std::move(m_tolmExecutor);
        httpExecutor = std::move(m_httpExecutor);
        serviceRegistry = std::move(m_serviceRegistry);
        websocketManagerFactory = std::move(m_websocketManagerFactory);
        // Kept for its getter, closed below: the next use builds a new one.
        httpAccessFactory = m_httpAccessFactory;
    }
    // Outside the lock: a task that the executors finish meanwhile may still
    // read the base.
    tearDown(httpAccessFactory, elementRegistry, tolmExecutor, httpExecutor, serviceRegistry, websocketManagerFactory);
    release(elementRegistry, serviceRegistry, tolmExecutor, httpExecutor);
}

std::shared_ptr<tolm::DefaultWebsocketManagerFactory> ClientServiceBase::getWebsocketManagerFactory() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_websocketManagerFactory;
}

std::shared_ptr<tolmutil::LoggerFactory> ClientServiceBase::getLoggerFactory() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_loggerFactory;
}

std::shared_ptr<tolm::HttpAccessFactory> ClientServiceBase::getHttpAccessFactory() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_httpAccessFactory;
}

std::shared_ptr<ConfigurationManager> ClientServiceBase::getConfiguration() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_configuration;
}

std::shared_ptr<tolmutil::ITaskExecutor> ClientServiceBase::getTolmExecutor() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tolmExecutor;
}

std::shared_ptr<tolmutil::ITaskExecutor> ClientServiceBase::getHttpExecutor() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_httpExecutor;
}

std::shared_ptr<tolm::IServiceRegistry> ClientServiceBase::getServiceRegistry() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_serviceRegistry;
}

std::shared_ptr<tolm::ElementRegistry> ClientServiceBase::getElementRegistry() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_elementRegistry;
}

std::int32_t ClientServiceBase::getRegistryMode() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_registryMode;
}

bool ClientServiceBase::isInitialised() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_initialised;
}

int ClientServiceBase::getUsers() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_users;
}

std::shared_ptr<ClientServiceBase> ClientServiceUtils::CreateClientServiceBase(const std::string& configurationFile) {
    auto base = ClientServiceBase::getInstance();
    // One lock for the whole build: two first calls at once build once.
    std::lock_guard<std::mutex> lock(base->m_mutex);
    if (base->m_initialised) {
        ++base->m_users;
        return base;
    }
    // Each member is assigned as soon as it is built: a failure part-way
    // leaves those in place, and the next call replaces them.
    base->m_loggerFactory = std::make_shared<OrnalLoggerFactory>();
    base->m_websocketManagerFactory = std::make_shared<tolm::DefaultWebsocketManagerFactory>();
    base->m_httpAccessFactory =
        std::make_shared<tolm::HttpAccessFactory>(std::make_shared<tolmutil::PocoHttpSessionFactory>());
    auto configuration = std::make_shared<ConfigurationManager>(configurationFile);
    configuration->load();
    base->m_configuration = configuration;

    auto tolmExecutor = std::make_shared<tolmutil::SingleThreadAsyncTaskExecutor>(
        "tolmExecutor", base->m_loggerFactory->createLogger("***TolmExecutor"));
    base->m_tolmExecutor = tolmExecutor;
    tolmExecutor->start();
    // REST requests in order per server, different servers side by side.
    auto httpExecutor = std::make_shared<tolmutil::KeyedTaskExecutor>(
        "httpExecutor", base->m_loggerFactory->createLogger("***httpExecutor"));
    base->m_httpExecutor = httpExecutor;
    httpExecutor->start();

    const auto& registrySettings = configuration->getRegistrySettings();
    base->m_registryMode = 1;
    base->m_registryMode = tolm::TolmServiceRegistry::str2mode(
        registrySettings.mode, static_cast<tolm::TolmServiceRegistry::Mode>(base->m_registryMode));
    tolm::TolmServiceRegistry::Settings settings;
    settings.mode = static_cast<tolm::TolmServiceRegistry::Mode>(base->m_registryMode);
    settings.registryUri = registrySettings.httpUri;
    base->m_serviceRegistry = std::make_shared<tolm::TolmServiceRegistry>(
        base->m_websocketManagerFactory, configuration, base->m_loggerFactory, base->m_httpAccessFactory,
        base->m_tolmExecutor, base->m_httpExecutor, settings, configuration->getServiceSettings());

    std::shared_ptr<tolmutil::ILogger> elementLogger(base->m_loggerFactory->createLogger("ElementRegistry"));
    base->m_elementRegistry = std::make_shared<tolm::ElementRegistry>(base->m_serviceRegistry, elementLogger);

    base->m_initialised = true;
    ++base->m_users;
    return base;
}

std::shared_ptr<tolm::TolmClientServices> ClientServiceUtils::CreateClientServices(const ClientServiceBase& base,
                                                                                   const std::string& /*serviceName*/,
                                                                                   const std::string& clientName) {
    return std::make_shared<tolm::TolmClientServices>(
        clientName, base.getServiceRegistry(), base.getLoggerFactory(), base.getElementRegistry(),
        std::make_shared<const tolm::TolmClientServices::ClientSettings>(), nullptr);
}

}  // namespace ornal_client
