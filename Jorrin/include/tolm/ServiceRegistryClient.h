#ifndef TOLM_SERVICEREGISTRYCLIENT_H
#define TOLM_SERVICEREGISTRYCLIENT_H

// The client of the registry service ("ServiceRegistry"): one WebSocket to
// the registry with a root subscription (or one per cluster of names) whose
// updates list the services, turned into a TolmServiceConfigurations for the
// owner; resolution of one entry's host, port and path; one HTTP read of the
// list.
//
// Always owned by a std::shared_ptr; its callbacks hold it weakly, so none
// reaches a client that is gone. The client holds no lock of its own: start,
// stop, the settings, resolveService and requestServices use the members its
// callbacks use, so the owner makes them on the client's executor (or before
// start). The cluster handlers lock for themselves.
//
// Only hosts the client already knows are ever taken from the registry's
// answers (see isKnownHost). A redirect, a choice or an entry URI naming
// another host, or a host or path with a blank or control character, is
// refused with a warning.

#include "tolm/IConfigManager.h"
#include "tolm/ITpAccess.h"
#include "tolm/IWebsocketManager.h"
#include "tolm/IWebsocketManagerFactory.h"
#include "tolm/JorrinExport.h"
#include "tolm/ServiceRegistryService.h"
#include "tolm/Subscription.h"
#include "tolm/TolmServiceConfigurations.h"
#include "tolmutil/ITaskExecutor.h"
#include "tolmutil/JsonArray.h"
#include "tolmutil/JsonObject.h"
#include "tolmutil/LoggerFactory.h"
#include "tolmutil/Optional.h"
#include "tolmutil/StreamingLogger.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tolm {

class JORRIN_EXPORT ServiceRegistryClient : public std::enable_shared_from_this<ServiceRegistryClient> {
public:
    using Settings = TolmServiceConfigurations::Settings;
    using ClientCallback = std::function<void(ServiceRegistryClient&)>;
    using ServicesCallback = std::function<void(ServiceRegistryClient&, const TolmServiceConfigurations&)>;
    using ServicesFilterFunction = std::function<void(std::shared_ptr<tolmutil::JsonArray>)>;

    class RootSubscriptionHandler;

    // A list of service names with its own root subscription.
    struct JORRIN_EXPORT RootSubscriptionCluster {
        std::vector<std::string> servicesNamesFilter;
        tolmutil::Optional<std::chrono::milliseconds> updateLimit;
        // Called with the cluster's new handler at each connection; it calls
        // subscribeNow, at once or later.
        std::function<void(std::shared_ptr<RootSubscriptionHandler>)> scheduleSubscription;
    };

    struct RootSubscriptionContainer {
        std::shared_ptr<RootSubscriptionCluster> cluster;
        std::shared_ptr<RootSubscriptionHandler> handler;
    };

    // One cluster's subscription on one connection. subscribeNow may come
    // from any thread; onUpdate runs on the client's executor; reset on the
    // executor or the caller of stop. m_mutex guards every member.
    class JORRIN_EXPORT RootSubscriptionHandler : public std::enable_shared_from_this<RootSubscriptionHandler> {
    public:
        RootSubscriptionHandler(std::shared_ptr<RootSubscriptionCluster> cluster,
                                std::shared_ptr<IWebsocketManager> websocketManager,
                                std::shared_ptr<tolmutil::StreamingLogger> logger,
                                std::function<void()> onClusterUpdated);
        void subscribeNow();
        void setUpdateLimit(const tolmutil::Optional<std::chrono::milliseconds>& updateLimit);
        void reset();
        void onUpdate(std::shared_ptr<tolmutil::JsonArray> list);
        // The last list of this cluster, empty before the first.
        std::shared_ptr<tolmutil::JsonArray> getLastUpdate() const;

    private:
        std::shared_ptr<RootSubscriptionCluster> m_cluster;
        std::shared_ptr<IWebsocketManager> m_websocketManager;
        std::shared_ptr<tolmutil::StreamingLogger> m_logger;
        mutable std::mutex m_mutex;
        std::shared_ptr<Subscription> m_subscription;
        std::shared_ptr<tolmutil::JsonArray> m_lastUpdate;
        std::function<void()> m_onClusterUpdated;
    };

    static const std::string SERVICE_NAME;

    ServiceRegistryClient(std::shared_ptr<tolmutil::ITaskExecutor> executor,
                          std::shared_ptr<tolmutil::LoggerFactory> loggerFactory,
                          std::shared_ptr<const Settings> serviceSettings);
    ~ServiceRegistryClient();
    ServiceRegistryClient(const ServiceRegistryClient&) = delete;
    ServiceRegistryClient& operator=(const ServiceRegistryClient&) = delete;

    // True when the connection was set going.
    bool start(const std::string& uri, std::shared_ptr<IWebsocketManagerFactory> websocketManagerFactory,
               std::shared_ptr<ITpAccessFactory> tpAccessFactory, ClientCallback onConnected,
               ClientCallback onDisconnected, ServicesCallback onServicesUpdate);
    // True when the client was running.
    bool stop();
    bool isRunning() const;
    bool isConnected() const;
    static std::string getServiceName();

    void setStaticConfigManager(std::shared_ptr<IConfigManager> staticConfigManager);
    void setServicesFilterFunction(ServicesFilterFunction function);
    void setServicesSubscriptionFilter(const std::vector<std::string>& names);
    void setRootSubscriptionUpdateLimit(const tolmutil::Optional<std::chrono::milliseconds>& updateLimit);
    // Appends the clusters with names; refuses the others with a warning.
    void setRootSubscriptionClusters(const std::vector<RootSubscriptionCluster>& clusters);

    // One HTTP read of the service list; a failed exchange (TolmException)
    // passes on. Entries without a name are left out.
    void requestServices(TolmServiceConfigurations& configurations);
    // Resolves host, port and path of the entry: from its URI with
    // avoidRedirect, else by asking the registry (200, 307, 300). Only a
    // success changes the entry and marks it resolved.
    void resolveService(ServiceRegistryService& service, bool force, bool avoidRedirect);
    void resolveService(ServiceRegistryService& service, bool force) { resolveService(service, force, true); }
    // resolveService in steps, for an owner that asks the registry away
    // from the client's executor: resolves what needs no exchange (an entry
    // resolved already, its URI with avoidRedirect) and gives the access
    // through which the registry is to be asked, or none when there is
    // nothing to ask (resolved, no name, not connected). The access may be
    // used on another thread; the answer goes to applyResolution, on the
    // client's executor.
    std::shared_ptr<ITpAccess> resolutionAccess(ServiceRegistryService& service, bool force, bool avoidRedirect);
    void applyResolution(ServiceRegistryService& service, const TolmResponse& response);

    static std::unique_ptr<ServiceRegistryService> createTolmService(std::shared_ptr<tolmutil::JsonObject> json);
    static std::unique_ptr<ServiceRegistryService> createTolmServiceWithLogging(
        std::shared_ptr<tolmutil::JsonObject> json, const std::string& defaultHost,
        std::shared_ptr<tolmutil::StreamingLogger> logger);

    // Steps run by the client's own callbacks.
    void serviceConnected();
    void serviceDisconnected();
    void subscribeToRoot();
    void clusterUpdated();
    void onRootUpdate(std::shared_ptr<tolmutil::JsonArray> list);

    // Whether host (as a parsed URI holds it) is one the client may be sent
    // to: a loopback name, an address of the vehicle's own network
    // (loopback, private, link-local), the registry's own host or the host
    // of an origin of the static configuration.
    bool isKnownHost(const std::string& host) const;
    static bool isLoopbackHost(const std::string& host);
    // 127/8, 10/8, 172.16/12, 192.168/16, 169.254/16, [::1], [fc00::/7],
    // [fe80::/10], in their strict numeric forms.
    static bool isVehicleNetworkAddress(const std::string& host);

private:
    // Takes host, port and path of a parsed, known location; false (with a
    // warning) for another scheme than http, a host or path with a blank or
    // control character, a foreign host or a port outside 1 to 65535.
    bool takeLocation(ServiceRegistryService& service, const std::string& location, const char* what);
    bool isStaticOriginHost(const std::string& host) const;

    std::shared_ptr<tolmutil::ITaskExecutor> m_executor;
    std::shared_ptr<tolmutil::LoggerFactory> m_loggerFactory;
    std::shared_ptr<tolmutil::StreamingLogger> m_logger;
    std::shared_ptr<IConfigManager> m_configManager;
    std::shared_ptr<IWebsocketManager> m_websocketManager;
    std::shared_ptr<ITpAccessFactory> m_tpAccessFactory;
    std::shared_ptr<ITpAccess> m_tpAccess;
    ClientCallback m_onConnected;
    ClientCallback m_onDisconnected;
    std::function<void(ServiceRegistryClient&, TolmServiceConfigurations&)> m_onServicesUpdate;
    std::shared_ptr<Subscription> m_rootSubscription;
    std::vector<RootSubscriptionContainer> m_rootSubscriptionContainers;
    std::string m_defaultHost;
    std::shared_ptr<const Settings> m_serviceSettings;
    std::vector<std::string> m_servicesSubscriptionFilter;
    std::shared_ptr<IConfigManager> m_staticConfigManager;
    ServicesFilterFunction m_servicesFilterFunction;
    tolmutil::Optional<std::chrono::milliseconds> m_rootSubscriptionUpdateLimit;
};

}  // namespace tolm

#endif
