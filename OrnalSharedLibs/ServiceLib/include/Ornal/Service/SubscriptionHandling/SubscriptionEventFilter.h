#ifndef ORNAL_SERVICE_SUBSCRIPTIONEVENTFILTER_H
#define ORNAL_SERVICE_SUBSCRIPTIONEVENTFILTER_H

// Per URL path, delegates that want to hear when a subscription for exactly
// that path is added or removed. Additions are guarded by a read-write lock
// (notifications share it, so an addition delegate must not register or
// remove addition delegates); removals by a recursive mutex, so a removal
// delegate may remove its own registration while it is notified.

#include "Ornal/Command/UrlPath.h"
#include "Ornal/Service/SubscriptionHandling/SubscriptionInterfaces.h"

#include <Poco/AbstractDelegate.h>
#include <Poco/Mutex.h>
#include <Poco/RWLock.h>
#include <Poco/SharedPtr.h>

#include <map>

namespace Ornal {
namespace Service {

class SubscriptionManager;

class SubscriptionEventFilter {
public:
    template <class TDelegate>
    using EventCollection = std::multimap<Command::UrlPath, Poco::SharedPtr<TDelegate>>;
    using AdditionDelegate = Poco::AbstractDelegate<SubscriptionAddedEventPayload>;
    using RemovalDelegate = Poco::AbstractDelegate<SubscriptionRemovedEventPayload>;

    SubscriptionEventFilter();
    virtual ~SubscriptionEventFilter();

    bool registerEvent(const Command::UrlPath& path, const AdditionDelegate& delegate);
    bool registerEvent(const Command::UrlPath& path, const RemovalDelegate& delegate);
    bool removeEvent(const Command::UrlPath& path, const AdditionDelegate& delegate);
    bool removeEvent(const Command::UrlPath& path, const RemovalDelegate& delegate);
    void notifyAdditions(SubscriptionAddedEventPayload& payload);
    void notifyRemovals(SubscriptionRemovedEventPayload& payload);
    void connect(SubscriptionManager& manager);
    void disconnect(SubscriptionManager& manager);

private:
    Poco::RWLock m_additionLock;
    Poco::Mutex m_removalMutex;
    EventCollection<AdditionDelegate> m_additionEvents;
    EventCollection<RemovalDelegate> m_removalEvents;
};

}  // namespace Service
}  // namespace Ornal

#endif
