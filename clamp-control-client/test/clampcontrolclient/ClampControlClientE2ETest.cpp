// The clamp control client against the Tolm server simulator over real
// sockets, with the system's client configuration file in the sandbox's own
// mount namespace: clamp 15 found, subscribed and reported on and off, the
// service lost and back, a first notification later than 5 s, a uuid
// lookup without an answer, a failed lookup, calls while the service is not there, and one client's Stop
// leaving the others of the process working.

#include "clampcontrolclient/ClampControlClient.h"
#include "lumo_logging/LUMOLogging.h"
#include "lumo_test/IdleListener.h"
#include "lumo_test/TestSupport.h"
#include "ornal_client/ClientServiceBase.h"
#include "ornal_client/ConfigurationManager.h"
#include "tolm/TolmSim.h"
#include "tolm/UnreadableElements.h"
#include "tolmutil/DeadlineSocket.h"
#include "tolmutil/WorkerThread.h"

#include <Poco/File.h>
#include <Poco/Path.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace clampcontrolclient {
namespace {

using ara::log::LogLevel;
using ::testing::ElementsAre;

// What the client told its user, in order.
class Recorder : public ClampControlCallbackIf {
public:
    void ConnectionStateNotification(bool connected) override { Add(connected ? "connected" : "disconnected"); }
    void ClampControlNotification(bool isSwitchedOn) override { Add(isSwitchedOn ? "on" : "off"); }
    void ClampControlSubscribedNotification() override { Add("subscribed"); }

    // Waits until the events since the last Take() end with `last`, and
    // hands them over.
    std::vector<std::string> TakeUntil(const std::string& last, std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, limit, [&] {
            return std::find(m_events.begin(), m_events.end(), last) != m_events.end();
        });
        auto end = std::find(m_events.begin(), m_events.end(), last);
        if (end != m_events.end()) {
            ++end;
        }
        std::vector<std::string> taken(m_events.begin(), end);
        m_events.erase(m_events.begin(), end);
        return taken;
    }
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }

private:
    void Add(const std::string& event) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(event);
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_events;
};

class ClampControlClientE2ETest : public lumo_test::CapturedLogTest {
protected:
    void SetUp() override {
        lumo_logging::LUMOLogging::InitLogging("HLLN", lumo_logging::ELUMOLogLevel::kVerbose);
        CapturedLogTest::SetUp();
        ASSERT_TRUE(lumo_test::InSandbox());
        const std::string path = ornal_client::ConfigurationManager::CLIENT_CONFIG_FILE;
        Poco::File(Poco::Path(path).parent()).createDirectories();
        std::ofstream(path) << R"({"serviceRegistrySettings": {"mode": "static"},
            "services": {"ClampControl": {"serverBaseUri": ")"
                            << m_sim.baseUri() << R"(", "serverBasePathHTTP": "/"}}})";
        Command(R"({"cmd": "resource", "service": "ClampControl", "resource": "clamps", "elements": [
            {"id": "cS", "name": "S", "type": "ClampS", "isSwitchedOn": true},
            {"id": "c15", "name": "15", "type": "Clamp15", "isSwitchedOn": false}]})");
    }

    // One control command; its lines joined, as the channel takes one line.
    std::string Command(std::string json) {
        std::replace(json.begin(), json.end(), '\n', ' ');
        return m_sim.ok(json);
    }

    void WriteConfig(const std::string& baseUri) {
        std::ofstream(ornal_client::ConfigurationManager::CLIENT_CONFIG_FILE)
            << R"({"serviceRegistrySettings": {"mode": "static"},
            "services": {"ClampControl": {"serverBaseUri": ")"
            << baseUri << R"(", "serverBasePathHTTP": "/"}}})";
    }
    static long long Ms(std::chrono::steady_clock::duration took) {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    }
    // How long the client's Stop took.
    static std::chrono::steady_clock::duration TimedStop(ClampControlClient& client) {
        client.AssignCallback(nullptr);
        const auto start = std::chrono::steady_clock::now();
        client.Stop();
        return std::chrono::steady_clock::now() - start;
    }
    // What a stalled server may cost a call or a Stop: one exchange's limit,
    // with room for a loaded sanitizer build (the HTTP library alone waits a
    // minute).
    static std::chrono::milliseconds StallBound() {
        return std::chrono::milliseconds(tolmutil::SERVER_EXCHANGE_LIMIT) + std::chrono::seconds(10);
    }

    // A started client with the recorder as callback, its service connected.
    std::unique_ptr<ClampControlClient> Connected() {
        auto client = std::make_unique<ClampControlClient>();
        client->AssignCallback(&m_recorder);
        client->Start();
        EXPECT_THAT(m_recorder.TakeUntil("connected"), ElementsAre("connected"));
        return client;
    }
    void SetClamp15(bool on) {
        Command(R"({"cmd": "element_put", "service": "ClampControl", "resource": "clamps", "element":
            {"id": "c15", "name": "15", "type": "Clamp15", "isSwitchedOn": )" +
                 std::string(on ? "true" : "false") + "}}");
    }
    static void Shutdown(ClampControlClient& client, const std::string& uuid) {
        if (!uuid.empty()) {
            client.UnsubscribeClampControl(uuid);
        }
        client.AssignCallback(nullptr);
        client.Stop();
    }

    tolm::test::TolmSim m_sim;
    Recorder m_recorder;
};

TEST_F(ClampControlClientE2ETest, Clamp15IsFoundSubscribedAndReportedOnAndOff) {
    auto client = Connected();
    EXPECT_TRUE(Logged(LogLevel::kInfo, "Clamp Control Client: Service Connected"));
    const std::string uuid = client->SubscribeClampControl();
    EXPECT_EQ(uuid, "c15");
    EXPECT_THAT(m_recorder.TakeUntil("off"), ElementsAre("subscribed", "off"));
    // The lookup asked the service for the first clamp of type Clamp15.
    bool asked = false;
    for (const auto& request : m_sim.requests()) {
        asked = asked || request.line.find("GET /ClampControl/clamps") == 0 ||
                (request.line.find("/ClampControl/clamps") != std::string::npos &&
                 request.line.find("type=Clamp15") != std::string::npos);
    }
    EXPECT_TRUE(asked);
    SetClamp15(true);
    EXPECT_THAT(m_recorder.TakeUntil("on"), ElementsAre("subscribed", "on"));
    SetClamp15(false);
    EXPECT_THAT(m_recorder.TakeUntil("off"), ElementsAre("subscribed", "off"));

    client->UnsubscribeClampControl("other");
    EXPECT_EQ(CountContaining("Unsubscribed uuid"), 0);
    client->UnsubscribeClampControl(uuid);
    EXPECT_TRUE(Logged(LogLevel::kInfo, "Clamp Control Client: Unsubscribed uuid = c15"));
    Command(R"({"cmd": "wait", "log": "ws", "match": {"type": "unsubscribe"}, "count": 1, "timeout_ms": 20000})");
    Shutdown(*client, "");
}

// The clamp 15 element carries no readable state (the shared table's rows):
// the subscribe reports no uuid, so that the user tries again, rather than
// success without a state; the notification is logged as left out. Once the
// element is readable the retry succeeds, and a later unreadable update is
// left out while the readable one after it still arrives.
TEST_F(ClampControlClientE2ETest, AnElementWithoutAReadableStateIsLoggedAndTheSubscribeFailsUntilItIsReadable) {
    for (const auto& row : tolm::test::UnreadableElementsOf("clamp")) {
        SCOPED_TRACE(row.what);
        const auto put = [this](const std::string& element) {
            Command(R"({"cmd": "element_put", "service": "ClampControl", "resource": "clamps", "element": )" +
                    element + "}");
        };
        put(row.element);
        auto client = Connected();
        const int before = CountContaining(row.warning);
        EXPECT_EQ(client->SubscribeClampControl(), "");
        EXPECT_GT(CountContaining(row.warning), before);
        EXPECT_TRUE(Logged(LogLevel::kError, "Clamp Control Client: Subscription timed out"));
        EXPECT_TRUE(m_recorder.Events().empty());

        SetClamp15(true);
        EXPECT_EQ(client->SubscribeClampControl(), "c15");
        EXPECT_THAT(m_recorder.TakeUntil("on"), ElementsAre("subscribed", "on"));
        const int later = CountContaining(row.warning);
        put(row.element);
        EXPECT_TRUE(lumo_test::WaitFor([&] { return CountContaining(row.warning) > later; }, std::chrono::seconds(30)));
        SetClamp15(false);
        EXPECT_THAT(m_recorder.TakeUntil("off"), ElementsAre("subscribed", "off"));
        Shutdown(*client, "c15");
        ClearLog();
    }
}

TEST_F(ClampControlClientE2ETest, OtherClampTypesAreAcknowledgedWithoutAState) {
    auto client = Connected();
    const std::string uuid = client->SubscribeClampControl();
    ASSERT_EQ(uuid, "c15");
    m_recorder.TakeUntil("off");
    // The service sends the subscribed element with another type.
    Command(R"({"cmd": "element_put", "service": "ClampControl", "resource": "clamps", "element":
        {"id": "c15", "name": "15", "type": "ClampS", "isSwitchedOn": true}})");
    EXPECT_THAT(m_recorder.TakeUntil("subscribed"), ElementsAre("subscribed"));
    SetClamp15(true);
    EXPECT_THAT(m_recorder.TakeUntil("on"), ElementsAre("subscribed", "on"));
    Shutdown(*client, uuid);
}

TEST_F(ClampControlClientE2ETest, ServiceLostAndBackIsReportedAndTheUserSubscribesAgain) {
    auto client = Connected();
    const std::string uuid = client->SubscribeClampControl();
    ASSERT_EQ(uuid, "c15");
    m_recorder.TakeUntil("off");
    Command(R"({"cmd": "drop", "reset": true})");
    EXPECT_THAT(m_recorder.TakeUntil("disconnected"), ElementsAre("disconnected"));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "Clamp Control Client: Service disconnected"));
    EXPECT_THAT(m_recorder.TakeUntil("connected"), ElementsAre("connected"));
    // No state until the user subscribes again.
    EXPECT_TRUE(m_recorder.Events().empty());
    EXPECT_EQ(client->SubscribeClampControl(), "c15");
    EXPECT_THAT(m_recorder.TakeUntil("off"), ElementsAre("subscribed", "off"));
    Shutdown(*client, "c15");
}

// The library ends the clamp subscription: an unreadable message about it
// made the connection again (the service lost and back, and the user
// subscribed again), and within the window the next one's fresh read fails
// too. The client is told, subscribes again after a bound, and the next
// clamp change arrives.
TEST_F(ClampControlClientE2ETest, ASubscriptionTheLibraryEndedIsMadeAgainAndTheNextChangeArrives) {
    const std::string unreadable = R"({"type": "data", "data": 5})";
    auto client = Connected();
    ASSERT_EQ(client->SubscribeClampControl(), "c15");
    m_recorder.TakeUntil("off");
    Command(R"({"cmd": "ws_push", "match": "c15", "messages": [)" + unreadable + "]}");
    EXPECT_THAT(m_recorder.TakeUntil("disconnected"), ElementsAre("disconnected"));
    EXPECT_THAT(m_recorder.TakeUntil("connected"), ElementsAre("connected"));
    ASSERT_EQ(client->SubscribeClampControl(), "c15");
    m_recorder.TakeUntil("off");
    // The fresh read of the next failure fails too: the library ends it.
    Command(R"({"cmd": "subscribe_answer", "contains": "c15", "kind": "element", "message": )" + unreadable +
            R"(, "count": 1})");
    Command(R"({"cmd": "ws_push", "match": "c15", "messages": [)" + unreadable + "]}");
    EXPECT_TRUE(lumo_test::WaitFor(
        [&] { return CountContaining("Clamp Control Client: subscribed again uuid = c15") > 0; },
        std::chrono::seconds(40)));
    EXPECT_THAT(m_recorder.TakeUntil("off"), ElementsAre("subscribed", "off"));
    SetClamp15(true);
    EXPECT_THAT(m_recorder.TakeUntil("on"), ElementsAre("subscribed", "on"));
    EXPECT_GT(CountContaining("Clamp Control Client: subscription ended by the library"), 0);
    Shutdown(*client, "c15");
}

// As above, but the system refuses every thread from before the library
// ends the subscription until the client has logged what it did about it:
// the timer that subscribes again was made when the client subscribed, so
// the subscription is not left ended, and the next clamp change arrives.
TEST_F(ClampControlClientE2ETest, ASubscriptionEndedWhileThreadsAreRefusedIsStillMadeAgain) {
    const std::string unreadable = R"({"type": "data", "data": 5})";
    auto client = Connected();
    ASSERT_EQ(client->SubscribeClampControl(), "c15");
    m_recorder.TakeUntil("off");
    Command(R"({"cmd": "ws_push", "match": "c15", "messages": [)" + unreadable + "]}");
    EXPECT_THAT(m_recorder.TakeUntil("disconnected"), ElementsAre("disconnected"));
    EXPECT_THAT(m_recorder.TakeUntil("connected"), ElementsAre("connected"));
    ASSERT_EQ(client->SubscribeClampControl(), "c15");
    m_recorder.TakeUntil("off");
    Command(R"({"cmd": "subscribe_answer", "contains": "c15", "kind": "element", "message": )" + unreadable +
            R"(, "count": 1})");
    tolmutil::setThreadRefusal([] { return true; });
    Command(R"({"cmd": "ws_push", "match": "c15", "messages": [)" + unreadable + "]}");
    const bool ended = lumo_test::WaitFor(
        [&] { return CountContaining("Clamp Control Client: subscription ended by the library") > 0; },
        std::chrono::seconds(20));
    tolmutil::setThreadRefusal(nullptr);
    ASSERT_TRUE(ended);
    EXPECT_EQ(CountContaining("no timer to subscribe again"), 0) << "the refusal left the subscription ended";
    EXPECT_TRUE(lumo_test::WaitFor(
        [&] { return CountContaining("Clamp Control Client: subscribed again uuid = c15") > 0; },
        std::chrono::seconds(30)));
    m_recorder.TakeUntil("off", std::chrono::seconds(5));
    SetClamp15(true);
    EXPECT_THAT(m_recorder.TakeUntil("on", std::chrono::seconds(15)), ::testing::Contains("on"));
    Shutdown(*client, "c15");
}

// The library ends the subscription and the user stops the client at once
// (without an unsubscribe): when the bound has passed, nothing is subscribed
// again, and nothing keeps trying.
TEST_F(ClampControlClientE2ETest, NothingIsSubscribedAgainAfterAStop) {
    const std::string unreadable = R"({"type": "data", "data": 5})";
    auto client = Connected();
    ASSERT_EQ(client->SubscribeClampControl(), "c15");
    m_recorder.TakeUntil("off");
    Command(R"({"cmd": "ws_push", "match": "c15", "messages": [)" + unreadable + "]}");
    EXPECT_THAT(m_recorder.TakeUntil("disconnected"), ElementsAre("disconnected"));
    EXPECT_THAT(m_recorder.TakeUntil("connected"), ElementsAre("connected"));
    ASSERT_EQ(client->SubscribeClampControl(), "c15");
    m_recorder.TakeUntil("off");
    Command(R"({"cmd": "subscribe_answer", "contains": "c15", "kind": "element", "message": )" + unreadable +
            R"(, "count": 1})");
    Command(R"({"cmd": "ws_push", "match": "c15", "messages": [)" + unreadable + "]}");
    ASSERT_TRUE(lumo_test::WaitFor(
        [&] { return CountContaining("Clamp Control Client: subscription ended by the library") > 0; },
        std::chrono::seconds(20)));
    client->AssignCallback(nullptr);
    client->Stop();
    ASSERT_TRUE(lumo_test::WaitFor(
        [&] { return CountContaining("Clamp Control Client: stopped, the subscription is not made again") > 0; },
        std::chrono::seconds(30)));
    EXPECT_EQ(CountContaining("subscribed again uuid"), 0) << "subscribed again after the Stop";
    EXPECT_EQ(CountContaining("Failed to Subscribe again"), 0) << "still trying after the Stop";
    EXPECT_EQ(CountContaining("subscription ended by the library"), 1);
}

// The first notification is on its way (queued behind a busy callback
// executor) when the subscribing call gives up: the subscription is ended
// on the wire, the late notification does not reach the user, and the
// user's retry subscribes anew, so that every later update arrives once.
TEST_F(ClampControlClientE2ETest, AFirstNotificationLaterThanFiveSecondsEndsTheSubscriptionAndTheRetryGetsEachUpdateOnce) {
    auto client = Connected();
    Command(R"({"cmd": "subscribe_answer", "contains": "c15", "kind": "element", "initial": false, "count": 1})");
    const auto start = std::chrono::steady_clock::now();
    auto subscribing = std::async(std::launch::async, [&] { return client->SubscribeClampControl(); });
    Command(R"({"cmd": "wait", "log": "ws", "match": {"type": "subscribe", "event~": "c15"}, "count": 1,
        "timeout_ms": 20000})");
    auto executor = ornal_client::ClientServiceBase::getInstance()->getTolmExecutor();
    std::promise<void> busy;
    std::promise<void> release;
    auto released = release.get_future().share();
    executor->add(
        [&busy, released] {
            busy.set_value();
            released.wait();
        },
        "test: busy");
    busy.get_future().wait();
    const auto pushed = tolm::test::TolmSim::parse(Command(R"({"cmd": "ws_push", "match": "c15", "messages": [
        {"type": "data", "data": {"id": "c15", "name": "15", "type": "Clamp15", "isSwitchedOn": true}}]})"));
    // Received (and so queued) well before the call gives up.
    const std::string received =
        "received frame length=" + std::to_string(pushed->getArray("sizes")->getElement<int>(0)) + ",";
    ASSERT_TRUE(lumo_test::WaitFor([&] { return CountContaining(received) > 0; }, std::chrono::seconds(30)));
    ASSERT_EQ(subscribing.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(subscribing.get(), "");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5000));
    EXPECT_TRUE(Logged(LogLevel::kError, "Clamp Control Client: Subscription timed out"));
    Command(R"({"cmd": "wait", "log": "ws", "match": {"type": "unsubscribe", "event~": "c15"}, "count": 1,
        "timeout_ms": 20000})");
    release.set_value();
    // The late notification runs, and stops short of the user.
    std::promise<void> drained;
    executor->add([&drained] { drained.set_value(); }, "test: drained");
    ASSERT_EQ(drained.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(CountContaining("Clamp Control Client: Subscription Callback"), 1);
    EXPECT_TRUE(m_recorder.Events().empty());

    EXPECT_EQ(client->SubscribeClampControl(), "c15");
    EXPECT_THAT(m_recorder.TakeUntil("off"), ElementsAre("subscribed", "off"));
    SetClamp15(true);
    EXPECT_THAT(m_recorder.TakeUntil("on"), ElementsAre("subscribed", "on"));
    SetClamp15(false);
    EXPECT_THAT(m_recorder.TakeUntil("off"), ElementsAre("subscribed", "off"));
    const std::string subscriptions = Command(R"({"cmd": "subscriptions"})");
    const std::string record = R"("id": "c15")";
    std::size_t held = 0;
    for (auto at = subscriptions.find(record); at != std::string::npos; at = subscriptions.find(record, at + 1)) {
        ++held;
    }
    EXPECT_EQ(held, 1u) << subscriptions;
    Shutdown(*client, "c15");
}

// The uuid lookup's answer does not come within 5 s: no uuid and nothing
// subscribed; the answer that comes afterwards is dropped, and the next
// call finds the clamp. Two equal limits end the lookup, the client's own
// wait and the exchange's (the library's): whichever comes first, an error
// is logged, the one or the other.
TEST_F(ClampControlClientE2ETest, AUuidLookupWithoutAnAnswerWithinFiveSecondsGivesNoUuid) {
    auto client = Connected();
    Command(R"({"cmd": "script", "method": "GET", "fault": "stall", "count": 1})");
    const auto start = std::chrono::steady_clock::now();
    auto subscribing = std::async(std::launch::async, [&] { return client->SubscribeClampControl(); });
    const bool answered = subscribing.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    Command(R"({"cmd": "release"})");
    ASSERT_TRUE(answered);
    EXPECT_EQ(subscribing.get(), "");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5000));
    const auto errors = Texts(LogLevel::kError);
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                            [](const std::string& text) {
                                return text == "Clamp Control Client: GetClampControlUuid() request timeout" ||
                                       text.rfind("Clamp Control Client: ErrorCb", 0) == 0;
                            }))
        << "no error logged for the lookup";
    EXPECT_EQ(Command(R"({"cmd": "subscriptions"})").find("c15"), std::string::npos);
    EXPECT_EQ(client->SubscribeClampControl(), "c15");
    EXPECT_THAT(m_recorder.TakeUntil("off"), ElementsAre("subscribed", "off"));
    Shutdown(*client, "c15");
}

// A server that stalls holds the last client's Stop no longer than one
// exchange's limit, wherever it stalls: the uuid lookup, the WebSocket
// upgrade, or a listener that never accepts the connection. Nor does one
// whose lookup's answer keeps moving, 4 KiB every 4.5 s (which the
// exchange's moving deadline follows for a minute): the Stop ends every
// exchange at once.
TEST_F(ClampControlClientE2ETest, AStalledServerHoldsTheLastStopNoLongerThanAnExchangesLimit) {
    {
        SCOPED_TRACE("the uuid lookup's answer moving 4 KiB every 4.5 s");
        auto client = Connected();
        Command(R"({"cmd": "script", "method": "GET", "fault": "moving", "pace_ms": 4500, "count": 1})");
        // No uuid within the lookup's 5 s; its exchange goes on meanwhile.
        EXPECT_EQ(client->SubscribeClampControl(), "");
        Command(R"({"cmd": "wait", "log": "requests", "match": {"fault": "moving"}, "count": 1, "timeout_ms": 20000})");
        const auto took = TimedStop(*client);
        Command(R"({"cmd": "release"})");
        EXPECT_LT(Ms(took), StallBound().count());
        std::cout << "[ FIGURE   ] the lookup's answer moving: Stop took " << Ms(took) << " ms" << std::endl;
    }
    {
        SCOPED_TRACE("the uuid lookup stalled");
        auto client = Connected();
        Command(R"({"cmd": "script", "method": "GET", "fault": "stall", "count": 1})");
        EXPECT_EQ(client->SubscribeClampControl(), "");
        const auto took = TimedStop(*client);
        Command(R"({"cmd": "release"})");
        EXPECT_LT(Ms(took), StallBound().count());
    }
    {
        SCOPED_TRACE("the upgrade stalled");
        Command(R"({"cmd": "script", "method": "GET", "upgrade": true, "fault": "stall", "count": -1})");
        ClampControlClient client;
        client.AssignCallback(&m_recorder);
        client.Start();
        Command(R"({"cmd": "wait", "log": "requests", "match": {"upgrade": true, "fault": "stall"}, "count": 1,
            "timeout_ms": 20000})");
        const auto took = TimedStop(client);
        Command(R"({"cmd": "clear_scripts"})");
        Command(R"({"cmd": "release"})");
        EXPECT_LT(Ms(took), StallBound().count());
    }
    {
        SCOPED_TRACE("a listener that never accepts");
        lumo_test::IdleListener idle;
        WriteConfig(idle.baseUri());
        ClampControlClient client;
        client.AssignCallback(&m_recorder);
        client.Start();
        ASSERT_TRUE(lumo_test::WaitFor([&] { return CountContaining("trying to connect to: " + idle.baseUri()) > 0; },
                                       std::chrono::seconds(30)));
        const auto took = TimedStop(client);
        WriteConfig(m_sim.baseUri());
        EXPECT_LT(Ms(took), StallBound().count());
    }
    EXPECT_FALSE(ornal_client::ClientServiceBase::getInstance()->isInitialised());
}

// REST requests of every client of the process run one after the other: a
// client's lookup that the server stalls holds another client's lookup for
// no longer than one exchange's limit.
TEST_F(ClampControlClientE2ETest, AStalledLookupHoldsAnotherClientsLookupNoLongerThanAnExchangesLimit) {
    auto first = Connected();
    auto second = Connected();
    Command(R"({"cmd": "script", "method": "GET", "fault": "stall", "count": 1})");
    auto stalled = std::async(std::launch::async, [&] { return first->SubscribeClampControl(); });
    const auto stall = tolm::test::TolmSim::parse(Command(
        R"({"cmd": "wait", "log": "requests", "match": {"fault": "stall"}, "count": 1, "timeout_ms": 20000})"));
    const auto held = stall->getArray("records")->getObject(0);
    auto reading = std::async(std::launch::async, [&] { return second->SubscribeClampControl(); });
    // The second client's lookup reaches the server once the stalled one
    // has given up (the wait is long enough to measure a held one).
    const auto next = tolm::test::TolmSim::parse(Command(
        R"({"cmd": "wait", "log": "requests", "match": {"path~": "clamps"}, "count": 1, "since": )" +
        std::to_string(held->getValue<int>("n")) + R"(, "timeout_ms": 90000})"));
    ASSERT_GE(next->getValue<int>("count"), 1);
    const double gapMs = next->getArray("records")->getObject(0)->getValue<double>("at_ms") -
                         held->getValue<double>("at_ms");
    EXPECT_LT(gapMs, static_cast<double>(StallBound().count())) << gapMs << " ms";
    Command(R"({"cmd": "release"})");
    EXPECT_EQ(stalled.get(), "");
    // Whether the second lookup came within the second call's own 5 s
    // depends on the moment it was queued; a call afterwards finds the clamp.
    const std::string uuid = reading.get();
    EXPECT_TRUE(uuid.empty() || uuid == "c15") << uuid;
    if (!uuid.empty()) {
        second->UnsubscribeClampControl(uuid);
    }
    EXPECT_EQ(second->SubscribeClampControl(), "c15");
    Shutdown(*first, "");
    Shutdown(*second, "c15");
}

TEST_F(ClampControlClientE2ETest, AFailedLookupGivesNoUuidAndNothingIsSubscribed) {
    auto client = Connected();
    Command(R"({"cmd": "script", "method": "GET", "status": 503, "count": -1})");
    EXPECT_EQ(client->SubscribeClampControl(), "");
    int errorLines = 0;
    for (const auto& text : Texts(LogLevel::kError)) {
        errorLines += text.rfind("Clamp Control Client: ErrorCb", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(errorLines, 1);
    Command(R"({"cmd": "clear_scripts"})");
    // No clamp 15 at all: an empty uuid, without an error.
    Command(R"({"cmd": "element_remove", "service": "ClampControl", "resource": "clamps", "id": "c15"})");
    ClearLog();
    EXPECT_EQ(client->SubscribeClampControl(), "");
    EXPECT_TRUE(Texts(LogLevel::kError).empty());
    Shutdown(*client, "");
}

TEST_F(ClampControlClientE2ETest, SubscribingBeforeTheServiceIsThereIsRefused) {
    ClampControlClient client;
    client.AssignCallback(&m_recorder);
    try {
        client.SubscribeClampControl();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "ClampControl client not ready");
    }
    EXPECT_TRUE(Logged(LogLevel::kError, "Clamp Control Client: Not ready"));
    Shutdown(client, "");
}

TEST_F(ClampControlClientE2ETest, ARemovedCallbackTurnsNotificationsIntoTheNullptrError) {
    auto client = Connected();
    const std::string uuid = client->SubscribeClampControl();
    ASSERT_EQ(uuid, "c15");
    m_recorder.TakeUntil("off");
    client->AssignCallback(nullptr);
    SetClamp15(true);
    EXPECT_TRUE(lumo_test::WaitFor(
        [] {
            return Logged(LogLevel::kError,
                          "Clamp Control Client: Element Subscription notification failed, nullptr error");
        },
        std::chrono::seconds(30)));
    EXPECT_TRUE(m_recorder.Events().empty());
    Shutdown(*client, uuid);
}

// A user may be destroyed as soon as it has detached itself: detaching
// waits for a notification that is already running.
TEST_F(ClampControlClientE2ETest, DetachingWaitsForANotificationThatIsRunning) {
    class Blocking : public ClampControlCallbackIf {
    public:
        void ConnectionStateNotification(bool) override {}
        void ClampControlSubscribedNotification() override {}
        void ClampControlNotification(bool isSwitchedOn) override {
            if (!isSwitchedOn) {
                return;
            }
            entered.set_value();
            release.get_future().wait();
        }
        std::promise<void> entered;
        std::promise<void> release;
    };
    Blocking blocking;
    auto client = Connected();
    const std::string uuid = client->SubscribeClampControl();
    ASSERT_EQ(uuid, "c15");
    client->AssignCallback(&blocking);
    SetClamp15(true);
    ASSERT_EQ(blocking.entered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    std::atomic<bool> detached{false};
    std::thread detacher([&] {
        client->AssignCallback(nullptr);
        detached = true;
    });
    // Not while the notification still runs.
    EXPECT_FALSE(lumo_test::WaitFor([&] { return detached.load(); }, std::chrono::milliseconds(300)));
    blocking.release.set_value();
    detacher.join();
    EXPECT_TRUE(detached);
    Shutdown(*client, uuid);
}

TEST_F(ClampControlClientE2ETest, OneClientsStopLeavesTheOtherClientsOfTheProcessWorking) {
    auto first = Connected();
    auto second = Connected();
    first->Stop();
    const auto base = ornal_client::ClientServiceBase::getInstance();
    EXPECT_TRUE(base->isInitialised());
    EXPECT_EQ(second->SubscribeClampControl(), "c15");
    EXPECT_THAT(m_recorder.TakeUntil("off"), ElementsAre("subscribed", "off"));
    Shutdown(*second, "c15");
    EXPECT_FALSE(base->isInitialised());
    // A client made afterwards finds the infrastructure built anew.
    auto third = Connected();
    EXPECT_EQ(third->SubscribeClampControl(), "c15");
    EXPECT_THAT(m_recorder.TakeUntil("off"), ElementsAre("subscribed", "off"));
    Shutdown(*third, "c15");
}

// The last client stopped from inside its own callback, on the Tolm
// callback executor (the header allows every call from any thread): Stop
// returns promptly instead of waiting out the 5 s bound for a task that
// could only run after the callback.
TEST_F(ClampControlClientE2ETest, TheLastClientStoppedFromItsOwnCallbackStopsPromptly) {
    class Stopper : public ClampControlCallbackIf {
    public:
        void ConnectionStateNotification(bool connected) override {
            if (!connected || client == nullptr) {
                return;
            }
            const auto start = std::chrono::steady_clock::now();
            client->AssignCallback(nullptr);
            client->Stop();
            took.set_value(std::chrono::steady_clock::now() - start);
        }
        void ClampControlNotification(bool) override {}
        void ClampControlSubscribedNotification() override {}

        ClampControlClient* client = nullptr;
        std::promise<std::chrono::steady_clock::duration> took;
    };
    Stopper stopper;
    auto client = std::make_unique<ClampControlClient>();
    stopper.client = client.get();
    auto took = stopper.took.get_future();
    client->AssignCallback(&stopper);
    client->Start();
    ASSERT_EQ(took.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_LT(took.get(), std::chrono::seconds(4));
    EXPECT_FALSE(ornal_client::ClientServiceBase::getInstance()->isInitialised());
}

}  // namespace
}  // namespace clampcontrolclient
