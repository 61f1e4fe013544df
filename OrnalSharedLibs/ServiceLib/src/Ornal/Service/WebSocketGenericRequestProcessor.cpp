/*
 * Answers the requests that arrive as text on a websocket. The text is parsed and checked, then
 * its type decides: a subscription goes through subscribe() and the subscription manager, an
 * unsubscription goes to the manager alone, and anything else is refused. Each path writes one
 * response to the socket the request came from. The delegate factory supplies the data source that
 * accepted subscriptions are tied to and that is told of them.
 */
#include "Ornal/Service/WebSocketGenericRequestProcessor.h"

#include "Logging/Log.h"
#include "Ornal/Command/WebSocketResponseObject.h"

#include <map>

namespace Ornal {
namespace Service {

using Command::WebSocketRequestObject;
using Command::WebSocketResponseObject;

namespace {

void answer(const Net::WebSocketProxy& websocket, const WebSocketResponseObject& response) {
    websocket.write(response.toJsonString());
}

// What the log may say of a request: its type and event. The request text
// itself may carry credentials ("Authorization").
std::string describe(const WebSocketRequestObject& request) {
    return "type '" + request.getType() + "' event '" + request.getEvent().toString() + "'";
}

}  // namespace

// The manager is held as a bare pointer, so its owner must keep it alive as long as this object.
WebSocketGenericRequestProcessor::WebSocketGenericRequestProcessor(
    SubscriptionManager* manager, Poco::SharedPtr<ISubscriptionDelegateFactory> delegateFactory)
    : m_subscriptionManager(manager), m_delegateFactory(std::move(delegateFactory)) {}

void WebSocketGenericRequestProcessor::webSocketRequestReceived(const Net::WebsocketDataEventPayload& payload) {
    const Net::WebSocketProxy& websocket = *payload.proxy;
    const std::string local = websocket.address().toString();
    ORNAL_LOG_TRACE("New Data from " << websocket.peerAddress().toString() << " to " << local);
    WebSocketRequestObject request(payload.data);
    // Validity is settled before the type is looked at, so unusable text gets badSubscription
    // whatever type it names.
    if (!request.isValid()) {
        answer(websocket, WebSocketResponseObject(request, WebSocketResponseObject::badSubscription, ""));
        return;
    }
    const std::string& type = request.getType();
    if (type == WebSocketRequestObject::TYPE_SUBSCRIBE) {
        SubscriptionObjectPtr subscription = subscribe(payload, request);
        // A null result means subscribe() has already written the reason to the client; answering
        // here too would send two responses to one request.
        if (!subscription) {
            ORNAL_LOG_INFO("The subscription is null");
            return;
        }
        // An auto-subscription on a resource path ends here: it skips the offset check and the
        // initial update below, and the manager takes over once the client has its positive
        // answer.
        if (subscription->isAutoSubscribe() &&
            subscription->getUrlPath().getCharacteristic() == Command::UrlPath::RESOURCE) {
            m_delegateFactory->getSource().subscriptionAccepted(*subscription);
            answer(websocket, WebSocketResponseObject(request));
            m_subscriptionManager->handleAutoSubscribe(*subscription);
            return;
        }
        std::map<UpdatePtr, bool> results;
        // Only the first entry of the map counts. Its flag set to true rejects the subscription
        // with invalidOffset; its key is otherwise the update to start with. An empty map is no
        // error.
        subscription->checkForValidSubscription(results);
        const auto first = results.begin();
        if (first != results.end() && first->second) {
            // Only the new object goes: the client's other subscriptions of
            // this path (with other queries) stay.
            m_subscriptionManager->removeSubscriptionObject(subscription);
            answer(websocket, WebSocketResponseObject(request, WebSocketResponseObject::invalidOffset, ""));
            return;
        }
        // The order matters to the client: the source learns of the subscription, the positive
        // answer is written, and only then is the initial update started, so the answer is not
        // overtaken by data. With no results, a null update is passed on.
        m_delegateFactory->getSource().subscriptionAccepted(*subscription);
        answer(websocket, WebSocketResponseObject(request));
        subscription->sendInitialUpdate(first != results.end() ? first->first : UpdatePtr());
        return;
    }
    if (type == WebSocketRequestObject::TYPE_DATA) {
        answer(websocket, WebSocketResponseObject(request, 400,
                                                  "The service registry can emit 'data' events but does not receive those."));
        return;
    }
    // With subscribe and data handled above, a type other than unsubscribe is unknown here; what
    // follows this block may rely on it being an unsubscription.
    if (type != WebSocketRequestObject::TYPE_UNSUBSCRIBE) {
        ORNAL_LOG_INFO("Bad data received: " << local << " " << describe(request));
        answer(websocket, WebSocketResponseObject(request, WebSocketResponseObject::badSubscription, ""));
        return;
    }
    Poco::URI event = request.getEvent();
    // Removal goes by the event without its query: "/a/b?x=1" is looked up as "/a/b". The changed
    // event is stored back into the request, so the log lines below show it without the query too.
    event.setQuery(std::string());
    request.setEvent(event);
    const unsigned removed = m_subscriptionManager->removeSubscription(websocket, request);
    // The manager returns how many subscriptions it removed; zero is reported to the client as
    // noSubscription rather than as success.
    if (removed < 1) {
        ORNAL_LOG_INFO("Unable to remove subscription (not found): " << local << " " << describe(request));
        answer(websocket, WebSocketResponseObject(request, WebSocketResponseObject::noSubscription, ""));
    } else {
        ORNAL_LOG_INFO("Subscription removed: " << local << " " << describe(request));
        answer(websocket, WebSocketResponseObject(request));
    }
}

// Returns a subscription that is registered with the manager and has its data source, or null
// after the refusal has been sent. The positive answer is left to the caller, which may still
// reject the offset.
SubscriptionObjectPtr WebSocketGenericRequestProcessor::subscribe(const Net::WebsocketDataEventPayload& payload,
                                                                  WebSocketRequestObject& request) {
    const Net::WebSocketProxy& websocket = *payload.proxy;
    if (!m_subscriptionManager->hasValidSubscriptionExpansionLevel(request)) {
        answer(websocket, WebSocketResponseObject(request, WebSocketResponseObject::expandNotAllowed, ""));
        return SubscriptionObjectPtr();
    }
    if (request.hasFreetextCriteria()) {
        answer(websocket, WebSocketResponseObject(request, WebSocketResponseObject::badSubscription, ""));
        return SubscriptionObjectPtr();
    }
    Net::WebSocketProxy proxy(websocket);
    SubscriptionObjectPtr subscription = m_subscriptionManager->addSubscription(proxy, request);
    // The manager reports a refusal through a cancelled object, whose own error code and text are
    // passed to the client.
    if (subscription->isCancelled()) {
        ORNAL_LOG_INFO("Unable to add subscription: " << websocket.address().toString() << " " << describe(request));
        answer(websocket, WebSocketResponseObject(request, subscription->getError(), subscription->getErrorText()));
        return SubscriptionObjectPtr();
    }
    ORNAL_LOG_INFO("New subscription: " << websocket.address().toString() << " " << describe(request));
    // The source is set before the caller checks the offset or asks for the initial update. Only
    // its address is handed over, so the source must outlive that use.
    subscription->setDataSource(&m_delegateFactory->getSource());
    return subscription;
}

}  // namespace Service
}  // namespace Ornal
