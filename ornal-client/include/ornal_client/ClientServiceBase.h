#ifndef ORNAL_CLIENT_CLIENTSERVICEBASE_H
#define ORNAL_CLIENT_CLIENTSERVICEBASE_H

// The Tolm client infrastructure of one process, shared by every client
// library in it: logger factory, WebSocket manager factory, HTTP access
// factory, the client configuration, the executors "tolmExecutor" (callbacks)
// and "httpExecutor" (REST requests: in order per server, those of different
// servers side by side on a few threads), the service registry and the
// element registry. Reached through shared pointers from getInstance(); built by
// ClientServiceUtils::CreateClientServiceBase.
//
// Each CreateClientServiceBase call counts one user and each Stop() ends
// one: the shared objects are torn down only when the last user stops, and
// the next CreateClientServiceBase after that builds them anew. The last
// share's release (at process exit at the latest) tears down what is left.
// Any thread may call; the tear-down must not run on one of the executors'
// own threads. Lock: m_mutex guards every member; it is never held while
// the shared objects are stopped.

#include "ornal_client/ConfigurationManager.h"
#include "ornal_client/HollenExport.h"
#include "tolm/DefaultWebsocketManagerFactory.h"
#include "tolm/ElementRegistry.h"
#include "tolm/HttpAccess.h"
#include "tolm/IServiceRegistry.h"
#include "tolmutil/ITaskExecutor.h"
#include "tolmutil/LoggerFactory.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace ornal_client {

class HOLLEN_EXPORT ClientServiceBase {
public:
    // The process-wide instance, created empty on the first call.
    static std::shared_ptr<ClientServiceBase> getInstance();

    ~ClientServiceBase();
    ClientServiceBase(const ClientServiceBase&) = delete;
    ClientServiceBase& operator=(const ClientServiceBase&) = delete;

    std::shared_ptr<tolm::DefaultWebsocketManagerFactory> getWebsocketManagerFactory() const;
    std::shared_ptr<tolmutil::LoggerFactory> getLoggerFactory() const;
    std::shared_ptr<tolm::HttpAccessFactory> getHttpAccessFactory() const;
    std::shared_ptr<ConfigurationManager> getConfiguration() const;
    std::shared_ptr<tolmutil::ITaskExecutor> getTolmExecutor() const;
    std::shared_ptr<tolmutil::ITaskExecutor> getHttpExecutor() const;
    std::shared_ptr<tolm::IServiceRegistry> getServiceRegistry() const;
    std::shared_ptr<tolm::ElementRegistry> getElementRegistry() const;
    // 0 static only, 1 dynamic only, 2 static before dynamic.
    std::int32_t getRegistryMode() const;
    bool isInitialised() const;
    // Users counted since the last tear-down.
    int getUsers() const;

    // Ends one user. The last one first ends every REST exchange at once
    // (whatever its server does; the HTTP access factory then makes no
    // more), then unsubscribes every watched element, stops
    // both executors (dropping their queued tasks), stops the service
    // registry and disconnects every WebSocket manager; the base then counts
    // as not initialised and gives up these objects (its getters give empty
    // pointers until the next CreateClientServiceBase). Without users it
    // does nothing.
    void Stop();

private:
    friend class ClientServiceUtils;
    ClientServiceBase() = default;

    mutable std::mutex m_mutex;
    std::shared_ptr<tolm::DefaultWebsocketManagerFactory> m_websocketManagerFactory;
    std::shared_ptr<tolmutil::LoggerFactory> m_loggerFactory;
    std::shared_ptr<tolm::HttpAccessFactory> m_httpAccessFactory;
    std::shared_ptr<ConfigurationManager> m_configuration;
    std::shared_ptr<tolmutil::ITaskExecutor> m_tolmExecutor;
    std::shared_ptr<tolmutil::ITaskExecutor> m_httpExecutor;
    std::shared_ptr<tolm::IServiceRegistry> m_serviceRegistry;
    std::shared_ptr<tolm::ElementRegistry> m_elementRegistry;
    std::int32_t m_registryMode = 1;
    bool m_initialised = false;
    int m_users = 0;
};

}  // namespace ornal_client

#endif
