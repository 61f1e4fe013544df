#ifndef ORNAL_CLIENT_CONFIGURATIONMANAGER_H
#define ORNAL_CLIENT_CONFIGURATIONMANAGER_H

// The Tolm client configuration file: the registry settings (mode, registry
// URI, settings of services found through the registry) and the static
// configuration of the services it names, which the service registry reads
// as its IConfigManager. Loaded once by the client bootstrap before any Tolm
// thread exists, then only read, from any thread, without a lock. Nothing
// here throws: problems are logged and the defaults apply.

#include "ornal_client/HollenExport.h"
#include "tolm/IConfigManager.h"
#include "tolm/TolmServiceConfigurations.h"
#include "tolmutil/JsonObject.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ornal_client {

class HOLLEN_EXPORT ConfigurationManager : public tolm::IConfigManager {
public:
    using ServiceSettings = std::map<std::string, tolm::TolmServiceConfigurations::ServiceSetting>;

    struct ServiceRegistrySettings {
        std::string mode = "static";
        std::string httpUri = "http://[::1]:80";
        std::shared_ptr<ServiceSettings> serviceSettings = std::make_shared<ServiceSettings>();
    };

    // The system's client configuration file.
    static const std::string CLIENT_CONFIG_FILE;

    ConfigurationManager();
    // Stores the path; touches no file.
    explicit ConfigurationManager(const std::string& path);
    ~ConfigurationManager() override;

    // Reads and parses the file at the path; every outcome is only logged.
    void load();
    // Reads the registry settings out of a parsed document.
    void parseProperties(std::shared_ptr<const tolmutil::JsonObject> document);

    const ServiceRegistrySettings& getRegistrySettings() const { return m_registrySettings; }
    // A share of the registry settings' service settings, not a copy.
    std::shared_ptr<ServiceSettings> getServiceSettings() const { return m_registrySettings.serviceSettings; }

    // The key of the service's entry under "services", converted; the
    // default when there is none or it does not convert.
    std::string getValueOfService(const std::string& service, const std::string& key,
                                  const std::string& defaultValue) const;
    long getIntValueOfService(const std::string& service, const std::string& key, long defaultValue) const;

    std::string getServerBaseUri(const std::string& serviceName) const override;
    std::string getServerBasePath(const std::string& serviceName) const override;
    std::string getSeparatorAfterResource(const std::string& serviceName) const override;
    bool isServiceConfigurationKnown(const std::string& serviceName) const override;
    std::chrono::milliseconds getWatchdogPingInterval(const std::string& serviceName) const override;
    std::chrono::milliseconds getWatchdogPongTimeout(const std::string& serviceName) const override;
    // The "serverBaseUri" of every entry under "services" that has one.
    std::vector<std::string> getConfiguredServerBaseUris() const override;

private:
    // The service's object under "services", empty when there is none.
    std::shared_ptr<tolmutil::JsonObject> serviceEntry(const std::string& service) const;

    std::string m_path;
    std::shared_ptr<const tolmutil::JsonObject> m_document;
    ServiceRegistrySettings m_registrySettings;
};

}  // namespace ornal_client

#endif
