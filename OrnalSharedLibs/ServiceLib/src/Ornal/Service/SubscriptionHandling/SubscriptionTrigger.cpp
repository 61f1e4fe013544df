/*
 * Turns resource changes into update runs over the subscriptions of a SubscriptionManager. HTTP
 * requests, manual calls and changes reported by service, resource or element name are reduced to
 * a request type, a URL path and an optional JSON body. They meet in iterateAllSubscriptions,
 * which hands them to the manager. That works only between initialise and deinitialise; outside
 * that span a report logs an error and returns false.
 */
#include "Ornal/Service/SubscriptionHandling/SubscriptionTrigger.h"

#include "Logging/Log.h"
#include "Ornal/Service/SubscriptionHandling/SubscriptionManager.h"

#include <Poco/Delegate.h>
#include <Poco/URI.h>

namespace Ornal {
namespace Service {

namespace {

// Changes reported by names are addressed below this base.
const std::string kTriggerBaseUrl = "http://[::1]:443/";

}  // namespace

SubscriptionTrigger::SubscriptionTrigger() : m_baseUrl(kTriggerBaseUrl) {}

SubscriptionTrigger::~SubscriptionTrigger() = default;

void SubscriptionTrigger::initialise(SubscriptionManager& manager) {
    // A second call while attached is ignored, even with another manager, so nothing is registered
    // twice. The pointer is not owned: the manager must stay alive until deinitialise.
    if (m_subscriptionManager != nullptr) {
        return;
    }
    m_subscriptionManager = &manager;
    connect(manager);
    manager.subscriptionSubscribing +=
        Poco::delegate(static_cast<ISubscriptionInterface*>(this), &ISubscriptionInterface::checkNewSubscription);
}

void SubscriptionTrigger::deinitialise() {
    if (m_subscriptionManager == nullptr) {
        return;
    }
    disconnect(*m_subscriptionManager);
    // Poco finds the delegate to remove by comparing target and method, so the cast and the method
    // must stay the same as in initialise.
    m_subscriptionManager->subscriptionSubscribing -=
        Poco::delegate(static_cast<ISubscriptionInterface*>(this), &ISubscriptionInterface::checkNewSubscription);
    m_subscriptionManager = nullptr;
}

bool SubscriptionTrigger::iterateAllSubscriptions(int type, const Command::UrlPath& path,
                                                  const Poco::JSON::Object* body) const {
    // False means only that no manager is attached; true does not tell whether a subscription
    // matched.
    if (m_subscriptionManager == nullptr) {
        ORNAL_LOG_ERROR("SubscriptionManager not available.");
        return false;
    }
    const Command::RequestBase request(path);
    m_subscriptionManager->updateSubscriptionsFromRequest(type, request, body);
    return true;
}

void SubscriptionTrigger::sendUpdate(SubscriptionObject*& subscription) {
    if (subscription != nullptr) {
        subscription->subscribedDataChanged(UpdatePtr());
    }
}

bool SubscriptionTrigger::byRequest(const Command::HttpRequest& request) const {
    // The local pointer keeps the JSON object alive until the run over the subscriptions has
    // returned, since only a raw pointer is passed on.
    const Poco::SharedPtr<Poco::JSON::Object> body = request.asJson();
    return iterateAllSubscriptions(request.getType(), request.getUrlPath(), body.get());
}

bool SubscriptionTrigger::byDeleteRequest(const Command::HttpRequest& request, const Poco::JSON::Object* body) const {
    return iterateAllSubscriptions(request.getType(), request.getUrlPath(), body);
}

bool SubscriptionTrigger::manualTrigger(int type, const Command::UrlPath& path, const Poco::JSON::Object* body) {
    return iterateAllSubscriptions(type, path, body);
}

bool SubscriptionTrigger::changedResourceCollection(int type, const std::string& service, const std::string& resource,
                                                    const Poco::JSON::Object* body) const {
    // Service "a" and resource "b" give the base URL followed by "a/b"; changedElement appends
    // "/c" for an element "c".
    const Command::UrlPath path{Poco::URI(m_baseUrl + service + "/" + resource)};
    ORNAL_LOG_TRACE("changedResourceCollection" << " " << requestTypeName(type) << " on Resource: " << service << "."
                                                << resource);
    return iterateAllSubscriptions(type, path, body);
}

bool SubscriptionTrigger::changedElement(int type, const std::string& service, const std::string& resource,
                                         const std::string& element, const Poco::JSON::Object* body) const {
    const Command::UrlPath path{Poco::URI(m_baseUrl + service + "/" + resource + "/" + element)};
    ORNAL_LOG_TRACE("changedElement" << " " << requestTypeName(type) << " on Element: " << service << "." << resource
                                     << "." << element);
    return iterateAllSubscriptions(type, path, body);
}

}  // namespace Service
}  // namespace Ornal
