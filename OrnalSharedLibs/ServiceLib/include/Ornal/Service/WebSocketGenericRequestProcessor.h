#ifndef ORNAL_SERVICE_WEBSOCKETGENERICREQUESTPROCESSOR_H
#define ORNAL_SERVICE_WEBSOCKETGENERICREQUESTPROCESSOR_H

// Reads the subscribe and unsubscribe messages of WebSocket clients, has the
// subscription manager add or remove subscriptions, and answers each request
// on its WebSocket; after a subscribe it sends the first update. Runs on the
// connection manager's worker, one message at a time; no state of its own.
// Log lines name a request by its type and event only: the request text may
// carry credentials ("Authorization").

#include "Ornal/Command/WebSocketRequestObject.h"
#include "Ornal/Net/WebsocketConnectionManager.h"
#include "Ornal/Service/SubscriptionHandling/SubscriptionInterfaces.h"
#include "Ornal/Service/SubscriptionHandling/SubscriptionManager.h"

#include <Poco/SharedPtr.h>

namespace Ornal {
namespace Service {

class WebSocketGenericRequestProcessor {
public:
    // The manager is not owned and outlives the processor.
    WebSocketGenericRequestProcessor(SubscriptionManager* manager,
                                     Poco::SharedPtr<ISubscriptionDelegateFactory> delegateFactory);

    void webSocketRequestReceived(const Net::WebsocketDataEventPayload& payload);
    SubscriptionObjectPtr subscribe(const Net::WebsocketDataEventPayload& payload,
                                    Command::WebSocketRequestObject& request);

private:
    SubscriptionManager* m_subscriptionManager;
    Poco::SharedPtr<ISubscriptionDelegateFactory> m_delegateFactory;
};

}  // namespace Service
}  // namespace Ornal

#endif
