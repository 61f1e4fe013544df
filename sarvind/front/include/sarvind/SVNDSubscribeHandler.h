#ifndef SARVIND_SVNDSUBSCRIBEHANDLER_H
#define SARVIND_SVNDSUBSCRIBEHANDLER_H

// Subscriptions of single token elements of "tokenmanagement": the client
// must be allowed the element's OID; an accepted subscription is counted by
// the cache controller, which keeps the token of a subscribed OID fresh and
// pushes every change to the subscribers.
//
// SetCallbacks is called once during start-up, before the WebSocket
// subsystem is launched; the rest runs on the web subscription thread.

#include "sarvind/CacheAccessIf.h"
#include "sarvind/SVNDAuthenticatorIf.h"
#include "sarvind/SVNDSubscribeHandlerIf.h"

#include <memory>

namespace sarvind {

class SVNDSubscribeHandler : public SVNDSubscribeHandlerIf {
public:
    void CheckNewSubscription(Ornal::Service::SubscriptionSubscribingEventPayload& payload) override;
    void OnUnsubscribe(Ornal::Service::SubscriptionRemovedEventPayload const& payload) override;
    // The subscription passed its check and was accepted: a missing token of
    // its element is asked for now.
    void OnAccepted(const Ornal::Service::SubscriptionObject& subscription);
    virtual void SetCallbacks(std::shared_ptr<CacheAccessIf> cacheAccess);

private:
    std::shared_ptr<CacheAccessIf> mCacheAccess;
};

// Refuses a subscription that the client check did not pass: 400 when the
// client could not be named, 403 otherwise.
void RefuseUnlessAllowed(Ornal::Service::SubscriptionSubscribingEventPayload& payload, SecurityCheckResult check);

// Subscriptions of the refresh-token metadata of "RefreshTokenManagement":
// only the online client may hear about the users' refresh tokens.
class RefreshTokenMgmtSubHandler : public SVNDSubscribeHandlerIf {
public:
    void CheckNewSubscription(Ornal::Service::SubscriptionSubscribingEventPayload& payload) override;
    void OnUnsubscribe(Ornal::Service::SubscriptionRemovedEventPayload const& payload) override;
};

}  // namespace sarvind

#endif
