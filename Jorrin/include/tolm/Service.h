#ifndef TOLM_SERVICE_H
#define TOLM_SERVICE_H

// The handle of one found Tolm service: its REST accessor for reads and its
// WebSocket manager for subscriptions. Built by a listener's service factory
// for one registration and handed to the listener; it holds no state of its
// own and no lock, so any thread may call it. Callbacks run on the
// registration's callback executor.

#include "tolm/IWebsocketManager.h"
#include "tolm/JorrinExport.h"
#include "tolm/Subscription.h"
#include "tolm/TolmAccessor.h"
#include "tolm/TolmResource.h"
#include "tolm/TolmServiceDescriptor.h"
#include "tolm/XObjectDescriptor.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace tolm {

class JORRIN_EXPORT Service {
public:
    using ElementCallback = IWebsocketManager::ElementCallback;
    using ListCallback = IWebsocketManager::ListCallback;
    using ServiceReadCallback = TolmAccessor::ServiceCallback;

    Service(std::shared_ptr<TolmAccessor> accessor, std::shared_ptr<IWebsocketManager> websocketManager);
    virtual ~Service();

    // Reads the service object; no error callback (a failure is only
    // logged by the accessor).
    void readService(TolmServiceDescriptor descriptor, ServiceReadCallback callback);
    void readService(XObjectDescriptor descriptor, ServiceReadCallback callback);

    // The manager's subscriptions; while it is not connected they throw
    // std::runtime_error, which passes on.
    std::shared_ptr<Subscription> subscribeElement(std::shared_ptr<const XObjectDescriptor> descriptor,
                                                   ElementCallback callback);
    std::shared_ptr<Subscription> subscribeElementWithInterval(std::shared_ptr<const XObjectDescriptor> descriptor,
                                                               ElementCallback callback,
                                                               std::chrono::milliseconds interval);
    std::shared_ptr<Subscription> subscribeElementWithUpdateLimit(std::shared_ptr<const XObjectDescriptor> descriptor,
                                                                  ElementCallback callback,
                                                                  std::chrono::milliseconds updateLimit);
    std::shared_ptr<Subscription> subscribeResource(std::shared_ptr<const TolmResourceDescriptor> descriptor,
                                                    ListCallback callback);
    // A generic descriptor is copied into a resource descriptor (never taken
    // as one by a cast): the subscription sees the same service, resource,
    // identity, query options and filter.
    std::shared_ptr<Subscription> subscribeResource(std::shared_ptr<const XObjectDescriptor> descriptor,
                                                    ListCallback callback);
    std::shared_ptr<Subscription> subscribeResourceWithUpdateLimit(
        std::shared_ptr<const TolmResourceDescriptor> descriptor, ListCallback callback,
        std::chrono::milliseconds updateLimit);
    std::shared_ptr<Subscription> subscribeResourceWithUpdateLimit(std::shared_ptr<const XObjectDescriptor> descriptor,
                                                                   ListCallback callback,
                                                                   std::chrono::milliseconds updateLimit);
    std::shared_ptr<Subscription> subscribeRoot(std::shared_ptr<const TolmServiceDescriptor> descriptor,
                                                ListCallback callback);
    std::shared_ptr<Subscription> subscribeRoot(std::shared_ptr<const XObjectDescriptor> descriptor,
                                                ListCallback callback);
    // The manager's unsubscribe of the key as a base subscription.
    void unsubscribe(const std::string& key);

    // Typed element subscription: every delivered element becomes a new D.
    // One that cannot be made into a D (its id, name or uri not a JSON
    // string) is left out with a warning; the callback does not see it. An
    // empty pointer is the news that the library ended the subscription.
    template <typename D>
    std::shared_ptr<Subscription> subscribeElement(const typename D::Desctype& descriptor,
                                                   std::function<void(std::shared_ptr<const D>)> callback) {
        std::shared_ptr<const XObjectDescriptor> shared = std::make_shared<typename D::Desctype>(descriptor);
        std::shared_ptr<tolmutil::ILogger> logger = m_accessor ? m_accessor->getLogger() : nullptr;
        return subscribeElement(shared, [callback, logger](std::shared_ptr<tolmutil::JsonObject> json) {
            if (!json) {
                callback(nullptr);
                return;
            }
            std::shared_ptr<const D> element;
            try {
                element = std::make_shared<const D>(json);
            } catch (const std::exception& e) {
                if (logger && logger->isWarning()) {
                    logger->warning("left out an element of " + D::getServiceName() + "/" + D::getResourceName() +
                                    " that cannot be read: " + e.what());
                }
                return;
            }
            callback(std::move(element));
        });
    }

    const std::shared_ptr<TolmAccessor>& getAccessor() const { return m_accessor; }
    const std::shared_ptr<IWebsocketManager>& getWebsocketManager() const { return m_websocketManager; }

    // The copy of a generic descriptor as a resource descriptor.
    static std::shared_ptr<const TolmResourceDescriptor> toResourceDescriptor(const XObjectDescriptor& descriptor);

private:
    // Released in reverse order: the manager, then the accessor.
    std::shared_ptr<TolmAccessor> m_accessor;
    std::shared_ptr<IWebsocketManager> m_websocketManager;
};

}  // namespace tolm

#endif
