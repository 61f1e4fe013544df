/*
 * Answers lookups about configured services from two tables: m_services gives address and path,
 * and the optional m_settings gives separator, watchdog times and log level. Settings are resolved
 * field by field through setting, first under the service's own name and then under "Default". The
 * getters return fallback values instead of failing, so getServiceConfiguration yields a full
 * record even for an unknown name. Whether a name is known has to be asked with
 * isServiceConfigurationKnown.
 */
#include "tolm/TolmServiceConfigurations.h"

namespace tolm {

// Leaves logOnInfoLevel unset, so a lookup of that field can still fall through to the "Default"
// entry. The longer constructor delegates here and then sets it.
TolmServiceConfigurations::ServiceSetting::ServiceSetting(bool separator, const std::chrono::milliseconds& pingInterval,
                                                          const std::chrono::milliseconds& pongTimeout) {
    separatorAfterResource.setValue(separator);
    watchdogPingInterval.setValue(pingInterval);
    watchdogPongTimeout.setValue(pongTimeout);
}

TolmServiceConfigurations::ServiceSetting::ServiceSetting(bool separator, const std::chrono::milliseconds& pingInterval,
                                                          const std::chrono::milliseconds& pongTimeout, bool logOnInfo)
    : ServiceSetting(separator, pingInterval, pongTimeout) {
    logOnInfoLevel.setValue(logOnInfo);
}

TolmServiceConfigurations::TolmServiceConfigurations(const Services& services) : m_services(services) {}

// Returns null for an unknown name. A null pointer stored in the map looks the same to callers, so
// such a service also counts as unknown.
std::shared_ptr<ServiceRegistryService> TolmServiceConfigurations::findService(const std::string& serviceName) const {
    const auto found = m_services.find(serviceName);
    return found != m_services.end() ? found->second : nullptr;
}

std::string TolmServiceConfigurations::getUri(std::shared_ptr<const ServiceRegistryService> entry) const {
    if (!entry) {
        return "";
    }
    const std::string host = entry->getHost().isSet() ? entry->getHost().getValue() : "127.0.0.1";
    const unsigned short port = entry->getPort().isSet() ? entry->getPort().getValue() : 443;
    return "http://" + host + ":" + std::to_string(port);
}

// Finds one setting and returns a pointer into m_settings, or null if neither entry sets it. The
// pointer is valid only while that table stays unchanged. The member pointer selects the field, so
// one search serves all of them.
template <typename T>
const T* TolmServiceConfigurations::setting(const std::string& serviceName,
                                            tolmutil::Optional<T> ServiceSetting::*field) const {
    if (!m_settings) {
        return nullptr;
    }
    // The fallback applies to each field separately: if the service's entry sets only the ping
    // interval, the pong timeout still comes from "Default".
    for (const std::string& key : {serviceName, std::string("Default")}) {
        const auto found = m_settings->find(key);
        if (found != m_settings->end() && (found->second.*field).isSet()) {
            return &(found->second.*field).getValue();
        }
    }
    return nullptr;
}

std::string TolmServiceConfigurations::getServerBaseUri(const std::string& serviceName) const {
    return getUri(findService(serviceName));
}

// An unknown service and a known one without a path both give "/".
std::string TolmServiceConfigurations::getServerBasePath(const std::string& serviceName) const {
    const auto entry = findService(serviceName);
    if (entry) {
        const auto path = entry->getPath();
        if (path.isSet()) {
            return path.getValue();
        }
    }
    return "/";
}

std::string TolmServiceConfigurations::getSeparatorAfterResource(const std::string& serviceName) const {
    const bool* separator = setting(serviceName, &ServiceSetting::separatorAfterResource);
    // The && binds tighter than the ?:, so an absent setting gives the empty text just as false
    // does.
    return separator != nullptr && *separator ? "/" : "";
}

bool TolmServiceConfigurations::isServiceConfigurationKnown(const std::string& serviceName) const {
    return findService(serviceName) != nullptr;
}

std::chrono::milliseconds TolmServiceConfigurations::getWatchdogPingInterval(const std::string& serviceName) const {
    const auto* value = setting(serviceName, &ServiceSetting::watchdogPingInterval);
    // Zero stands for an absent setting, so callers cannot tell it from a configured zero.
    return value != nullptr ? *value : std::chrono::milliseconds(0);
}

std::chrono::milliseconds TolmServiceConfigurations::getWatchdogPongTimeout(const std::string& serviceName) const {
    const auto* value = setting(serviceName, &ServiceSetting::watchdogPongTimeout);
    return value != nullptr ? *value : std::chrono::milliseconds(0);
}

bool TolmServiceConfigurations::getLogOnInfoLevel(const std::string& serviceName) const {
    const bool* value = setting(serviceName, &ServiceSetting::logOnInfoLevel);
    // An explicit false in the service's own entry wins over true in "Default", because the search
    // ends at the first field that is set.
    return value != nullptr && *value;
}

IConfigManager::ServiceConfiguration TolmServiceConfigurations::getServiceConfiguration(
    const std::string& serviceName) const {
    ServiceConfiguration configuration;
    configuration.serviceName = serviceName;
    configuration.serverBaseUri = getServerBaseUri(serviceName);
    configuration.serverBasePath = getServerBasePath(serviceName);
    configuration.separatorAfterResource = getSeparatorAfterResource(serviceName);
    configuration.watchdogPingInterval = getWatchdogPingInterval(serviceName);
    configuration.watchdogPongTimeout = getWatchdogPongTimeout(serviceName);
    configuration.logOnInfoLevel = getLogOnInfoLevel(serviceName);
    return configuration;
}

}  // namespace tolm
