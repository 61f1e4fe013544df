#ifndef TOLM_CONFIGMANAGER_H
#define TOLM_CONFIGMANAGER_H

// The static service configuration: a default configuration that answers
// for every service and optional per-service entries, field by field. Filled
// during set-up, then only read (no lock).

#include "tolm/IConfigManager.h"
#include "tolmutil/Optional.h"

#include <map>

namespace tolm {

class JORRIN_EXPORT ConfigManager : public IConfigManager {
public:
    struct JORRIN_EXPORT ServiceConfig {
        ServiceConfig() = default;
        ServiceConfig(const std::string& baseUri, const std::string& basePath, bool separator,
                      std::chrono::milliseconds pingInterval, std::chrono::milliseconds pongTimeout,
                      bool logOnInfo);
        tolmutil::Optional<std::string> serverBaseUri;
        tolmutil::Optional<std::string> serverBasePath;
        // true: "/".
        tolmutil::Optional<bool> separatorAfterResource;
        tolmutil::Optional<std::chrono::milliseconds> watchdogPingInterval;
        tolmutil::Optional<std::chrono::milliseconds> watchdogPongTimeout;
        tolmutil::Optional<bool> logOnInfoLevel;
    };

    // Defaults: "http://127.0.0.1:443", "/", separator, 0 ms, 0 ms, false.
    ConfigManager();

    const ServiceConfig& getDefaultConfig() const { return m_defaultConfig; }
    ServiceConfig& getDefaultConfig() { return m_defaultConfig; }
    // Field by field, empty fields included.
    void setDefaultConfig(const ServiceConfig& config) { m_defaultConfig = config; }
    std::map<std::string, ServiceConfig>& getServiceConfigs() { return m_serviceConfigs; }

    // Each setting from the service's entry, else from the default; throws
    // std::runtime_error "getValue called on uninitialized Optional" when
    // neither holds it.
    std::string getServerBaseUri(const std::string& serviceName) const override;
    std::string getServerBasePath(const std::string& serviceName) const override;
    std::string getSeparatorAfterResource(const std::string& serviceName) const override;
    bool isServiceConfigurationKnown(const std::string& serviceName) const override;
    std::chrono::milliseconds getWatchdogPingInterval(const std::string& serviceName) const override;
    std::chrono::milliseconds getWatchdogPongTimeout(const std::string& serviceName) const override;
    ServiceConfiguration getServiceConfiguration(const std::string& serviceName) const override;
    // The default's base URI and each entry's, where set.
    std::vector<std::string> getConfiguredServerBaseUris() const override;

private:
    template <typename T>
    const T& pick(const std::string& serviceName, tolmutil::Optional<T> ServiceConfig::*field) const;

    ServiceConfig m_defaultConfig;
    std::map<std::string, ServiceConfig> m_serviceConfigs;
};

}  // namespace tolm

#endif
