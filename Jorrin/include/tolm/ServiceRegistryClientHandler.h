#ifndef TOLM_SERVICEREGISTRYCLIENTHANDLER_H
#define TOLM_SERVICEREGISTRYCLIENTHANDLER_H

// The dynamic discovery: owns the registry client, keeps the registry's
// latest service list and wires each listener (WebSocket manager, transport
// access, accessor, service handle) once its service is listed and
// resolved; wires it again after its connection is lost, and restarts the
// registry client while running. No thread of its own.
//
// Every wiring and every use of the registry client runs on the executor
// given to the constructor (registrations from client threads are posted
// there), so none meets the client's own callbacks. The one exchange with
// the registry that wiring needs, the resolution of an entry, runs on the
// registry's lane of the listener's request executor: the executor, which
// also delivers every service's answers, never waits on the registry. A
// service whose resolution fails is asked about again at the next list,
// registration or loss, and, while the registry stays steady, after a
// back-off (RESOLUTION_RETRY_FIRST, doubling up to RESOLUTION_RETRY_CAP);
// one question at a time per service. The back-off runs on a timer thread
// of its own (m_retryTimer), started at the first failure and joined by
// stop() and the destructor; it only posts to the executor. m_mutex guards
// the current list and both listener lists, and is never held while calling
// out. Always owned by a std::shared_ptr; the callbacks it hands out hold
// it weakly.

#include "tolm/IConfigManager.h"
#include "tolm/IServiceRegistry.h"
#include "tolm/ITpAccess.h"
#include "tolm/IWebsocketManagerFactory.h"
#include "tolm/JorrinExport.h"
#include "tolm/ServiceRegistryClient.h"
#include "tolm/TolmServiceConfigurations.h"
#include "tolmutil/ITaskExecutor.h"
#include "tolmutil/LoggerFactory.h"
#include "tolmutil/Optional.h"
#include "tolmutil/StreamingLogger.h"
#include "tolmutil/Timer.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tolm {

class JORRIN_EXPORT ServiceRegistryClientHandler
    : public std::enable_shared_from_this<ServiceRegistryClientHandler> {
public:
    using Settings = TolmServiceConfigurations::Settings;

    // The wait after a failed resolution before the service is asked about
    // again, doubled by each failure in a row up to the cap.
    static const std::chrono::milliseconds RESOLUTION_RETRY_FIRST;
    static const std::chrono::milliseconds RESOLUTION_RETRY_CAP;

    struct ServiceListener {
        std::string serviceName;
        UntypedServiceListener::Connected connected;
        UntypedServiceListener::Disconnected disconnected;
        UntypedServiceListener::Error error;
        std::shared_ptr<tolmutil::ITaskExecutor> callbackExecutor;
        std::shared_ptr<tolmutil::ITaskExecutor> requestExecutor;
        ServiceFactory factory;
    };

    ServiceRegistryClientHandler(const std::string& registryUri, std::shared_ptr<tolmutil::ITaskExecutor> executor,
                                 std::shared_ptr<tolmutil::LoggerFactory> loggerFactory,
                                 std::shared_ptr<tolmutil::StreamingLogger> logger,
                                 std::shared_ptr<const Settings> serviceSettings,
                                 std::shared_ptr<IWebsocketManagerFactory> websocketManagerFactory,
                                 std::shared_ptr<ITpAccessFactory> tpAccessFactory);
    ServiceRegistryClientHandler(const std::string& registryUri, const std::vector<std::string>& serviceNames,
                                 std::shared_ptr<tolmutil::ITaskExecutor> executor,
                                 std::shared_ptr<tolmutil::LoggerFactory> loggerFactory,
                                 std::shared_ptr<tolmutil::StreamingLogger> logger,
                                 std::shared_ptr<const Settings> serviceSettings,
                                 std::shared_ptr<IWebsocketManagerFactory> websocketManagerFactory,
                                 std::shared_ptr<ITpAccessFactory> tpAccessFactory);
    // staticConfigManager may be empty.
    ServiceRegistryClientHandler(const std::string& registryUri, const std::vector<std::string>& serviceNames,
                                 std::shared_ptr<tolmutil::ITaskExecutor> executor,
                                 std::shared_ptr<tolmutil::LoggerFactory> loggerFactory,
                                 std::shared_ptr<tolmutil::StreamingLogger> logger,
                                 std::shared_ptr<IConfigManager> staticConfigManager,
                                 std::shared_ptr<const Settings> serviceSettings,
                                 std::shared_ptr<IWebsocketManagerFactory> websocketManagerFactory,
                                 std::shared_ptr<ITpAccessFactory> tpAccessFactory);
    ~ServiceRegistryClientHandler();

    // Set-up, before start.
    void setAvoidRedirect(bool avoidRedirect);
    void setServicesFilterFunction(ServiceRegistryClient::ServicesFilterFunction function);
    void setRootSubscriptionUpdateLimit(const tolmutil::Optional<std::chrono::milliseconds>& updateLimit);
    void setRootSubscriptionClusters(const std::vector<ServiceRegistryClient::RootSubscriptionCluster>& clusters);

    // Starts the registry client on the executor.
    void start();
    // Clears the running flag for good and stops the registry client; any
    // thread, also from a callback.
    void stop();

    // Keeps the listener; it is wired on the executor once its service is
    // listed and resolved.
    void addServiceListener(const std::string& serviceName, const UntypedServiceListener& listener,
                            std::shared_ptr<tolmutil::ITaskExecutor> callbackExecutor,
                            std::shared_ptr<tolmutil::ITaskExecutor> requestExecutor, ServiceFactory factory);

    // Steps run on the executor.
    void onServicesUpdate(const TolmServiceConfigurations& services);
    void onConnectionSuccessful(ServiceRegistryClient& client);
    void onConnectionClosed(ServiceRegistryClient& client);
    void setServiceAsUnresolved(const std::string& serviceName);
    void logPerformanceMessage(const std::string& message);

    const std::shared_ptr<ServiceRegistryClient>& getRegistryClient() const { return m_registryClient; }
    const std::string& getPerformanceName() const { return m_performanceName; }
    // Counts of the listener lists, for tests and diagnostics.
    std::size_t unresolvedCount() const;
    std::size_t resolvedCount() const;

private:
    // The wiring of one listener against list; true when wired. Executor,
    // m_mutex not held.
    bool wire(const std::shared_ptr<ServiceListener>& listener,
              const std::shared_ptr<const TolmServiceConfigurations>& list);
    // Wires every unresolved listener against the current list; executor.
    // afterChange: the pass follows a new list, a registration or a loss,
    // not an answer of the registry.
    void wireUnresolved(bool afterChange = true);
    // Asks the registry where the service of list is, on the registry's
    // lane of requestExecutor (here when there is none); the answer goes to
    // onResolved on the executor.
    void askRegistry(const std::string& name, const std::shared_ptr<ITpAccess>& access,
                     const std::shared_ptr<tolmutil::ITaskExecutor>& requestExecutor,
                     const std::shared_ptr<const TolmServiceConfigurations>& list);
    // The registry's answer for name (empty when the exchange failed):
    // resolves the entry of the list asked about, when that is still the
    // current one, and wires what it can.
    void onResolved(const std::string& name, const std::shared_ptr<TolmResponse>& response);
    // Holds the questions about name back for its back-off after a failed
    // answer, then asks again (onRetryDue); executor.
    void holdAfterFailure(const std::string& name);
    // The back-off set by the failure numbered generation is over; executor.
    void onRetryDue(const std::string& name, std::uint64_t generation);
    void startClient();
    std::shared_ptr<const TolmServiceConfigurations> currentList() const;

    std::string m_registryUri;
    std::shared_ptr<tolmutil::StreamingLogger> m_logger;
    std::atomic<bool> m_running{true};
    bool m_avoidRedirect = false;
    std::shared_ptr<tolmutil::LoggerFactory> m_loggerFactory;
    std::shared_ptr<tolmutil::ITaskExecutor> m_executor;
    std::shared_ptr<ServiceRegistryClient> m_registryClient;
    std::shared_ptr<const TolmServiceConfigurations> m_currentList;
    mutable std::mutex m_mutex;
    std::shared_ptr<IWebsocketManagerFactory> m_websocketManagerFactory;
    std::shared_ptr<ITpAccessFactory> m_tpAccessFactory;
    std::vector<std::shared_ptr<ServiceListener>> m_unresolved;
    std::vector<std::shared_ptr<ServiceListener>> m_resolved;
    // A question to the registry: the list whose entry it resolves, the
    // wiring pass that asked it, and whether a later pass after a change
    // wanted the service wired meanwhile (two listeners of one name in the
    // pass that asked are one wish; a pass after another answer is none, or
    // two failing questions would ask each other again without end).
    struct Question {
        std::shared_ptr<const TolmServiceConfigurations> list;
        std::uint64_t pass;
        bool again;
    };
    // The services the registry is being asked about, and the count of
    // wiring passes; executor only.
    std::map<std::string, Question> m_resolving;
    std::uint64_t m_wiringPass = 0;
    bool m_passAfterChange = true;
    // The services whose last question failed: failures in a row, whether a
    // pass that follows no change must not ask yet, and the number of the
    // last failure (a back-off set by an earlier one ends nothing); executor
    // only, erased once resolved.
    struct Retry {
        unsigned failures = 0;
        bool holding = false;
        std::uint64_t generation = 0;
    };
    std::map<std::string, Retry> m_retries;
    // Taken by stop() around the timer's stop, and by a failure around its
    // start: no timer starts once stop() has taken it. The timer's functions
    // take no lock of the handler.
    std::mutex m_retryMutex;
    tolmutil::QueuedTimer m_retryTimer;
    ServiceRegistryClient::ServicesFilterFunction m_servicesFilterFunction;
    tolmutil::Optional<std::chrono::milliseconds> m_rootSubscriptionUpdateLimit;
    std::string m_performanceName;
};

}  // namespace tolm

#endif
