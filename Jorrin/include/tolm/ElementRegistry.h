#ifndef TOLM_ELEMENTREGISTRY_H
#define TOLM_ELEMENTREGISTRY_H

// Elements of Tolm resources watched by their properties across element and
// service loss. A client registers an ElementRegistryEntry (service and
// resource, filter, data and gone callbacks); the registry subscribes the
// resource once the service is connected, subscribes each listed element
// that passes an entry's filter, reports elements that leave the list, and
// finds them anew when the service comes back. No thread of its own.
//
// Client threads call registerEntry, unregisterEntry and unsubscribeFromAll;
// listener callbacks, resource updates and read results come as tasks on the
// callback executor. The registry lock (m_tablesMutex, m_entriesMutex,
// m_servicesMutex, recursive, always taken in this order) guards every table
// and the entries' subscription maps. Always owned by a std::shared_ptr; the
// callbacks it hands out hold it weakly.

#include "tolm/IServiceRegistry.h"
#include "tolm/JorrinExport.h"
#include "tolm/Service.h"
#include "tolm/Subscription.h"
#include "tolm/TolmFilter.h"
#include "tolm/XObject.h"
#include "tolm/XObjectDescriptor.h"
#include "tolmutil/ILogger.h"
#include "tolmutil/JsonArray.h"
#include "tolmutil/JsonObject.h"
#include "tolmutil/StreamingLogger.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tolm {

class JORRIN_EXPORT ElementRegistryEntry {
public:
    using ElementCallback = std::function<void(std::shared_ptr<tolmutil::JsonObject>)>;
    using GoneCallback = std::function<void(const std::string&)>;

    // descriptor names the service and resource watched, with the query
    // options and filter used for its reads and subscriptions. onElement
    // gets an empty pointer when the library ended an element's
    // subscription (its messages could not be read): no more updates of that
    // element come until it is subscribed again.
    ElementRegistryEntry(const XObjectDescriptor& descriptor, const TolmFilter& filter, ElementCallback onElement,
                         GoneCallback onGone, bool allMatching);

    XObjectDescriptor copyDescriptor() const { return m_descriptor; }
    ElementCallback copyElementCallback() const { return m_elementCallback; }
    bool matches(std::shared_ptr<const tolmutil::JsonObject> element) const;
    bool hasSubscription(const std::string& id) const;
    bool canTakeSubscription() const;
    // Throws std::invalid_argument when the entry holds the element already.
    void addSubscription(std::shared_ptr<Subscription> subscription);
    void dropSubscription(const std::string& id);
    std::vector<std::string> getSubscribedIds() const;
    void unsubscribeAll();

private:
    friend class ElementRegistry;

    TolmFilter m_filter;
    ElementCallback m_elementCallback;
    GoneCallback m_goneCallback;
    bool m_allMatching;
    XObjectDescriptor m_descriptor;
    std::map<std::string, std::shared_ptr<Subscription>> m_subscriptions;
};

class JORRIN_EXPORT ElementRegistry : public std::enable_shared_from_this<ElementRegistry> {
public:
    class JORRIN_EXPORT GenericXObject : public XObject<XObjectDescriptor> {
    public:
        explicit GenericXObject(std::shared_ptr<tolmutil::JsonObject> json);
        ~GenericXObject() override;
    };

    ElementRegistry(std::shared_ptr<IServiceRegistry> serviceRegistry, std::shared_ptr<tolmutil::ILogger> logger);
    ~ElementRegistry();
    ElementRegistry(const ElementRegistry&) = delete;
    ElementRegistry& operator=(const ElementRegistry&) = delete;

    // descriptor (may be empty) gives the query options of the resource
    // subscription; the first one given for a service and resource holds.
    void registerEntry(std::shared_ptr<ElementRegistryEntry> entry, std::shared_ptr<XObjectDescriptor> descriptor);
    void unregisterEntry(std::shared_ptr<ElementRegistryEntry> entry);
    // Tear-down: every table but the service table is emptied; the
    // resource subscriptions end with their last reference.
    void unsubscribeFromAll();

    // Steps run by the registry's own callbacks.
    void onServiceConnected(const std::string& service, std::shared_ptr<Service> handle);
    void onServiceDisconnected(const std::string& service);
    void onResourceUpdate(const std::shared_ptr<Service>& handle, const std::string& service,
                          const std::string& resource, std::shared_ptr<tolmutil::JsonArray> list);

    // For tests and diagnostics: whether the resource is subscribed, and
    // how many entries watch the element.
    bool isResourceSubscribed(const std::string& service, const std::string& resource) const;
    std::size_t watchers(const std::string& service, const std::string& resource, const std::string& id) const;

private:
    using EntrySet = std::set<std::shared_ptr<ElementRegistryEntry>>;
    struct ResourceRecord {
        std::shared_ptr<Subscription> subscription;
        std::map<std::string, EntrySet> elements;
    };
    using ServiceRecord = std::map<std::string, ResourceRecord>;
    struct ServiceState {
        bool listenerAdded = false;
        // True from the service's connected callback to its disconnected one.
        bool connected = false;
        std::shared_ptr<Service> handle;
    };
    class Lock;

    void subscribeToResource(const std::shared_ptr<Service>& handle, const std::string& service,
                             const std::string& resource);
    void subscribeToElement(const std::shared_ptr<Service>& handle, const std::string& service,
                            const std::string& resource, const std::shared_ptr<tolmutil::JsonObject>& element);
    void subscribeEntryToElement(const std::shared_ptr<Service>& handle, const std::string& service,
                                 const std::string& resource, const std::string& id,
                                 const std::shared_ptr<ElementRegistryEntry>& entry);
    void serviceGone(const std::string& service);
    void resourceGone(const std::string& service, const std::string& resource);
    void elementGone(const std::string& service, const std::string& resource, const std::string& id);
    // The one-off read that finds elements for an entry registered while its
    // resource is subscribed already. A failed read is logged at error level
    // and made again, up to ENTRY_READ_ATTEMPTS reads in all.
    void readForEntry(const std::shared_ptr<Service>& handle, const std::string& service, const std::string& resource,
                      const std::shared_ptr<ElementRegistryEntry>& entry, int attempt = 1);
    static constexpr int ENTRY_READ_ATTEMPTS = 3;
    static std::string descriptorKey(const std::string& service, const std::string& resource);

    std::map<std::string, ServiceRecord> m_subscriptions;
    std::map<std::string, std::map<std::string, EntrySet>> m_entries;
    std::map<std::string, std::shared_ptr<XObjectDescriptor>> m_descriptors;
    std::shared_ptr<IServiceRegistry> m_serviceRegistry;
    std::shared_ptr<tolmutil::StreamingLogger> m_logger;
    std::map<std::string, ServiceState> m_services;
    mutable std::recursive_mutex m_tablesMutex;
    mutable std::recursive_mutex m_entriesMutex;
    mutable std::recursive_mutex m_servicesMutex;
};

}  // namespace tolm

#endif
