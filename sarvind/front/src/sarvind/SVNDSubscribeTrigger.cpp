#include "sarvind/SVNDSubscribeTrigger.h"

#include "sarvind/SVNDAuthenticatorIf.h"
#include "sarvind/SVNDLogWrapper.h"
#include "sarvind/SVNDLogging.h"
#include "sarvind/SVNDServiceNames.h"

#include "Global/ServiceLocator.h"
#include "Ornal/Service/SubscriptionHandling/SubscriptionObject.h"

#include <Poco/Delegate.h>

#include "sarvind/ketral/SVNDOrnalCache.h"

namespace sarvind {

namespace {

using Ornal::Service::SubscriptionForbidden;
using Ornal::Service::SubscriptionNotFound;

// A factory reset wipes the users and their refresh tokens: hearing about it
// is for the clients that may use "FactoryReset", as its POST is.
void CheckFactoryResetSubscription(Ornal::Service::SubscriptionSubscribingEventPayload& payload) {
    Poco::SharedPtr<SVNDAuthenticatorIf> authenticator = FindAuthenticator();
    if (!authenticator) {
        payload.subscription.cancel(SubscriptionForbidden, "");
        return;
    }
    RefuseUnlessAllowed(payload, authenticator->processSubSecurityCheck(payload, SERVICE_FACTORY_RESET));
}

}  // namespace

SVNDSubscribeTrigger::SVNDSubscribeTrigger(Ornal::Util::MessageSync& messageSync)
    : MappingServiceSubscrTrigger(messageSync, nullptr),
      mTokenSubHandler(std::make_shared<SVNDSubscribeHandler>()),
      mRefreshTokenSubHandler(std::make_shared<RefreshTokenMgmtSubHandler>()) {
    // The served services grant no anonymous read: checkNewSubscription
    // authenticates each subscriber for its element, as their GETs do.
    admitsByClient();
}

// The event filter base drops the removal callbacks with the trigger.
SVNDSubscribeTrigger::~SVNDSubscribeTrigger() = default;

void SVNDSubscribeTrigger::SetCallbacks(std::shared_ptr<CacheAccessIf> cacheAccess) {
    mTokenSubHandler->SetCallbacks(std::move(cacheAccess));
}

Ornal::JSONDataCache::JSONDataCache* SVNDSubscribeTrigger::getDataCache() const {
    // The locator keeps the cache alive until the bootstrap's destruction,
    // which comes after the WebSocket subsystem that calls here is gone.
    Poco::SharedPtr<ketral::SVNDOrnalCache> cache = ApplicationServices::getService<ketral::SVNDOrnalCache>();
    return cache.get();
}

void SVNDSubscribeTrigger::checkNewSubscription(Ornal::Service::SubscriptionSubscribingEventPayload& payload) {
    SVNDLogging::LogInfoThread("SVNDSubscribeTrigger::checkNewSubscription");
    Ornal::Service::SubscriptionObject& subscription = payload.subscription;
    const Ornal::Command::UrlPath& path = subscription.getUrlPath();
    const std::string& service = path.getService();
    const std::string& resource = path.getResource();

    if (!service.empty() && resource.empty()) {
        subscription.cancel(SubscriptionForbidden, "HTTP403 - Request is not allowed");
    } else if (service == SERVICE_TOKENMANAGEMENT) {
        mTokenSubHandler->CheckNewSubscription(payload);
    } else if (service == SERVICE_FACTORY_RESET && resource == RESOURCE_RESETS) {
        CheckFactoryResetSubscription(payload);
    } else if (service == SERVICE_REFRESH_TOKEN_MANAGEMENT && resource == RESOURCE_REFRESH_TOKEN_METADATA) {
        mRefreshTokenSubHandler->CheckNewSubscription(payload);
    } else if (service == SERVICE_REFRESH_TOKEN_MANAGEMENT && resource == RESOURCE_IDENTITY_TOKENS) {
        subscription.cancel(SubscriptionForbidden, "HTTP403 - Request is not allowed");
    } else {
        subscription.cancel(SubscriptionNotFound, "");
    }
    if (subscription.isCancelled()) {
        return;
    }
    Track(path);
}

void SVNDSubscribeTrigger::subscriptionAccepted(const Ornal::Service::SubscriptionObject& subscription) {
    if (subscription.getUrlPath().getService() == SERVICE_TOKENMANAGEMENT) {
        mTokenSubHandler->OnAccepted(subscription);
    }
}

void SVNDSubscribeTrigger::Track(const Ornal::Command::UrlPath& path) {
    if (!path.isValid()) {
        SVNDLogWrapper::LogI("Failed to register unsubscribe event for " + path.getUri().toString());
        return;
    }
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(mPathsMutex);
        first = ++mSubscribedPaths[path] == 1;
    }
    // Outside mPathsMutex: the filter's removal mutex comes first. A removal
    // of the path's last subscription that ran meanwhile has already dropped
    // the old callback, so this one is the path's only registration.
    if (!first) {
        SVNDLogWrapper::LogI("Failed to register unsubscribe event for " + path.getUri().toString());
        return;
    }
    if (!registerEvent(path, Poco::delegate(this, &SVNDSubscribeTrigger::OnUnsubscribe))) {
        SVNDLogWrapper::LogI("Failed to register unsubscribe event for " + path.getUri().toString());
    }
}

void SVNDSubscribeTrigger::OnUnsubscribe(Ornal::Service::SubscriptionRemovedEventPayload& payload) {
    SVNDLogging::LogInfoThread("SVNDSubscribeTrigger::OnUnsubscribe");
    const Ornal::Command::UrlPath& path = payload.subscription.getUrlPath();
    const std::string& service = path.getService();
    if (service != SERVICE_TOKENMANAGEMENT && service != SERVICE_FACTORY_RESET &&
        service != SERVICE_REFRESH_TOKEN_MANAGEMENT) {
        return;
    }
    if (service == SERVICE_TOKENMANAGEMENT) {
        mTokenSubHandler->OnUnsubscribe(payload);
    }
    // Called with the filter's removal mutex held, which is re-entrant: the
    // callback may drop its own registration. It stays while other
    // subscriptions of the path live, so that each of them is uncounted too.
    std::lock_guard<std::mutex> lock(mPathsMutex);
    const auto found = mSubscribedPaths.find(path);
    if (found != mSubscribedPaths.end() && --found->second > 0) {
        return;
    }
    if (found != mSubscribedPaths.end()) {
        mSubscribedPaths.erase(found);
    }
    if (!removeEvent(path, Poco::delegate(this, &SVNDSubscribeTrigger::OnUnsubscribe))) {
        SVNDLogWrapper::LogI("Failed to remove unsubscribe event for " + path.getUri().toString());
    }
}

}  // namespace sarvind
