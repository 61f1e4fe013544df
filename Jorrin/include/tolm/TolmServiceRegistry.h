#ifndef TOLM_TOLMSERVICEREGISTRY_H
#define TOLM_TOLMSERVICEREGISTRY_H

// The library's service registry: finds services from the static
// configuration, through the registry service, or the first then the second,
// and gives each listener a new service handle whenever its service's
// WebSocket connection is up, and word when it is lost.
//
// Any thread may call. The listener's functions and the re-registrations
// after a lost connection run as tasks on the callback executor. The
// notifications handed to WebSocket managers hold the registry's state only
// weakly: after the registry is gone they do nothing.

#include "tolm/IConfigManager.h"
#include "tolm/IServiceRegistry.h"
#include "tolm/ITpAccess.h"
#include "tolm/IWebsocketManagerFactory.h"
#include "tolm/JorrinExport.h"
#include "tolm/ServiceRegistryClient.h"
#include "tolm/TolmServiceConfigurations.h"
#include "tolmutil/ITaskExecutor.h"
#include "tolmutil/JsonArray.h"
#include "tolmutil/LoggerFactory.h"
#include "tolmutil/Optional.h"
#include "tolmutil/StreamingLogger.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tolm {

class ServiceRegistryClientHandler;

class JORRIN_EXPORT TolmServiceRegistry : public IServiceRegistry {
public:
    enum Mode : std::int32_t { STATIC_ONLY = 0, DYNAMIC_ONLY = 1, STATIC_BEFORE_DYNAMIC = 2 };

    struct JORRIN_EXPORT Settings {
        Settings() = default;
        Settings(const Settings& other) = default;
        Settings& operator=(const Settings& other) = default;
        ~Settings();

        Mode mode = DYNAMIC_ONLY;
        std::string registryUri;
        bool avoidRedirect = false;
        std::vector<std::string> servicesSubscriptionFilter;
        std::function<void(std::shared_ptr<tolmutil::JsonArray>)> servicesFilterFunction;
        tolmutil::Optional<std::chrono::milliseconds> rootSubscriptionUpdateLimit;
        std::vector<ServiceRegistryClient::RootSubscriptionCluster> rootSubscriptionClusters;
    };

    static const std::string STR_MODE_STATIC_ONLY;
    static const std::string STR_MODE_DYNAMIC_ONLY;
    static const std::string STR_MODE_STATIC_BEFORE_DYNAMIC;

    // The logger factory must not be empty. In the dynamic modes the
    // discovery handler starts connecting to the registry service at once.
    TolmServiceRegistry(std::shared_ptr<IWebsocketManagerFactory> websocketManagerFactory,
                        std::shared_ptr<IConfigManager> configManager,
                        std::shared_ptr<tolmutil::LoggerFactory> loggerFactory,
                        std::shared_ptr<ITpAccessFactory> tpAccessFactory,
                        std::shared_ptr<tolmutil::ITaskExecutor> callbackExecutor,
                        std::shared_ptr<tolmutil::ITaskExecutor> requestExecutor, const Settings& settings,
                        std::shared_ptr<const TolmServiceConfigurations::Settings> serviceSettings);
    ~TolmServiceRegistry() override;
    TolmServiceRegistry(const TolmServiceRegistry&) = delete;
    TolmServiceRegistry& operator=(const TolmServiceRegistry&) = delete;

    void addServiceListener(const std::string& serviceName, const UntypedServiceListener& listener,
                            ServiceFactory factory) override;
    // Stops for good: no registration is made or renewed afterwards.
    // Connections stay with the WebSocket manager factory's owner.
    void stop() override;

    void addServiceListenerStatic(const std::string& serviceName, const UntypedServiceListener& listener,
                                  ServiceFactory factory);
    void addServiceListenerDynamic(const std::string& serviceName, const UntypedServiceListener& listener,
                                   ServiceFactory factory);

    // The mode named exactly so, else defaultMode.
    static Mode str2mode(const std::string& text, Mode defaultMode);

    Mode getMode() const;
    // Empty in static-only mode.
    std::shared_ptr<ServiceRegistryClientHandler> getHandler() const;

    class Core;

private:
    std::shared_ptr<Core> m_core;
};

}  // namespace tolm

#endif
