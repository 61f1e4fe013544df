#ifndef ORNAL_SERVICE_SUBSCRIPTIONINTERFACES_H
#define ORNAL_SERVICE_SUBSCRIPTIONINTERFACES_H

// What the parts of the subscription machinery share: the data source that
// fills a subscription's updates, the interface by which a service judges new
// subscriptions, the payloads of the subscription manager's three events and
// the factory that gives new subscriptions their data source.
//
// The data source is called on every thread that loads an update (the
// WebSocket worker, the thread of a data change, the updater's thread);
// implementations must allow that.

#include "Ornal/Command/WebSocketResponseObject.h"
#include "Ornal/Service/SubscriptionHandling/SubscriptionRequest.h"

#include <Poco/Delegate.h>

namespace Ornal {
namespace Service {

class SubscriptionObject;

// Each payload names the subscription concerned for the duration of the
// notification; it does not own it.
struct SubscriptionSubscribingEventPayload {
    SubscriptionObject& subscription;
};
struct SubscriptionAddedEventPayload {
    SubscriptionObject& subscription;
};
struct SubscriptionRemovedEventPayload {
    SubscriptionObject& subscription;
};

class ISubscriptionDataSource {
public:
    virtual ~ISubscriptionDataSource();
    // Puts the subscribed data into the response ("data", and "paging" for
    // lists); false when they could not be loaded.
    virtual bool fetchData(const SubscriptionRequest& subscription, Command::WebSocketResponseObject& response) const = 0;
};

class ISubscriptionInterface : public ISubscriptionDataSource {
public:
    ~ISubscriptionInterface() override;
    // Called before a new subscription is entered; cancel it to refuse it.
    // A subscription that passes may still be refused afterwards (its
    // connection closed, its data cannot be loaded): work that only an
    // accepted subscription should start belongs in subscriptionAccepted.
    virtual void checkNewSubscription(SubscriptionSubscribingEventPayload& payload) = 0;
    // Called once a new subscription has been accepted, before its client is
    // told so and gets its first update. Does nothing unless overridden.
    virtual void subscriptionAccepted(const SubscriptionObject& subscription);
    virtual void sendUpdate(SubscriptionObject*& subscription) = 0;
};

class ISubscriptionDelegateFactory {
public:
    virtual ~ISubscriptionDelegateFactory();
    virtual ISubscriptionInterface& getSource() const = 0;
    // A delegate to the source's sendUpdate.
    Poco::Delegate<ISubscriptionInterface, SubscriptionObject*, false> createDelegate();
};

class DefaultSubscriptionDelegateFactory : public ISubscriptionDelegateFactory {
public:
    // The source is not owned and must outlive the factory's users.
    explicit DefaultSubscriptionDelegateFactory(ISubscriptionInterface* source);
    ~DefaultSubscriptionDelegateFactory() override;
    // Poco::BugcheckException "SubscriptionTrigger not available" without one.
    ISubscriptionInterface& getSource() const override;

private:
    ISubscriptionInterface* m_source;
};

}  // namespace Service
}  // namespace Ornal

#endif
