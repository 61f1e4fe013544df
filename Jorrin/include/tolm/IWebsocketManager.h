/*
 * Declares the abstract connection through which Service and the registry client's cluster
 * handlers receive pushed JSON. A caller connects first, then passes a descriptor and a callback
 * and gets a Subscription back; subscribing while not connected throws std::runtime_error. Element
 * subscriptions deliver one JSON object, while resource and root subscriptions deliver an array
 * together with its SubscriptionResponse.
 */
#ifndef TOLM_IWEBSOCKETMANAGER_H
#define TOLM_IWEBSOCKETMANAGER_H

// The WebSocket connection of the Tolm client to one server origin: connect
// with one-shot connect and disconnect callbacks, subscriptions of elements,
// resources and the root, and the stop. Any thread may call; callbacks run
// on the callback executor the manager was given.

#include "tolm/JorrinExport.h"
#include "tolm/Subscription.h"
#include "tolm/SubscriptionResponse.h"
#include "tolm/TolmResource.h"
#include "tolm/XObjectDescriptor.h"
#include "tolmutil/INumberSequence.h"
#include "tolmutil/JsonArray.h"
#include "tolmutil/JsonObject.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tolm {

// Unscoped, so the three names land directly in namespace tolm and must stay unique there.
enum ConnectionState : std::int32_t { DISCONNECTED = 0, CONNECTING = 1, CONNECTED = 2 };

class JORRIN_EXPORT IWebsocketManager {
public:
    using Callback = std::function<void()>;
    using ElementCallback = std::function<void(std::shared_ptr<tolmutil::JsonObject>)>;
    using ListCallback =
        std::function<void(std::shared_ptr<tolmutil::JsonArray>, std::shared_ptr<SubscriptionResponse const>)>;

    virtual ~IWebsocketManager();
    // Each callback serves once, so a caller that wants to hear of a later connection has to pass
    // both again.
    virtual void connectToWebsocketAndThen(Callback connected, Callback disconnected) = 0;
    // The callback must accept an empty pointer: it tells that the library ended the subscription,
    // and Service's typed wrapper passes it on as such.
    virtual std::shared_ptr<Subscription> subscribeElement(std::shared_ptr<XObjectDescriptor const> descriptor,
                                                           ElementCallback callback) = 0;
    virtual std::shared_ptr<Subscription> subscribeElementWithInterval(
        std::shared_ptr<XObjectDescriptor const> descriptor, ElementCallback callback,
        std::chrono::milliseconds interval) = 0;
    virtual std::shared_ptr<Subscription> subscribeElementWithUpdateLimit(
        std::shared_ptr<XObjectDescriptor const> descriptor, ElementCallback callback,
        std::chrono::milliseconds updateLimit) = 0;
    // Service::unsubscribe passes its key on as a base subscription.
    virtual void unsubscribe(const std::string& key, bool isBaseSubscription) = 0;
    virtual void disconnect() = 0;
    // Service copies a generic XObjectDescriptor into a TolmResourceDescriptor before calling
    // this; a cast would not be valid.
    virtual std::shared_ptr<Subscription> subscribeResource(std::shared_ptr<TolmResourceDescriptor const> descriptor,
                                                            ListCallback callback) = 0;
    virtual std::shared_ptr<Subscription> subscribeResourceWithUpdateLimit(
        std::shared_ptr<TolmResourceDescriptor const> descriptor, ListCallback callback,
        std::chrono::milliseconds updateLimit) = 0;
    virtual std::shared_ptr<Subscription> subscribeRoot(std::shared_ptr<XObjectDescriptor const> descriptor,
                                                        ListCallback callback) = 0;
    virtual std::shared_ptr<Subscription> subscribeRootWithUpdateLimit(
        std::shared_ptr<XObjectDescriptor const> descriptor, ListCallback callback,
        std::chrono::milliseconds updateLimit) = 0;
    // Only a snapshot: another thread may change the state right after, so a subscribe can still
    // throw after CONNECTED was seen.
    virtual ConnectionState getConnectionState() const = 0;
    virtual void setConnectBackoffGenerator(std::shared_ptr<tolmutil::INumberSequence> generator) = 0;
    virtual bool sendPing(const char* payload, unsigned long length) = 0;
};

}  // namespace tolm

#endif
