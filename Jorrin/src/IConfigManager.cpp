/*
 * Gathers the answers of the single getters for one service name into a ServiceConfiguration,
 * which callers such as HttpAccess keep as a snapshot.
 */
#include "tolm/IConfigManager.h"

namespace tolm {

IConfigManager::~IConfigManager() = default;

IConfigManager::ServiceConfiguration IConfigManager::getServiceConfiguration(const std::string& serviceName) const {
    ServiceConfiguration configuration;
    configuration.serviceName = serviceName;
    configuration.serverBaseUri = getServerBaseUri(serviceName);
    configuration.serverBasePath = getServerBasePath(serviceName);
    configuration.separatorAfterResource = getSeparatorAfterResource(serviceName);
    configuration.watchdogPingInterval = getWatchdogPingInterval(serviceName);
    configuration.watchdogPongTimeout = getWatchdogPongTimeout(serviceName);
    // Fixed here for every service; no getter is asked for it.
    configuration.logOnInfoLevel = false;
    return configuration;
}

std::vector<std::string> IConfigManager::getConfiguredServerBaseUris() const {
    return {};
}

}  // namespace tolm
