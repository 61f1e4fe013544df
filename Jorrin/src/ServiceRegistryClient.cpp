/*
 * Keeps a WebSocket connection to a service registry and turns the lists it sends into
 * TolmServiceConfigurations for the caller. start() connects; the connected notification creates
 * the REST access and subscribes to the root, once or per cluster, and the lists that arrive go
 * through onRootUpdate. resolveService settles the host and port of an entry, with takeLocation
 * deciding which locations are accepted. m_websocketManager doubles as the running flag:
 * disconnection and stop() clear it, and start() refuses while it is set. Notifications hold the
 * client weakly, so a shared_ptr must own it.
 */
#include "tolm/ServiceRegistryClient.h"

#include "RequestText.h"
#include "SourceLocation.h"

#include "tolm/ConfigManager.h"
#include "tolm/SubscribeAgain.h"
#include "tolm/TolmClientServices.h"
#include "tolm/TolmException.h"
#include "tolm/TolmResponse.h"
#include "tolmutil/JsonFactory.h"
#include "tolmutil/Uri.h"

#include <Poco/URI.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <exception>

#define CLIENT_LOCATION TOLM_LOCATION("ServiceRegistryClient.cpp")

namespace tolm {

namespace {

std::shared_ptr<tolmutil::StreamingLogger> registryLogger(tolmutil::LoggerFactory& factory) {
    std::shared_ptr<tolmutil::ILogger> base(factory.createLogger(JorrinLoggingClassifier::FACILITY_JORRIN));
    return std::make_shared<tolmutil::StreamingLogger>(
        base->getSubFacilityLogger(JorrinLoggingClassifier::SUB_FACILITY_SERVICE_REGISTRY));
}

// The root request: no identity (the registry's root), the field "port",
// and the names when there are any.
std::shared_ptr<const XObjectDescriptor> rootDescriptor(const std::vector<std::string>& names) {
    auto descriptor = std::make_shared<ServiceRegistryServiceDescriptor>();
    // Without names no filter is added, so the request covers the whole root.
    if (!names.empty()) {
        descriptor->getTolmFilter().add("name", names);
    }
    descriptor->setQueryOptions({"port"}, QueryOptions::EXPAND_LEVEL_0);
    return descriptor;
}

// Whether the authority of uri names its port itself: a registry URI
// without one is refused rather than completed with the scheme's port.
bool hasExplicitPort(const std::string& uri) {
    const auto scheme = uri.find("://");
    const auto start = scheme == std::string::npos ? 0 : scheme + 3;
    const auto end = uri.find_first_of("/?#", start);
    std::string authority = uri.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Colons inside an IPv6 address separate no port: "[::1]" leaves nothing after the bracket,
    // "[::1]:80" leaves ":80".
    const auto bracket = authority.rfind(']');
    if (bracket != std::string::npos) {
        authority = authority.substr(bracket + 1);
    }
    const auto colon = authority.rfind(':');
    return colon != std::string::npos && colon + 1 < authority.size();
}

}  // namespace

const std::string ServiceRegistryClient::SERVICE_NAME = "ServiceRegistry";

// --- cluster handlers -------------------------------------------------------

ServiceRegistryClient::RootSubscriptionHandler::RootSubscriptionHandler(
    std::shared_ptr<RootSubscriptionCluster> cluster, std::shared_ptr<IWebsocketManager> websocketManager,
    std::shared_ptr<tolmutil::StreamingLogger> logger, std::function<void()> onClusterUpdated)
    : m_cluster(std::move(cluster)),
      m_websocketManager(std::move(websocketManager)),
      m_logger(std::move(logger)),
      m_onClusterUpdated(std::move(onClusterUpdated)) {}

// Holds the lock until the subscription is stored, so an update on another thread waits in
// onUpdate and a concurrent reset() cannot take the cluster away halfway. The mutex is not
// recursive: nothing called from here may come back into this handler's locking methods on the
// same thread.
void ServiceRegistryClient::RootSubscriptionHandler::subscribeNow() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // reset() empties both pointers, so a subscription that was scheduled earlier and runs after
    // it ends here with a warning.
    if (!m_websocketManager || !m_cluster) {
        m_logger->logWarning() << CLIENT_LOCATION << " cannot subscribe cluster to root, WebSocket is not valid";
        return;
    }
    m_logger->logInfo() << "cluster subscription to root with " << m_cluster->servicesNamesFilter.size()
                        << " services";
    auto descriptor = rootDescriptor(m_cluster->servicesNamesFilter);
    // The subscription's callback holds the handler weakly: a handler the
    // client has dropped goes with its last owner.
    std::weak_ptr<RootSubscriptionHandler> weak = weak_from_this();
    IWebsocketManager::ListCallback callback = [weak](std::shared_ptr<tolmutil::JsonArray> list,
                                                      std::shared_ptr<SubscriptionResponse const> response) {
        if (auto handler = weak.lock()) {
            if (endedByLibrary(response)) {
                // No list came: what is known of the cluster stays.
                handler->m_logger->logWarning() << CLIENT_LOCATION
                                                << " cluster subscription to root ended by the library";
                return;
            }
            handler->onUpdate(std::move(list));
        }
    };
    if (m_cluster->updateLimit.isSet()) {
        m_subscription =
            m_websocketManager->subscribeRootWithUpdateLimit(descriptor, callback, m_cluster->updateLimit.getValue());
    } else {
        m_subscription = m_websocketManager->subscribeRoot(descriptor, callback);
    }
    // A null subscription is only logged. The handler does not try again by itself; the next
    // connection brings a new handler.
    if (!m_subscription) {
        m_logger->logWarning() << "cluster subscription to root error";
    } else {
        m_logger->logInfo() << "cluster subscription to root successfull";
    }
}

// Writes to the cluster object that the handler shares with the client's container. A running
// subscription keeps its old limit: the new one is read by the next subscribeNow, also by that of
// a handler made after a reconnect.
void ServiceRegistryClient::RootSubscriptionHandler::setUpdateLimit(
    const tolmutil::Optional<std::chrono::milliseconds>& updateLimit) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_cluster) {
        m_cluster->updateLimit = updateLimit;
    }
}

// Ends the handler for good. Afterwards subscribeNow only warns, and a late onUpdate finds no
// callback to call. The cluster itself lives on in the client's container, from which
// serviceConnected builds a fresh handler.
void ServiceRegistryClient::RootSubscriptionHandler::reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_subscription.reset();
    m_cluster.reset();
    m_websocketManager.reset();
    m_lastUpdate.reset();
    m_onClusterUpdated = nullptr;
}

// Stores the list before it calls the client, because clusterUpdated reads it back through
// getLastUpdate. A null list is stored too and then adds nothing to the joined list.
void ServiceRegistryClient::RootSubscriptionHandler::onUpdate(std::shared_ptr<tolmutil::JsonArray> list) {
    m_logger->logInfo() << "got root cluster update, count=" << (list ? list->size() : 0);
    std::function<void()> updated;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lastUpdate = std::move(list);
        // Copied under the lock, since reset() may clear the member on another thread while the
        // copy is being called.
        updated = m_onClusterUpdated;
    }
    // Called without the lock: the client reads every handler's last list.
    if (updated) {
        updated();
    } else {
        m_logger->logWarning() << "RootSubscriptionHandler::onUpdate called but onClusterUpdated is not set!";
    }
}

// Hands out the stored array itself, not a copy, so callers must not change it. It is null before
// the first update and after reset().
std::shared_ptr<tolmutil::JsonArray> ServiceRegistryClient::RootSubscriptionHandler::getLastUpdate() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastUpdate;
}

// --- the client -------------------------------------------------------------

ServiceRegistryClient::ServiceRegistryClient(std::shared_ptr<tolmutil::ITaskExecutor> executor,
                                             std::shared_ptr<tolmutil::LoggerFactory> loggerFactory,
                                             std::shared_ptr<const Settings> serviceSettings)
    : m_executor(std::move(executor)),
      m_loggerFactory(std::move(loggerFactory)),
      m_logger(registryLogger(*m_loggerFactory)),
      m_serviceSettings(std::move(serviceSettings)) {
    // Settings are optional. The pointer is passed on as it is, null included, to each
    // configuration the client builds.
    if (!m_serviceSettings) {
        m_logger->logInfo() << "did not get any service settings";
        return;
    }
    m_logger->logInfo() << "got service settings, count=" << m_serviceSettings->size();
    for (const auto& entry : *m_serviceSettings) {
        m_logger->logInfo() << "service name=" << entry.first;
    }
}

// Does nothing more when the client is already stopped. By now the weak pointers held by
// notifications have expired, so none of them can reach the client during its destruction.
ServiceRegistryClient::~ServiceRegistryClient() { stop(); }

// True from a successful start() on, thus also while the connection is still being made, until
// stop() or a disconnection.
bool ServiceRegistryClient::isRunning() const { return static_cast<bool>(m_websocketManager); }

// Needs the REST access as well, which serviceConnected creates, so it turns true later than
// isRunning.
bool ServiceRegistryClient::isConnected() const { return m_websocketManager && m_tpAccess; }

std::string ServiceRegistryClient::getServiceName() { return SERVICE_NAME; }

// Returns true once a connection has been requested, not once it stands; onConnected tells that.
// It returns false when the client is running already, when the URI is unusable or when no
// WebSocket manager can be made. In these cases the client stays as it was, apart from the default
// host, which may have been replaced.
bool ServiceRegistryClient::start(const std::string& uri,
                                  std::shared_ptr<IWebsocketManagerFactory> websocketManagerFactory,
                                  std::shared_ptr<ITpAccessFactory> tpAccessFactory, ClientCallback onConnected,
                                  ClientCallback onDisconnected, ServicesCallback onServicesUpdate) {
    if (isRunning()) {
        return false;
    }
    tolmutil::Uri parsed;
    if (!tolmutil::UriParser::parseUri(uri, parsed) || parsed.port == 0 || !hasExplicitPort(uri)) {
        m_logger->logWarning() << "could not parse http host from uri=" << uri;
        return false;
    }
    // Kept for later: entries from root updates are built with this host, and isKnownHost accepts
    // it as a target.
    m_defaultHost = parsed.host;
    m_logger->logInfo() << "defaultHost=" << m_defaultHost;

    auto configManager = std::make_shared<ConfigManager>();
    auto& defaults = configManager->getDefaultConfig();
    defaults.serverBaseUri.setValue(uri);
    defaults.serverBasePath.setValue("/");
    defaults.separatorAfterResource.setValue(true);
    defaults.watchdogPingInterval.setValue(std::chrono::milliseconds(0));
    defaults.watchdogPongTimeout.setValue(std::chrono::milliseconds(0));
    const auto record = configManager->getServiceConfiguration(SERVICE_NAME);
    m_logger->logInfo() << "ServiceRegistry Configuration:";
    m_logger->logInfo() << "use baseUri=" << record.serverBaseUri;
    m_logger->logInfo() << "use basePath=" << record.serverBasePath;
    m_logger->logInfo() << "use separatorAfterResource=" << record.separatorAfterResource;

    // A missing factory and a factory that returns null end in the same error below.
    auto manager = websocketManagerFactory ? websocketManagerFactory->createWebsocketManager(record, m_executor,
                                                                                            m_loggerFactory)
                                           : nullptr;
    if (!manager) {
        m_logger->logError() << CLIENT_LOCATION << "websocketManager cannot be created for service=" << SERVICE_NAME;
        return false;
    }
    // Set only now that nothing can fail any more, because this pointer makes isRunning true. All
    // members and callbacks are in place before the connection is requested, since a notification
    // may use them right away.
    m_websocketManager = manager;
    m_configManager = configManager;
    m_tpAccessFactory = std::move(tpAccessFactory);
    m_onConnected = std::move(onConnected);
    m_onDisconnected = std::move(onDisconnected);
    ServicesCallback services = std::move(onServicesUpdate);
    m_onServicesUpdate = nullptr;
    // The wrapper is made only for a callback that exists. Wrapping an empty one would give a
    // non-empty function: onRootUpdate would take it for a receiver, and calling it would throw
    // std::bad_function_call.
    if (services) {
        m_onServicesUpdate = [services](ServiceRegistryClient& client, TolmServiceConfigurations& list) {
            services(client, list);
        };
    }
    m_logger->logInfo() << "connecting to uri=" << uri;
    // Weak: a notification that comes after the client is gone does nothing.
    std::weak_ptr<ServiceRegistryClient> weak = weak_from_this();
    // Called through the local pointer, which keeps the manager alive even if a notification
    // clears the member during the call. If no shared_ptr owns the client, weak is empty and both
    // notifications do nothing.
    manager->connectToWebsocketAndThen(
        [weak] {
            if (auto client = weak.lock()) {
                client->serviceConnected();
            }
        },
        [weak] {
            if (auto client = weak.lock()) {
                client->serviceDisconnected();
            }
        });
    return true;
}

// Creates the REST access first, then tells the caller, then subscribes. So isConnected is already
// true inside onConnected, which can call requestServices or set filters and limits that the
// subscription made afterwards still picks up.
void ServiceRegistryClient::serviceConnected() {
    m_logger->logInfo() << "ServiceRegistryClient connected";
    if (!m_websocketManager) {
        // Stopped while the notification was on its way.
        return;
    }
    if (!m_tpAccessFactory) {
        m_logger->logError() << CLIENT_LOCATION << "tpAccessFactory is not available for service=" << SERVICE_NAME;
        return;
    }
    m_tpAccess = m_tpAccessFactory->createTpAccess(SERVICE_NAME, m_configManager, m_loggerFactory);
    if (!m_tpAccess) {
        m_logger->logError() << CLIENT_LOCATION << "httpAccess cannot be created for service=" << SERVICE_NAME;
        return;
    }
    if (m_onConnected) {
        m_onConnected(*this);
    }
    if (!m_websocketManager) {
        // The connected callback stopped the client.
        return;
    }
    // Without clusters one subscription covers the root, narrowed by m_servicesSubscriptionFilter.
    // With clusters that filter is not used: each cluster brings its own names and limit.
    if (m_rootSubscriptionContainers.empty()) {
        subscribeToRoot();
        return;
    }
    m_logger->logInfo() << "using cluster subscriptions";
    std::weak_ptr<ServiceRegistryClient> weak = weak_from_this();
    for (auto& container : m_rootSubscriptionContainers) {
        // A new handler for each connection, because reset() leaves the old one unusable. It is
        // stored in its container before the cluster gets it, so that clusterUpdated finds it when
        // its first list arrives.
        container.handler = std::make_shared<RootSubscriptionHandler>(container.cluster, m_websocketManager, m_logger,
                                                                      [weak] {
                                                                          if (auto client = weak.lock()) {
                                                                              client->clusterUpdated();
                                                                          }
                                                                      });
        container.cluster->scheduleSubscription(container.handler);
    }
}

// Reads the filter and the update limit at this moment; changes made later act on the next
// connection. Unlike a cluster handler, this callback passes each list straight to onRootUpdate.
void ServiceRegistryClient::subscribeToRoot() {
    m_logger->logInfo() << "subscribing to root";
    auto descriptor = rootDescriptor(m_servicesSubscriptionFilter);
    std::weak_ptr<ServiceRegistryClient> weak = weak_from_this();
    IWebsocketManager::ListCallback callback = [weak](std::shared_ptr<tolmutil::JsonArray> list,
                                                      std::shared_ptr<SubscriptionResponse const> response) {
        if (auto client = weak.lock()) {
            if (endedByLibrary(response)) {
                // No list came: the services known stay (an empty list
                // would remove them all).
                client->m_logger->logWarning() << CLIENT_LOCATION << " subscription to root ended by the library";
                return;
            }
            client->onRootUpdate(std::move(list));
        }
    };
    if (m_rootSubscriptionUpdateLimit.isSet()) {
        m_rootSubscription = m_websocketManager->subscribeRootWithUpdateLimit(descriptor, callback,
                                                                              m_rootSubscriptionUpdateLimit.getValue());
    } else {
        m_rootSubscription = m_websocketManager->subscribeRoot(descriptor, callback);
    }
    // Failure is only logged: the client stays connected and requestServices still works, but no
    // root updates arrive.
    if (!m_rootSubscription) {
        m_logger->logWarning() << "could not subscribe to root";
    } else {
        m_logger->logInfo() << "successfully subscribed to root";
    }
}

// Joins the last lists of all handlers, because onRootUpdate treats its list as the complete
// state. If cluster A last sent 3 services and B sent 2, an update of A alone still reports 5.
// Passing on only A's list would make B's services disappear. A cluster without a list so far adds
// nothing.
void ServiceRegistryClient::clusterUpdated() {
    auto joined = tolmutil::JsonFactory::createJsonArray();
    for (const auto& container : m_rootSubscriptionContainers) {
        if (!container.handler) {
            continue;
        }
        auto last = container.handler->getLastUpdate();
        if (last) {
            joined->extend(last);
        }
    }
    onRootUpdate(joined);
}

void ServiceRegistryClient::onRootUpdate(std::shared_ptr<tolmutil::JsonArray> list) {
    // Null is treated as an empty list, so the filter function and the loop below can rely on an
    // array.
    if (!list) {
        list = tolmutil::JsonFactory::createJsonArray();
    }
    // Runs on the unchecked list, before entries are built, and also when nobody receives the
    // result. A filter function must therefore cope with malformed members.
    if (m_servicesFilterFunction) {
        m_servicesFilterFunction(list);
    }
    m_logger->logInfo() << "got root update, count=" << list->size();
    if (!m_onServicesUpdate) {
        return;
    }
    // Starts empty on every update: a service that is missing from the new list is gone from the
    // result, too.
    TolmServiceConfigurations::Services services;
    for (unsigned long i = 0; i < list->size(); ++i) {
        // One bad element costs only itself: the rest of the list counts.
        std::shared_ptr<ServiceRegistryService> entry;
        std::shared_ptr<tolmutil::JsonObject> object;
        // Covers the steps that can throw on malformed JSON. An entry that gets past it exists, so
        // the checks below need no null test.
        try {
            if (!list->isObject(i)) {
                m_logger->logWarning() << CLIENT_LOCATION << "skipping service list member " << i
                                       << ": not an object";
                continue;
            }
            object = list->getObject(i);
            entry = createTolmServiceWithLogging(object, m_defaultHost, m_logger);
        } catch (const std::exception& e) {
            m_logger->logWarning() << CLIENT_LOCATION << "skipping service list member " << i << ": " << e.what();
            continue;
        }
        if (!entry->getName().isSet() || !entry->getUri().isSet()) {
            m_logger->logWarning() << CLIENT_LOCATION << "got service without name or uri";
            continue;
        }
        const std::string& name = entry->getName().getValue();
        // Asks the JSON whether a port was given at all: an entry without the field may pass, one
        // whose value was unusable may not.
        if (object->has("port") && (!entry->getPort().isSet() || entry->getPort().getValue() == 0)) {
            // A port that names no TCP port would have the service reached
            // on some other one.
            m_logger->logWarning() << CLIENT_LOCATION << "skipping service " << name << ": port out of range";
            continue;
        }
        // The static configuration takes precedence over what the registry announces for the same
        // name.
        if (m_staticConfigManager && m_staticConfigManager->isServiceConfigurationKnown(name)) {
            continue;
        }
        if (entry->getPath().isSet() && holdsBlankOrControl(entry->getPath().getValue())) {
            // The path ends up in the request line of every request to the
            // service.
            m_logger->logWarning() << CLIENT_LOCATION << " refusing service uri with a blank or control character"
                                   << " for service=" << name;
            continue;
        }
        auto stored = services.find(name);
        if (stored == services.end()) {
            services.emplace(name, entry);
            continue;
        }
        tolmutil::Uri parsed;
        if (tolmutil::UriParser::parseUri(entry->getUri().getValue(), parsed) && isLoopbackHost(parsed.host)) {
            stored->second = entry;
        }
    }
    // Lives only for the duration of the callback, which must copy what it wants to keep.
    TolmServiceConfigurations configurations(services);
    configurations.setServiceSettings(m_serviceSettings);
    m_onServicesUpdate(*this, configurations);
}

bool ServiceRegistryClient::isLoopbackHost(const std::string& host) {
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

bool ServiceRegistryClient::isVehicleNetworkAddress(const std::string& host) {
    // Addresses in their strict numeric forms only: a name, or a form the
    // resolver would read otherwise (octal, shortened), is no address here.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        // The brackets are cut off for inet_pton. An IPv6 address without them goes to the IPv4
        // branch below and is refused there.
        in6_addr address{};
        if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &address) != 1) {
            return false;
        }
        // The bytes are in network order, so the first two can be masked directly. fd12::1 starts
        // with 0xFD, and 0xFD & 0xFE is 0xFC. febf::1 still lies in fe80::/10, because 0xBF & 0xC0
        // is 0x80.
        const std::uint8_t* b = address.s6_addr;
        return IN6_IS_ADDR_LOOPBACK(&address) || (b[0] & 0xFE) == 0xFC ||  // fc00::/7
               (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);                     // fe80::/10
    }
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) != 1) {
        return false;
    }
    const std::uint32_t v = ntohl(address.s_addr);
    return (v >> 24) == 127 || (v >> 24) == 10 || (v & 0xFFF00000u) == 0xAC100000u ||  // 172.16/12
           (v & 0xFFFF0000u) == 0xC0A80000u ||                                           // 192.168/16
           (v & 0xFFFF0000u) == 0xA9FE0000u;                                             // 169.254/16
}

bool ServiceRegistryClient::isStaticOriginHost(const std::string& host) const {
    // Through the interface: the static configuration may be any
    // implementation (the client bootstrap brings its own).
    if (!m_staticConfigManager) {
        return false;
    }
    // Hosts are compared as text, without name resolution. A base URI that does not parse adds no
    // host.
    for (const auto& uri : m_staticConfigManager->getConfiguredServerBaseUris()) {
        tolmutil::Uri parsed;
        if (tolmutil::UriParser::parseUri(uri, parsed) && parsed.host == host) {
            return true;
        }
    }
    return false;
}

// One match is enough. The default host counts only when it is set, so that before the first
// start() an empty host does not match it.
bool ServiceRegistryClient::isKnownHost(const std::string& host) const {
    return isLoopbackHost(host) || isVehicleNetworkAddress(host) || (!m_defaultHost.empty() && host == m_defaultHost) ||
           isStaticOriginHost(host);
}

// Writes to the service only after every check has passed, so a refused location leaves the entry
// as it was and the caller may try another. The text in what serves only the log messages.
bool ServiceRegistryClient::takeLocation(ServiceRegistryService& service, const std::string& location,
                                         const char* what) {
    tolmutil::Uri parsed;
    if (!tolmutil::UriParser::parseUri(location, parsed) || parsed.port == 0) {
        m_logger->logError() << CLIENT_LOCATION << " could not parse host and port from uri=" << location;
        return false;
    }
    if (parsed.scheme != "http") {
        // The client speaks plain http only; another scheme's port read as
        // an http origin would be a different service.
        m_logger->logWarning() << CLIENT_LOCATION << " refusing " << what << " with scheme=" << parsed.scheme
                               << " for service=" << (service.getName().isSet() ? service.getName().getValue() : "");
        return false;
    }
    // The path is taken and sent as the answer encodes it; what it decodes
    // to is checked too, so that no service is reached under a path that
    // stands for a blank or a control character.
    std::string decodedPath;
    Poco::URI::decode(parsed.path, decodedPath);
    if (holdsBlankOrControl(parsed.host) || holdsBlankOrControl(decodedPath)) {
        m_logger->logWarning() << CLIENT_LOCATION << " refusing " << what << " with a blank or control character"
                               << " for service=" << (service.getName().isSet() ? service.getName().getValue() : "");
        return false;
    }
    if (!isKnownHost(parsed.host)) {
        // The registry may send the client only within the vehicle: its
        // network's addresses and the hosts the client knows already. Any
        // other host would receive the client's requests and
        // subscriptions.
        m_logger->logWarning() << CLIENT_LOCATION << " refusing " << what << " to foreign host=" << parsed.host
                               << " for service=" << (service.getName().isSet() ? service.getName().getValue() : "");
        return false;
    }
    service.setHost(&parsed.host);
    service.setPort(parsed.port);
    if (service.getName().isSet()) {
        service.setPath(parsed.path.empty() ? std::string("/") : parsed.path);
    }
    service.setResolved(true);
    return true;
}

// resolutionAccess decides whether the registry has to be asked, the access asks it, and
// applyResolution takes over the answer. There is no return value: callers look at isResolved()
// afterwards. A TolmException is logged and leaves the entry unchanged; other exceptions pass
// through.
void ServiceRegistryClient::resolveService(ServiceRegistryService& service, bool force, bool avoidRedirect) {
    auto access = resolutionAccess(service, force, avoidRedirect);
    if (!access) {
        return;
    }
    auto response = std::make_shared<TolmResponse>();
    try {
        access->resolveService(service.getName().getValue(), response);
    } catch (const TolmException& e) {
        m_logger->logError() << CLIENT_LOCATION << e.what();
        return;
    }
    applyResolution(service, *response);
}

// Null means that there is nothing to ask: the entry is resolved already, has just been resolved
// from its own URI, has no name, or the client is not connected. The caller stops in all four
// cases, so the entry itself tells success from failure.
std::shared_ptr<ITpAccess> ServiceRegistryClient::resolutionAccess(ServiceRegistryService& service, bool force,
                                                                   bool avoidRedirect) {
    const std::string name = service.getName().isSet() ? service.getName().getValue() : std::string();
    // force asks again even for a resolved entry. Should that attempt fail, the earlier location
    // and the resolved mark stay.
    if (!force && service.isResolved()) {
        m_logger->logDebug() << "service already resolved, name=" << name;
        return nullptr;
    }
    m_logger->logDebug() << "resolving service with name=" << name;
    // Saves the round trip to the registry by using the URI from the entry. This comes before the
    // name check, so an entry without a name can still be resolved this way.
    if (avoidRedirect && service.getUri().isSet()) {
        tolmutil::Uri parsed;
        // An entry URI on a foreign host is refused; the registry is asked
        // instead.
        if (tolmutil::UriParser::parseUri(service.getUri().getValue(), parsed) &&
            takeLocation(service, service.getUri().getValue(), "service uri")) {
            return nullptr;
        }
    }
    if (!service.getName().isSet()) {
        m_logger->logWarning() << CLIENT_LOCATION << "cannot resolve a service without name";
        return nullptr;
    }
    // Not connected: the entry stays unresolved.
    return m_tpAccess;
}

// The status decides: 200 confirms the location the entry has, 307 brings one new location, 300
// brings several to choose from. With any other status the entry keeps its former state.
void ServiceRegistryClient::applyResolution(ServiceRegistryService& service, const TolmResponse& response) {
    switch (response.getStatusCode()) {
    case 200:
        m_logger->logDebug() << "got OK from server";
        service.setResolved(true);
        return;
    case 307: {
        m_logger->logDebug() << "got TEMPORARY_REDIRECT from server";
        if (!response.getLocation().isSet()) {
            m_logger->logWarning() << CLIENT_LOCATION << " missing location in response";
            return;
        }
        const std::string location = response.getLocation().getValue();
        m_logger->logDebug() << "got location=" << location;
        // The result is not needed: a refusal is logged inside and leaves the entry untouched.
        takeLocation(service, location, "redirect");
        return;
    }
    case 300: {
        m_logger->logDebug() << "got MULTIPLE_CHOICES from server";
        auto choices = response.getMultipleChoices();
        if (!choices || choices->empty()) {
            m_logger->logWarning() << CLIENT_LOCATION << "missing multiple choices";
            return;
        }
        m_logger->logInfo() << "multiple choices count=" << choices->size();
        for (auto choice = choices->rbegin(); choice != choices->rend(); ++choice) {
            if (!choice->hostAddress) {
                continue;
            }
            m_logger->logInfo() << "checking multiple choice=" << choice->toString();
            if (!takeLocation(service, *choice->hostAddress, "choice")) {
                continue;
            }
            tolmutil::Uri parsed;
            // Cannot fail here, as takeLocation has just parsed the same text.
            tolmutil::UriParser::parseUri(*choice->hostAddress, parsed);
            if (isLoopbackHost(parsed.host)) {
                break;
            }
        }
        return;
    }
    default:
        m_logger->logWarning() << CLIENT_LOCATION << " got unexpected status code from server="
                               << static_cast<int>(response.getStatusCode());
        return;
    }
}

// Reads the root once over REST and merges the result into configurations, without the services
// callback. It needs a connected client; otherwise configurations is left alone.
void ServiceRegistryClient::requestServices(TolmServiceConfigurations& configurations) {
    if (!isConnected()) {
        return;
    }
    auto response = std::make_shared<TolmResponse>();
    auto logger = m_logger;
    auto objects = m_tpAccess->readRoot(
        [logger](std::shared_ptr<tolmutil::JsonObject> json) {
            // One member that makes no entry costs only itself.
            try {
                return std::unique_ptr<IXObject>(createTolmService(json));
            } catch (const std::exception& e) {
                logger->logWarning() << CLIENT_LOCATION << "skipping service list member: " << e.what();
                return std::unique_ptr<IXObject>();
            }
        },
        XObjectDescriptor(), response);
    // The status is only logged. Whatever objects came back are merged below, and with none the
    // entries given by the caller remain.
    if (response->getStatusCode() == 200) {
        m_logger->logInfo() << "got " << objects.size() << " objects";
    } else {
        m_logger->logError() << "could not read objects from service, http error code="
                             << static_cast<int>(response->getStatusCode());
    }
    // Starts from the entries already there. A service that was read replaces one of the same
    // name, and the last of several wins.
    TolmServiceConfigurations::Services services = configurations.getServices();
    for (auto& object : objects) {
        // The cast holds because the factory function above creates nothing but
        // ServiceRegistryService. It returns null for a member that failed, hence the check.
        // release() hands the ownership over to entry.
        std::shared_ptr<ServiceRegistryService> entry(static_cast<ServiceRegistryService*>(object.release()));
        if (!entry) {
            continue;
        }
        if (!entry->getName().isSet()) {
            m_logger->logWarning() << CLIENT_LOCATION << "got service without name";
            continue;
        }
        services[entry->getName().getValue()] = entry;
    }
    TolmServiceConfigurations filled(services);
    filled.setServiceSettings(m_serviceSettings);
    configurations = filled;
}

// The order matters. Handlers are reset first, so no late list reaches the client through them.
// The factory is told while it and the configuration still exist. m_websocketManager is cleared
// before the callback, so that isRunning is false and the callback can call start() again.
void ServiceRegistryClient::serviceDisconnected() {
    m_logger->logInfo() << "ServiceRegistryClient disconnected";
    for (auto& container : m_rootSubscriptionContainers) {
        if (container.handler) {
            container.handler->reset();
            container.handler.reset();
        }
    }
    if (m_tpAccessFactory) {
        m_tpAccessFactory->serviceDisconnected(SERVICE_NAME, m_configManager);
    }
    m_tpAccess.reset();
    m_tpAccessFactory.reset();
    m_rootSubscription.reset();
    m_websocketManager.reset();
    if (m_onDisconnected) {
        // A copy: the callback may start the client again, which replaces it.
        auto disconnected = m_onDisconnected;
        disconnected(*this);
    }
}

// Returns false when there is nothing to stop. Unlike a disconnection it does not call
// onDisconnected, and it drops the callbacks. Settings, filters, clusters and the static
// configuration stay for the next start().
bool ServiceRegistryClient::stop() {
    if (!isRunning()) {
        return false;
    }
    for (auto& container : m_rootSubscriptionContainers) {
        if (container.handler) {
            container.handler->reset();
            container.handler.reset();
        }
    }
    // From here on a connected notification that is still under way returns early in
    // serviceConnected.
    m_websocketManager.reset();
    m_tpAccess.reset();
    m_configManager.reset();
    m_tpAccessFactory.reset();
    m_onConnected = nullptr;
    m_onDisconnected = nullptr;
    m_onServicesUpdate = nullptr;
    return true;
}

// Read anew at each update and each location check, so a change acts from the next one on. Null
// means that no service is known statically and no further host is accepted.
void ServiceRegistryClient::setStaticConfigManager(std::shared_ptr<IConfigManager> staticConfigManager) {
    m_staticConfigManager = std::move(staticConfigManager);
}

void ServiceRegistryClient::setServicesFilterFunction(ServicesFilterFunction function) {
    m_servicesFilterFunction = std::move(function);
}

// Used by subscribeToRoot, so it has to be set before the connection stands or inside onConnected.
// An empty list asks for all services.
void ServiceRegistryClient::setServicesSubscriptionFilter(const std::vector<std::string>& names) {
    m_servicesSubscriptionFilter = names;
}

// Applies to the single root subscription only; clusters carry a limit of their own.
void ServiceRegistryClient::setRootSubscriptionUpdateLimit(
    const tolmutil::Optional<std::chrono::milliseconds>& updateLimit) {
    m_rootSubscriptionUpdateLimit = updateLimit;
}

// Adds to the clusters already present instead of replacing them. Each one is copied, so later
// changes to the argument have no effect, and its handler stays null until serviceConnected makes
// one.
void ServiceRegistryClient::setRootSubscriptionClusters(const std::vector<RootSubscriptionCluster>& clusters) {
    for (const auto& cluster : clusters) {
        // Without names rootDescriptor would set no filter, and the cluster would receive the
        // whole root.
        if (cluster.servicesNamesFilter.empty()) {
            m_logger->logWarning() << CLIENT_LOCATION << "ignoring cluster with empty servicesNamesFilter";
            continue;
        }
        m_rootSubscriptionContainers.push_back({std::make_shared<RootSubscriptionCluster>(cluster), nullptr});
    }
}

// What the constructor throws on bad JSON passes through; requestServices catches it for each
// member, so one bad entry does not end the reading.
std::unique_ptr<ServiceRegistryService> ServiceRegistryClient::createTolmService(
    std::shared_ptr<tolmutil::JsonObject> json) {
    return std::make_unique<ServiceRegistryService>(std::move(json));
}

// Used for root updates, where the registry's own host and the logger go into the entry.
// onRootUpdate catches what the constructor throws.
std::unique_ptr<ServiceRegistryService> ServiceRegistryClient::createTolmServiceWithLogging(
    std::shared_ptr<tolmutil::JsonObject> json, const std::string& defaultHost,
    std::shared_ptr<tolmutil::StreamingLogger> logger) {
    return std::make_unique<ServiceRegistryService>(std::move(json), defaultHost, std::move(logger));
}

}  // namespace tolm
