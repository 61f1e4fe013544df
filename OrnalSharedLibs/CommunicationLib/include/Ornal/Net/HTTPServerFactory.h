#ifndef ORNAL_NET_HTTPSERVERFACTORY_H
#define ORNAL_NET_HTTPSERVERFACTORY_H

// Creates and runs the HTTP servers of one web service: one server on the
// loopback address "::1" and the service's port, sharing one request-handler
// factory, one thread pool and the process-wide client connection manager
// (created and published in the service locator by the first factory that
// finds none). Every server listens through the admitting
// Ornal::Net::ServerSocket.
//
// The factory follows the OEM host's add and remove IP adapter events (501,
// 502) but serves loopback addresses only: an announced address beyond this
// machine is logged and not listened on, so tokens never leave it.
//
// A server's stop (shutdown, the removal of its address, the factory's
// destruction) shuts every connection it took, in whatever state, and ends
// within a bound; the factory's end then joins every thread of its pool.
//
// Threads: startup, shutdown and destruction on the owner's thread; the
// adapter delegates on the thread that delivers the host's events. The server
// lock (recursive) guards the servers and the thread pool; the manager lock
// only the lazy set-up of the connection manager in the constructor.

#include "OEMInterface/BindContext.h"
#include "OEMInterface/OEMPayloads.h"
#include "Ornal/Net/ClientConnectionManager.h"

#include <Poco/Mutex.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/TCPServer.h>
#include <Poco/SharedPtr.h>
#include <Poco/ThreadPool.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace Ornal {
namespace Net {

// Where a thread is in a step made under a server's connection lock, for a
// test's seam: about to take the lock, just past a release of it (the lock
// free), at the end of the step.
enum class LockStep { Take, Release, Done };

class HTTPServerFactory {
public:
    struct Parameter {
        std::string name = "UnnamedMicroService";
        std::string host;  // empty: "::1"; any other than a loopback address is replaced by "::1"
        uint16_t port = 0;
        int32_t keepAliveTimeout = 0;  // seconds; 0: 60
        bool localhostOnly = false;    // true: no binding to the IP adapter events
        int32_t minThreads = 2;
        int32_t maxThreads = 0;  // 0: the connection manager's total limit

        Poco::Net::HTTPServerParams::Ptr createServerParameter() const;
    };

    class ConnectionFactory;

    // Owns one started server; stops it (shutting its connections) and waits,
    // bounded, for its serving threads when it goes.
    class ServerWrapper {
    public:
        ServerWrapper(Poco::SharedPtr<Poco::Net::TCPServer> server, Poco::SharedPtr<ConnectionFactory> connections);
        ~ServerWrapper();
        ServerWrapper(const ServerWrapper&) = delete;
        ServerWrapper& operator=(const ServerWrapper&) = delete;

        // Takes no further connection and ends those it took: at once, or
        // (abortCurrent false) each once its request in progress is answered.
        void stop(bool abortCurrent);

    private:
        Poco::SharedPtr<Poco::Net::TCPServer> m_server;
        Poco::SharedPtr<ConnectionFactory> m_connections;
    };

    HTTPServerFactory(const Parameter& parameter, Poco::SharedPtr<Poco::Net::HTTPRequestHandlerFactory> factory);
    virtual ~HTTPServerFactory();

    HTTPServerFactory(const HTTPServerFactory&) = delete;
    HTTPServerFactory& operator=(const HTTPServerFactory&) = delete;
    HTTPServerFactory(HTTPServerFactory&& other) noexcept;
    HTTPServerFactory& operator=(HTTPServerFactory&& other) noexcept;

    virtual bool startup();
    virtual bool shutdown();

    bool startHTTPServer();
    bool stopHTTPServer();
    bool startNewServer(const std::string& host);
    void addHTTPServerSocket(OEMInterface::AddIPAdapterPayload& payload);
    void removeHTTPServerSocket(OEMInterface::RemoveIPAdapterPayload& payload);
    void checkDefaultParameter();

    const std::string& getServerName() const { return m_serverName; }
    const Parameter& getServerParameters() const { return m_parameter; }

protected:
    // A new listening socket bound to host:port, owned by the caller; null
    // (after an error line) when it cannot be made.
    virtual Poco::Net::ServerSocket* createServerSocket(const std::string& host, unsigned short port);
    // Test seams, set before the servers start. A serving thread that has
    // taken a connection's socket runs the connection seam at each take and
    // release of its server's connection lock while it makes the connection
    // (the check that the server still runs, the registration), and at the
    // end; the thread that stops a server runs the stop seam likewise while
    // it ends the server's connections. A test holds the thread there.
    using ConnectionSeam = std::function<void(const Poco::Net::StreamSocket&, LockStep)>;
    using StopSeam = std::function<void(LockStep)>;
    void setConnectionSeam(ConnectionSeam seam) { m_connectionSeam = std::move(seam); }
    void setStopSeam(StopSeam seam) { m_stopSeam = std::move(seam); }

private:
    HTTPServerFactory();
    void setUpConnectionManager();
    void releaseBindings();
    // Ends a pool whose servers are stopped, joining its threads (bounded).
    void endPool(std::unique_ptr<Poco::ThreadPool>& pool);

    Poco::SharedPtr<ClientConnectionManager> m_connectionManager;
    Parameter m_parameter;
    std::string m_serverName;
    Poco::SharedPtr<Poco::Net::HTTPRequestHandlerFactory> m_requestHandlerFactory;
    std::map<std::string, Poco::SharedPtr<ServerWrapper>> m_servers;
    std::unique_ptr<Poco::ThreadPool> m_threadPool;
    ConnectionSeam m_connectionSeam;
    StopSeam m_stopSeam;
    mutable Poco::Mutex m_serverMutex;   // guards m_servers and m_threadPool
    mutable Poco::Mutex m_managerMutex;  // guards the set-up of m_connectionManager
    OEMInterface::BindContext::Ptr m_addAdapterBinding;
    OEMInterface::BindContext::Ptr m_removeAdapterBinding;
};

}  // namespace Net
}  // namespace Ornal

#endif
