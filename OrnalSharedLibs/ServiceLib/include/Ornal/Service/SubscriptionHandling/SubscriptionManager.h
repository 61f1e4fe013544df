#ifndef ORNAL_SERVICE_SUBSCRIPTIONMANAGER_H
#define ORNAL_SERVICE_SUBSCRIPTIONMANAGER_H

// All WebSocket subscriptions of a process: accepts new ones under two limits
// of 2000 (per service, per WebSocket) and a share of a quarter of them per
// local peer (the uid that owns the peer's sockets, over all its WebSockets),
// answers a subscribe equal to one its WebSocket holds with that
// subscription instead of entering a second, removes them one by one or per closed
// WebSocket, announces them through three events, and, when the service's
// data change, has the concerned subscriptions send their updates. Keeps the
// automatic element subscriptions of "autosubscribe" resource subscriptions
// in line with the resource's elements.
//
// Threads: the WebSocket worker (subscribe, unsubscribe), the thread that
// removes a closed connection (removeAllSubscriptions), the service's worker
// (data changes). m_mutex serialises data changes only. m_connectionMutex
// makes the entry of a subscription and the removal of a closed WebSocket's
// subscriptions exclusive, so that a subscribe handled after its connection
// closed is refused rather than left behind (the connection manager marks
// a connection removed before it tells of the close); it is taken before the
// tree's and the updater's locks and the connection manager's innermost
// lock, and never while a subscription's lock is held.

#include "Ornal/Command/HttpRequest.h"
#include "Ornal/Command/RequestBase.h"
#include "Ornal/Command/WebSocketRequestObject.h"
#include "Ornal/Net/WebSocketProxy.h"
#include "Ornal/Service/SubscriptionHandling/SubscriptionInterfaces.h"
#include "Ornal/Service/SubscriptionHandling/SubscriptionMatching.h"
#include "Ornal/Service/SubscriptionHandling/SubscriptionObject.h"
#include "Ornal/Service/SubscriptionHandling/SubscriptionTree.h"
#include "Ornal/Service/SubscriptionHandling/SubscriptionUpdater.h"

#include <Poco/BasicEvent.h>
#include <Poco/JSON/Object.h>
#include <Poco/Mutex.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Ornal {
namespace Service {

class SubscriptionManager {
public:
    static constexpr unsigned N_EVENT_TOTAL_MAX = 2000;
    static constexpr unsigned N_EVENT_SUB_MAX = 2000;
    // The subscriptions of one local peer over all its WebSockets: no local
    // application takes every subscription from the others. The peers that
    // cannot be identified share one such share.
    static constexpr unsigned N_EVENT_PEER_MAX = N_EVENT_TOTAL_MAX / 4;

    Poco::BasicEvent<SubscriptionSubscribingEventPayload> subscriptionSubscribing;
    Poco::BasicEvent<SubscriptionAddedEventPayload> subscriptionAdded;
    Poco::BasicEvent<SubscriptionRemovedEventPayload> subscriptionRemoved;

    SubscriptionManager();
    ~SubscriptionManager();

    SubscriptionManager(const SubscriptionManager&) = delete;
    SubscriptionManager& operator=(const SubscriptionManager&) = delete;

    bool hasValidSubscriptionCommand(const Command::WebSocketRequestObject& request) const;
    bool hasValidSubscriptionExpansionLevel(const Command::WebSocketRequestObject& request) const;
    // The new object, refused ones with an error code and text; or, for a
    // request equal to one of the WebSocket's subscriptions (same event with
    // its query and fragment, interval, update limit, autosubscribe and
    // authorization: updates the client could not tell apart), that
    // subscription, which is answered again instead of entered twice.
    SubscriptionObjectPtr addSubscription(Net::WebSocketProxy& proxy, const Command::WebSocketRequestObject& request);
    unsigned removeSubscription(const Net::WebSocketProxy& proxy, const Command::WebSocketRequestObject& request);
    // Exactly this subscription (one that turned out invalid after it was
    // entered); the client's other subscriptions of the path stay.
    bool removeSubscriptionObject(const SubscriptionObjectPtr& subscription);
    // For a connection its manager has removed: a subscribe of it handled
    // later is refused, since its manager no longer holds it.
    unsigned removeAllSubscriptions(const Net::WebSocketProxy& proxy);
    void handleAutoSubscribe(const SubscriptionObject& resourceSubscription);
    void handleAutoUnSubscribe(const SubscriptionObject& resourceSubscription,
                               const Command::WebSocketRequestObject& unsubscribeRequest);
    void loadElementUris(const SubscriptionObject& subscription, std::vector<std::string>& uris);
    void updateSubscriptionsFromRequest(int type, const Command::RequestBase& request, const Poco::JSON::Object* body);
    void checkSubscriptions(int type, const Command::RequestBase& request, const Poco::JSON::Object* body);

    std::uint32_t getSubscriptionCount() const { return m_subscriptionTree.getSubscriptionCount(); }
    std::uint32_t getSubscriptionCountPerWebsocket(const Net::WebSocketProxy& proxy) const {
        return m_subscriptionTree.getSubscriptionCountPerWebsocket(proxy);
    }
    const SubscriptionTree& getTree() const { return m_subscriptionTree; }
    std::size_t getUpdaterCount() const { return m_subscriptionUpdater.registeredCount(); }

private:
    // Asked of the connection's manager, never of values a later
    // connection may share (the address of a freed socket object, ports).
    static bool isClosed(const Net::WebSocketProxy& proxy);
    void notifyRemoved(const SubscriptionList& removed);
    // Removes an automatic element subscription and acknowledges it.
    void unsubscribeAutomatic(const SubscriptionObject& subscription, const std::string& event);

    SubscriptionTree m_subscriptionTree;
    SubscriptionUpdater m_subscriptionUpdater;
    Poco::FastMutex m_mutex;
    Poco::FastMutex m_connectionMutex;
    // The peer key (Net::ClientConnectionManager::getPeerKey) of each
    // WebSocket that holds subscriptions, by socket object, until its close
    // is handled; under m_connectionMutex.
    std::map<const void*, std::uint64_t> m_peerKeys;
};

}  // namespace Service
}  // namespace Ornal

#endif
