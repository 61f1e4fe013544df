#ifndef TOLM_SUBSCRIPTION_H
#define TOLM_SUBSCRIPTION_H

// The handle every subscribe operation returns. It ends its subscription
// exactly once: on unsubscribe() or when the last reference goes. It holds
// its manager weakly, so a handle never keeps a manager alive. No lock: one
// owner thread at a time.

#include "tolm/JorrinExport.h"
#include "tolm/XObjectDescriptor.h"
#include "tolmutil/Optional.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace tolm {

class IWebsocketManager;

class JORRIN_EXPORT Subscription {
public:
    enum SubscriptionType : std::int32_t { ELEMENT = 0, RESOURCE = 1, ROOT = 2, SERVICE = 3 };

    Subscription(std::shared_ptr<IWebsocketManager> manager, std::shared_ptr<XObjectDescriptor const> descriptor,
                 SubscriptionType type, const std::string& key, bool isBaseSubscription);
    Subscription(std::shared_ptr<IWebsocketManager> manager, std::shared_ptr<XObjectDescriptor const> descriptor,
                 SubscriptionType type, const std::string& key, const std::chrono::milliseconds* interval,
                 const std::chrono::milliseconds* updateLimit, bool isBaseSubscription);
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    virtual ~Subscription();

    std::shared_ptr<XObjectDescriptor const> getDescriptor() const { return m_descriptor; }
    const std::string& getSubscriptionKey() const { return m_subscriptionKey; }
    const tolmutil::Optional<std::chrono::milliseconds>& getInterval() const { return m_interval; }
    const tolmutil::Optional<std::chrono::milliseconds>& getUpdateLimit() const { return m_updateLimit; }
    SubscriptionType getSubscriptionType() const { return m_subscriptionType; }
    // Throws std::runtime_error "getValue called on uninitialized Optional"
    // when the descriptor has no element id.
    const std::string& getUuidOfElement() const;
    // Never throws; a second call does nothing.
    void unsubscribe();

private:
    friend class DefaultWebsocketManager2;

    std::weak_ptr<IWebsocketManager> m_websocketManager;
    std::shared_ptr<XObjectDescriptor const> m_descriptor;
    SubscriptionType m_subscriptionType;
    std::string m_subscriptionKey;
    tolmutil::Optional<std::chrono::milliseconds> m_interval;
    tolmutil::Optional<std::chrono::milliseconds> m_updateLimit;
    bool m_subscribed = true;
    bool m_isBaseSubscription;
};

}  // namespace tolm

#endif
