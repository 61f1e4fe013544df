#include "tolm/SubscribeAgain.h"

#include "tolmutil/Timer.h"

#include <system_error>
#include <utility>

namespace tolm {

namespace {
// One for the process: owners come and go (one may even be destroyed on
// this thread, by the last share a delayed function took), the timer stays.
tolmutil::QueuedTimer& timer() {
    static tolmutil::QueuedTimer instance;
    return instance;
}
}  // namespace

bool prepareSubscribeAgain() {
    try {
        timer().start();  // nothing while it runs
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

bool subscribeAgainLater(std::function<void()> subscribe) {
    // Queued first: refused its thread now, the timer holds the function
    // until the next start, at the next end or subscribe of any client.
    timer().addTask(static_cast<long>(SUBSCRIBE_AGAIN_DELAY.count()), std::move(subscribe));
    return prepareSubscribeAgain();
}

}  // namespace tolm
