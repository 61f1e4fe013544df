#ifndef TOLM_TOLMSERVICECONFIGURATIONS_H
#define TOLM_TOLMSERVICECONFIGURATIONS_H

// The service configuration the registry publishes: one registry entry per
// service name, and per-service settings with the fallback entry "Default".
// Built and given its settings by the registry client, then only read; no
// lock. Never throws for a missing value.

#include "tolm/IConfigManager.h"
#include "tolm/ServiceRegistryService.h"
#include "tolmutil/Optional.h"

#include <map>
#include <memory>
#include <string>

namespace tolm {

class JORRIN_EXPORT TolmServiceConfigurations : public IConfigManager {
public:
    struct JORRIN_EXPORT ServiceSetting {
        ServiceSetting(bool separator, const std::chrono::milliseconds& pingInterval,
                       const std::chrono::milliseconds& pongTimeout);
        ServiceSetting(bool separator, const std::chrono::milliseconds& pingInterval,
                       const std::chrono::milliseconds& pongTimeout, bool logOnInfo);
        // true: "/".
        tolmutil::Optional<bool> separatorAfterResource;
        tolmutil::Optional<std::chrono::milliseconds> watchdogPingInterval;
        tolmutil::Optional<std::chrono::milliseconds> watchdogPongTimeout;
        tolmutil::Optional<bool> logOnInfoLevel;
    };
    using Services = std::map<std::string, std::shared_ptr<ServiceRegistryService>>;
    using Settings = std::map<std::string, ServiceSetting>;

    explicit TolmServiceConfigurations(const Services& services);

    const Services& getServices() const { return m_services; }
    std::shared_ptr<ServiceRegistryService> findService(const std::string& serviceName) const;
    void setServiceSettings(std::shared_ptr<const Settings> settings) { m_settings = std::move(settings); }
    // "http://" host ":" port; "127.0.0.1" and 443 stand in for missing ones.
    std::string getUri(std::shared_ptr<const ServiceRegistryService> entry) const;
    bool getLogOnInfoLevel(const std::string& serviceName) const;

    std::string getServerBaseUri(const std::string& serviceName) const override;
    std::string getServerBasePath(const std::string& serviceName) const override;
    std::string getSeparatorAfterResource(const std::string& serviceName) const override;
    bool isServiceConfigurationKnown(const std::string& serviceName) const override;
    std::chrono::milliseconds getWatchdogPingInterval(const std::string& serviceName) const override;
    std::chrono::milliseconds getWatchdogPongTimeout(const std::string& serviceName) const override;
    ServiceConfiguration getServiceConfiguration(const std::string& serviceName) const override;

private:
    // The service's own setting, else "Default"'s, else null.
    template <typename T>
    const T* setting(const std::string& serviceName, tolmutil::Optional<T> ServiceSetting::*field) const;

    Services m_services;
    std::shared_ptr<const Settings> m_settings;
};

}  // namespace tolm

#endif
