/*
 * Hands out one shared websocket manager per server base URI and keeps it in a map until it is
 * destroyed by key or all are stopped. Creation, lookup and settings share one mutex; disconnects
 * run after it is released, on managers already taken out of the map. The backoff picker reaches
 * only managers created after it is set, while the log level switch also reaches those already in
 * the map.
 */
#include "tolm/DefaultWebsocketManagerFactory.h"

#include <vector>

namespace tolm {

IWebsocketManagerFactory::~IWebsocketManagerFactory() = default;

DefaultWebsocketManagerFactory::~DefaultWebsocketManagerFactory() {
    stopAndClearAll();
    m_connectionBackoffPicker = nullptr;
}

// Two services with the same serverBaseUri share one manager, made from the first call's
// configuration; the executor and logger factory of a later call are not used. Returns null
// without a logger factory.
std::shared_ptr<IWebsocketManager> DefaultWebsocketManagerFactory::createWebsocketManager(
    const IConfigManager::ServiceConfiguration& configuration, std::shared_ptr<tolmutil::ITaskExecutor> executor,
    std::shared_ptr<tolmutil::LoggerFactory> loggerFactory) {
    if (!loggerFactory) {
        return nullptr;
    }
    const std::string& serviceName = configuration.serviceName;
    const std::string& origin = configuration.serverBaseUri;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_websocketManagers.find(origin);
    if (found != m_websocketManagers.end()) {
        found->second->getLogger().logInfo() << ("DefaultWebsocketManager: reusing Websocket Manager for service=" + serviceName +
                                   ", origin=" + origin);
        return found->second;
    }
    auto manager = std::make_shared<DefaultWebsocketManager2>(configuration, "MA_WS_" + serviceName,
                                                              std::move(executor), loggerFactory);
    // The picker runs with m_mutex held, and that mutex is not recursive, so a picker must not
    // call back into this factory.
    if (m_connectionBackoffPicker) {
        manager->setConnectBackoffGenerator(m_connectionBackoffPicker(serviceName));
    }
    manager->getLogger().logInfo() << ("DefaultWebsocketManager: creating new Websocket Manager for service=" + serviceName +
                         ", origin=" + origin);
    m_websocketManagers[origin] = manager;
    if (m_logLevelInfoOnWebsocketCommunication) {
        manager->activateLogLevelInfoIfConfigured();
    }
    return manager;
}

void DefaultWebsocketManagerFactory::setConnectionBackoffPicker(BackoffPicker picker) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connectionBackoffPicker = std::move(picker);
}

void DefaultWebsocketManagerFactory::destroyWebsocketManager(const std::string& key) {
    std::shared_ptr<DefaultWebsocketManager2> manager;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_websocketManagers.find(key);
        if (found == m_websocketManagers.end()) {
            return;
        }
        manager = found->second;
        m_websocketManagers.erase(found);
    }
    manager->getLogger().logDebug() << ("destroyWebsocketManager: disconnect: " + key);
    // Outside the lock: the stop waits for the manager's thread, and a
    // disconnect callback on the executor may want the factory meanwhile.
    manager->disconnect();
}

void DefaultWebsocketManagerFactory::stopAndClearAll() {
    std::map<std::string, std::shared_ptr<DefaultWebsocketManager2>> managers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The swap empties the map in one step, so a manager requested from now on is a new one
        // and is not disconnected by this call.
        managers.swap(m_websocketManagers);
    }
    for (auto& entry : managers) {
        entry.second->disconnect();
    }
}

void DefaultWebsocketManagerFactory::activateLogLevelInfoOnWebsocketCommunication() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_logLevelInfoOnWebsocketCommunication = true;
    for (auto& entry : m_websocketManagers) {
        entry.second->activateLogLevelInfoIfConfigured();
    }
}

}  // namespace tolm
