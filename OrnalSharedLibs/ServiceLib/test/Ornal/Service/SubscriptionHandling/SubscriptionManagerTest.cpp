/*
 * Drives a SubscriptionManager over connections from a test WebSocket server, with MemoryTrigger
 * supplying the data. The fixture's subscribe helper takes the path of a subscribe request: the
 * manager checks and files it, then an accepted subscription gets its data source and first
 * update. The tests follow subscriptions through refusal, closing and unsubscribing, and compare
 * the manager's counts of subscriptions, tree nodes and updaters with what should be left. One
 * test races subscribing, closing and data changes on several threads. The last two leave the
 * manager out and feed timing events straight into SubscriptionSurveillance.
 */
#include "Ornal/Service/SubscriptionHandling/SubscriptionManager.h"

#include "Ornal/Command/HttpRequest.h"
#include "Ornal/Service/SubscriptionHandling/OnChangeSubscriptionObject.h"
#include "Ornal/Service/SubscriptionHandling/PeriodicSubscriptionObject.h"
#include "Ornal/Service/SubscriptionHandling/SubscriptionSurveillance.h"
#include "SubscriptionTestSupport.h"

#include <Poco/Delegate.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/SharedPtr.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace ornal_service_test {
namespace {

using Ornal::Command::HttpRequest;
using Ornal::Command::WebSocketRequestObject;
using Ornal::Net::WebSocketProxy;
using namespace Ornal::Service;

// Built during static initialisation. uuid works on a local buffer and no globals, so it does not
// matter in which order the source files are initialised.
const std::string E1 = uuid(1);
const std::string E2 = uuid(2);

// Pastes extra unescaped behind the event, so it must start with a comma: ",\"interval\":10" with
// "/svc/r" gives {"type":"subscribe","event":"/svc/r","interval":10}.
WebSocketRequestObject subscribeTo(const std::string& event, const std::string& extra = "") {
    return WebSocketRequestObject("{\"type\":\"subscribe\",\"event\":\"" + event + "\"" + extra + "}");
}

// Holds the manager and the two elements the tests subscribe to. The destructor body runs before
// any member is destroyed, so the trigger is deinitialised while the manager it was initialised
// with still exists.
class SubscriptionManagerTest : public ::testing::Test {
protected:
    SubscriptionManagerTest() : connections(new Ornal::Net::WebsocketConnectionManager), server(connections) {
        trigger.put("r", E1, json(R"({"v":1})"));
        trigger.put("r", E2, json(R"({"v":2})"));
        trigger.initialise(manager);
    }
    ~SubscriptionManagerTest() override { trigger.deinitialise(); }

    // Returns the subscription in both outcomes, so callers read a refusal from isCancelled and
    // getError. A cancelled one gets neither data source nor initial update.
    SubscriptionObjectPtr subscribe(WebSocketProxy& proxy, const WebSocketRequestObject& request) {
        SubscriptionObjectPtr subscription = manager.addSubscription(proxy, request);
        if (!subscription->isCancelled()) {
            subscription->setDataSource(&trigger);
            subscription->initialUpdate();
        }
        return subscription;
    }

    // As a connection goes: its manager lets it go, then tells of the close
    // (here the test calls removeAllSubscriptions itself).
    void closeAtItsManager(const WebSocketProxy& proxy) {
        // ASSERT_TRUE leaves only this helper when it fails; the calling test records the failure
        // and runs on.
        ASSERT_TRUE(connections->removeConnection(*proxy.socket(), Ornal::Net::WebsocketConnectionManager::Unbind));
    }

    // The order matters: the server is built from connections, and destruction runs backwards, so
    // the manager goes before the trigger and the server before this pointer to the connection
    // manager.
    Poco::SharedPtr<Ornal::Net::WebsocketConnectionManager> connections;
    WebsocketServer server;
    MemoryTrigger trigger;
    SubscriptionManager manager;
};

// A listener that counts what it accepted at the subscribing check, and
// uncounts it at the removal.
struct AcceptanceCounter {
    void accepted(SubscriptionSubscribingEventPayload&) { ++count; }
    void removed(SubscriptionRemovedEventPayload&) { --count; }
    int count = 0;
};

// The counter goes 1 at the first subscribe, 0 at the close, then up and down again within the
// refused subscribe. A refusal without the removal event would leave it at 1, and a listener that
// reserved something at the check would never release it.
TEST_F(SubscriptionManagerTest, ASubscriptionRefusedAfterItsCheckEndsAsARemovalForThoseWhoAcceptedIt) {
    AcceptanceCounter counter;
    manager.subscriptionSubscribing += Poco::delegate(&counter, &AcceptanceCounter::accepted);
    manager.subscriptionRemoved += Poco::delegate(&counter, &AcceptanceCounter::removed);
    WebSocketProxy proxy(nullptr, nullptr);
    auto client = server.connect(&proxy);
    ASSERT_FALSE(subscribe(proxy, subscribeTo("/svc/r/" + E1))->isCancelled());
    EXPECT_EQ(1, counter.count);
    closeAtItsManager(proxy);
    EXPECT_EQ(1u, manager.removeAllSubscriptions(proxy));
    EXPECT_EQ(0, counter.count);
    // Checked and accepted, then refused for its closed connection.
    EXPECT_TRUE(subscribe(proxy, subscribeTo("/svc/r/" + E2))->isCancelled());
    EXPECT_EQ(0, counter.count);
    // The delegates point to a local counter while the manager belongs to the fixture and outlives
    // it, so they are taken off before the counter goes out of scope.
    manager.subscriptionSubscribing -= Poco::delegate(&counter, &AcceptanceCounter::accepted);
    manager.subscriptionRemoved -= Poco::delegate(&counter, &AcceptanceCounter::removed);
}

// The order of calls is the point: the connection is released and its subscriptions removed before
// the second subscribe arrives. If that one were filed, no later close would come to remove it.
TEST_F(SubscriptionManagerTest, ASubscribeHandledAfterItsConnectionClosedIsRefused) {
    WebSocketProxy proxy(nullptr, nullptr);
    auto client = server.connect(&proxy);
    ASSERT_FALSE(subscribe(proxy, subscribeTo("/svc/r/" + E1))->isCancelled());
    // The close event overtakes a data event that is still queued.
    closeAtItsManager(proxy);
    EXPECT_EQ(1u, manager.removeAllSubscriptions(proxy));
    const SubscriptionObjectPtr late = subscribe(proxy, subscribeTo("/svc/r/" + E2));
    EXPECT_TRUE(late->isCancelled());
    // The refusal has to carry an error the client can be told, and both counts below must be
    // zero, so neither a tree entry nor an updater was left behind by the late request.
    EXPECT_EQ(SubscriptionBadRequest, late->getError());
    EXPECT_EQ(0u, manager.getSubscriptionCount());
    EXPECT_EQ(0u, manager.getUpdaterCount());

    // Other connections are not affected.
    WebSocketProxy other(nullptr, nullptr);
    auto otherClient = server.connect(&other);
    EXPECT_FALSE(subscribe(other, subscribeTo("/svc/r/" + E2))->isCancelled());
}

// A new connection whose socket object takes the place of a closed one's
// (its memory given out again) and that comes from the closed one's source
// address and port: it is open, and its subscribes are served.
TEST_F(SubscriptionManagerTest, ANewConnectionInTheSocketObjectAndAddressesOfAClosedOneIsServed) {
    WebSocketProxy closed(nullptr, nullptr);
    auto closedClient = server.connect(&closed);
    ASSERT_FALSE(subscribe(closed, subscribeTo("/svc/r/" + E1))->isCancelled());
    closeAtItsManager(closed);
    EXPECT_EQ(1u, manager.removeAllSubscriptions(closed));

    WebSocketProxy fresh(nullptr, nullptr);
    auto freshClient = server.connect(&fresh);
    // Assigning through this pointer puts fresh's connection into the closed one's socket object.
    // The proxy built below therefore matches the closed connection in socket pointer, address and
    // peer address, and a check that remembered closed connections by any of these would refuse it
    // wrongly.
    Poco::SharedPtr<Poco::Net::WebSocket> reused = closed.socket();
    *reused = *fresh.socket();
    WebSocketProxy proxy(reused, connections.get(), closed.address(), closed.peerAddress());
    const SubscriptionObjectPtr served = subscribe(proxy, subscribeTo("/svc/r/" + E2));
    EXPECT_FALSE(served->isCancelled()) << served->getErrorText();
    EXPECT_EQ(1u, manager.removeAllSubscriptions(proxy));
}

// The event names service "other", and MemoryTrigger::checkNewSubscription cancels anything
// outside "svc" except the root. The error and text expected here are the ones it passes to
// cancel.
TEST_F(SubscriptionManagerTest, SubscribingHandlerCanRefuseAndIsAskedBeforeAnythingIsEntered) {
    WebSocketProxy proxy(nullptr, nullptr);
    auto client = server.connect(&proxy);
    const SubscriptionObjectPtr refused = subscribe(proxy, subscribeTo("/other/r"));
    EXPECT_EQ(SubscriptionNotFound, refused->getError());
    EXPECT_EQ("service not found", refused->getErrorText());
    EXPECT_EQ(0u, manager.getSubscriptionCount());
    EXPECT_EQ(0u, manager.getUpdaterCount());
}

TEST_F(SubscriptionManagerTest, IntervalsAndUpdateLimitsAreKeptWithinTheirRange) {
    WebSocketProxy proxy(nullptr, nullptr);
    auto client = server.connect(&proxy);
    struct Case {
        std::string extra;
        bool periodic;
        std::int64_t intervalUs;
    };
    // Requests give milliseconds and the object keeps microseconds, so 1000 becomes 1000000. No
    // interval or 0 gives an on-change subscription, and 1 is raised to the minimum instead of
    // being refused.
    const std::vector<Case> cases = {
        {"", false, 0},
        {",\"interval\":0", false, 0},
        {",\"interval\":1", true, PeriodicSubscriptionObject::kMinIntervalMs * 1000},
        {",\"interval\":1000", true, 1000000},
    };
    for (const Case& c : cases) {
        const SubscriptionObjectPtr subscription = SubscriptionObject::Create(proxy, subscribeTo("/svc/r", c.extra));
        // The cast yields null for a subscription that is not periodic, which is how the kind
        // Create chose is told apart.
        const auto* periodic = dynamic_cast<const PeriodicSubscriptionObject*>(subscription.get());
        EXPECT_EQ(c.periodic, periodic != nullptr) << c.extra;
        if (periodic != nullptr) {
            EXPECT_EQ(c.intervalUs, periodic->getIntervalUs()) << c.extra;
        }
    }
    // Values the request refuses never make a subscription.
    for (const std::string& extra : {std::string(",\"interval\":-1"), std::string(",\"updatelimit\":-1"),
                                     std::string(",\"interval\":9223372036854776")}) {
        // The last value is the smallest whole number of milliseconds that no longer fits as
        // signed 64-bit microseconds: 9223372036854776 * 1000 is 193 above the maximum of
        // 9223372036854775807, while one millisecond less still fits.
        EXPECT_FALSE(subscribeTo("/svc/r", extra).isValid()) << extra;
    }
    // The largest accepted update limit does not overflow the idle time.
    SubscriptionObjectPtr longest = SubscriptionObject::Create(
        proxy, subscribeTo("/svc/r", ",\"updatelimit\":" + std::to_string(WebSocketRequestObject::MAX_MILLISECONDS)));
    // Once the initial update has gone out, even without data, the update limit holds back the
    // next one. A limit that wrapped around would show as leave to send at once or as a short idle
    // time.
    longest->sendInitialUpdate(UpdatePtr());
    EXPECT_FALSE(longest->canSendNow());
    EXPECT_GT(longest->getIdleTime(), 1000000u);
}

// Subscribes, closes and data changes race on several threads, with
// on-change and periodic subscriptions in one updater: nothing deadlocks, and
// once every connection is closed nothing is left.
TEST_F(SubscriptionManagerTest, SubscribeCloseAndUpdateThreadsRaceWithoutLeftovers) {
    constexpr int kConnections = 4;
    std::vector<std::unique_ptr<Client>> clients;
    // Sized once and never grown, because the server and the threads below work with references
    // and pointers to its elements.
    std::vector<WebSocketProxy> proxies(kConnections, WebSocketProxy(nullptr, nullptr));
    for (int i = 0; i < kConnections; ++i) {
        clients.push_back(server.connect(&proxies[i]));
    }
    std::atomic<bool> stop{false};
    // Odd values of v change E2 and even ones E1, so both elements keep changing. The collection
    // change that follows carries no body and concerns the resource "r" as a whole.
    auto changes = std::async(std::launch::async, [&] {
        int v = 0;
        while (!stop) {
            ++v;
            trigger.change("r", (v % 2 == 0) ? E1 : E2, json("{\"v\":" + std::to_string(v) + "}"));
            trigger.changedResourceCollection(HttpRequest::REQUEST_POST, "svc", "r", nullptr);
        }
    });
    // An assertion that ends the test early still ends the change thread,
    // whose future waits for it before the locals it uses go.
    struct StopOnExit {
        std::atomic<bool>& stop;
        ~StopOnExit() { stop = true; }
    } stopOnExit{stop};
    // Declared after stopOnExit and so destroyed before it: on an early exit these futures wait
    // for the subscriber threads first, then stop is set, then the change thread is waited for.
    std::vector<std::future<void>> subscribers;
    for (int i = 0; i < kConnections; ++i) {
        // The index is captured by value since the loop goes on changing i while the thread runs.
        subscribers.push_back(std::async(std::launch::async, [&, i] {
            for (int round = 0; round < 30; ++round) {
                // The four requests mix an update limit, a periodic interval and two automatic
                // subscriptions. The fragments #p, #a and #b give the requests distinct events,
                // and later rounds repeat the same four.
                subscribe(proxies[i], subscribeTo("/svc/r/" + E1, ",\"updatelimit\":1"));
                subscribe(proxies[i], subscribeTo("/svc/r/" + E2 + "#p", ",\"interval\":10"));
                subscribe(proxies[i], subscribeTo("/svc/r#a", ",\"autosubscribe\":true"));
                manager.handleAutoSubscribe(*subscribe(proxies[i], subscribeTo("/svc/r#b", ",\"autosubscribe\":true")));
                if (round % 3 == 0) {
                    manager.removeSubscription(proxies[i], WebSocketRequestObject("{\"type\":\"unsubscribe\",\"event\":\"/svc/r/" + E1 + "\"}"));
                }
                // Connections 0 and 2 close in round 9 and stop there. Connections 1 and 3 run all
                // 30 rounds and leave their subscriptions to the final clean-up. The get()
                // finishes the close before the subscriber ends, so nothing is added after it.
                if (round % 10 == 9 && i % 2 == 0) {
                    // A close on another thread than the subscriber's.
                    std::async(std::launch::async, [&] { manager.removeAllSubscriptions(proxies[i]); }).get();
                    break;
                }
            }
        }));
    }
    for (auto& subscriber : subscribers) {
        ASSERT_EQ(std::future_status::ready, subscriber.wait_for(std::chrono::seconds(120)));
        // Rethrows an exception that ended the subscriber thread, which would otherwise go
        // unnoticed.
        subscriber.get();
    }
    // Changes must have ended before the last closes, so that no update is being worked on when
    // the counts are read.
    stop = true;
    ASSERT_EQ(std::future_status::ready, changes.wait_for(std::chrono::seconds(60)));
    for (WebSocketProxy& proxy : proxies) {
        manager.removeAllSubscriptions(proxy);
    }
    EXPECT_EQ(0u, manager.getSubscriptionCount());
    EXPECT_EQ(0u, manager.getTree().getNodeCount());
    EXPECT_EQ(0u, manager.getUpdaterCount());
}

// Each round adds and removes the sole subscription, so the surveillance becomes empty 300 times,
// with half a millisecond between for the timer to fire. The subscription is declared before the
// surveillance, which gets a plain pointer to it.
TEST(SubscriptionSurveillanceTest, RemovingTheLastSubscriptionWhileTheTimerFiresDoesNotDeadlock) {
    Poco::SharedPtr<Ornal::Net::WebsocketConnectionManager> connections(new Ornal::Net::WebsocketConnectionManager);
    WebsocketServer server(connections);
    WebSocketProxy proxy(nullptr, nullptr);
    auto client = server.connect(&proxy);
    OnChangeSubscriptionObject subscription(proxy, subscribeTo("/svc/r"));
    SubscriptionSurveillance surveillance(1);
    auto churn = std::async(std::launch::async, [&] {
        for (int i = 0; i < 300; ++i) {
            surveillance.add(&subscription);
            surveillance.update(&subscription, SubscriptionSurveillance::TotalStart);
            surveillance.update(&subscription, SubscriptionSurveillance::TotalEnd);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            surveillance.remove(&subscription);
        }
    });
    ASSERT_EQ(std::future_status::ready, churn.wait_for(std::chrono::seconds(60)));
    // After the last removal nothing is surveyed and the timer must be off, so the timer's life
    // follows the number of surveyed subscriptions.
    EXPECT_EQ(0u, surveillance.surveyedCount());
    EXPECT_FALSE(surveillance.timerStarted());
}

// The total encloses the loading phase, which sleeps 20 ms against an update limit of 1, so the
// loading maximum is at least 20 and the total at least as large. Had the second TotalStart
// replaced the first, the total would be close to 0 and fall below the loading time.
TEST(SubscriptionSurveillanceTest, SlowTotalsWarnOnlyBeyondTheUpdateLimitAndNameTheSlowest) {
    Poco::SharedPtr<Ornal::Net::WebsocketConnectionManager> connections(new Ornal::Net::WebsocketConnectionManager);
    WebsocketServer server(connections);
    WebSocketProxy proxy(nullptr, nullptr);
    auto client = server.connect(&proxy);
    OnChangeSubscriptionObject subscription(proxy, subscribeTo("/svc/r", ",\"updatelimit\":1"));
    SubscriptionSurveillance surveillance;
    surveillance.add(&subscription);
    surveillance.update(&subscription, SubscriptionSurveillance::TotalStart);
    surveillance.update(&subscription, SubscriptionSurveillance::LoadingStart);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    surveillance.update(&subscription, SubscriptionSurveillance::LoadingEnd);
    surveillance.update(&subscription, SubscriptionSurveillance::TotalStart);  // keeps the earlier start
    surveillance.update(&subscription, SubscriptionSurveillance::TotalEnd);
    EXPECT_GE(surveillance.recentLoadingMaximum(), 20u);
    EXPECT_GE(surveillance.recentTotalMaximum(), surveillance.recentLoadingMaximum());
    surveillance.update(&subscription, SubscriptionSurveillance::Reset);
    // Neither a null subscription nor an event value made by a cast may stop the run or add a
    // measurement: the total maximum read at the end has to be 0.
    surveillance.update(nullptr, SubscriptionSurveillance::TotalEnd);
    surveillance.update(&subscription, static_cast<SubscriptionSurveillance::EventType>(7));
    surveillance.remove(&subscription);
    EXPECT_EQ(0u, surveillance.recentTotalMaximum());
}

}  // namespace
}  // namespace ornal_service_test
