#ifndef ORNAL_SERVICE_WEBSOCKETSUBSYSTEM_H
#define ORNAL_SERVICE_WEBSOCKETSUBSYSTEM_H

// The WebSocket side of a process's web services: connection manager, data
// splitter, subscription manager, request processor and the service's
// subscription trigger, wired so that every JSON object a client sends
// reaches the request processor and every closed WebSocket loses its
// subscriptions. One per process; the owner calls initializeSystem at launch
// and uninitializeSystem before it destroys the subsystem. Both and
// isInitialized are serialised by m_mutex; onSocketClosed runs on the thread
// that removes a connection and reads only the subscription manager, which
// lives until the subsystem is destroyed.

#include "Ornal/Net/WebsocketConnectionManager.h"
#include "Ornal/Net/WebsocketDataObjectSplitter.h"
#include "Ornal/Service/SubscriptionHandling/SubscriptionInterfaces.h"
#include "Ornal/Service/SubscriptionHandling/SubscriptionManager.h"
#include "Ornal/Service/SubscriptionHandling/SubscriptionTrigger.h"
#include "Ornal/Service/WebSocketGenericRequestProcessor.h"

#include <Poco/Mutex.h>
#include <Poco/SharedPtr.h>

namespace Ornal {
namespace Service {

class WebsocketSubsystem {
public:
    // Null for an empty trigger; an empty factory is replaced by the default
    // one on the trigger.
    static WebsocketSubsystem* create(Poco::SharedPtr<SubscriptionTrigger> trigger,
                                      Poco::SharedPtr<ISubscriptionDelegateFactory> factory);

    WebsocketSubsystem();
    ~WebsocketSubsystem();

    WebsocketSubsystem(const WebsocketSubsystem&) = delete;
    WebsocketSubsystem& operator=(const WebsocketSubsystem&) = delete;

    bool initializeSystem();
    void uninitializeSystem();
    bool isInitialized() const;
    void onSocketClosed(const Net::WebsocketEventPayload& payload);

    Poco::SharedPtr<SubscriptionManager> getSubscriptionManager() const { return m_subscriptionManager; }
    Poco::SharedPtr<Net::WebsocketConnectionManager> getConnectionManager() const { return m_connectionManager; }
    Poco::SharedPtr<ISubscriptionDelegateFactory> getDelegateFactory() const { return m_delegateFactory; }

private:
    Poco::SharedPtr<Net::WebsocketConnectionManager> m_connectionManager;
    Poco::SharedPtr<Net::WebsocketDataObjectSplitter> m_dataSplitter;
    Poco::SharedPtr<WebSocketGenericRequestProcessor> m_requestProcessor;
    Poco::SharedPtr<ISubscriptionDelegateFactory> m_delegateFactory;
    Poco::SharedPtr<SubscriptionTrigger> m_subscriptionTrigger;
    Poco::SharedPtr<SubscriptionManager> m_subscriptionManager;
    mutable Poco::Mutex m_mutex;
    bool m_initialized = false;
};

}  // namespace Service
}  // namespace Ornal

#endif
