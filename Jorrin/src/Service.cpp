/*
 * Thin front for a service: reads go to the accessor, subscriptions and their end to the WebSocket
 * manager. readService and the resource subscriptions also take a general XObjectDescriptor, turn
 * it into the specific descriptor and call the typed overload. Neither pointer is checked before
 * use, so the accessor must be set for reads and the manager for everything else.
 */
#include "tolm/Service.h"
#include "tolm/IServiceRegistry.h"

namespace tolm {

Service::Service(std::shared_ptr<TolmAccessor> accessor, std::shared_ptr<IWebsocketManager> websocketManager)
    : m_accessor(std::move(accessor)), m_websocketManager(std::move(websocketManager)) {}

Service::~Service() = default;

void Service::readService(TolmServiceDescriptor descriptor, ServiceReadCallback callback) {
    // The accessor gets a default-constructed error callback, as this call offers the caller none
    // of its own.
    m_accessor->readService(std::move(descriptor), std::move(callback), TolmAccessor::ErrorCallback());
}

void Service::readService(XObjectDescriptor descriptor, ServiceReadCallback callback) {
    // The service fields stay empty; identity, names, query options and
    // filter are the given descriptor's.
    TolmServiceDescriptor service;
    // The cast picks the base class assignment, which copies just the XObjectDescriptor part.
    static_cast<XObjectDescriptor&>(service) = descriptor;
    // service is a TolmServiceDescriptor, so this calls the overload above and does not recurse.
    readService(std::move(service), std::move(callback));
}

std::shared_ptr<Subscription> Service::subscribeElement(std::shared_ptr<const XObjectDescriptor> descriptor,
                                                        ElementCallback callback) {
    return m_websocketManager->subscribeElement(std::move(descriptor), std::move(callback));
}

std::shared_ptr<Subscription> Service::subscribeElementWithInterval(
    std::shared_ptr<const XObjectDescriptor> descriptor, ElementCallback callback, std::chrono::milliseconds interval) {
    return m_websocketManager->subscribeElementWithInterval(std::move(descriptor), std::move(callback), interval);
}

std::shared_ptr<Subscription> Service::subscribeElementWithUpdateLimit(
    std::shared_ptr<const XObjectDescriptor> descriptor, ElementCallback callback,
    std::chrono::milliseconds updateLimit) {
    return m_websocketManager->subscribeElementWithUpdateLimit(std::move(descriptor), std::move(callback),
                                                               updateLimit);
}

// Makes a new object, since a plain XObjectDescriptor cannot be cast to the derived type. The
// constructor takes service and resource; the base assignment then copies the whole
// XObjectDescriptor part. The caller's object is left as it was.
std::shared_ptr<const TolmResourceDescriptor> Service::toResourceDescriptor(const XObjectDescriptor& descriptor) {
    auto copy = std::make_shared<TolmResourceDescriptor>(descriptor.getService(), descriptor.getResource());
    static_cast<XObjectDescriptor&>(*copy) = descriptor;
    return copy;
}

std::shared_ptr<Subscription> Service::subscribeResource(std::shared_ptr<const TolmResourceDescriptor> descriptor,
                                                         ListCallback callback) {
    return m_websocketManager->subscribeResource(std::move(descriptor), std::move(callback));
}

std::shared_ptr<Subscription> Service::subscribeResource(std::shared_ptr<const XObjectDescriptor> descriptor,
                                                         ListCallback callback) {
    // A descriptor that already is a TolmResourceDescriptor is shared without a copy. Another kind
    // is converted, and null stays null and is passed on to the manager.
    auto typed = std::dynamic_pointer_cast<const TolmResourceDescriptor>(descriptor);
    if (!typed && descriptor) {
        typed = toResourceDescriptor(*descriptor);
    }
    // typed matches the other overload exactly, so the call goes on to the manager.
    return subscribeResource(std::move(typed), std::move(callback));
}

std::shared_ptr<Subscription> Service::subscribeResourceWithUpdateLimit(
    std::shared_ptr<const TolmResourceDescriptor> descriptor, ListCallback callback,
    std::chrono::milliseconds updateLimit) {
    return m_websocketManager->subscribeResourceWithUpdateLimit(std::move(descriptor), std::move(callback),
                                                                updateLimit);
}

std::shared_ptr<Subscription> Service::subscribeResourceWithUpdateLimit(
    std::shared_ptr<const XObjectDescriptor> descriptor, ListCallback callback, std::chrono::milliseconds updateLimit) {
    // Same conversion as in subscribeResource; the typed overload then carries updateLimit along.
    auto typed = std::dynamic_pointer_cast<const TolmResourceDescriptor>(descriptor);
    if (!typed && descriptor) {
        typed = toResourceDescriptor(*descriptor);
    }
    return subscribeResourceWithUpdateLimit(std::move(typed), std::move(callback), updateLimit);
}

std::shared_ptr<Subscription> Service::subscribeRoot(std::shared_ptr<const TolmServiceDescriptor> descriptor,
                                                     ListCallback callback) {
    return m_websocketManager->subscribeRoot(std::move(descriptor), std::move(callback));
}

std::shared_ptr<Subscription> Service::subscribeRoot(std::shared_ptr<const XObjectDescriptor> descriptor,
                                                     ListCallback callback) {
    // No conversion is needed here: the manager accepts the general descriptor for the root.
    return m_websocketManager->subscribeRoot(std::move(descriptor), std::move(callback));
}

// The second argument is fixed, so callers choose only the key.
void Service::unsubscribe(const std::string& key) { m_websocketManager->unsubscribe(key, true); }

// Assigning nullptr destroys what a callback has captured at once, so error's captures go first,
// while the other two callbacks are still set.
UntypedServiceListener::~UntypedServiceListener() {
    // Reverse order of the fields.
    error = nullptr;
    serviceUnavailable = nullptr;
    serviceAvailable = nullptr;
}

IServiceRegistry::~IServiceRegistry() = default;

}  // namespace tolm
