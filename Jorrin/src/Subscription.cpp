#include "tolm/Subscription.h"

#include "tolm/IWebsocketManager.h"

#include "ConnectionThread.h"

#include <stdexcept>

namespace tolm {

Subscription::Subscription(std::shared_ptr<IWebsocketManager> manager,
                           std::shared_ptr<XObjectDescriptor const> descriptor, SubscriptionType type,
                           const std::string& key, bool isBaseSubscription)
    : Subscription(std::move(manager), std::move(descriptor), type, key, nullptr, nullptr, isBaseSubscription) {}

Subscription::Subscription(std::shared_ptr<IWebsocketManager> manager,
                           std::shared_ptr<XObjectDescriptor const> descriptor, SubscriptionType type,
                           const std::string& key, const std::chrono::milliseconds* interval,
                           const std::chrono::milliseconds* updateLimit, bool isBaseSubscription)
    : m_websocketManager(manager),
      m_descriptor(std::move(descriptor)),
      m_subscriptionType(type),
      m_subscriptionKey(key),
      m_interval(interval),
      m_updateLimit(updateLimit),
      m_isBaseSubscription(isBaseSubscription) {}

Subscription::~Subscription() {
    if (m_subscribed) {
        unsubscribe();
    }
}

const std::string& Subscription::getUuidOfElement() const {
    return m_descriptor->getId().getValue();
}

void Subscription::unsubscribe() {
    if (!m_subscribed) {
        return;
    }
    m_subscribed = false;
    if (m_websocketManager.expired()) {
        return;
    }
    try {
        // On the manager's own connection thread (the receive loop drops the
        // pages of a paged list) no share is taken: it could be the last.
        if (IWebsocketManager* own = ownConnectionManager(m_websocketManager)) {
            own->unsubscribe(m_subscriptionKey, m_isBaseSubscription);
            return;
        }
        auto manager = m_websocketManager.lock();
        if (manager) {
            manager->unsubscribe(m_subscriptionKey, m_isBaseSubscription);
        }
    } catch (...) {
        // Ending a subscription never throws; the manager logs its own failures.
    }
}

}  // namespace tolm
