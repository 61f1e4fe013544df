/*
 * Answers connection settings per service, falling back field by field from the service's own
 * entry to one default entry. The getters look values up through pick, and getServiceConfiguration
 * gathers them into one value of the type a DefaultWebsocketManager2 is built from. Nothing here
 * takes a lock.
 */
#include "tolm/ConfigManager.h"

namespace tolm {

ConfigManager::ServiceConfig::ServiceConfig(const std::string& baseUri, const std::string& basePath, bool separator,
                                            std::chrono::milliseconds pingInterval,
                                            std::chrono::milliseconds pongTimeout, bool logOnInfo) {
    serverBaseUri.setValue(baseUri);
    serverBasePath.setValue(basePath);
    separatorAfterResource.setValue(separator);
    watchdogPingInterval.setValue(pingInterval);
    watchdogPongTimeout.setValue(pongTimeout);
    logOnInfoLevel.setValue(logOnInfo);
}

// Sets every field of the default entry, because pick reads it without asking isSet. Zero for both
// watchdog times leaves the watchdog off: the WebSocket work loop starts one only when both are
// above zero.
ConfigManager::ConfigManager()
    : m_defaultConfig("http://127.0.0.1:443", "/", true, std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                      false) {}

// A field set to false, zero or an empty string still wins over the default. A service that sets
// only serverBasePath gets its own path and the default's base URI. The reference points into the
// stored entry, so the getters return copies.
template <typename T>
const T& ConfigManager::pick(const std::string& serviceName, tolmutil::Optional<T> ServiceConfig::*field) const {
    const auto entry = m_serviceConfigs.find(serviceName);
    if (entry != m_serviceConfigs.end() && (entry->second.*field).isSet()) {
        return (entry->second.*field).getValue();
    }
    return (m_defaultConfig.*field).getValue();
}

std::string ConfigManager::getServerBaseUri(const std::string& serviceName) const {
    return pick(serviceName, &ServiceConfig::serverBaseUri);
}

std::string ConfigManager::getServerBasePath(const std::string& serviceName) const {
    return pick(serviceName, &ServiceConfig::serverBasePath);
}

// Turns the flag into text that the subscription keys append as it is after the resource name.
std::string ConfigManager::getSeparatorAfterResource(const std::string& serviceName) const {
    return pick(serviceName, &ServiceConfig::separatorAfterResource) ? "/" : "";
}

// True for an entry with no field set too, although its settings then all come from the default.
bool ConfigManager::isServiceConfigurationKnown(const std::string& serviceName) const {
    return m_serviceConfigs.count(serviceName) > 0;
}

std::chrono::milliseconds ConfigManager::getWatchdogPingInterval(const std::string& serviceName) const {
    return pick(serviceName, &ServiceConfig::watchdogPingInterval);
}

std::chrono::milliseconds ConfigManager::getWatchdogPongTimeout(const std::string& serviceName) const {
    return pick(serviceName, &ServiceConfig::watchdogPongTimeout);
}

IConfigManager::ServiceConfiguration ConfigManager::getServiceConfiguration(const std::string& serviceName) const {
    ServiceConfiguration configuration;
    configuration.serviceName = serviceName;
    configuration.serverBaseUri = getServerBaseUri(serviceName);
    configuration.serverBasePath = getServerBasePath(serviceName);
    configuration.separatorAfterResource = getSeparatorAfterResource(serviceName);
    configuration.watchdogPingInterval = getWatchdogPingInterval(serviceName);
    configuration.watchdogPongTimeout = getWatchdogPongTimeout(serviceName);
    configuration.logOnInfoLevel = pick(serviceName, &ServiceConfig::logOnInfoLevel);
    return configuration;
}

// The default's URI comes first. Services without a URI of their own are left out, and equal URIs
// are repeated.
std::vector<std::string> ConfigManager::getConfiguredServerBaseUris() const {
    std::vector<std::string> uris;
    if (m_defaultConfig.serverBaseUri.isSet()) {
        uris.push_back(m_defaultConfig.serverBaseUri.getValue());
    }
    for (const auto& entry : m_serviceConfigs) {
        if (entry.second.serverBaseUri.isSet()) {
            uris.push_back(entry.second.serverBaseUri.getValue());
        }
    }
    return uris;
}

}  // namespace tolm
