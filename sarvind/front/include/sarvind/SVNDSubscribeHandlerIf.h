#ifndef SARVIND_SVNDSUBSCRIBEHANDLERIF_H
#define SARVIND_SVNDSUBSCRIBEHANDLERIF_H

// Judges new WebSocket subscriptions of one of the served services and hears
// when they go away. Called on the web subscription subsystem's thread by the
// subscription trigger, which owns the handlers.

#include "Ornal/Service/SubscriptionHandling/SubscriptionInterfaces.h"

namespace sarvind {

class SVNDSubscribeHandlerIf {
public:
    virtual ~SVNDSubscribeHandlerIf() = default;
    // Refuses the subscription by cancelling its request; leaves it untouched
    // to accept it.
    virtual void CheckNewSubscription(Ornal::Service::SubscriptionSubscribingEventPayload& payload) = 0;
    virtual void OnUnsubscribe(Ornal::Service::SubscriptionRemovedEventPayload const& payload) = 0;
};

}  // namespace sarvind

#endif
