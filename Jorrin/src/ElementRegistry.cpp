/*
 * Keeps registered entries subscribed to those elements of a service's resource that pass their
 * filters. registerEntry files an entry and, if needed, adds a listener for the service; once it
 * connects, each resource with entries gets a subscription, whose lists are compared with the
 * watched elements to drop vanished ones and offer others to the entries. An entry joining a
 * resource already subscribed is served by a separate read. A disconnect ends the element
 * subscriptions but leaves the entries filed for the next connection. One composite recursive lock
 * guards the tables.
 */
#include "tolm/ElementRegistry.h"

#include "SourceLocation.h"

#include "tolm/SubscribeAgain.h"
#include "tolm/TolmAccessor.h"
#include "tolm/TolmResponse.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <stdexcept>

#define ELEMENT_LOCATION TOLM_LOCATION("Jorrin/src/ElementRegistry")

namespace tolm {

// --- entry ------------------------------------------------------------------

ElementRegistryEntry::ElementRegistryEntry(const XObjectDescriptor& descriptor, const TolmFilter& filter,
                                           ElementCallback onElement, GoneCallback onGone, bool allMatching)
    : m_filter(filter),
      m_elementCallback(std::move(onElement)),
      m_goneCallback(std::move(onGone)),
      m_allMatching(allMatching),
      m_descriptor(descriptor) {}

bool ElementRegistryEntry::matches(std::shared_ptr<const tolmutil::JsonObject> element) const {
    return m_filter.passesFilter(std::move(element));
}

bool ElementRegistryEntry::hasSubscription(const std::string& id) const { return m_subscriptions.count(id) != 0; }

// An entry made with allMatching takes any number of elements, another kind just one at a time.
// With a and b both matching, such an entry takes a, refuses b, and can take a new one after a is
// dropped.
bool ElementRegistryEntry::canTakeSubscription() const { return m_allMatching || m_subscriptions.empty(); }

// Keyed by the uuid the subscription reports, while dropSubscription is called with the id from
// the resource list, so the two must be equal for the drop to find it. A second subscription for
// the same uuid throws; callers ask hasSubscription first.
void ElementRegistryEntry::addSubscription(std::shared_ptr<Subscription> subscription) {
    const std::string id = subscription->getUuidOfElement();
    if (m_subscriptions.count(id) != 0) {
        throw std::invalid_argument("instance of ElementRegistryEntry is already subscribed to uuid " + id);
    }
    m_subscriptions.emplace(id, std::move(subscription));
}

// An unknown id is ignored and calls nobody. The subscription is erased before the callback runs,
// so id must not refer to the key inside m_subscriptions.
void ElementRegistryEntry::dropSubscription(const std::string& id) {
    auto found = m_subscriptions.find(id);
    if (found == m_subscriptions.end()) {
        return;
    }
    found->second->unsubscribe();
    m_subscriptions.erase(found);
    if (m_goneCallback) {
        m_goneCallback(id);
    }
}

std::vector<std::string> ElementRegistryEntry::getSubscribedIds() const {
    std::vector<std::string> ids;
    for (const auto& subscription : m_subscriptions) {
        ids.push_back(subscription.first);
    }
    return ids;
}

// The ids are copied first because the map is already empty when the gone callbacks run.
void ElementRegistryEntry::unsubscribeAll() {
    const auto ids = getSubscribedIds();
    for (auto& subscription : m_subscriptions) {
        subscription.second->unsubscribe();
    }
    m_subscriptions.clear();
    if (m_goneCallback) {
        for (const auto& id : ids) {
            m_goneCallback(id);
        }
    }
}

// --- registry ---------------------------------------------------------------

ElementRegistry::GenericXObject::GenericXObject(std::shared_ptr<tolmutil::JsonObject> json)
    : XObject<XObjectDescriptor>(std::move(json)) {}

ElementRegistry::GenericXObject::~GenericXObject() = default;

// The registry lock: the three mutexes, always in this order.
class ElementRegistry::Lock {
public:
    // A single order keeps two threads from each holding a mutex the other waits for; it comes
    // from the order of the member declarations, not of this initialiser list. The mutexes are
    // recursive, so a thread that already holds the lock can construct a second Lock without
    // blocking itself.
    explicit Lock(const ElementRegistry& registry)
        : m_tables(registry.m_tablesMutex), m_entries(registry.m_entriesMutex), m_services(registry.m_servicesMutex) {}

private:
    std::unique_lock<std::recursive_mutex> m_tables;
    std::unique_lock<std::recursive_mutex> m_entries;
    std::unique_lock<std::recursive_mutex> m_services;
};

// Contacts no service yet; registerEntry does that. By then the registry must be owned by a
// shared_ptr, since weak_from_this otherwise gives an empty pointer and the callbacks would do
// nothing.
ElementRegistry::ElementRegistry(std::shared_ptr<IServiceRegistry> serviceRegistry,
                                 std::shared_ptr<tolmutil::ILogger> logger)
    : m_serviceRegistry(std::move(serviceRegistry)), m_logger(std::make_shared<tolmutil::StreamingLogger>(logger)) {}

ElementRegistry::~ElementRegistry() = default;

// Service Media with resource Players gives media_players, so a descriptor is found whatever the
// case of the names. The lambda takes unsigned char because tolower is undefined for the negative
// values a plain char can hold.
std::string ElementRegistry::descriptorKey(const std::string& service, const std::string& resource) {
    std::string key = service + "_" + resource;
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return key;
}

// Files the entry, then takes one of three ways: a connected service is used at once, one whose
// listener is in place needs nothing more, and any other gets a listener. A null entry is ignored;
// with a null descriptor the resource uses one stored earlier or else a plain one.
void ElementRegistry::registerEntry(std::shared_ptr<ElementRegistryEntry> entry,
                                    std::shared_ptr<XObjectDescriptor> descriptor) {
    if (!entry) {
        return;
    }
    Lock lock(*this);
    const XObjectDescriptor own = entry->copyDescriptor();
    const std::string service = own.getService();
    const std::string resource = own.getResource();
    if (!descriptor) {
        m_logger->logTrace() << ELEMENT_LOCATION << "descriptor for resource subscription" << service << "_"
                             << resource << " is null";
    } else {
        // The first descriptor for a resource wins. It stays stored even after the last entry
        // leaves, until unsubscribeFromAll.
        const std::string key = descriptorKey(service, resource);
        if (m_descriptors.count(key) == 0) {
            m_descriptors.emplace(key, descriptor);
            m_logger->logTrace() << ELEMENT_LOCATION << "added resource descriptor for " << key;
        }
    }
    const bool hadRecord = m_subscriptions.count(service) != 0;
    // The entry must be filed before any subscribing or reading starts: updates are offered only
    // to filed entries, and readForEntry drops results for an entry it does not find here.
    m_entries[service][resource].insert(entry);
    ServiceState& state = m_services[service];
    if (state.connected && state.handle) {
        // The service is connected: serve the entry now rather than at the
        // next connection.
        const auto handle = state.handle;
        // Without a subscription for the resource, a new one serves this entry through its
        // updates. With one running, the entry would have to wait for the next update, so it reads
        // the current elements itself.
        if (!hadRecord || m_subscriptions[service].count(resource) == 0) {
            subscribeToResource(handle, service, resource);
        } else {
            readForEntry(handle, service, resource, entry);
        }
        return;
    }
    m_logger->logTrace() << "[registerEntry] service " << service << " not found";
    // A second entry registered before the service connects stops here; onServiceConnected will
    // subscribe its resource along with the others.
    if (state.listenerAdded) {
        return;
    }
    m_logger->logTrace() << "[registerEntry] service " << service << " not registered";
    // The listener goes to the service registry, so it holds this registry weakly: it does not
    // keep it alive, and events that come after its end do nothing.
    std::weak_ptr<ElementRegistry> weak = weak_from_this();
    std::shared_ptr<tolmutil::StreamingLogger> logger = m_logger;
    UntypedServiceListener listener(
        [weak, service](std::shared_ptr<Service> handle) {
            if (auto registry = weak.lock()) {
                registry->onServiceConnected(service, std::move(handle));
            }
        },
        [weak, service] {
            if (auto registry = weak.lock()) {
                registry->onServiceDisconnected(service);
            }
        },
        [logger](std::exception e) { logger->logTrace() << e.what(); });
    ServiceFactory factory = [](std::shared_ptr<TolmAccessor> accessor, std::shared_ptr<IWebsocketManager> manager) {
        return std::make_unique<Service>(std::move(accessor), std::move(manager));
    };
    m_logger->logTrace() << "[registerEntry] add service listener for " << service;
    m_serviceRegistry->addServiceListener(service, listener, factory);
    // Set only after the call has returned, so if adding the listener throws, the next
    // registration for the service tries again.
    state.listenerAdded = true;
    m_logger->logTrace() << "[registerEntry] service listener added for " << service;
}

constexpr int ElementRegistry::ENTRY_READ_ATTEMPTS;

// Reads the resource for a single entry and subscribes it to matching elements, leaving other
// entries alone. The caller holds the lock; the result callbacks take it themselves and then check
// that the entry is still filed and the handle is still the recorded one.
void ElementRegistry::readForEntry(const std::shared_ptr<Service>& handle, const std::string& service,
                                   const std::string& resource, const std::shared_ptr<ElementRegistryEntry>& entry,
                                   int attempt) {
    XObjectDescriptor descriptor = entry->copyDescriptor();
    descriptor.resetQueryOptions();
    std::weak_ptr<ElementRegistry> weak = weak_from_this();
    std::weak_ptr<Service> weakHandle = handle;
    // A result that comes after the entry left, or after the service went,
    // changes nothing.
    const auto current = [service, resource, entry](ElementRegistry& registry, const std::shared_ptr<Service>& handle) {
        auto entries = registry.m_entries.find(service);
        if (entries == registry.m_entries.end() || entries->second.count(resource) == 0 ||
            entries->second[resource].count(entry) == 0) {
            return false;
        }
        // Comparing handles drops the result of a read made on a handle that a newer connection
        // has since replaced.
        const auto state = registry.m_services.find(service);
        return state != registry.m_services.end() && state->second.handle == handle;
    };
    handle->getAccessor()->readResource<GenericXObject>(
        descriptor,
        [weak, weakHandle, service, resource, entry, current](
            const std::vector<std::shared_ptr<const GenericXObject>>& objects, std::shared_ptr<const TolmResponse>) {
            auto registry = weak.lock();
            auto handle = weakHandle.lock();
            if (!registry || !handle) {
                return;
            }
            Lock lock(*registry);
            if (!current(*registry, handle)) {
                return;
            }
            for (const auto& object : objects) {
                const std::string id = object->getJson()->getString("id");
                // The tests are repeated for each object because the state moves: an update may
                // have subscribed the entry while the read was under way, and an entry that is not
                // allMatching is full after its first match.
                if (entry->matches(object->getJson()) && !entry->hasSubscription(id) && entry->canTakeSubscription()) {
                    registry->subscribeEntryToElement(handle, service, resource, id, entry);
                }
            }
        },
        // A failed read is no empty resource: the entry would wait, unserved
        // and unreported, for elements it could have had.
        [weak, weakHandle, service, resource, entry, current, attempt](std::shared_ptr<const TolmResponse> response) {
            auto registry = weak.lock();
            auto handle = weakHandle.lock();
            if (!registry || !handle) {
                return;
            }
            Lock lock(*registry);
            if (!current(*registry, handle)) {
                return;
            }
            std::string why = "status " + std::to_string(static_cast<int>(response->getStatusCode()));
            if (response->getHttpException()) {
                why = response->getHttpException()->what();
            }
            // With a limit of 3, a failure of read 1 or 2 starts another read at once, and a
            // failure of read 3 gives up. The entry stays filed and has to wait for a later
            // resource update.
            const bool again = attempt < ENTRY_READ_ATTEMPTS;
            registry->m_logger->logError() << ELEMENT_LOCATION << "could not read " << service << "/" << resource
                                           << " for an entry (read " << attempt << " of " << ENTRY_READ_ATTEMPTS
                                           << (again ? "), reading again: " : "), giving up: ") << why;
            if (again) {
                registry->readForEntry(handle, service, resource, entry, attempt + 1);
            }
        });
}

// Serves a first connection and a reconnect alike: entries stay in m_entries while a service is
// away, so subscribing to the resources listed there reaches old and new ones.
void ElementRegistry::onServiceConnected(const std::string& service, std::shared_ptr<Service> handle) {
    Lock lock(*this);
    m_logger->logTrace() << "[registerEntry] service " << service << " available";
    ServiceState& state = m_services[service];
    state.handle = handle;
    state.connected = true;
    m_logger->logTrace() << "[registerEntry] start subscribing to " << service;
    m_logger->logTrace() << ELEMENT_LOCATION << service;
    const auto entries = m_entries.find(service);
    if (entries != m_entries.end()) {
        std::vector<std::string> resources;
        for (const auto& resource : entries->second) {
            resources.push_back(resource.first);
        }
        for (const auto& resource : resources) {
            // One resource refused (its connection just went) costs only
            // itself.
            try {
                subscribeToResource(handle, service, resource);
            } catch (const std::exception& e) {
                m_logger->logError() << ELEMENT_LOCATION << "could not subscribe " << service << "/" << resource
                                     << ": " << e.what();
            }
        }
    }
    m_logger->logTrace() << "[registerEntry] service " << service << " subscribed";
}

// Opens the subscription that watches a whole resource; elements are subscribed later, from the
// lists it delivers. The caller must hold the lock: an update arriving on another thread then
// waits until the record below exists, instead of being ignored as one of an ended subscription.
void ElementRegistry::subscribeToResource(const std::shared_ptr<Service>& handle, const std::string& service,
                                          const std::string& resource) {
    m_logger->logTrace() << ELEMENT_LOCATION << service << "/" << resource;
    std::shared_ptr<const XObjectDescriptor> descriptor;
    const auto stored = m_descriptors.find(descriptorKey(service, resource));
    if (stored != m_descriptors.end()) {
        descriptor = stored->second;
    } else {
        m_logger->logTrace() << ELEMENT_LOCATION << "no query options available for " << service << "_" << resource;
        descriptor = std::make_shared<XObjectDescriptor>(service, resource);
    }
    std::weak_ptr<ElementRegistry> weak = weak_from_this();
    std::weak_ptr<Service> weakHandle = handle;
    auto subscription = handle->subscribeResource(
        descriptor, [weak, weakHandle, service, resource](std::shared_ptr<tolmutil::JsonArray> list,
                                                          std::shared_ptr<SubscriptionResponse const> response) {
            auto registry = weak.lock();
            auto current = weakHandle.lock();
            if (registry && endedByLibrary(response)) {
                // No list came: the elements known stay (an empty list
                // would end every entry's element subscriptions).
                registry->m_logger->logWarning() << ELEMENT_LOCATION << service << "/" << resource
                                                 << " subscription ended by the library";
                return;
            }
            if (registry && current) {
                registry->onResourceUpdate(current, service, resource, std::move(list));
            }
        });
    m_subscriptions[service][resource].subscription = subscription;
}

// Works in two passes: first drop what is gone, then offer what is not kept. With a and b watched
// and a list of b and c, a is dropped, b stays untouched and c goes to the entries. Dropping first
// lets an entry limited to one element take a new one from the same list.
void ElementRegistry::onResourceUpdate(const std::shared_ptr<Service>& handle, const std::string& service,
                                       const std::string& resource, std::shared_ptr<tolmutil::JsonArray> list) {
    Lock lock(*this);
    auto serviceRecord = m_subscriptions.find(service);
    if (serviceRecord == m_subscriptions.end() || serviceRecord->second.count(resource) == 0) {
        // The resource's subscription has ended: a late update changes
        // nothing.
        return;
    }
    // Per-element lines only when asked for: their texts cost more than the
    // diff itself.
    const bool debug = m_logger->isDebug();
    std::set<std::string> present;
    // A null list counts as a resource without elements: present stays empty, so the watched
    // elements are all dropped below.
    if (!list) {
        m_logger->logWarning() << ELEMENT_LOCATION << "no elements available for resource" << resource;
    } else {
        for (unsigned long i = 0; i < list->size(); ++i) {
            // An element without a readable id is left out, with a warning;
            // the rest of the update still counts.
            if (!list->isObject(i) || !list->getObject(i)->has("id") || !list->getObject(i)->isString("id")) {
                m_logger->logWarning() << ELEMENT_LOCATION << service << "/" << resource << " left out element " << i
                                       << " of the update: no id as a JSON string";
                continue;
            }
            const std::string id = list->getObject(i)->getString("id");
            present.insert(id);
            if (debug) {
                m_logger->logDebug() << ELEMENT_LOCATION << service << "/" << resource
                                     << " found element with id: " << id;
            }
        }
    }
    std::set<std::string> kept;
    // The ids are copied because elementGone erases from this same map.
    std::vector<std::string> watched;
    for (const auto& element : serviceRecord->second[resource].elements) {
        watched.push_back(element.first);
    }
    for (const auto& id : watched) {
        if (present.count(id) == 0) {
            elementGone(service, resource, id);
            m_logger->logDebug() << ELEMENT_LOCATION << service << "/" << resource << " element with id: " << id
                                 << " gone";
        } else {
            kept.insert(id);
            if (debug) {
                m_logger->logDebug() << ELEMENT_LOCATION << service << "/" << resource << " element with id: " << id
                                     << " is kept";
            }
        }
    }
    if (!list) {
        return;
    }
    for (unsigned long i = 0; i < list->size(); ++i) {
        if (!list->isObject(i) || !list->getObject(i)->has("id") || !list->getObject(i)->isString("id")) {
            continue;
        }
        auto element = list->getObject(i);
        // The kept ids are only those some entry watches, so an element nobody has taken is
        // offered again at each update. An id listed twice gives an entry no second subscription,
        // as hasSubscription is asked each time.
        if (kept.count(element->getString("id")) == 0) {
            subscribeToElement(handle, service, resource, element);
        }
    }
}

void ElementRegistry::elementGone(const std::string& service, const std::string& resource, const std::string& id) {
    auto& elements = m_subscriptions[service][resource].elements;
    auto found = elements.find(id);
    if (found == elements.end()) {
        return;
    }
    const EntrySet entries = found->second;
    for (const auto& entry : entries) {
        entry->dropSubscription(id);
    }
    elements.erase(id);
}

// Several entries may take the same element, each with a subscription of its own made from its own
// descriptor and callback.
void ElementRegistry::subscribeToElement(const std::shared_ptr<Service>& handle, const std::string& service,
                                         const std::string& resource,
                                         const std::shared_ptr<tolmutil::JsonObject>& element) {
    const std::string id = element->getString("id");
    m_logger->logTrace() << "[subscribeToElement] " << service << "/" << resource << "/" << id;
    const auto services = m_entries.find(service);
    if (services == m_entries.end() || services->second.count(resource) == 0) {
        return;
    }
    const EntrySet entries = services->second[resource];
    for (const auto& entry : entries) {
        if (entry->matches(element) && !entry->hasSubscription(id) && entry->canTakeSubscription()) {
            subscribeEntryToElement(handle, service, resource, id, entry);
        }
    }
}

// Shared by the update path and the read path. The caller has already checked the filter,
// hasSubscription and canTakeSubscription; without the second check, addSubscription could throw
// after the element table already names the entry.
void ElementRegistry::subscribeEntryToElement(const std::shared_ptr<Service>& handle, const std::string& service,
                                              const std::string& resource, const std::string& id,
                                              const std::shared_ptr<ElementRegistryEntry>& entry) {
    m_logger->logDebug() << "[subscribeToElement] new matching entry found for " << service << "/" << resource << "/"
                         << id;
    auto descriptor = std::make_shared<XObjectDescriptor>(entry->copyDescriptor());
    descriptor->setId(id);
    auto subscription = handle->subscribeElement(descriptor, entry->copyElementCallback());
    // Nothing is recorded on failure, so the entry can still take another element, and this one,
    // if no entry watches it, is offered again by the next update.
    if (!subscription) {
        m_logger->logWarning() << ELEMENT_LOCATION << "could not subscribe " << service << "/" << resource << "/"
                               << id;
        return;
    }
    // The link is kept on both sides: updates look up the entries of an element here, while the
    // entry's own limit rests on the subscriptions it holds. Code that ends one side must end the
    // other.
    m_subscriptions[service][resource].elements[id].insert(entry);
    entry->addSubscription(subscription);
}

// Only the connection flag is cleared; handle and listenerAdded stay. Entries registered meanwhile
// are just filed, and the listener already in place reports the next connection.
void ElementRegistry::onServiceDisconnected(const std::string& service) {
    Lock lock(*this);
    m_logger->logTrace() << "[registerEntry] service " << service << " gone";
    m_services[service].connected = false;
    serviceGone(service);
    m_logger->logTrace() << "[registerEntry] service " << service << " completely gone";
}

void ElementRegistry::serviceGone(const std::string& service) {
    auto record = m_subscriptions.find(service);
    if (record == m_subscriptions.end()) {
        return;
    }
    m_logger->logDebug() << "[serviceGone] " << service << " tried to unsubscribe from null object";
    // The names are copied first: resourceGone runs gone callbacks, and one that unregisters an
    // entry can change this map.
    std::vector<std::string> resources;
    for (const auto& resource : record->second) {
        resources.push_back(resource.first);
    }
    for (const auto& resource : resources) {
        resourceGone(service, resource);
    }
    m_subscriptions.erase(service);
}

// Ends the element subscriptions and tells the gone callbacks, but leaves the entries in
// m_entries, which is what lets a reconnect serve them again.
void ElementRegistry::resourceGone(const std::string& service, const std::string& resource) {
    m_logger->logDebug() << ELEMENT_LOCATION << "Resource " << resource << " of Service " << service << " gone";
    const auto elements = m_subscriptions[service][resource].elements;
    for (const auto& element : elements) {
        for (const auto& entry : element.second) {
            entry->dropSubscription(element.first);
        }
    }
    // Catches subscriptions that an entry holds but the element table does not list. Those dropped
    // above are already erased from the entry, so they are not reported a second time.
    const auto services = m_entries.find(service);
    if (services != m_entries.end() && services->second.count(resource) != 0) {
        const EntrySet entries = services->second[resource];
        for (const auto& entry : entries) {
            entry->unsubscribeAll();
        }
    }
}

// Undoes registerEntry and, for the last entry of a resource, ends the resource subscription too.
// The entry's gone callback runs for each element it held, unlike in unsubscribeFromAll. A null,
// unknown or already removed entry changes nothing.
void ElementRegistry::unregisterEntry(std::shared_ptr<ElementRegistryEntry> entry) {
    if (!entry) {
        return;
    }
    Lock lock(*this);
    const XObjectDescriptor own = entry->copyDescriptor();
    const std::string service = own.getService();
    const std::string resource = own.getResource();
    auto services = m_entries.find(service);
    if (services == m_entries.end() || services->second.count(resource) == 0) {
        m_logger->logError() << ELEMENT_LOCATION << "Couldn't find entry to unregister";
        return;
    }
    EntrySet& registered = services->second[resource];
    if (registered.count(entry) == 0) {
        m_logger->logWarning() << "Tried to unregister and already not registered entry in ElementRegistry";
        return;
    }
    // Taken before unsubscribeAll empties the entry's own map; the ids are needed to clean the
    // element table.
    const auto ids = entry->getSubscribedIds();
    entry->unsubscribeAll();
    auto serviceRecord = m_subscriptions.find(service);
    if (serviceRecord != m_subscriptions.end() && serviceRecord->second.count(resource) != 0) {
        auto& elements = serviceRecord->second[resource].elements;
        for (const auto& id : ids) {
            auto found = elements.find(id);
            if (found == elements.end()) {
                continue;
            }
            found->second.erase(entry);
            // An element left with an empty set would still count as watched, so updates would
            // keep it and not offer it to other entries.
            if (found->second.empty()) {
                elements.erase(found);
            }
        }
    }
    registered.erase(entry);
    if (!registered.empty()) {
        // Other entries still watch the resource: its subscription stays.
        return;
    }
    services->second.erase(resource);
    if (services->second.empty()) {
        m_entries.erase(services);
    }
    if (serviceRecord != m_subscriptions.end() && serviceRecord->second.count(resource) != 0) {
        // The record goes before the unsubscribe call, so an update that still arrives finds
        // nothing and is ignored. The local copy keeps the subscription alive until then.
        auto subscription = serviceRecord->second[resource].subscription;
        serviceRecord->second.erase(resource);
        if (subscription) {
            subscription->unsubscribe();
        }
        if (serviceRecord->second.empty()) {
            m_subscriptions.erase(serviceRecord);
        }
    }
}

// Leaves m_services as it is, so listeners stay in place and an entry registered later on a
// connected service is subscribed at once.
void ElementRegistry::unsubscribeFromAll() {
    Lock lock(*this);
    // Tear-down ends every subscription now, while the connections are
    // still there; the entries are not told.
    for (auto& service : m_entries) {
        for (auto& resource : service.second) {
            for (const auto& entry : resource.second) {
                // Works on the entry's map directly, because unsubscribeAll would call the gone
                // callback.
                for (auto& subscription : entry->m_subscriptions) {
                    subscription.second->unsubscribe();
                }
                entry->m_subscriptions.clear();
            }
        }
    }
    for (auto& service : m_subscriptions) {
        for (auto& resource : service.second) {
            if (resource.second.subscription) {
                resource.second.subscription->unsubscribe();
            }
        }
    }
    m_entries.clear();
    m_subscriptions.clear();
    m_descriptors.clear();
}

// A record alone is not enough: subscribeToResource stores a null subscription as well, and the
// answer is then false.
bool ElementRegistry::isResourceSubscribed(const std::string& service, const std::string& resource) const {
    Lock lock(*this);
    const auto record = m_subscriptions.find(service);
    if (record == m_subscriptions.end()) {
        return false;
    }
    const auto found = record->second.find(resource);
    return found != record->second.end() && found->second.subscription;
}

// Counts entries: two that watch the same element give 2, and 1 after one of them is unregistered.
// A service, resource or id without a record gives 0, and find is used so that asking creates
// none.
std::size_t ElementRegistry::watchers(const std::string& service, const std::string& resource,
                                      const std::string& id) const {
    Lock lock(*this);
    const auto record = m_subscriptions.find(service);
    if (record == m_subscriptions.end()) {
        return 0;
    }
    const auto found = record->second.find(resource);
    if (found == record->second.end()) {
        return 0;
    }
    const auto element = found->second.elements.find(id);
    return element == found->second.elements.end() ? 0 : element->second.size();
}

}  // namespace tolm
