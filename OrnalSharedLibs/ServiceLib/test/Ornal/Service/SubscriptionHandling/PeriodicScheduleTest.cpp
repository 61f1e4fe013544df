// The schedule of periodic subscriptions: periods are due at fixed times,
// so a late pass of the updater does not shift the ones after it, and a stall
// longer than an interval is followed by one update, not a burst of the
// missed ones. The subscription reads a clock the test sets; its updates
// go over a real WebSocket connection.

#include "Ornal/Service/SubscriptionHandling/PeriodicSubscriptionObject.h"

#include "SubscriptionTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace ornal_service_test {
namespace {

using Ornal::Command::WebSocketRequestObject;
using Ornal::Net::WebSocketProxy;
using namespace Ornal::Service;

// Long enough that the real time between the initial update and the first
// reading of the test's clock is a vanishing part of it.
constexpr std::int64_t kIntervalUs = 10 * 1000 * 1000;

class ClockedPeriodicSubscription : public PeriodicSubscriptionObject {
public:
    ClockedPeriodicSubscription(const WebSocketProxy& proxy, const WebSocketRequestObject& request)
        : PeriodicSubscriptionObject(proxy, request) {}

    std::atomic<std::int64_t> now{0};

protected:
    std::int64_t clockNowUs() const override { return now.load(); }
};

class PeriodicScheduleTest : public ::testing::Test {
protected:
    PeriodicScheduleTest() : connections(new Ornal::Net::WebsocketConnectionManager), server(connections) {
        client = server.connect(&proxy);
        subscription = new ClockedPeriodicSubscription(
            proxy, WebSocketRequestObject(R"({"type":"subscribe","event":"/svc/r","interval":10000})"));
        UpdatePtr initial(new Ornal::Command::WebSocketResponseObject(*subscription));
        initial->setEvent(subscription->getUri());
        initial->setType(WebSocketRequestObject::TYPE_DATA);
        subscription->sendInitialUpdate(initial);
        // The schedule starts at the initial update.
        start = subscription->getLastUpdate().microseconds();
    }

    // Whether an attempt at the given time sent an update.
    bool attemptAt(std::int64_t time) {
        subscription->now = time;
        const UpdatePtr before = subscription->getLastNotificationData();
        subscription->tryToSendUpdate();
        return subscription->getLastNotificationData().get() != before.get();
    }
    std::int64_t at(double periods) const { return start + static_cast<std::int64_t>(periods * kIntervalUs); }

    Poco::SharedPtr<Ornal::Net::WebsocketConnectionManager> connections;
    WebsocketServer server;
    WebSocketProxy proxy{nullptr, nullptr};
    std::unique_ptr<Client> client;
    Poco::SharedPtr<ClockedPeriodicSubscription> subscription;
    std::int64_t start = 0;
};

TEST_F(PeriodicScheduleTest, FollowingDueTimeKeepsToTheGridAndSkipsMissedPeriods) {
    struct Case {
        std::int64_t due, interval, now, expected;
    };
    const std::vector<Case> cases = {
        {1000, 100, 1000, 1100},  // served on time
        {1000, 100, 1030, 1100},  // served late within the period: no drift
        {1000, 100, 1099, 1100},
        {1000, 100, 1100, 1200},  // served a whole period late: that period is not made up
        {1000, 100, 1250, 1300},  // a stall over two periods: the next grid point ahead
        {1000, 100, 1000000, 1000100},
        {1000, 0, 1234, 1234},  // no interval: at once (never built: intervals are at least the minimum)
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, PeriodicSubscriptionObject::followingDue(c.due, c.interval, c.now))
            << c.due << " " << c.interval << " " << c.now;
    }
}

TEST_F(PeriodicScheduleTest, NothingIsSentBeforeTheFirstPeriodIsDue) {
    EXPECT_FALSE(attemptAt(at(0.5)));
    EXPECT_FALSE(attemptAt(at(0.999)));
    EXPECT_EQ(at(1) - at(0.999), subscription->nextPeriodicUpdate());
    EXPECT_TRUE(attemptAt(at(1)));
}

TEST_F(PeriodicScheduleTest, LatePassesDoNotShiftTheFollowingPeriods) {
    ASSERT_TRUE(attemptAt(at(1.3)));  // a slow pass: 30 % of the interval late
    // Due at two intervals from the start, not 2.3.
    EXPECT_EQ(at(2) - at(1.3), subscription->nextPeriodicUpdate());
    EXPECT_FALSE(attemptAt(at(1.99)));
    ASSERT_TRUE(attemptAt(at(2.9)));  // even later
    EXPECT_EQ(at(3) - at(2.9), subscription->nextPeriodicUpdate());
    for (int period = 3; period < 20; ++period) {
        EXPECT_TRUE(attemptAt(at(period + 0.6))) << period;
    }
    EXPECT_EQ(at(20) - at(19.6), subscription->nextPeriodicUpdate());
}

TEST_F(PeriodicScheduleTest, AStallIsFollowedByOneUpdateNotABurst) {
    ASSERT_TRUE(attemptAt(at(1)));
    // Nothing ran for five and a half intervals.
    EXPECT_TRUE(attemptAt(at(7.5)));
    EXPECT_FALSE(attemptAt(at(7.5)));
    EXPECT_FALSE(attemptAt(at(7.9)));
    EXPECT_EQ(at(8) - at(7.9), subscription->nextPeriodicUpdate());
    EXPECT_TRUE(attemptAt(at(8)));
    EXPECT_FALSE(attemptAt(at(8.5)));
    // What went out carried the latest data each time, one frame per update.
    int frames = 0;
    while (frames < 4 && !client->receive().empty()) {
        ++frames;
    }
    EXPECT_EQ(4, frames);  // the initial update and three periods
}

TEST_F(PeriodicScheduleTest, IdleTimeIsRoundedUpToTheDueTime) {
    subscription->now = at(1) - 1500;  // 1.5 ms before the due time
    EXPECT_EQ(2u, subscription->getIdleTime());
    subscription->now = at(1) - 1000;
    EXPECT_EQ(1u, subscription->getIdleTime());
    subscription->now = at(1);
    EXPECT_EQ(0u, subscription->getIdleTime());
}

}  // namespace
}  // namespace ornal_service_test
