/*
 * Runs real threads through ThreadHandler and checks how jobs are started, named, numbered, joined
 * and stopped. A job ends by itself or when its stop function is called; a cleaner thread then
 * joins it, and ThreadCount falls back to 0. Failures of thread creation are injected through a
 * process-wide counter that pthread_create consumes, and the captured error lines show which
 * attempts were made. Jobs hold references to variables of the test, so these are declared before
 * the handler, or the test waits for the jobs before the variables go.
 */
#include "thread_handler/ThreadHandler.h"

#include "thread_handler/ThreadCreationRefusal.h"

#include "ara/log/capture.h"
#include "lumo_logging/LUMOLogging.h"
#include "lumo_test/SimProcess.h"
#include "lumo_test/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace thread_handler {

// Reads and sets the handler's id bookkeeping under its own mutex, since job and cleaner threads
// may be at work meanwhile. It is kept out of the unnamed namespace below, because a class in
// there could not be named by a friend declaration in the handler's header.
class ThreadHandlerTestAccess {
public:
    static std::uint32_t LastId(ThreadHandler& handler) {
        std::lock_guard<std::mutex> lock(handler.mMutex);
        return handler.mLastThreadId;
    }
    // Moves the counter, so that a test can reach the wrap at the largest id without starting
    // billions of threads.
    static void SetLastId(ThreadHandler& handler, std::uint32_t id) {
        std::lock_guard<std::mutex> lock(handler.mMutex);
        handler.mLastThreadId = id;
    }
    // Returns a copy, so the caller compares a fixed set after the lock is released.
    static std::set<std::uint32_t> UsedIds(ThreadHandler& handler) {
        std::lock_guard<std::mutex> lock(handler.mMutex);
        return handler.mUsedThreadIds;
    }
};

namespace {

using namespace std::chrono_literals;
using Access = ThreadHandlerTestAccess;
using Clock = std::chrono::steady_clock;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using lumo_test::ThreadsNamed;
using lumo_test::WaitFor;

std::string CurrentThreadName() {
    // Linux names take at most 16 bytes with the terminator, so 32 are ample. The zero fill makes
    // a failed call yield an empty name.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

// A job that runs until its stop function is called.
struct StoppableJob {
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> finished{false};

    // Both functions capture this, so the job object has to outlive the handler's use of them.
    std::function<void()> Work() {
        return [this] {
            while (!stopRequested.load()) {
                std::this_thread::sleep_for(1ms);
            }
            // Set as the last step, so a true value shows that the work ran to its end and was not
            // merely asked to stop.
            finished.store(true);
        };
    }
    std::function<void()> StopFunction() {
        return [this] { stopRequested.store(true); };
    }
};

// Keeps the error lines alone, so that lines of other levels do not disturb comparisons with an
// exact list.
std::vector<std::string> ErrorTexts(const std::vector<ara::log::capture::Line>& lines) {
    std::vector<std::string> texts;
    for (const auto& line : lines) {
        if (line.level == ara::log::LogLevel::kError) {
            texts.push_back(line.text);
        }
    }
    return texts;
}

class ThreadHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        lumo_logging::LUMOLogging::InitLogging("TEST");
        ara::log::capture::Start();
    }
    void TearDown() override {
        // The refusal counter belongs to the process, so a count left over from a failed test
        // would hit the threads of the next one.
        test::RefuseNextThreadCreations(0);
        ara::log::capture::Stop();
    }
};

TEST_F(ThreadHandlerTest, FinishedJobsAreJoinedWithoutStopByOneCleaner) {
    // Declared before the handler, whose destruction joins the jobs that use it.
    std::atomic<int> ran{0};
    ThreadHandler handler;
    for (int i = 0; i < 50; ++i) {
        handler.StartThread([&ran] { ran.fetch_add(1); }, "job");
    }
    EXPECT_EQ(ThreadsNamed("thCleaner"), 1);
    // Nobody calls Stop here: the count can reach 0 only if finished jobs are joined while the
    // handler is in use.
    EXPECT_TRUE(WaitFor([&] { return handler.ThreadCount() == 0; }))
        << handler.ThreadCount() << " jobs never joined";
    EXPECT_EQ(ran.load(), 50);
    // The one cleaner outlives the jobs and remains until Stop.
    EXPECT_EQ(ThreadsNamed("thCleaner"), 1);
    handler.Stop();
    // A joined thread can stay listed by the kernel for a moment.
    EXPECT_TRUE(WaitFor([] { return ThreadsNamed("thCleaner") == 0; }));
    EXPECT_TRUE(ErrorTexts(ara::log::capture::Snapshot()).empty());
}

TEST_F(ThreadHandlerTest, JobRunsUnderItsNameWhenTheSystemAcceptsIt) {
    // A new Linux thread starts with its creator's name, so this is what a job shows when its own
    // name is refused or empty.
    const std::string inherited = CurrentThreadName();
    struct Case {
        std::string given;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"worker", "worker"},
        {"exactly15chars!", "exactly15chars!"},  // the longest name the system takes
        {"sixteen-chars-xx", inherited},
        {"", inherited},
    };
    ThreadHandler handler;
    for (const auto& c : cases) {
        std::promise<void> started;
        std::promise<std::string> seen;
        // A shared future can be copied, so the lambda holding it can be copied too, as
        // std::function requires.
        auto startedFuture = started.get_future().share();
        handler.StartThread(
            [startedFuture, &seen] {
                startedFuture.wait();  // the name is set after the thread exists
                seen.set_value(CurrentThreadName());
            },
            c.given);
        // Released only after StartThread has returned, so the job reads its name after the
        // handler has dealt with it.
        started.set_value();
        EXPECT_EQ(seen.get_future().get(), c.expected) << "name given: '" << c.given << "'";
    }
}

TEST_F(ThreadHandlerTest, PriorityRefusedByTheSchedulingPolicyStillRunsTheJob) {
    std::promise<void> ran;  // outlives the handler, which joins the job
    ThreadHandler handler;
    // Linux's default scheduling policy accepts no priority but 0, so 42 is refused there; the job
    // must run all the same.
    handler.StartThread([&ran] { ran.set_value(); }, 42, "prio");
    EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

TEST_F(ThreadHandlerTest, IdsCountUpAndAreNotReusedWhileInUse) {
    StoppableJob first, second, third, fourth, fifth;  // outlive the handler
    ThreadHandler handler;
    handler.StartThread(first.Work(), first.StopFunction());
    handler.StartThread(second.Work(), second.StopFunction());
    EXPECT_THAT(Access::UsedIds(handler), ElementsAre(1u, 2u));

    first.stopRequested.store(true);
    ASSERT_TRUE(WaitFor([&] { return Access::UsedIds(handler) == std::set<std::uint32_t>{2}; }));
    // Id 1 is free again, but numbering goes on from the last id given, so this job gets 3.
    handler.StartThread(third.Work(), third.StopFunction());
    EXPECT_EQ(Access::LastId(handler), 3u);

    // After the largest id comes 1, skipping ids still in use (2 and 3 here).
    Access::SetLastId(handler, std::numeric_limits<std::uint32_t>::max());
    handler.StartThread(fourth.Work(), fourth.StopFunction());
    EXPECT_EQ(Access::LastId(handler), 1u);
    // On this second wrap 1 is taken as well, by the fourth job, so the search passes 1, 2 and 3
    // and ends at 4.
    Access::SetLastId(handler, std::numeric_limits<std::uint32_t>::max());
    handler.StartThread(fifth.Work(), fifth.StopFunction());
    EXPECT_EQ(Access::LastId(handler), 4u);
    EXPECT_THAT(Access::UsedIds(handler), ElementsAre(1u, 2u, 3u, 4u));
}

TEST_F(ThreadHandlerTest, RefusedThreadCreationIsRetriedFiveTimes) {
    const std::string workerRetry = "ThreadWorker: Cannot create new thread, retrying. Retries remaining: ";
    const std::string cleanerRetry =
        "ThreadHandler: Cannot create CleanerThread, retrying. Retries remaining: ";
    struct Case {
        const char* name;
        bool cleanerExists;  // refusals then hit the job's thread, not the cleaner
        int refusals;
        bool throws;
        std::vector<std::string> errors;
    };
    // There are five attempts in all. Each of the first four refusals logs the retries left, 4
    // down to 1; the fifth logs the final failure and throws. Two refusals thus log 4 and 3, and
    // the third attempt succeeds.
    const std::vector<Case> cases = {
        {"cleaner once", false, 1, false, {cleanerRetry + "4"}},
        {"cleaner always",
         false,
         5,
         true,
         {cleanerRetry + "4", cleanerRetry + "3", cleanerRetry + "2", cleanerRetry + "1",
          "ThreadHandler: CleanerThread creation failed"}},
        {"job twice", true, 2, false, {workerRetry + "4", workerRetry + "3"}},
        {"job always",
         true,
         5,
         true,
         {workerRetry + "4", workerRetry + "3", workerRetry + "2", workerRetry + "1",
          "ThreadWorker: Thread creation failed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ThreadHandler handler;
        if (c.cleanerExists) {
            // The first start also creates the cleaner. Waiting for 0 makes sure the warm-up job
            // is joined, so it cannot affect the thread counts checked later.
            handler.StartThread([] {}, "warmup");
            ASSERT_TRUE(WaitFor([&] { return handler.ThreadCount() == 0; }));
        }
        // Starts the record afresh, so that the exact comparison below sees the lines of this case
        // only.
        ara::log::capture::Start();
        test::RefuseNextThreadCreations(c.refusals);
        std::atomic<bool> ran{false};
        const auto start = Clock::now();
        if (c.throws) {
            EXPECT_THROW(handler.StartThread([&ran] { ran.store(true); }, "refused"),
                         std::system_error);
        } else {
            handler.StartThread([&ran] { ran.store(true); }, "retried");
        }
        const auto elapsed = Clock::now() - start;
        // A wait of about 200 ms follows each refusal that leaves a retry, but not the fifth. One
        // refusal therefore takes at least 190 ms, two 390 ms and five 4 * 200 - 10 = 790 ms.
        EXPECT_GE(elapsed, (c.refusals < 5 ? c.refusals : 4) * 200ms - 10ms);
        // Zero means that every armed refusal met an attempt. In the throwing cases a sixth
        // attempt would have succeeded, so there were exactly five.
        EXPECT_EQ(test::PendingThreadCreationRefusals(), 0);
        EXPECT_THAT(ErrorTexts(ara::log::capture::Snapshot()), ElementsAreArray(c.errors));
        if (c.throws) {
            EXPECT_EQ(handler.ThreadCount(), 0u);
            // The handler stays usable: the next start succeeds.
            std::promise<void> later;
            handler.StartThread([&later] { later.set_value(); }, "later");
            EXPECT_EQ(later.get_future().wait_for(5s), std::future_status::ready);
        } else {
            EXPECT_TRUE(WaitFor([&] { return ran.load(); }));
        }
        // Joins the jobs before ran, declared after the handler, goes out of scope.
        handler.Stop();
        EXPECT_EQ(ran.load(), !c.throws);
        EXPECT_EQ(handler.ThreadCount(), 0u);
    }
}

TEST_F(ThreadHandlerTest, StopAsksEveryJobToEndAndWaitsForAllOfThem) {
    ThreadHandler handler;
    std::vector<std::unique_ptr<StoppableJob>> jobs;
    for (int i = 0; i < 5; ++i) {
        jobs.push_back(std::make_unique<StoppableJob>());
        handler.StartThread(jobs.back()->Work(), jobs.back()->StopFunction());
    }
    // A job without a stop function that ends on its own a little later.
    std::atomic<bool> slowFinished{false};
    // Stop has no means to end this job early, so it has to wait out the 100 ms.
    handler.StartThread([&slowFinished] {
        std::this_thread::sleep_for(100ms);
        slowFinished.store(true);
    }, "slow");
    handler.Stop();
    // Read without waiting: when Stop returns, each job must already have run to its end.
    for (const auto& job : jobs) {
        EXPECT_TRUE(job->finished.load());
    }
    EXPECT_TRUE(slowFinished.load());
    EXPECT_EQ(handler.ThreadCount(), 0u);
    handler.Stop();  // a second Stop does nothing
    EXPECT_EQ(handler.ThreadCount(), 0u);
}

TEST_F(ThreadHandlerTest, StartAfterStopStartsNothing) {
    // Covers a handler that never started a thread and one that has already run a job.
    for (const bool startedBefore : {false, true}) {
        ThreadHandler handler;
        if (startedBefore) {
            handler.StartThread([] {}, "before");
        }
        handler.Stop();
        std::atomic<bool> ran{false};
        EXPECT_NO_THROW(handler.StartThread([&ran] { ran.store(true); }, "after"));
        // Gives a job started by mistake time to show itself.
        std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(ran.load());
        EXPECT_EQ(handler.ThreadCount(), 0u);
    }
}

TEST_F(ThreadHandlerTest, UpdateThreadsCallsEveryUpdateFunctionInIdOrder) {
    std::vector<int> calls;  // written under the handler's mutex only
    std::vector<std::unique_ptr<StoppableJob>> jobs;
    ThreadHandler handler;
    for (int i = 0; i < 3; ++i) {
        jobs.push_back(std::make_unique<StoppableJob>());
        handler.StartThread(jobs.back()->Work(), jobs.back()->StopFunction(),
                            [&calls, i] { calls.push_back(i); }, "upd");
    }
    // The functions must have run by the time this returns, as calls is read at once. Ids are
    // given in starting order, so the sequence is 0, 1, 2.
    handler.UpdateThreads();
    EXPECT_THAT(calls, ElementsAre(0, 1, 2));
}

TEST_F(ThreadHandlerTest, StopFromAnotherThreadWhileJobsRun) {
    StoppableJob job;
    ThreadHandler handler;
    handler.StartThread(job.Work(), job.StopFunction());
    std::thread stopper([&handler] { handler.Stop(); });
    stopper.join();
    EXPECT_TRUE(job.finished.load());
    EXPECT_EQ(handler.ThreadCount(), 0u);
}

TEST_F(ThreadHandlerTest, StopFromAJobsOwnThreadWaitsForTheOthersAndDoesNotHang) {
    std::promise<bool> othersDoneAtReturn;
    auto result = othersDoneAtReturn.get_future();
    StoppableJob other;
    {
        ThreadHandler handler;
        handler.StartThread(other.Work(), other.StopFunction());
        std::promise<void> go;
        // Holds the job back until StartThread has returned, so that it does not call Stop while
        // it is still being started.
        auto goFuture = go.get_future().share();
        handler.StartThread(
            [&, goFuture] {
                goFuture.wait();
                // A thread cannot join itself, so Stop has to leave out the calling job and still
                // wait for the other one.
                handler.Stop();
                othersDoneAtReturn.set_value(other.finished.load());
                std::this_thread::sleep_for(20ms);  // still running when the owner destroys
            },
            "selfstop");
        go.set_value();
        ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    }  // the destructor joins the cleaner, which joined the stopping job
    EXPECT_TRUE(result.get());
}

TEST_F(ThreadHandlerTest, DestroyedWhileJobsRunStopsAndJoinsThem) {
    std::vector<std::unique_ptr<StoppableJob>> jobs;
    {
        // No Stop call here: leaving the block has to stop and join the jobs. They live outside
        // it, so their flags can still be read.
        ThreadHandler handler;
        for (int i = 0; i < 8; ++i) {
            jobs.push_back(std::make_unique<StoppableJob>());
            handler.StartThread(jobs.back()->Work(), jobs.back()->StopFunction());
        }
    }
    for (const auto& job : jobs) {
        EXPECT_TRUE(job->finished.load());
    }
}

TEST_F(ThreadHandlerTest, StartsRacingWithStopEitherRunToTheEndOrNeverStart) {
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    ThreadHandler handler;
    std::vector<std::thread> starters;
    for (int t = 0; t < 4; ++t) {
        starters.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                handler.StartThread([&] {
                    started.fetch_add(1);
                    std::this_thread::sleep_for(1ms);
                    finished.fetch_add(1);
                }, "race");
            }
        });
    }
    // Lets some of the up to 200 starts get through, so that Stop falls among them.
    std::this_thread::sleep_for(5ms);
    handler.Stop();
    // Taken before the starters are joined. If a job began after Stop, or was still running when
    // Stop returned, the totals below would exceed this value.
    const int finishedAtStop = finished.load();
    for (auto& starter : starters) {
        starter.join();
    }
    EXPECT_EQ(started.load(), finishedAtStop);
    EXPECT_EQ(finished.load(), finishedAtStop);
    EXPECT_EQ(handler.ThreadCount(), 0u);
}

}  // namespace
}  // namespace thread_handler
