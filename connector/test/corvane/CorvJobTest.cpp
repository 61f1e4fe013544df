/*
 * Exercises a job that one thread waits on until another completes it or its deadline, set in
 * milliseconds at construction, passes. Wait tells the two apart by returning true or false. The
 * timed cases read a steady clock around Wait; their 2 s upper bounds leave slack for a loaded
 * machine.
 */
#include "corvane/CorvJob.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(CorvJobTest, WaitOnACompletedJobReturnsTrueAtOnce) {
    // The 10 s deadline lies well past the 2 s bound, so a Wait that missed the earlier completion
    // would fail here.
    CorvJob job(10000);
    job.Complete();
    const auto start = Clock::now();
    EXPECT_TRUE(job.Wait());
    EXPECT_LT(Clock::now() - start, 2s) << "at once, not at the deadline";
}

TEST(CorvJobTest, ZeroTimeOutExpiresOnFirstWaitAndMarksReady) {
    CorvJob job(0);
    EXPECT_FALSE(job.IsReady());
    EXPECT_FALSE(job.Wait());
    // Expiry sets ready too, so IsReady alone does not show that a job was completed.
    EXPECT_TRUE(job.IsReady());
    EXPECT_TRUE(job.HasTheJobExpired());
}

TEST(CorvJobTest, CompletionFromAnotherThreadWakesTheWaiter) {
    auto job = std::make_shared<CorvJob>(5000);
    std::thread completer([job] {
        std::this_thread::sleep_for(50ms);
        job->Complete();
    });
    const auto start = Clock::now();
    EXPECT_TRUE(job->Wait());
    EXPECT_LT(Clock::now() - start, 2s);
    completer.join();
}

TEST(CorvJobTest, WaitTimesOutAtTheDeadline) {
    // Taken before the job exists, so the deadline is at least 150 ms later.
    const auto start = Clock::now();
    CorvJob job(150);
    EXPECT_FALSE(job.Wait());
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, 150ms);
    EXPECT_LT(elapsed, 2s);
}

TEST(CorvJobTest, DeadlineMovedLaterExtendsAWaitInProgress) {
    auto job = std::make_shared<CorvJob>(2000);
    std::atomic<Clock::rep> movedAt{0};
    std::thread mover([job, &movedAt] {
        // Into the wait and far from its end, also on a busy machine.
        std::this_thread::sleep_for(200ms);
        // Read before the deadline moves: if this is 200 ms in, the wait must last until at least
        // 2200 ms, not 2000.
        movedAt = Clock::now().time_since_epoch().count();
        job->SetTimeStampToCurrentTime();
    });
    EXPECT_FALSE(job->Wait());
    const auto ended = Clock::now();
    mover.join();
    // The wait lasted until the moved deadline, past the first one.
    EXPECT_GE(ended, Clock::time_point(Clock::duration(movedAt.load())) + 2000ms);
}

TEST(CorvJobTest, JobStateIsStoredAsSet) {
    CorvJob job(1);
    EXPECT_EQ(job.GetJobState(), CorvJob::kEntry);
    job.SetJobState(CorvJob::kWaiting);
    EXPECT_EQ(job.GetJobState(), CorvJob::kWaiting);
}

TEST(CorvJobTest, DestroyedJobsReturnTheirIds) {
    unsigned short first = 0;
    // More rounds than a 16-bit id has values (65536), so the loop passes only if destroyed jobs
    // give their ids back.
    for (int i = 0; i < 100000; ++i) {
        CorvJob job(1);
        ASSERT_NE(job.GetId(), 0) << "pool exhausted after " << i << " jobs";
        if (i == 0) {
            first = job.GetId();
        }
    }
    // Two live jobs get different ids.
    CorvJob a(1);
    CorvJob b(1);
    EXPECT_NE(a.GetId(), b.GetId());
    EXPECT_NE(first, 0);
}

}  // namespace
}  // namespace corvane
