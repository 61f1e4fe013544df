/*
 * Keeps the subscriptions of all WebSockets and reports changed data to them. addSubscription
 * checks limits, lets listeners veto, then enters the subscription in the tree, where it is
 * searched for, and in the updater. Removals take it out of both and raise subscriptionRemoved.
 * Requests that change data come in through updateSubscriptionsFromRequest, which finds the
 * affected groups and either updates their members or, for autoSubscribe resources, brings the
 * element subscriptions in line with the current list. m_mutex serialises these checks, while
 * m_connectionMutex orders entries against connection closes.
 */
#include "Ornal/Service/SubscriptionHandling/SubscriptionManager.h"

#include "Global/ServiceLocator.h"
#include "Logging/Log.h"
#include "Ornal/Net/ClientConnectionManager.h"
#include "Ornal/Command/Query/ExpandParameter.h"
#include "Ornal/Service/SubscriptionHandling/OnChangeSubscriptionObject.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <algorithm>
#include <set>

namespace Ornal {
namespace Service {

using Command::UrlPath;
using Command::WebSocketRequestObject;
using Command::WebSocketResponseObject;

namespace {

void writeTo(const Net::WebSocketProxy& proxy, const WebSocketResponseObject& response) {
    proxy.write(response.toJsonString());
}

Poco::Optional<long> optionalOf(bool present, long value) {
    return present ? Poco::Optional<long>(value) : Poco::Optional<long>();
}

// Whether the client could tell the updates of the two apart.
bool isSameSubscription(const SubscriptionObject& a, const SubscriptionObject& b) {
    // Values are compared only where both sides have them: two subscriptions without an interval
    // match, one with and one without do not, nor do intervals of 1000 and 2000.
    return a.getEvent().toString() == b.getEvent().toString() && a.hasInterval() == b.hasInterval() &&
           (!a.hasInterval() || a.getInterval() == b.getInterval()) && a.hasUpdateLimit() == b.hasUpdateLimit() &&
           (!a.hasUpdateLimit() || a.getUpdateLimit() == b.getUpdateLimit()) &&
           a.isAutoSubscribe() == b.isAutoSubscribe() && a.getAuthorization() == b.getAuthorization();
}

// Whose share the WebSocket's subscriptions count against.
std::uint64_t peerKeyOf(const Net::WebSocketProxy& proxy) {
    Poco::SharedPtr<Net::ClientConnectionManager> clients =
        ApplicationServices::getService<Net::ClientConnectionManager>();
    // Without the connection manager all WebSockets get the same key and so count against one
    // common share.
    if (!clients) {
        return Net::ClientConnectionManager::kUnidentifiedPeer;
    }
    return clients->getPeerKey(proxy.connection());
}

}  // namespace

SubscriptionManager::SubscriptionManager() = default;

SubscriptionManager::~SubscriptionManager() {
    m_subscriptionUpdater.clear();
    m_subscriptionTree.clear();
}

bool SubscriptionManager::hasValidSubscriptionCommand(const WebSocketRequestObject& request) const {
    return request.getUrlPath().getCharacteristic() != UrlPath::INVALID;
}

// Elements may expand up to level 3, so 3 passes and 4 is refused. Other paths pass at level 0; at
// a higher level the request is accepted but its criterion is set to 0. That changes the criterion
// object shared with the request, although the request is const.
bool SubscriptionManager::hasValidSubscriptionExpansionLevel(const WebSocketRequestObject& request) const {
    const unsigned int level = request.getExpansionLevel();
    if (request.getUrlPath().getCharacteristic() == UrlPath::ELEMENT || level == 0) {
        return level <= 3;
    }
    std::vector<Poco::SharedPtr<Command::LevelExpansion>> expansions;
    Command::RequestBase::extractCriteria<Command::LevelExpansion>(expansions, request.getRenderCriteria());
    // A level above 0 without a criterion to reset cannot be served and is refused.
    if (expansions.empty() || !expansions.front()) {
        return false;
    }
    // Root, service and resource subscriptions are served without expansion.
    expansions.front()->setLevelExpansion(0);
    return true;
}

bool SubscriptionManager::isClosed(const Net::WebSocketProxy& proxy) {
    return !proxy.isOpen();
}

// Does not return null on a refusal: the caller has to test isCancelled and finds the reason in
// the subscription's error and text. If the WebSocket already holds an equal subscription, that
// one is returned and the new object is dropped.
SubscriptionObjectPtr SubscriptionManager::addSubscription(Net::WebSocketProxy& proxy,
                                                           const WebSocketRequestObject& request) {
    SubscriptionObjectPtr subscription = SubscriptionObject::Create(proxy, request);
    // The subscription holds its own copy of the request's criteria; the
    // expansion rule applies to that copy.
    if (!hasValidSubscriptionExpansionLevel(*subscription)) {
        subscription->cancel(SubscriptionForbidden, "expansion level not valid.");
        return subscription;
    }
    const std::uint64_t key = peerKeyOf(proxy);
    // Under m_connectionMutex: the share of the peer's WebSockets together.
    const auto peerShareReached = [&]() {
        // Starts with this socket because it has no entry in m_peerKeys before its first
        // subscription. The set keeps it from being counted twice afterwards.
        std::set<const void*> sockets{proxy.socket().get()};
        for (const auto& entry : m_peerKeys) {
            if (entry.second == key) {
                sockets.insert(entry.first);
            }
        }
        // Refuses once the maximum is held: with a maximum of 100, a count of 99 lets the 100th in
        // and a count of 100 is refused.
        if (m_subscriptionTree.getSubscriptionCountPerWebsockets(sockets) > N_EVENT_PEER_MAX - 1) {
            subscription->cancel(SubscriptionUnavailable, "N_EVENT_PEER_MAX limit reached");
            ORNAL_LOG_WARNING("Subscription limit N_EVENT_PEER_MAX of "
                              << N_EVENT_PEER_MAX << " for " << Net::ClientConnectionManager::peerKeyText(key)
                              << " reached!");
            return true;
        }
        return false;
    };
    const auto limitReached = [&]() {
        if (m_subscriptionTree.getSubscriptionCount() > N_EVENT_TOTAL_MAX - 1) {
            subscription->cancel(SubscriptionUnavailable, "N_EVENT_TOTAL_MAX limit reached");
            ORNAL_LOG_WARNING("Subscription limit N_EVENT_TOTAL_MAX of " << N_EVENT_TOTAL_MAX << " for service reached!");
            return true;
        }
        if (m_subscriptionTree.getSubscriptionCountPerWebsocket(proxy) > N_EVENT_SUB_MAX - 1) {
            subscription->cancel(SubscriptionUnavailable, "N_EVENT_SUB_MAX limit reached");
            ORNAL_LOG_WARNING("Subscription limit N_EVENT_SUB_MAX of " << N_EVENT_SUB_MAX
                                                                      << " for websocket connection reached!");
            return true;
        }
        return false;
    };
    // Requests of one WebSocket are handled one after the other: no equal
    // subscription can be entered between this look and the entry below.
    const SubscriptionObjectPtr existing = m_subscriptionTree.findSubscription(
        proxy, [&](const SubscriptionObject& held) { return isSameSubscription(held, *subscription); });
    // Looked up before the limits and the event, so a repeated subscribe succeeds even at a full
    // limit and listeners do not see it as a new one.
    if (existing) {
        ORNAL_LOG_DEBUG("addSubscription: " << proxy.peerAddress().toString() << " holds this subscription already");
        return existing;
    }
    // An early refusal that spares the listeners a hopeless request. It is made without the lock,
    // so the binding test is the one repeated below under m_connectionMutex.
    if (limitReached()) {
        return subscription;
    }
    SubscriptionSubscribingEventPayload subscribing{*subscription};
    subscriptionSubscribing.notify(this, subscribing);
    // A listener can refuse by cancelling the subscription. Nothing has been entered yet, so there
    // is nothing to take back.
    if (subscription->isCancelled()) {
        return subscription;
    }
    bool entered = false;
    {
        // Limits, the closed test and the entry in one step: concurrent
        // subscribes cannot pass the limits together, and a connection whose
        // close was handled gets no subscription that nobody would remove.
        Poco::FastMutex::ScopedLock lock(m_connectionMutex);
        if (isClosed(proxy)) {
            ORNAL_LOG_DEBUG("addSubscription: connection to " << proxy.peerAddress().toString() << " is closed");
            // Each way of not entering cancels the subscription: here, in the limit tests
            // themselves, or after a failed add. The caller can therefore rely on isCancelled.
            subscription->cancel(SubscriptionBadRequest, "Subscription can not be added");
        } else if (!limitReached() && !peerShareReached()) {
            entered = m_subscriptionTree.add(proxy, *subscription, subscription);
            if (!entered) {
                subscription->cancel(SubscriptionBadRequest, "Subscription can not be added");
            } else {
                // Recorded only after a successful entry. The key is the bare socket address,
                // which keeps no socket alive; removeAllSubscriptions erases it when the
                // connection goes.
                m_peerKeys[proxy.socket().get()] = key;
            }
        }
    }
    if (!entered) {
        // The subscribing listeners accepted it and may have counted it:
        // it ends here, as a removal would.
        SubscriptionRemovedEventPayload payload{*subscription};
        subscriptionRemoved.notify(this, payload);
        return subscription;
    }
    // Done after the lock is released, and only for a subscription that is already in the tree.
    m_subscriptionUpdater.add(subscription);
    // A close handled between the entry and the updater's add has taken the
    // subscription out of the updater before it was in: it goes now, or it
    // would keep the closed socket and write to it every interval.
    bool closedMeanwhile = false;
    {
        Poco::FastMutex::ScopedLock lock(m_connectionMutex);
        closedMeanwhile = isClosed(proxy);
    }
    // No removed event is raised here: removeAllSubscriptions raises it when it takes the entry
    // out of the tree, and a second one would make listeners count the end twice.
    if (closedMeanwhile) {
        m_subscriptionUpdater.remove(subscription);
        subscription->cancel(SubscriptionBadRequest, "Subscription can not be added");
        return subscription;
    }
    SubscriptionAddedEventPayload added{*subscription};
    subscriptionAdded.notify(this, added);
    return subscription;
}

// Expects subscriptions that have already left the tree. Each leaves the updater before its event,
// so listeners are told about a subscription that is no longer scheduled.
void SubscriptionManager::notifyRemoved(const SubscriptionList& removed) {
    for (SubscriptionObjectPtr subscription : removed) {
        m_subscriptionUpdater.remove(subscription);
        SubscriptionRemovedEventPayload payload{*subscription};
        subscriptionRemoved.notify(this, payload);
    }
}

unsigned SubscriptionManager::removeSubscription(const Net::WebSocketProxy& proxy,
                                                 const WebSocketRequestObject& request) {
    SubscriptionList removed;
    if (!m_subscriptionTree.remove(proxy, request, removed)) {
        ORNAL_LOG_DEBUG("removeSubscription: no subscriptions found for connection to "
                        << proxy.peerAddress().toString());
        return 0;
    }
    notifyRemoved(removed);
    // Element subscriptions follow only if the request asks for it, and handleAutoUnSubscribe also
    // checks that the removed subscription was itself an autoSubscribe one on a resource.
    if (request.isAutoSubscribe()) {
        for (const SubscriptionObjectPtr& subscription : removed) {
            handleAutoUnSubscribe(*subscription, request);
        }
    }
    return static_cast<unsigned>(removed.size());
}

// Only the call that really takes the object out of the tree goes on to notify, so removing it
// twice raises one event and returns false the second time.
bool SubscriptionManager::removeSubscriptionObject(const SubscriptionObjectPtr& subscription) {
    if (!subscription || !m_subscriptionTree.removeObject(subscription)) {
        return false;
    }
    notifyRemoved(SubscriptionList{subscription});
    return true;
}

// Uses the same lock as the entry in addSubscription: an entry made earlier is removed here, and a
// later attempt finds the connection closed. The events are raised after unlocking, because the
// mutex is not recursive and a listener may call back into the manager.
unsigned SubscriptionManager::removeAllSubscriptions(const Net::WebSocketProxy& proxy) {
    SubscriptionList removed;
    {
        Poco::FastMutex::ScopedLock lock(m_connectionMutex);
        m_subscriptionTree.remove(proxy, removed);
        m_peerKeys.erase(proxy.socket().get());
    }
    notifyRemoved(removed);
    return static_cast<unsigned>(removed.size());
}

// Fetches the resource's list and appends one URI per entry, in the form in which element
// subscriptions are compared. Without a list nothing is appended. A malformed entry throws instead
// of being skipped, as handleAutoSubscribe would take a skipped element for one that has gone and
// unsubscribe it.
void SubscriptionManager::loadElementUris(const SubscriptionObject& subscription, std::vector<std::string>& uris) {
    WebSocketResponseObject response(subscription);
    response.setType(WebSocketRequestObject::TYPE_DATA);
    ISubscriptionDataSource* source = subscription.getDataSource();
    if (source != nullptr) {
        source->fetchData(subscription, response);
    }
    const Poco::JSON::Array::Ptr list = response.getDataAsJsonArray();
    if (!list) {
        return;
    }
    // Elements inherit only the fields and expand parameters and the fragment; other parameters,
    // such as paging, concern the list. Two such parameters and a fragment f give a suffix of the
    // form ?first=1&second=2#f.
    std::string suffix;
    for (const auto& parameter : subscription.getUrlPath().getQueryParameters()) {
        if (parameter.first == UrlPath::QUERY_FIELDS || parameter.first == UrlPath::QUERY_EXPAND) {
            suffix += (suffix.empty() ? "?" : "&") + parameter.first + "=" + parameter.second;
        }
    }
    const std::string& fragment = subscription.getUri().getFragment();
    if (!fragment.empty()) {
        suffix += "#" + fragment;
    }
    for (std::size_t i = 0; i < list->size(); ++i) {
        const Poco::JSON::Object::Ptr entry = list->get(i).extract<Poco::JSON::Object::Ptr>();
        if (!entry) {
            throw Poco::BadCastException("list entry is no object");
        }
        const std::string uri = entry->getValue<std::string>("uri");
        if (uri.empty()) {
            throw Poco::InvalidAccessException("Can not convert empty value.");
        }
        // Drops scheme and authority, so that an absolute entry URI can equal the path form held
        // by the subscriptions.
        uris.push_back(Poco::URI(uri).getPathEtc() + suffix);
    }
}

// Compares the listed elements with those the WebSocket already has. If the list names 1, 2 and 3
// and subscriptions exist for 2, 3 and 4, then 2 and 3 are struck from uris, 1 is subscribed and 4
// is dropped. Loading comes first, so an exception from an unreadable list leaves the existing
// subscriptions as they were.
void SubscriptionManager::handleAutoSubscribe(const SubscriptionObject& resourceSubscription) {
    ORNAL_LOG_TRACE("handleAutoSubscribe");
    std::vector<std::string> uris;
    loadElementUris(resourceSubscription, uris);
    SubscriptionList existing;
    if (!m_subscriptionTree.getElementSubscriptionsPerWebsocket(resourceSubscription.getUrlPath(),
                                                                resourceSubscription.getWebsocket(), existing)) {
        ORNAL_LOG_ERROR("Loading elements for autoSubscribe failed");
        return;
    }
    const std::string& fragment = resourceSubscription.getUri().getFragment();
    SubscriptionList dropped;
    for (const SubscriptionObjectPtr& subscription : existing) {
        // Subscriptions with another fragment belong to a different resource subscription and must
        // be neither matched nor dropped.
        if (subscription->getUri().getFragment() != fragment) {
            continue;
        }
        const auto listed = std::find(uris.begin(), uris.end(), subscription->getUri().toString());
        if (listed != uris.end()) {
            uris.erase(listed);
        } else {
            dropped.push_back(subscription);
        }
    }
    const Net::WebSocketProxy& websocket = resourceSubscription.getWebsocket();
    // What is left in uris has no subscription yet. New ones take over the interval, update limit
    // and data source of the resource subscription.
    for (const std::string& uri : uris) {
        const WebSocketRequestObject request(
            WebSocketRequestObject::TYPE_SUBSCRIBE, uri,
            optionalOf(resourceSubscription.hasInterval(), resourceSubscription.getInterval()),
            optionalOf(resourceSubscription.hasUpdateLimit(), resourceSubscription.getUpdateLimit()), nullptr, false);
        if (!hasValidSubscriptionExpansionLevel(request)) {
            writeTo(websocket, WebSocketResponseObject(request, WebSocketResponseObject::expandNotAllowed, ""));
            continue;
        }
        Net::WebSocketProxy proxy(websocket);
        SubscriptionObjectPtr added = addSubscription(proxy, request);
        if (!added->isCancelled()) {
            added->setDataSource(resourceSubscription.getDataSource());
            // Written before initialUpdate, so the client gets the confirmation ahead of any data
            // that call sends.
            writeTo(websocket, WebSocketResponseObject(request));
            added->initialUpdate();
        } else {
            // A refused element, for example at a limit, is answered with its own error and the
            // loop goes on with the next one.
            writeTo(websocket, WebSocketResponseObject(request, added->getError(), added->getErrorText()));
        }
    }
    for (const SubscriptionObjectPtr& subscription : dropped) {
        unsubscribeAutomatic(*subscription, subscription->getUrlPath().getUri().toString());
    }
}

// Acts like an unsubscribe from the client, including the written confirmation. The confirmation
// is sent only if something was removed, since the subscription may have gone in the meantime.
void SubscriptionManager::unsubscribeAutomatic(const SubscriptionObject& subscription, const std::string& event) {
    const WebSocketRequestObject request(WebSocketRequestObject::TYPE_UNSUBSCRIBE, event, Poco::Optional<long>(),
                                         Poco::Optional<long>(), nullptr, false);
    const Net::WebSocketProxy proxy(subscription.getWebsocket());
    if (removeSubscription(proxy, request) > 0) {
        writeTo(proxy, WebSocketResponseObject(request));
    } else {
        ORNAL_LOG_DEBUG("removeSubscription: no subscriptions found for connection to "
                        << proxy.peerAddress().toString());
    }
}

// Ends the element subscriptions that belong to a removed autoSubscribe resource subscription.
// With paging criteria only the elements on the named page end; without them, all those with the
// same fragment do.
void SubscriptionManager::handleAutoUnSubscribe(const SubscriptionObject& resourceSubscription,
                                                const WebSocketRequestObject& unsubscribeRequest) {
    ORNAL_LOG_TRACE("handleAutoUnSubscribe");
    if (!resourceSubscription.isAutoSubscribe() ||
        resourceSubscription.getUrlPath().getCharacteristic() != UrlPath::RESOURCE) {
        return;
    }
    SubscriptionList existing;
    if (!m_subscriptionTree.getElementSubscriptionsPerWebsocket(resourceSubscription.getUrlPath(),
                                                                resourceSubscription.getWebsocket(), existing)) {
        ORNAL_LOG_ERROR("Loading elements for autoUnSubscribe failed");
        return;
    }
    if (unsubscribeRequest.hasPagingCriteria()) {
        // Only the page the request names.
        OnChangeSubscriptionObject page(resourceSubscription.getWebsocket(), unsubscribeRequest);
        // This object exists only to load the page: it is never entered in the tree or the
        // updater. The unsubscribe request carries no data source, so it borrows that of the
        // removed subscription.
        page.setDataSource(resourceSubscription.getDataSource());
        std::vector<std::string> uris;
        loadElementUris(page, uris);
        existing.erase(std::remove_if(existing.begin(), existing.end(),
                                      [&](const SubscriptionObjectPtr& s) {
                                          // Keeps a subscription only if its full URI is on the
                                          // page. If the page is empty, nothing is left to
                                          // unsubscribe.
                                          return std::find(uris.begin(), uris.end(), s->getUri().toString()) ==
                                                 uris.end();
                                      }),
                       existing.end());
    }
    const std::string& fragment = resourceSubscription.getUri().getFragment();
    for (const SubscriptionObjectPtr& subscription : existing) {
        if (subscription->getUri().getFragment() != fragment) {
            continue;
        }
        // Path and fragment without the query: /a/7?x=1#f becomes /a/7#f.
        std::string event = subscription->getUri().getPath();
        if (!fragment.empty()) {
            event += "#" + fragment;
        }
        unsubscribeAutomatic(*subscription, event);
    }
}

void SubscriptionManager::updateSubscriptionsFromRequest(int type, const Command::RequestBase& request,
                                                         const Poco::JSON::Object* body) {
    ORNAL_LOG_TRACE("updateSubscriptionsFromRequest" << " for " << requestTypeName(type) << " @ "
                                                     << request.getUrlPath().getUri().toString());
    checkSubscriptions(type, request, body);
}

// Holds m_mutex for the whole pass, so changes are worked through one at a time. The mutex is not
// recursive: nothing called from here may report a change through this manager on the same thread.
// addSubscription and removeAllSubscriptions take m_connectionMutex instead, so the automatic
// subscribing below does not block itself.
void SubscriptionManager::checkSubscriptions(int type, const Command::RequestBase& request,
                                             const Poco::JSON::Object* body) {
    Poco::FastMutex::ScopedLock lock(m_mutex);
    std::vector<SubscriptionList> groups;
    if (!m_subscriptionTree.searchSubscriptions(type, request, groups)) {
        ORNAL_LOG_TRACE("no subscription found.");
        return;
    }
    for (const SubscriptionList& group : groups) {
        // The first member decides for the whole group.
        if (group.empty() || !subscriptionApplies(type, request, body, group.front().get())) {
            continue;
        }
        // Starts empty for each group, so data are never handed from one group to another.
        UpdatePtr update;
        for (SubscriptionObjectPtr subscription : group) {
            if (subscription->isAutoSubscribe() &&
                subscription->getUrlPath().getCharacteristic() == UrlPath::RESOURCE) {
                try {
                    handleAutoSubscribe(*subscription);
                } catch (const Poco::Exception& exception) {
                    // One resource's unreadable list must not keep the change
                    // from the other subscriptions.
                    ORNAL_LOG_ERROR("handleAutoSubscribe failed for " << subscription->getUri().toString() << ": "
                                                                      << exception.displayText());
                }
            } else {
                // Hands the data along the group: the first member gets null and loads, the next
                // ones adopt its result. If a member returns null, for instance because its update
                // limit has not elapsed, the following one has to load for itself.
                update = subscription->subscribedDataChanged(update);
            }
        }
    }
}

}  // namespace Service
}  // namespace Ornal
