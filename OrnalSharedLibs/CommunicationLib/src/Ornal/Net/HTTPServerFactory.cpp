#include "Ornal/Net/HTTPServerFactory.h"

#include "Global/ServiceLocator.h"
#include "Logging/Log.h"
#include "OEMInterface/OEMDispatcher.h"
#include "Ornal/Net/SeamedMutex.h"
#include "Ornal/Net/ServerSocket.h"

#include <Poco/Bugcheck.h>
#include <Poco/Delegate.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerConnection.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/TCPServerConnectionFactory.h>
#include <Poco/Thread.h>

#include <chrono>
#include <exception>
#include <set>

namespace Ornal {
namespace Net {

namespace {

constexpr int kBacklog = 64;
constexpr int kThreadIdleSeconds = 60;
// How long a serving thread waits for a connection before it looks again
// whether its server has stopped (Poco tells one waiting thread of a stop,
// the others find out when their wait ends), and a serving thread beyond
// the first goes back to the pool.
const Poco::Timespan kServingThreadIdle(1, 0);
// A server's stop waits this long for its serving threads, and the
// factory's end as long again for the pool's threads to be idle: the
// connections are shut by then, so only a handler that waits on something
// of its own is still busy.
constexpr std::chrono::milliseconds kStopWait{2500};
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

// Waits until done() holds or the deadline has passed; whether it holds.
template <typename Done>
bool waitUntil(Done done, std::chrono::steady_clock::time_point deadline) {
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        Poco::Thread::sleep(1);
    }
    return true;
}

}  // namespace

// Makes the connections of one server and ends them at its stop. Poco's
// notice of a stop reaches only connections made before it went out; a
// connection taken from the server's queue before the stop but made after
// it would read its request at leisure (a minute for a head that never
// ends) and hold its thread. Here a connection is known from the moment it
// is made until it is destroyed, and one made after the stop is ended as it
// is made. The lock guards the set and the stop mark; a connection ended
// without abort waits under it for its request in progress, and nothing
// that holds a connection's own lock takes this one. The check of the mark
// and the registration are one step under it, as are the mark and the end
// of the registered connections; the seams hold the threads at every take
// and release of it, so a split of either step fails a test.
class HTTPServerFactory::ConnectionFactory : public Poco::Net::TCPServerConnectionFactory {
public:
    ConnectionFactory(Poco::Net::HTTPServerParams::Ptr params,
                      Poco::SharedPtr<Poco::Net::HTTPRequestHandlerFactory> handlers,
                      ConnectionSeam connectionSeam, StopSeam stopSeam)
        : m_params(std::move(params)),
          m_handlers(std::move(handlers)),
          m_connectionSeam(std::move(connectionSeam)),
          m_stopSeam(std::move(stopSeam)) {}

    // The serving threads hold this factory (through the server's
    // dispatcher) for as long as they run a connection.
    Poco::Net::TCPServerConnection* createConnection(const Poco::Net::StreamSocket& socket) override {
        const LockSeam seam(m_mutex, m_connectionSeam ? LockSeam::Hook([this, &socket](LockStep step) {
            m_connectionSeam(socket, step);
        })
                                                      : LockSeam::Hook());
        return new Connection(socket, m_params, m_handlers, *this);
    }

    // Ends every connection made and every one still to be made: at once
    // (its socket shut, so a read or a write returns), or each once its
    // request in progress is answered.
    void stop(bool abortCurrent) {
        const LockSeam seam(m_mutex, m_stopSeam);
        std::unique_lock<SeamedMutex> lock(m_mutex);
        m_stopped = true;
        for (Connection* connection : m_connections) {
            connection->end(abortCurrent);
        }
    }

private:
    class Connection : public Poco::Net::HTTPServerConnection {
    public:
        Connection(const Poco::Net::StreamSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
                   Poco::SharedPtr<Poco::Net::HTTPRequestHandlerFactory> handlers, ConnectionFactory& owner)
            : HTTPServerConnection(socket, std::move(params), std::move(handlers)), m_owner(owner) {
            m_owner.add(this);
        }
        ~Connection() override { m_owner.remove(this); }
        Connection(const Connection&) = delete;
        Connection& operator=(const Connection&) = delete;

        void end(bool abortCurrent) { onServerStopped(abortCurrent); }

    private:
        ConnectionFactory& m_owner;
    };

    // The check and the registration are one step: a stop between them
    // would find the connection neither stopped nor registered.
    void add(Connection* connection) {
        std::unique_lock<SeamedMutex> lock(m_mutex);
        if (m_stopped) {
            connection->end(true);  // no request begun yet
        }
        m_connections.insert(connection);
    }

    void remove(Connection* connection) {
        const std::lock_guard<SeamedMutex> lock(m_mutex);
        m_connections.erase(connection);
    }

    Poco::Net::HTTPServerParams::Ptr m_params;
    Poco::SharedPtr<Poco::Net::HTTPRequestHandlerFactory> m_handlers;
    ConnectionSeam m_connectionSeam;
    StopSeam m_stopSeam;
    SeamedMutex m_mutex;  // guards m_connections and m_stopped
    std::set<Connection*> m_connections;
    bool m_stopped = false;
};

Poco::Net::HTTPServerParams::Ptr HTTPServerFactory::Parameter::createServerParameter() const {
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setServerName(name + ":" + std::to_string(port));
    params->setKeepAliveTimeout(Poco::Timespan(keepAliveTimeout, 0));
    params->setMaxKeepAliveRequests(0);
    params->setMaxThreads(maxThreads);
    params->setThreadIdleTime(kServingThreadIdle);
    return params;
}

HTTPServerFactory::ServerWrapper::ServerWrapper(Poco::SharedPtr<Poco::Net::TCPServer> server,
                                                Poco::SharedPtr<ConnectionFactory> connections)
    : m_server(std::move(server)), m_connections(std::move(connections)) {}

void HTTPServerFactory::ServerWrapper::stop(bool abortCurrent) {
    // The acceptor first (joined, and the queue of connections not yet taken
    // dropped): nothing is taken after this. Then the connections.
    m_server->stop();
    m_connections->stop(abortCurrent);
}

HTTPServerFactory::ServerWrapper::~ServerWrapper() {
    if (!m_server) {
        return;
    }
    stop(true);
    // Every connection is shut now, so a serving thread ends once its
    // handler returns, or (waiting for a connection) within its idle time.
    // A connection taken just before the stop may also have asked the pool
    // for a thread that has not started yet and holds the server's
    // dispatcher: once started it ends at once, and a pool destroyed before
    // it starts would lose the dispatcher with all it owns.
    if (!waitUntil([this] { return m_server->currentThreads() == 0; }, std::chrono::steady_clock::now() + kStopWait)) {
        ORNAL_LOG_ERROR("Server on port " << m_server->port() << ": " << m_server->currentThreads()
                                          << " serving threads still busy after the stop");
    }
}

HTTPServerFactory::HTTPServerFactory() = default;

void HTTPServerFactory::endPool(std::unique_ptr<Poco::ThreadPool>& pool) {
    if (!pool) {
        return;
    }
    // Its servers are stopped and their connections shut: the pool's threads
    // go idle as their handlers return. Poco's end of a pool joins each idle
    // thread at once, but gives up on a busy one after 10 s and leaves it
    // running, never joined; so the busy ones are waited for first, bounded.
    if (!waitUntil([&pool] { return pool->used() == 0; }, std::chrono::steady_clock::now() + kStopWait)) {
        ORNAL_LOG_ERROR("Server " << m_serverName << ": " << pool->used()
                                  << " threads still busy at the end of the thread pool");
    }
    pool.reset();
}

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
    endPool(m_threadPool);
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
        endPool(m_threadPool);
        m_threadPool = std::move(other.m_threadPool);
        m_connectionSeam = std::move(other.m_connectionSeam);
        m_stopSeam = std::move(other.m_stopSeam);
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
    const Poco::Net::HTTPServerParams::Ptr params = m_parameter.createServerParameter();
    Poco::SharedPtr<ConnectionFactory> connections =
        new ConnectionFactory(params, m_requestHandlerFactory, m_connectionSeam, m_stopSeam);
    Poco::SharedPtr<Poco::Net::TCPServer> server = new Poco::Net::TCPServer(
        Poco::Net::TCPServerConnectionFactory::Ptr(connections), *m_threadPool, *socket, params);
    server->start();
    m_servers[host] = new ServerWrapper(server, connections);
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
        removed->stop(false);
        m_servers.erase(found);
        ORNAL_LOG_INFO("---> IpAdapter:" << host << " removed");
        removed = nullptr;
    }
}

}  // namespace Net
}  // namespace Ornal
