/*
 * Builds, wires and takes down the websocket subscription service. Data events run from the
 * connection manager through the splitter to the request processor, which works on the
 * subscription manager; close events come back here and drop the closed socket's subscriptions.
 * create() only stores the trigger and factory, and initializeSystem() must follow before requests
 * are served. A mutex and the initialized flag keep set-up and take-down from overlapping or
 * repeating.
 */
#include "Ornal/Service/WebsocketSubsystem.h"

#include "Global/ServiceLocator.h"
#include "Logging/Log.h"

#include <Poco/Delegate.h>
#include <Poco/Exception.h>

namespace Ornal {
namespace Service {

// Returns null without a trigger, and otherwise a new object that the caller owns. Nothing is
// connected or registered yet.
WebsocketSubsystem* WebsocketSubsystem::create(Poco::SharedPtr<SubscriptionTrigger> trigger,
                                               Poco::SharedPtr<ISubscriptionDelegateFactory> factory) {
    if (!trigger) {
        return nullptr;
    }
    if (!factory) {
        ORNAL_LOG_DEBUG("Create WebsocketSubsystem with DefaultSubscriptionDelegateFactory");
        // The default factory is given a bare pointer to the trigger, so the trigger has to live
        // as long as the factory; the subsystem holds both.
        factory = new DefaultSubscriptionDelegateFactory(trigger.get());
    }
    auto* subsystem = new WebsocketSubsystem;
    subsystem->m_subscriptionTrigger = trigger;
    subsystem->m_delegateFactory = factory;
    return subsystem;
}

WebsocketSubsystem::WebsocketSubsystem() = default;

WebsocketSubsystem::~WebsocketSubsystem() {
    // The factory may point at the trigger: both go before the manager that
    // the trigger's delegates were bound to.
    m_delegateFactory = nullptr;
    m_subscriptionTrigger = nullptr;
    m_subscriptionManager = nullptr;
    m_requestProcessor = nullptr;
    m_dataSplitter = nullptr;
    m_connectionManager = nullptr;
}

// Returns true when the service is running, including when an earlier call started it, and false
// when there is no trigger. A trigger already registered with the locator raises an exception
// instead.
bool WebsocketSubsystem::initializeSystem() {
    Poco::Mutex::ScopedLock lock(m_mutex);
    if (m_initialized) {
        return true;
    }
    ServiceLocator* locator = ApplicationServices::getLocator();
    // Checked before anything is created or registered, so the exception leaves this object and
    // the locator as they were.
    if (locator != nullptr && locator->getService<SubscriptionTrigger>()) {
        throw Poco::AssertionViolationException("SubscriptionTrigger is already registered");
    }
    if (locator != nullptr && m_subscriptionTrigger) {
        locator->insert(&typeid(SubscriptionTrigger), Poco::Any(m_subscriptionTrigger));
    }
    // A connection manager already registered is shared; only when there is none is one created
    // and, if a locator exists, published for others to find.
    m_connectionManager = locator != nullptr ? locator->getService<Net::WebsocketConnectionManager>()
                                             : Poco::SharedPtr<Net::WebsocketConnectionManager>();
    if (!m_connectionManager) {
        m_connectionManager = new Net::WebsocketConnectionManager;
        if (locator != nullptr) {
            locator->insert(&typeid(Net::WebsocketConnectionManager), Poco::Any(m_connectionManager));
        }
    }
    m_dataSplitter = new Net::WebsocketDataObjectSplitter;
    m_subscriptionManager = new SubscriptionManager;
    if (!m_subscriptionTrigger) {
        ORNAL_LOG_ERROR("Subscription subsystem is disabled.");
        return false;
    }
    m_subscriptionTrigger->initialise(*m_subscriptionManager);
    // The processor keeps a bare pointer to the subscription manager, so m_subscriptionManager
    // must not be replaced while the processor is in use.
    m_requestProcessor = new WebSocketGenericRequestProcessor(m_subscriptionManager.get(), m_delegateFactory);
    // Frames are cut into their requests before they take their turns with
    // the worker, so that a frame of many requests holds nobody else; each
    // piece still passes the splitter, which hands it on as it is.
    Poco::SharedPtr<Net::WebsocketDataObjectSplitter> splitter = m_dataSplitter;
    // The callback captures its own shared reference, so the splitter lives as long as the
    // connection manager holds the callback.
    m_connectionManager->cutFramesWith([splitter](const std::string& text, std::vector<std::string>& pieces) {
        return splitter->splitJsonDataObjectString(text, pieces);
    });
    // These delegates hold plain object pointers and own nothing. Each one added here needs its
    // matching removal, with the same object and method, in uninitializeSystem().
    m_connectionManager->m_dataEvent += Poco::delegate(m_dataSplitter.get(), &Net::WebsocketDataObjectSplitter::onDataBlockAvailable);
    m_connectionManager->m_closeEvent += Poco::delegate(this, &WebsocketSubsystem::onSocketClosed);
    m_dataSplitter->m_dataEvent +=
        Poco::delegate(m_requestProcessor.get(), &WebSocketGenericRequestProcessor::webSocketRequestReceived);
    m_initialized = true;
    return true;
}

// Does nothing unless initialization succeeded. The trigger is given up as well, so this object
// cannot be started again afterwards; a new one has to be made through create().
void WebsocketSubsystem::uninitializeSystem() {
    ORNAL_LOG_TRACE("uninitializeSystem");
    Poco::Mutex::ScopedLock lock(m_mutex);
    if (!m_initialized) {
        return;
    }
    // Unbinding comes before the references are dropped: the connection manager may be shared and
    // live on, and would otherwise call into objects that are gone.
    if (m_dataSplitter && m_connectionManager && m_requestProcessor) {
        m_dataSplitter->m_dataEvent -=
            Poco::delegate(m_requestProcessor.get(), &WebSocketGenericRequestProcessor::webSocketRequestReceived);
        m_connectionManager->m_dataEvent -=
            Poco::delegate(m_dataSplitter.get(), &Net::WebsocketDataObjectSplitter::onDataBlockAvailable);
        m_connectionManager->m_closeEvent -= Poco::delegate(this, &WebsocketSubsystem::onSocketClosed);
        m_connectionManager->cutFramesWith(nullptr);
    }
    if (m_subscriptionTrigger) {
        m_subscriptionTrigger->deinitialise();
    }
    m_subscriptionTrigger = nullptr;
    m_connectionManager = nullptr;
    m_dataSplitter = nullptr;
    m_requestProcessor = nullptr;
    ServiceLocator* locator = ApplicationServices::getLocator();
    if (locator != nullptr) {
        // Erasing is repeated until it reports nothing more to erase, so no entry of the type is
        // left behind, even if there were several.
        while (locator->erase(&typeid(Net::WebsocketConnectionManager))) {
        }
        while (locator->erase(&typeid(SubscriptionTrigger))) {
        }
    }
    m_initialized = false;
}

// Takes the lock, so a call from another thread waits for a running set-up or take-down and sees
// its outcome.
bool WebsocketSubsystem::isInitialized() const {
    Poco::Mutex::ScopedLock lock(m_mutex);
    return m_initialized;
}

void WebsocketSubsystem::onSocketClosed(const Net::WebsocketEventPayload& payload) {
    ORNAL_LOG_INFO("Closed websocket connection:" << payload.proxy->address().toString());
    // The local reference keeps the manager alive until the removal has finished.
    Poco::SharedPtr<SubscriptionManager> manager = m_subscriptionManager;
    if (manager) {
        manager->removeAllSubscriptions(*payload.proxy);
        return;
    }
    ORNAL_LOG_CRITICAL("WebsocketSubsystem::onSocketClosed: SubscriptionManager is not available!");
    throw Poco::NullPointerException("SubscriptionManager is not available!");
}

}  // namespace Service
}  // namespace Ornal
