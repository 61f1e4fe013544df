// The clamp 15 handler over the real clamp control client, against the Tolm
// server simulator over real sockets, with the system's client
// configuration file in the sandbox: retries every 500 ms until the
// subscription succeeds, a client that is not ready ends the series until
// the next connection, and destruction unsubscribes the stored uuid before
// it detaches and stops the client.

#include "yelvo_common/ClampControlHandler.h"

#include "ornal_client/ClientServiceBase.h"
#include "support/KelvardTestSupport.h"
#include "support/TolmServices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace yelvo_common {
namespace {

using namespace std::chrono_literals;
using ara::log::LogLevel;
using ::testing::Contains;

// What the handler told its owner; subscribes on each connection, as the
// programs' adapters do.
class Owner : public ClampControlHandlerCbIf {
public:
    void ClampStateChangeCb(const std::string& clampName, bool isOn) override {
        Add(clampName + (isOn ? ":on" : ":off"));
    }
    void ClampControlConnectionStateChangeCb(bool connected) override {
        Add(connected ? "connected" : "disconnected");
        if (connected && mHandler != nullptr) {
            mHandler->SubscribeNB();
        }
    }
    void ClampSubscribedCb() override { Add("subscribed"); }

    bool WaitFor(const std::string& event) {
        return lumo_test::WaitFor([&] { return Count(event) > 0; }, 30s);
    }
    int Count(const std::string& event) {
        std::lock_guard<std::mutex> lock(mMutex);
        return static_cast<int>(std::count(mEvents.begin(), mEvents.end(), event));
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mMutex);
        mEvents.clear();
    }

    ClampControlHandler* mHandler = nullptr;

private:
    void Add(const std::string& event) {
        std::lock_guard<std::mutex> lock(mMutex);
        mEvents.push_back(event);
    }
    std::mutex mMutex;
    std::vector<std::string> mEvents;
};

class ClampControlHandlerE2ETest : public kelvard_test::LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        ASSERT_TRUE(lumo_test::InSandbox()) << "run through sim/sandbox (ctest does)";
        mServices = std::make_unique<kelvard_test::TolmServices>("WVWZZZ1JZ3W386752");
    }
    void TearDown() override {
        mHandler.reset();
        LoggedTest::TearDown();
    }
    void Create(ClampControlHandlerCbIf* owner) {
        mHandler = std::make_unique<ClampControlHandler>(owner);
        mOwner.mHandler = mHandler.get();
    }
    static bool WaitLogged(LogLevel level, const std::string& text, int count = 1) {
        return lumo_test::WaitFor([&] { return Count(level, text) >= count; }, 30s);
    }
    static int Count(LogLevel level, const std::string& text) {
        const auto texts = Texts(level);
        return static_cast<int>(std::count(texts.begin(), texts.end(), text));
    }

    std::unique_ptr<kelvard_test::TolmServices> mServices;
    Owner mOwner;
    std::unique_ptr<ClampControlHandler> mHandler;
};

TEST_F(ClampControlHandlerE2ETest, ASubscriptionThatFailsTwiceIsRetriedEvery500msAndThenSucceeds) {
    // The clamp lookup is refused twice.
    mServices->Command(R"({"cmd": "script", "method": "GET", "path": "/ClampControl/clamps/", "status": 503,
        "count": 2})");
    Create(&mOwner);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(mHandler->ClampControlInit());
    ASSERT_TRUE(WaitLogged(LogLevel::kInfo, "ClampControlHandlerNB: Subscribed to Clamp Control"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);
    EXPECT_EQ(Count(LogLevel::kError, "ClampControlHandler: FAILED to subscribe to Clamp Control!"), 2);
    EXPECT_EQ(Count(LogLevel::kError, "ClampControlHandlerNB: FAILED to subscribe to Clamp Control!"), 2);
    EXPECT_EQ(Count(LogLevel::kInfo, "ClampControlHandler: Subscribed to Clamp Control"), 1);
    EXPECT_EQ(mHandler->SubscribedUuid(), "c15");
    EXPECT_TRUE(Logged(LogLevel::kDebug, "ClampControlHandler: Clamp Control Service connection state has changed to 1"));
    // The subscribed notice comes before each state.
    ASSERT_TRUE(mOwner.WaitFor("Clamp15:off"));
    EXPECT_GE(mOwner.Count("subscribed"), 1);
    mServices->SetClamp15(true);
    ASSERT_TRUE(mOwner.WaitFor("Clamp15:on"));
    EXPECT_TRUE(Logged(LogLevel::kDebug, "ClampControlHandler: Received a Clamp Control state notification"));
    EXPECT_TRUE(Logged(LogLevel::kDebug, "ClampControlHandler: Received a Clamp Control subscribed notification"));
}

// The clamp 15 element carries no readable state at first: the client's
// subscribe fails instead of reporting success without a state, and the
// handler keeps trying until the element is readable.
TEST_F(ClampControlHandlerE2ETest, AnUnreadableClampStateIsRetriedUntilTheElementIsReadable) {
    mServices->Command(R"({"cmd": "element_put", "service": "ClampControl", "resource": "clamps", "element":
        {"id": "c15", "name": "15", "type": "Clamp15", "isSwitchedOn": "true"}})");
    Create(&mOwner);
    ASSERT_TRUE(mHandler->ClampControlInit());
    ASSERT_TRUE(WaitLogged(LogLevel::kError, "ClampControlHandlerNB: FAILED to subscribe to Clamp Control!"));
    EXPECT_TRUE(WaitLogged(LogLevel::kWarn,
                           "Clamp Control Client: notification left out, its type or isSwitchedOn cannot be read"));
    EXPECT_EQ(mOwner.Count("subscribed"), 0);
    mServices->SetClamp15(true);
    ASSERT_TRUE(WaitLogged(LogLevel::kInfo, "ClampControlHandlerNB: Subscribed to Clamp Control"));
    ASSERT_TRUE(mOwner.WaitFor("Clamp15:on"));
    EXPECT_EQ(mHandler->SubscribedUuid(), "c15");
}

TEST_F(ClampControlHandlerE2ETest, AClientThatIsNotReadyEndsTheSeriesAndTheNextConnectionStartsANewOne) {
    Create(&mOwner);
    // Not started: the client has no service and throws.
    ASSERT_TRUE(mHandler->SubscribeNB());
    ASSERT_TRUE(WaitLogged(LogLevel::kWarn,
                           "ClampControlHandlerNB: Exception while subscribing: ClampControl client not ready"));
    ASSERT_TRUE(mHandler->ClampControlInit());
    ASSERT_TRUE(WaitLogged(LogLevel::kInfo, "ClampControlHandlerNB: Subscribed to Clamp Control"));
    // One warning, no retry of the failed series.
    EXPECT_EQ(Texts(LogLevel::kWarn).size(), 1U);
    EXPECT_EQ(Count(LogLevel::kError, "ClampControlHandlerNB: FAILED to subscribe to Clamp Control!"), 0);
    ASSERT_TRUE(mOwner.WaitFor("Clamp15:off"));

    // The service lost and back: the loss starts nothing, the new
    // connection a new series.
    mServices->DropConnections();
    ASSERT_TRUE(mOwner.WaitFor("disconnected"));
    EXPECT_TRUE(
        Logged(LogLevel::kDebug, "ClampControlHandler: Clamp Control Service connection state has changed to 0"));
    ASSERT_TRUE(WaitLogged(LogLevel::kInfo, "ClampControlHandlerNB: Subscribed to Clamp Control", 2));
    mOwner.Clear();
    mServices->SetClamp15(true);
    ASSERT_TRUE(mOwner.WaitFor("Clamp15:on"));
}

TEST_F(ClampControlHandlerE2ETest, DestructionUnsubscribesTheStoredUuidThenDetachesAndStopsTheClient) {
    Create(&mOwner);
    ASSERT_TRUE(mHandler->ClampControlInit());
    ASSERT_TRUE(mOwner.WaitFor("Clamp15:off"));
    // The first state may arrive before the subscribe call has returned and
    // stored its uuid: destruction waits for that call.
    mHandler.reset();
    EXPECT_TRUE(Logged(LogLevel::kInfo, "Clamp Control Client: Unsubscribed uuid = c15"));
    mServices->Command(
        R"({"cmd": "wait", "log": "ws", "match": {"type": "unsubscribe"}, "count": 1, "timeout_ms": 20000})");
    // The handler was the infrastructure's only user: it is torn down.
    EXPECT_FALSE(ornal_client::ClientServiceBase::getInstance()->isInitialised());
    // Nothing reaches the owner any more.
    mOwner.Clear();
    mServices->SetClamp15(true);
    EXPECT_EQ(mOwner.Count("Clamp15:on"), 0);
}

TEST_F(ClampControlHandlerE2ETest, WithoutAStoredUuidDestructionOnlyDetachesAndStops) {
    // No owner: notices are only logged, and nobody subscribes.
    Create(nullptr);
    ASSERT_TRUE(mHandler->ClampControlInit());
    ASSERT_TRUE(WaitLogged(LogLevel::kDebug,
                           "ClampControlHandler: Clamp Control Service connection state has changed to 1"));
    mHandler.reset();
    EXPECT_EQ(CountContaining("Unsubscribed uuid"), 0);
    EXPECT_FALSE(ornal_client::ClientServiceBase::getInstance()->isInitialised());
}

}  // namespace
}  // namespace yelvo_common
