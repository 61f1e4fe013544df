#ifndef TOLM_SUBSCRIBEAGAIN_H
#define TOLM_SUBSCRIBEAGAIN_H

// What the owner of a subscription that the library ended (its messages
// could not be read, also after it was read afresh) does to have its data
// again: it makes the subscription anew after a bound, as after a loss of
// the service, so that a service whose messages keep failing costs one
// subscribe per bound, never a loop. The delayed functions run on one timer
// thread of the process, owned here and joined at exit; each holds its owner
// weakly and returns promptly. Any thread may call.

#include "tolm/JorrinExport.h"
#include "tolm/SubscriptionResponse.h"

#include <chrono>
#include <functional>
#include <memory>

namespace tolm {

// The bound before a subscription the library ended is made anew.
constexpr std::chrono::milliseconds SUBSCRIBE_AGAIN_DELAY{10000};

// Whether a list callback's call is the news that the library ended its
// subscription (no list comes with it). An element callback is told by an
// empty object pointer.
inline bool endedByLibrary(const std::shared_ptr<SubscriptionResponse const>& response) {
    return response && response->ended;
}

// Runs subscribe once SUBSCRIBE_AGAIN_DELAY has passed. False when the timer
// thread cannot be made (the system has no thread to spare): subscribe stays
// queued and runs once the thread is made, at the next call of this or of
// prepareSubscribeAgain, by any owner.
JORRIN_EXPORT bool subscribeAgainLater(std::function<void()> subscribe);

// Makes the timer thread ahead of need; an owner calls it when it
// subscribes, so that a moment without threads when the library ends the
// subscription does not leave it ended. False when refused (the next call
// tries again).
JORRIN_EXPORT bool prepareSubscribeAgain();

}  // namespace tolm

#endif
