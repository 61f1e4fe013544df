/*
 * Checks how SarvindPlaFsm starts, stops and answers health probes when driven by an
 * fsm::EventDispatcher. The fixture gives each test a fresh dispatcher and machine; a test starts
 * the machine with StartFsm, which queues work, and then lets events flow, either through RunLoop
 * on a second thread or by dispatching on its own. Outcomes are read from return values, callbacks
 * and the captured log. Counts that must be final are taken after the loop thread is joined, since
 * until then it may still add to them.
 */
#include "sarvind/SarvindPlaFsm.h"

#include "lumo_test/SimProcess.h"
#include "lumo_test/TestSupport.h"
#include "support/CoreTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

namespace sarvind {
namespace {

using ara::log::LogLevel;
using namespace std::chrono_literals;

class SarvindPlaFsmTest : public sarvind_test::LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        mDispatcher = std::make_shared<fsm::EventDispatcher>("EventDispatcher", true);
        mFsm = std::make_shared<SarvindPlaFsm>();
    }
    void TearDown() override {
        // Only a test that left its loop running needs this: one that never called RunLoop, or has
        // joined already, has no joinable thread. The stop must come before the join, which would
        // otherwise wait on a loop with no reason to end, and destroying a joinable std::thread
        // would terminate the program.
        if (mLoop.joinable()) {
            mFsm->RequestStop([] {});
            mLoop.join();
        }
        LoggedTest::TearDown();
    }

    // Runs the dispatch loop on a thread of its own, as the program's main
    // thread would; the result arrives in mLoopResult.
    void RunLoop() {
        mLoop = std::thread([this] {
            mLoopThread = std::this_thread::get_id();
            // A promise takes one value, so RunLoop can be used once per test. The value is
            // DispatchEvents' own result, available only when the loop has ended.
            mLoopResult.set_value(mDispatcher->DispatchEvents());
        });
    }

    bool StartedIdle() { return Logged(LogLevel::kInfo, "SarvindPlaFsm: State transition to FsmStateIdle"); }

    std::shared_ptr<fsm::EventDispatcher> mDispatcher;
    std::shared_ptr<SarvindPlaFsm> mFsm;
    std::thread mLoop;
    std::thread::id mLoopThread;
    std::promise<bool> mLoopResult;
};

TEST_F(SarvindPlaFsmTest, StartRefusesBadArgumentsAndASecondStart) {
    EXPECT_FALSE(mFsm->StartFsm(nullptr, [] {}, 0));
    EXPECT_FALSE(mFsm->StartFsm(mDispatcher, nullptr, 0));
    EXPECT_FALSE(mFsm->StartFsm(mDispatcher, [] {}, -1));
    EXPECT_FALSE(StartedIdle());
    EXPECT_FALSE(mDispatcher->IsFsmRegistered(mFsm));
    EXPECT_EQ(CountContaining("StartFsm"), 0);

    ASSERT_TRUE(mFsm->StartFsm(mDispatcher, [] {}, 0));
    EXPECT_TRUE(StartedIdle());
    EXPECT_FALSE(mFsm->StartFsm(mDispatcher, [] {}, 0));
    // The count covers the whole log of the test: 0 after the three bad-argument calls, then 1
    // after the good start and the refused repeat together.
    EXPECT_EQ(CountContaining("StartFsm"), 1);
}

// A start whose cross-thread queue cannot start (no descriptor left for its
// pipe) fails as a whole, so the program's start fails with it; once
// descriptors are free the same machine starts and runs.
TEST_F(SarvindPlaFsmTest, AStartWithoutADescriptorForTheCrossThreadQueueFailsAndLeavesTheMachineStartable) {
    {
        // The same start with descriptors to spare; it also lets the
        // sanitizers meet every type of it while they can still open one.
        auto spare = std::make_shared<fsm::EventDispatcher>("Spare", true);
        auto machine = std::make_shared<SarvindPlaFsm>();
        ASSERT_TRUE(machine->StartFsm(spare, [] {}, 0));
        machine->StopFsm();
        spare->TerminateDispatching();
    }
    // Starts as true so that only a refusal by StartFsm can make it false.
    bool started = true;
    {
        // Holds the descriptors for this block only. They must be free again before the second
        // StartFsm below, which is expected to succeed.
        lumo_test::DescriptorsUsedUp usedUp;
        started = mFsm->StartFsm(mDispatcher, [] {}, 0);
    }
    EXPECT_FALSE(started);
    EXPECT_TRUE(Logged(LogLevel::kError, std::string("EventDispatcher AddFsm: SarvindPlaFsm not added, the "
                                                     "cross-thread queue cannot start: ") +
                                             std::strerror(EMFILE)));
    EXPECT_FALSE(mDispatcher->IsFsmRegistered(mFsm));

    std::atomic<int> initialised{0};
    ASSERT_TRUE(mFsm->StartFsm(mDispatcher, [&initialised] { ++initialised; }, 0));
    RunLoop();
    EXPECT_TRUE(lumo_test::WaitFor([&initialised] { return initialised.load() == 1; }, 20s));
}

TEST_F(SarvindPlaFsmTest, InitialiseCallbackRunsOnceOnTheDispatcherThreadAfterTheLoopStarts) {
    std::atomic<int> calls{0};
    std::promise<std::thread::id> ranOn;
    ASSERT_TRUE(mFsm->StartFsm(
        mDispatcher,
        [&] {
            ++calls;
            ranOn.set_value(std::this_thread::get_id());
        },
        0));
    // StartFsm has returned but nothing has dispatched yet, so a callback run directly by StartFsm
    // would show up here as 1.
    EXPECT_EQ(calls.load(), 0);
    RunLoop();
    auto future = ranOn.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    // The loop thread is not joined yet, so mLoop still has its id; after a join get_id() would
    // give the id of no thread.
    EXPECT_EQ(future.get(), mLoop.get_id());
    EXPECT_TRUE(Logged(LogLevel::kDebug, "SarvindPlaFsm: processing eInitialize"));
    mFsm->RequestStop([] {});
    mLoop.join();
    // Checked again after the join, when no later event can raise the count.
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(SarvindPlaFsmTest, FirstStopRequestEndsTheLoopThenRunsItsCallbackOnce) {
    ASSERT_TRUE(mFsm->StartFsm(mDispatcher, [] {}, 0));
    RunLoop();
    std::atomic<int> firstCalls{0};
    std::atomic<int> secondCalls{0};
    std::thread::id callbackThread;
    mFsm->RequestStop([&] {
        ++firstCalls;
        callbackThread = std::this_thread::get_id();
    });
    // Whether this request arrives before or after the first one has been carried out, its
    // callback must be dropped.
    mFsm->RequestStop([&] { ++secondCalls; });
    auto result = mLoopResult.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(result.get());
    // Taken before the join, which resets the id held by mLoop.
    const auto loopId = mLoop.get_id();
    mLoop.join();
    EXPECT_EQ(firstCalls.load(), 1);
    EXPECT_EQ(secondCalls.load(), 0);
    // callbackThread is a plain variable written on the loop thread; the join above is what makes
    // reading it here free of a race.
    EXPECT_EQ(callbackThread, loopId);
    EXPECT_TRUE(Logged(LogLevel::kInfo, "SarvindPlaFsm: State transition to FsmStateTerminated"));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "SarvindPlaFsm: Handling shutdown"));
    EXPECT_EQ(CountContaining("SarvindPlaFsm: RequestStop"), 2);
    EXPECT_EQ(CountContaining("SarvindPlaFsm: OnTerminate"), 1);
    EXPECT_FALSE(mDispatcher->IsFsmRegistered(mFsm));
}

TEST_F(SarvindPlaFsmTest, HealthProbeWithoutTimeOutAnswersAtOnceWithoutAnEvent) {
    ASSERT_TRUE(mFsm->StartFsm(mDispatcher, [] {}, 0));
    EXPECT_TRUE(mFsm->CheckHealthStatus());
    // No loop runs in this test, so a probe event, had one been raised, would still be queued and
    // this call would find it.
    EXPECT_FALSE(mFsm->ClearAsyncEvents(SarvindPlaFsm::eHealthStatus));
}

TEST_F(SarvindPlaFsmTest, HealthProbeIsAnsweredByARunningDispatcher) {
    ASSERT_TRUE(mFsm->StartFsm(mDispatcher, [] {}, 10000));
    RunLoop();
    EXPECT_TRUE(mFsm->CheckHealthStatus());
    EXPECT_TRUE(mFsm->CheckHealthStatus());
    EXPECT_EQ(CountContaining("processing eHealthStatus"), 2);
}

TEST_F(SarvindPlaFsmTest, HealthProbeOfABlockedDispatcherTimesOutAndLeavesNoProbeQueued) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> blocked{false};
    // The initialise callback keeps the dispatcher thread busy.
    ASSERT_TRUE(mFsm->StartFsm(
        mDispatcher,
        [&] {
            blocked = true;
            // Waits on the dispatcher thread itself, so no event behind eInitialize can be
            // processed until the test releases it.
            released.wait();
        },
        50));
    RunLoop();
    // Probing before the callback has blocked the thread could let the dispatcher answer in time.
    ASSERT_TRUE(lumo_test::WaitFor([&] { return blocked.load(); }, 10s));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(mFsm->CheckHealthStatus());
    // The last argument of StartFsm is the probe's time-out in milliseconds: with 50, the failed
    // probe must have lasted at least 50 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    EXPECT_TRUE(Logged(LogLevel::kInfo, "SarvindPlaFsm: : timed out"));
    // Nothing of the probe is left to deliver.
    EXPECT_FALSE(mFsm->ClearAsyncEvents(SarvindPlaFsm::eHealthStatus));
    // The release has to precede the stop and the join: the loop cannot reach the stop while the
    // callback still waits.
    release.set_value();
    mFsm->RequestStop([] {});
    mLoop.join();
    // With the loop ended, a count of 0 shows that the timed-out probe was withdrawn rather than
    // handled late.
    EXPECT_EQ(CountContaining("processing eHealthStatus"), 0);
}

TEST_F(SarvindPlaFsmTest, HealthProbeWhosePayloadIsDroppedFailsRatherThanWaiting) {
    ASSERT_TRUE(mFsm->StartFsm(mDispatcher, [] {}, 60000));
    // A probe of a stopped machine: its event is dropped with its payload.
    mFsm->RequestStop([] {});
    // Runs on the test's own thread and returns because the stop is already queued.
    mDispatcher->DispatchEvents();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(mFsm->CheckHealthStatus());
    // The time-out is 60000 ms, so finishing within 30 s can only mean that the probe failed early
    // instead of waiting it out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST_F(SarvindPlaFsmTest, UnknownEventsAreLoggedAndChangeNothing) {
    ASSERT_TRUE(mFsm->StartFsm(mDispatcher, [] {}, 0));
    // Raised before the loop exists, so it stays queued until RunLoop dispatches it.
    mFsm->RaiseAsyncEvent(7, 0);
    RunLoop();
    ASSERT_TRUE(lumo_test::WaitFor(
        [&] { return Logged(LogLevel::kError, "SarvindPlaFsm: Unknown event: 7, eventInfo: 0"); }, 10s));
    EXPECT_TRUE(mDispatcher->IsFsmRegistered(mFsm));
}

}  // namespace
}  // namespace sarvind
