#ifndef SARVIND_SVNDSUBSCRIBETRIGGER_H
#define SARVIND_SVNDSUBSCRIBETRIGGER_H

// The subscription trigger of the token service's three served services:
// decides by service and resource which WebSocket subscriptions are allowed
// (token elements and refresh-token metadata through their handlers, the
// factory-reset state for clients allowed to use "FactoryReset"), and feeds
// the accepted ones from the token service's data cache.
//
// Every subscription that a handler counts is uncounted once when it goes
// away, also when one path is subscribed several times: the trigger keeps
// one removal callback per path for as long as any accepted subscription of
// that path lives.
//
// Created and registered in the service locator by the service bootstrap;
// checkNewSubscription and OnUnsubscribe run on the web subscription
// subsystem's threads. Lock order: the event filter's removal mutex, then
// mPathsMutex.

#include "sarvind/CacheAccessIf.h"
#include "sarvind/SVNDSubscribeHandler.h"

#include "Ornal/Command/UrlPath.h"
#include "Ornal/Mapping/MappingServiceSubscrTrigger.h"
#include "Ornal/Util/MessageSync.h"

#include <map>
#include <memory>
#include <mutex>

namespace sarvind {

class SVNDSubscribeTrigger : public Ornal::Mapping::MappingServiceSubscrTrigger {
public:
    explicit SVNDSubscribeTrigger(Ornal::Util::MessageSync& messageSync);
    ~SVNDSubscribeTrigger() override;

    void checkNewSubscription(Ornal::Service::SubscriptionSubscribingEventPayload& payload) override;
    // Hands an accepted token element's subscription to its handler, which
    // only then lets a missing token be asked for.
    void subscriptionAccepted(const Ornal::Service::SubscriptionObject& subscription) override;
    // The token service's data cache from the service locator; null while
    // none is registered.
    Ornal::JSONDataCache::JSONDataCache* getDataCache() const override;
    virtual void SetCallbacks(std::shared_ptr<CacheAccessIf> cacheAccess);

    // The removal callback registered for every accepted path.
    void OnUnsubscribe(Ornal::Service::SubscriptionRemovedEventPayload& payload);

private:
    // Counts the accepted subscription of the path and registers the removal
    // callback for its first one.
    void Track(const Ornal::Command::UrlPath& path);

    std::shared_ptr<SVNDSubscribeHandler> mTokenSubHandler;
    std::shared_ptr<RefreshTokenMgmtSubHandler> mRefreshTokenSubHandler;
    std::mutex mPathsMutex;
    // Accepted subscriptions per path that have not been removed yet.
    std::map<Ornal::Command::UrlPath, unsigned> mSubscribedPaths;
};

}  // namespace sarvind

#endif
