#ifndef ORNAL_SERVICE_SUBSCRIPTIONTRIGGER_H
#define ORNAL_SERVICE_SUBSCRIPTIONTRIGGER_H

// The abstract base of a service's subscription data source. Towards the
// subscriptions it fills their updates (fetchData) and judges new ones
// (checkNewSubscription), both left to the derived class; towards the
// service's data it turns a reported change into a request on a URL path and
// hands it to the subscription manager. initialise and deinitialise run on
// the owner's thread and must not overlap the change operations.

#include "Ornal/Command/HttpRequest.h"
#include "Ornal/Command/UrlPath.h"
#include "Ornal/Service/SubscriptionHandling/SubscriptionEventFilter.h"
#include "Ornal/Service/SubscriptionHandling/SubscriptionInterfaces.h"

#include <Poco/JSON/Object.h>

#include <string>

namespace Ornal {
namespace Service {

class SubscriptionManager;

class SubscriptionTrigger : public ISubscriptionInterface, public SubscriptionEventFilter {
public:
    SubscriptionTrigger();
    ~SubscriptionTrigger() override;

    void sendUpdate(SubscriptionObject*& subscription) override;
    virtual bool byRequest(const Command::HttpRequest& request) const;
    virtual bool byDeleteRequest(const Command::HttpRequest& request, const Poco::JSON::Object* body) const;
    virtual bool manualTrigger(int type, const Command::UrlPath& path, const Poco::JSON::Object* body);
    virtual bool changedResourceCollection(int type, const std::string& service, const std::string& resource,
                                           const Poco::JSON::Object* body) const;
    virtual bool changedElement(int type, const std::string& service, const std::string& resource,
                                const std::string& element, const Poco::JSON::Object* body) const;

    void initialise(SubscriptionManager& manager);
    void deinitialise();
    bool iterateAllSubscriptions(int type, const Command::UrlPath& path, const Poco::JSON::Object* body) const;

protected:
    std::string m_baseUrl;
    SubscriptionManager* m_subscriptionManager = nullptr;
};

}  // namespace Service
}  // namespace Ornal

#endif
