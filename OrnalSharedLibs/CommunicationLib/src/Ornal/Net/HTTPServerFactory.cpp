#include "Ornal/Net/HTTPServerFactory.h"

#include "Global/ServiceLocator.h"
#include "Logging/Log.h"
#include "OEMInterface/OEMDispatcher.h"
#include "Ornal/Net/ServerSocket.h"

#include <Poco/Bugcheck.h>
#include <Poco/Delegate.h>
#include <Poco/Exception.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Thread.h>

#include <chrono>
#include <exception>

namespace Ornal {
namespace Net {

namespace {

constexpr int kBacklog = 64;
constexpr int kThreadIdleSeconds = 60;
constexpr std::chrono::seconds kStopWait{10};
constexpr int32_t kDefaultKeepAliveSeconds = 60;
const char* const kLoopbackHost = "::1";

// True for the text of a loopback address ("::1", "127.0.0.1", ...).
bool isLoopbackText(const std::string& host) {
    Poco::Net::IPAddress address;
    return Poco::Net::IPAddress::tryParse(host, address) && address.isLoopback();
}

// The address text of an adapter event; false (after the info line) for an
// event without adapter record.
bool adapterAddress(void* data, std::string& host) {
    const auto* adapter = static_cast<const Ornal_Ifc_IPAdapter_t*>(data);
    if (adapter == nullptr || adapter->address == nullptr) {
        ORNAL_LOG_INFO("Ignoring null IP adapter.");
        return false;
    }
    host = adapter->address;
    return true;
}

}  // namespace

Poco::Net::HTTPServerParams::Ptr HTTPServerFactory::Parameter::createServerParameter() const {
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setServerName(name + ":" + std::to_string(port));
    params->setKeepAliveTimeout(Poco::Timespan(keepAliveTimeout, 0));
    params->setMaxKeepAliveRequests(0);
    params->setMaxThreads(maxThreads);
    return params;
}

HTTPServerFactory::ServerWrapper::ServerWrapper(Poco::SharedPtr<Poco::Net::HTTPServer> server)
    : m_server(std::move(server)) {}

HTTPServerFactory::ServerWrapper::~ServerWrapper() {
    if (!m_server) {
        return;
    }
    m_server->stopAll(true);
    // A connection accepted just before the stop may have asked the pool
    // for a thread that has not started yet, and that thread holds the
    // server's dispatcher. A pool destroyed before it starts never runs
    // it, and the dispatcher with all it owns is lost. Once started, the
    // stop notice ends it at once; bounded like Poco's own join of a pool
    // thread.
    const auto deadline = std::chrono::steady_clock::now() + kStopWait;
    while (m_server->currentThreads() > 0 && std::chrono::steady_clock::now() < deadline) {
        Poco::Thread::sleep(1);
    }
}

HTTPServerFactory::HTTPServerFactory() = default;

HTTPServerFactory::HTTPServerFactory(const Parameter& parameter,
                                     Poco::SharedPtr<Poco::Net::HTTPRequestHandlerFactory> factory)
    : m_parameter(parameter),
      m_serverName(parameter.name + ":" + std::to_string(parameter.port)),
      m_requestHandlerFactory(std::move(factory)) {
    setUpConnectionManager();
    checkDefaultParameter();
    m_threadPool = std::make_unique<Poco::ThreadPool>(m_serverName, m_parameter.minThreads, m_parameter.maxThreads,
                                                      kThreadIdleSeconds);
}

void HTTPServerFactory::setUpConnectionManager() {
    Poco::Mutex::ScopedLock lock(m_managerMutex);
    ServiceLocator* locator = ApplicationServices::getLocator();
    if (locator != nullptr) {
        m_connectionManager = locator->getService<ClientConnectionManager>();
    }
    if (!m_connectionManager) {
        m_connectionManager = new ClientConnectionManager(ClientConnectionManager::ConnectionLimits());
        if (locator != nullptr && locator->getService<ClientConnectionManager>() != m_connectionManager) {
            locator->insert(&typeid(ClientConnectionManager), Poco::Any(m_connectionManager));
        }
    }
}

void HTTPServerFactory::checkDefaultParameter() {
    poco_check_ptr(m_connectionManager.get());
    if (m_parameter.maxThreads == 0) {
        m_parameter.maxThreads = static_cast<int32_t>(m_connectionManager->getMaxConnectionCountTotal());
    }
    if (m_parameter.keepAliveTimeout == 0) {
        m_parameter.keepAliveTimeout = kDefaultKeepAliveSeconds;
    }
    if (m_parameter.host.empty()) {
        m_parameter.host = kLoopbackHost;
    } else if (!isLoopbackText(m_parameter.host)) {
        ORNAL_LOG_WARNING("Server " << m_serverName << " serves on the loopback address only: host '"
                                    << m_parameter.host << "' replaced by " << kLoopbackHost);
        m_parameter.host = kLoopbackHost;
    }
}

HTTPServerFactory::~HTTPServerFactory() {
    if (m_connectionManager && m_connectionManager.referenceCount() == 2) {
        ServiceLocator* locator = ApplicationServices::getLocator();
        if (locator != nullptr && locator->getService<ClientConnectionManager>() == m_connectionManager) {
            while (locator->erase(&typeid(ClientConnectionManager))) {
            }
        }
    }
    releaseBindings();
    {
        Poco::Mutex::ScopedLock lock(m_serverMutex);
        m_servers.clear();
    }
    m_threadPool.reset();
}

HTTPServerFactory::HTTPServerFactory(HTTPServerFactory&& other) noexcept : HTTPServerFactory() {
    *this = std::move(other);
}

HTTPServerFactory& HTTPServerFactory::operator=(HTTPServerFactory&& other) noexcept {
    if (this == &other) {
        return *this;
    }
    m_connectionManager = other.m_connectionManager;
    other.m_connectionManager = nullptr;
    m_requestHandlerFactory = other.m_requestHandlerFactory;
    other.m_requestHandlerFactory = nullptr;
    m_parameter = other.m_parameter;
    m_serverName = std::move(other.m_serverName);
    {
        Poco::Mutex::ScopedLock lock(m_serverMutex);
        Poco::Mutex::ScopedLock otherLock(other.m_serverMutex);
        m_servers.clear();
        m_servers.swap(other.m_servers);
        m_threadPool = std::move(other.m_threadPool);
    }
    releaseBindings();
    m_addAdapterBinding = other.m_addAdapterBinding;
    m_removeAdapterBinding = other.m_removeAdapterBinding;
    other.m_addAdapterBinding = nullptr;
    other.m_removeAdapterBinding = nullptr;
    return *this;
}

bool HTTPServerFactory::startup() {
    return startHTTPServer();
}

bool HTTPServerFactory::shutdown() {
    return stopHTTPServer();
}

Poco::Net::ServerSocket* HTTPServerFactory::createServerSocket(const std::string& host, unsigned short port) {
    try {
        return new ServerSocket(m_connectionManager, host, port, kBacklog);
    } catch (const Poco::Exception& exception) {
        ORNAL_LOG_ERROR("Failed to create server socket: " << exception.displayText());
    } catch (const std::exception& exception) {
        ORNAL_LOG_ERROR("Failed to create server socket: " << exception.what());
    }
    return nullptr;
}

bool HTTPServerFactory::startNewServer(const std::string& host) {
    Poco::Mutex::ScopedLock lock(m_serverMutex);
    if (!m_threadPool) {
        ORNAL_LOG_CRITICAL("startNewServer" << ": ThreadPool is not initialised");
        poco_bugcheck_msg("ThreadPool is not initialised");
    }
    if (m_servers.count(host) != 0) {
        return false;
    }
    // The last guard of the loopback rule, also for a derived factory.
    if (!isLoopbackText(host)) {
        ORNAL_LOG_ERROR("Server " << m_serverName << " not started on " << host
                                  << ": servers listen on loopback addresses only");
        return false;
    }
    std::unique_ptr<Poco::Net::ServerSocket> socket(createServerSocket(host, m_parameter.port));
    if (!socket) {
        ORNAL_LOG_CRITICAL("Unable to start server " << m_serverName);
        return false;
    }
    ORNAL_LOG_TRACE("Listening on port " << m_parameter.port);
    Poco::SharedPtr<Poco::Net::HTTPServer> server = new Poco::Net::HTTPServer(
        m_requestHandlerFactory, *m_threadPool, *socket, m_parameter.createServerParameter());
    server->start();
    m_servers[host] = new ServerWrapper(server);
    return true;
}

bool HTTPServerFactory::startHTTPServer() {
    poco_check_ptr(m_connectionManager.get());
    if (!startNewServer(m_parameter.host)) {
        ORNAL_LOG_ERROR("Failed to start HTTP-Server for Localhost");
        return false;
    }
    m_connectionManager->notifyServerHasBeenStarted();
    if (m_parameter.localhostOnly) {
        ORNAL_LOG_NOTICE("Server \"" << m_serverName
                                     << "\" operates only on Localhost, skipped binding to Add/RemoveIpAdapter-Event.");
    } else {
        Poco::SharedPtr<OEMInterface::OEMDispatcher> dispatcher =
            ApplicationServices::getService<OEMInterface::OEMDispatcher>();
        if (!dispatcher) {
            ORNAL_LOG_ERROR("Can not start HTTP Server! OEM-Dispatcher is not available!");
            return false;
        }
        releaseBindings();
        m_addAdapterBinding = dispatcher->bindResponse(
            Poco::Delegate<HTTPServerFactory, OEMInterface::AddIPAdapterPayload, false>(
                this, &HTTPServerFactory::addHTTPServerSocket));
        m_removeAdapterBinding = dispatcher->bindResponse(
            Poco::Delegate<HTTPServerFactory, OEMInterface::RemoveIPAdapterPayload, false>(
                this, &HTTPServerFactory::removeHTTPServerSocket));
    }
    ORNAL_LOG_INFO("Server " << m_serverName << " started successfully");
    return true;
}

void HTTPServerFactory::releaseBindings() {
    m_addAdapterBinding = nullptr;
    m_removeAdapterBinding = nullptr;
}

bool HTTPServerFactory::stopHTTPServer() {
    releaseBindings();
    Poco::Mutex::ScopedLock lock(m_serverMutex);
    m_servers.clear();
    return true;
}

void HTTPServerFactory::addHTTPServerSocket(OEMInterface::AddIPAdapterPayload& payload) {
    std::string host;
    if (!adapterAddress(payload.data, host)) {
        return;
    }
    Poco::Mutex::ScopedLock lock(m_serverMutex);
    if (m_servers.empty()) {
        ORNAL_LOG_WARNING("HTTPServerFactory is shutting down! Ignore new ip-adapter.");
        return;
    }
    Poco::Net::IPAddress address;
    try {
        address = Poco::Net::IPAddress(host);
    } catch (const Poco::Exception& exception) {
        ORNAL_LOG_WARNING("---> IpAdapter " << host << " is invalid: " << exception.name() << " - "
                                            << exception.message());
        return;
    }
    if (address.family() != Poco::Net::AddressFamily::IPv6) {
        ORNAL_LOG_NOTICE("---> IpAdapter " << host << " is invalid: only IPv6 supported!");
        return;
    }
    if (!address.isLoopback()) {
        ORNAL_LOG_NOTICE("---> IpAdapter " << host << " not served: servers listen on the loopback address only");
        return;
    }
    if (startNewServer(host)) {
        ORNAL_LOG_INFO("---> IpAdapter " << host << " added for port: " << m_parameter.port);
    } else {
        ORNAL_LOG_TRACE("---> IpAdapter " << host << " already registered");
    }
}

void HTTPServerFactory::removeHTTPServerSocket(OEMInterface::RemoveIPAdapterPayload& payload) {
    std::string host;
    if (!adapterAddress(payload.data, host)) {
        return;
    }
    Poco::SharedPtr<ServerWrapper> removed;
    {
        Poco::Mutex::ScopedLock lock(m_serverMutex);
        const auto found = m_servers.find(host);
        if (found == m_servers.end()) {
            ORNAL_LOG_WARNING("---> Can't remove IpAdapter:" << host << ". Not registered.");
            return;
        }
        removed = found->second;
        removed->server().stopAll(false);
        m_servers.erase(found);
        ORNAL_LOG_INFO("---> IpAdapter:" << host << " removed");
        removed = nullptr;
    }
}

}  // namespace Net
}  // namespace Ornal
