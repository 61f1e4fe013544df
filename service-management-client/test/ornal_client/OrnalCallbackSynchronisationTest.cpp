// The rendezvous between a subscribing thread (W) and the delivering thread
// (D): delivery in time, late and dropped answers, the completion that a
// failing delivery still reports, and the log lines of each step.

#include "ornal_client/OrnalCallbackSynchronisation.h"

#include "lumo_logging/LUMOLogging.h"
#include "lumo_test/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

namespace ornal_client {
namespace {

using ara::log::LogLevel;
using Sync = OrnalCallbackSynchronisation<std::shared_ptr<CBResultBase>>;

// Drives a two-sided handshake with real threads. One thread blocks in WaitForCallback until
// another reports through CheckCallbackEnabled, which holds that reporter until the waiter calls
// EnableCallback or DisableCallback. After an enable, the reporter runs its delivery and signals
// completion, which is what lets EnableCallback return. The fixture captures the log, so the tests
// can check the steps by their lines as well as by return values.
class OrnalCallbackSynchronisationTest : public lumo_test::CapturedLogTest {
protected:
    void SetUp() override {
        // Several tests expect kVerbose lines, so the level must be this low.
        lumo_logging::LUMOLogging::InitLogging("QSSL", lumo_logging::ELUMOLogLevel::kVerbose);
        CapturedLogTest::SetUp();
    }
};

TEST_F(OrnalCallbackSynchronisationTest, FirstAnswerInTimeIsDeliveredBeforeTheWaiterReturns) {
    auto sync = std::make_shared<Sync>("Op");
    std::atomic<bool> delivered{false};
    std::thread deliverer([&] {
        if (sync->CheckCallbackEnabled(Sync::CALLBACK_RESULT_OK, nullptr)) {
            delivered = true;
            sync->SetCallbackCompleted();
        }
        // A later answer follows the decision without waiting.
        EXPECT_TRUE(sync->CheckCallbackEnabled(Sync::CALLBACK_RESULT_OK, nullptr));
        sync->SetCallbackCompleted();
    });
    const auto report = sync->WaitForCallback(std::chrono::seconds(30));
    ASSERT_EQ(report.result, Sync::CALLBACK_RESULT_OK);
    sync->EnableCallback();
    // Read before the join on purpose: the flag can only be relied on here if EnableCallback
    // waited for the first SetCallbackCompleted.
    EXPECT_TRUE(delivered);
    deliverer.join();
    // The deliverer completes twice but only one line is expected. Counting after the join ensures
    // both calls have finished.
    EXPECT_EQ(CountContaining("Op OrnalCallbackSynchronisation: SetCallbackCompleted"), 1);
    EXPECT_TRUE(Logged(LogLevel::kVerbose, "Op OrnalCallbackSynchronisation: created"));
    EXPECT_TRUE(Logged(LogLevel::kVerbose, "Op OrnalCallbackSynchronisation: WaitForCallback ready"));
    EXPECT_TRUE(Logged(LogLevel::kVerbose, "Op OrnalCallbackSynchronisation: EnableCallback"));
}

TEST_F(OrnalCallbackSynchronisationTest, AnswerAfterTheTimeOutIsDropped) {
    auto sync = std::make_shared<Sync>("Late");
    // No deliverer exists yet, so the 1 ms wait can only run out.
    const auto report = sync->WaitForCallback(std::chrono::milliseconds(1));
    EXPECT_EQ(report.result, Sync::CALLBACK_RESULT_TIMEOUT);
    EXPECT_TRUE(Logged(LogLevel::kInfo, "Late OrnalCallbackSynchronisation: WaitForCallback timeout"));
    // Reported before the waiter disabled: D wakes with the decision.
    auto answer = std::async(std::launch::async,
                             [&] { return sync->CheckCallbackEnabled(Sync::CALLBACK_RESULT_OK, nullptr); });
    sync->DisableCallback();
    EXPECT_FALSE(answer.get());
    // The decision lasts: this second answer runs on the test's own thread, where nobody is left
    // to wake it if it waited.
    EXPECT_FALSE(sync->CheckCallbackEnabled(Sync::CALLBACK_RESULT_OK, nullptr));
}

TEST_F(OrnalCallbackSynchronisationTest, AnswerAfterDisableReturnsAtOnce) {
    Sync sync("Gone");
    sync.DisableCallback();
    EXPECT_FALSE(sync.CheckCallbackEnabled(Sync::CALLBACK_RESULT_OK, nullptr));
}

TEST_F(OrnalCallbackSynchronisationTest, ThrowingDeliveryStillCompletesSoTheWaiterReturns) {
    auto sync = std::make_shared<Sync>("Throw");
    std::thread deliverer([&] {
        try {
            if (sync->CheckCallbackEnabled(Sync::CALLBACK_RESULT_OK, nullptr)) {
                // Nothing here calls SetCallbackCompleted. Unwinding destroys this object before
                // the catch block runs, and that destruction has to report the completion
                // EnableCallback waits for.
                CallbackCompletion<std::shared_ptr<CBResultBase>> completion(sync);
                throw std::runtime_error("user callback failed");
            }
        } catch (const std::runtime_error&) {
        }
    });
    ASSERT_EQ(sync->WaitForCallback(std::chrono::seconds(30)).result, Sync::CALLBACK_RESULT_OK);
    auto enabled = std::async(std::launch::async, [&] { sync->EnableCallback(); });
    EXPECT_EQ(enabled.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    deliverer.join();
}

TEST_F(OrnalCallbackSynchronisationTest, UnusedObjectLogsOnlyItsCreationAndDestruction) {
    { Sync sync("Idle"); }
    // The inner scope has already destroyed the object, so both lines are present. Comparing the
    // whole list makes any extra line a failure.
    EXPECT_EQ(Lines(), (std::vector<lumo_test::LogLine>{
                           {LogLevel::kVerbose, "Idle OrnalCallbackSynchronisation: created"},
                           {LogLevel::kVerbose, "Idle OrnalCallbackSynchronisation: destroyed"}}));
}

TEST_F(OrnalCallbackSynchronisationTest, ReportTakenOnceThenNoState) {
    Sync sync("Twice");
    std::thread deliverer([&] { sync.CheckCallbackEnabled(Sync::CALLBACK_RESULT_OK, nullptr); });
    ASSERT_EQ(sync.WaitForCallback(std::chrono::seconds(30)).result, Sync::CALLBACK_RESULT_OK);
    // The deliverer is held in CheckCallbackEnabled until this decision, so the join must come
    // after it.
    sync.DisableCallback();
    deliverer.join();
    // The first wait used up the one result, so a second wait throws instead of timing out.
    EXPECT_THROW(sync.WaitForCallback(std::chrono::milliseconds(1)), std::future_error);
}

}  // namespace
}  // namespace ornal_client
