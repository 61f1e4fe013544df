#ifndef TOLM_DEFAULTWEBSOCKETMANAGERFACTORY_H
#define TOLM_DEFAULTWEBSOCKETMANAGERFACTORY_H

// The process's WebSocket managers, one per server base URI (compared
// exactly): the first service's name and configuration stay with it. Any
// thread may call, client threads and the callback executor alike: the
// table is guarded. Managers are stopped outside the lock, since a stop
// waits for the manager's thread.

#include "tolm/DefaultWebsocketManager2.h"
#include "tolm/IWebsocketManagerFactory.h"
#include "tolm/JorrinExport.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tolm {

class JORRIN_EXPORT DefaultWebsocketManagerFactory : public IWebsocketManagerFactory {
public:
    DefaultWebsocketManagerFactory() = default;
    ~DefaultWebsocketManagerFactory() override;

    std::shared_ptr<IWebsocketManager> createWebsocketManager(
        const IConfigManager::ServiceConfiguration& configuration, std::shared_ptr<tolmutil::ITaskExecutor> executor,
        std::shared_ptr<tolmutil::LoggerFactory> loggerFactory) override;
    void setConnectionBackoffPicker(BackoffPicker picker) override;
    void destroyWebsocketManager(const std::string& key) override;
    void stopAndClearAll();
    void activateLogLevelInfoOnWebsocketCommunication();

private:
    std::map<std::string, std::shared_ptr<DefaultWebsocketManager2>> m_websocketManagers;
    BackoffPicker m_connectionBackoffPicker;
    bool m_logLevelInfoOnWebsocketCommunication = false;
    std::mutex m_mutex;
};

}  // namespace tolm

#endif
