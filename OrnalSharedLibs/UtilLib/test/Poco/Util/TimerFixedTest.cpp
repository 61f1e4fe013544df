/*
 * Checks when a TimerFixed starts tasks, what its cancel and destructor wait for, and where
 * exceptions from a task end up, by running real timers against the steady clock. A RecordingTask
 * notes the start and end of its runs on the timer's thread, while the test thread blocks in
 * waitForRuns and then reads copies of those times. Objects that a task body uses are declared
 * before the timer, because the timer's destruction waits for a run in progress. Where a test must
 * show that something did not happen, a marker task due later bounds the wait.
 */
#include "Poco/Util/TimerFixed.h"

#include "Logging/LogCaptureTestSupport.h"

#include <Poco/ErrorHandler.h>
#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Poco::Util::TimerFixed;
using Poco::Util::TimerTask;

// Records the start (and end) time of each run; the body of run n is
// given by the test.
class RecordingTask : public TimerTask {
public:
    explicit RecordingTask(std::function<void(int)> body = nullptr) : m_body(std::move(body)) {}

    // The run number n is the count of earlier starts, so it also advances past runs that threw.
    // The lock is released before the body, which lets a test read starts() during a long run. An
    // exception leaves before the end is recorded, so m_ends can be shorter than m_starts.
    void run() override {
        const auto start = Clock::now();
        int n = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            n = static_cast<int>(m_starts.size());
            m_starts.push_back(start);
        }
        if (m_body) {
            m_body(n);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ends.push_back(Clock::now());
        m_changed.notify_all();
    }
    bool waitForRuns(std::size_t runs, std::chrono::milliseconds timeout = 30s) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Counts finished runs, not started ones. The predicate is tested before waiting, so runs
        // that ended earlier are not missed, and a timeout gives false.
        return m_changed.wait_for(lock, timeout, [&] { return m_ends.size() >= runs; });
    }
    std::size_t runs() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ends.size();
    }
    std::vector<Clock::time_point> starts() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_starts;
    }
    std::vector<Clock::time_point> ends() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ends;
    }

private:
    std::function<void(int)> m_body;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Clock::time_point> m_starts;
    std::vector<Clock::time_point> m_ends;
};

// Truncates towards zero, so 99.9 ms becomes 99; the lower bounds in the tests sit slightly under
// the nominal time.
long ms(Clock::duration d) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

class TimerFixedTest : public ::testing::Test {
protected:
    void SetUp() override { capture = &ornal_test::LogCapture::install(); }
    ornal_test::LogCapture* capture = nullptr;
};

TEST_F(TimerFixedTest, FixedRateKeepsToItsGridWhileFixedDelayDriftsByTheRunTime) {
    constexpr long kInterval = 100;
    constexpr auto kRunTime = 60ms;
    Poco::AutoPtr<RecordingTask> rate(new RecordingTask([&](int) { std::this_thread::sleep_for(kRunTime); }));
    Poco::AutoPtr<RecordingTask> delay(new RecordingTask([&](int) { std::this_thread::sleep_for(kRunTime); }));
    {
        // One timer for each task, so that the 60 ms sleep of one cannot hold up the other.
        TimerFixed rateTimer;
        TimerFixed delayTimer;
        const auto scheduled = Clock::now();
        rateTimer.scheduleAtFixedRate(rate, kInterval, kInterval);
        delayTimer.schedule(delay, kInterval, kInterval);
        ASSERT_TRUE(rate->waitForRuns(6));
        ASSERT_TRUE(delay->waitForRuns(6));
        const auto rateStarts = rate->starts();
        for (std::size_t n = 0; n < 6; ++n) {
            // Never before its due time on the grid.
            EXPECT_GE(ms(rateStarts[n] - scheduled), static_cast<long>((n + 1) * kInterval) - 2) << n;
        }
        // Five intervals on the grid take 500 ms; with the run time added
        // after each run they would take 800.
        EXPECT_LT(ms(rateStarts[5] - rateStarts[0]), 5 * (kInterval + ms(kRunTime)));
        const auto delayStarts = delay->starts();
        const auto delayEnds = delay->ends();
        for (std::size_t n = 1; n < 6; ++n) {
            // With fixed delay the interval counts from the end of the previous run, so starts lie
            // about 160 ms apart. Both vectors hold at least six entries here, since a run records
            // its start before its end.
            EXPECT_GE(ms(delayStarts[n] - delayEnds[n - 1]), kInterval - 2) << n;
        }
    }
}

TEST_F(TimerFixedTest, AFixedRateRunThatOverrunsIsFollowedAtOnceThenTheGridRestarts) {
    Poco::AutoPtr<RecordingTask> task(new RecordingTask([](int n) {
        if (n == 1) {
            std::this_thread::sleep_for(350ms);
        }
    }));
    TimerFixed timer;
    timer.scheduleAtFixedRate(task, 0, 100);
    ASSERT_TRUE(task->waitForRuns(4));
    const auto starts = task->starts();
    const auto ends = task->ends();
    // Missed runs are not made up: the run after the catch-up run waits a
    // whole interval from when the catch-up was planned.
    EXPECT_LT(starts[2], starts[3]);
    // Run 1 starts near 100 ms and ends near 450, and run 2 follows at once. A whole interval from
    // there puts run 3 near 550; keeping to the old grid would start it at 500, only 50 ms after
    // the end, and fail this check.
    EXPECT_GE(ms(starts[3] - ends[1]), 98);
}

TEST_F(TimerFixedTest, CancelFromInsideATaskStopsItWithoutWaitingForItself) {
    // Declared before the timer: its thread may run the task until the timer
    // is destroyed.
    std::atomic<long> cancelTook{-1};
    TimerFixed timer;
    Poco::AutoPtr<RecordingTask> task(new RecordingTask([&](int n) {
        if (n == 1) {
            const auto before = Clock::now();
            // Called on the timer's own thread, where waiting for the queue to be cleared would
            // mean waiting for this very run. Such a wait would use up the whole 5000 ms, which
            // the 2500 ms bound below rules out.
            timer.cancel(5000);
            cancelTook = ms(Clock::now() - before);
        }
    }));
    timer.schedule(task, 0, 20);
    ASSERT_TRUE(task->waitForRuns(2));
    // A marker on another timer, due well after ten more periodic runs
    // would have been.
    TimerFixed other;
    Poco::AutoPtr<RecordingTask> marker(new RecordingTask);
    // Poco::Clock counts microseconds, so this is 200 ms ahead, or ten periods of 20 ms.
    other.schedule(marker, Poco::Clock() + 200000);
    ASSERT_TRUE(marker->waitForRuns(1));
    EXPECT_EQ(2u, task->runs());
    // Still -1 if the cancel inside the task never returned.
    EXPECT_GE(cancelTook.load(), 0);
    EXPECT_LT(cancelTook.load(), 2500);
    EXPECT_TRUE(capture->linesWith("CancelNotification::wait").empty());
}

TEST_F(TimerFixedTest, CancelWaitsForTheDropOnlyAsLongAsItIsTold) {
    // What the slow run uses lives longer than the timer whose thread runs
    // it; and an assertion that ends the test early still releases the run,
    // for which the timer's destruction waits.
    std::promise<void> running;
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    struct ReleaseOnExit {
        std::promise<void>& release;
        ~ReleaseOnExit() {
            try {
                release.set_value();
            } catch (const std::future_error&) {
                // Released by the test already.
            }
        }
    };
    Poco::AutoPtr<RecordingTask> slow(new RecordingTask([&running, released](int) {
        running.set_value();
        released.wait();
    }));
    Poco::AutoPtr<RecordingTask> periodic(new RecordingTask);
    TimerFixed timer;
    // Declared after the timer and therefore destroyed before it: the slow run is released first,
    // and only then does the timer's destructor wait for it.
    const ReleaseOnExit releaseOnExit{release};
    // The interval of 1000000 ms keeps a second slow run, which would set the promise twice, out
    // of the test.
    timer.schedule(slow, 0, 1000000);
    timer.schedule(periodic, 50, 50);
    running.get_future().wait();

    auto before = Clock::now();
    timer.cancel(0);
    EXPECT_LT(ms(Clock::now() - before), 1000);
    before = Clock::now();
    // The slow run still occupies the timer's thread, so the queue cannot be cleared and the wait
    // lasts its full 300 ms, ending in the logged timeout.
    timer.cancel(300);
    EXPECT_GE(ms(Clock::now() - before), 290);
    ASSERT_TRUE(capture->waitFor("CancelNotification::wait Exception"));
    EXPECT_EQ("Warning: CancelNotification::wait Exception Timeout", capture->linesWith("CancelNotification").at(0).body());

    release.set_value();
    timer.cancel(20000);  // the slow run is over: returns once the queue is cleared
    Poco::AutoPtr<RecordingTask> marker(new RecordingTask);
    // Shows that the timer takes new tasks after a cancel, and leaves 200 ms in which the 50 ms
    // task would have shown itself had it survived.
    timer.schedule(marker, 200, 0 + 1000000);
    ASSERT_TRUE(marker->waitForRuns(1));
    EXPECT_EQ(1u, slow->runs());
    EXPECT_EQ(0u, periodic->runs());
}

TEST_F(TimerFixedTest, ACancelledTaskIsNotRunAgainAndMayNotBeRescheduled) {
    TimerFixed timer;
    Poco::AutoPtr<RecordingTask> task(new RecordingTask);
    timer.schedule(task, 0, 20);
    ASSERT_TRUE(task->waitForRuns(1));
    task->cancel();
    const std::size_t runs = task->runs();
    Poco::AutoPtr<RecordingTask> marker(new RecordingTask);
    // 150 ms covers seven periods of 20 ms, so a task that went on after its cancel would exceed
    // the one extra run allowed.
    timer.schedule(marker, 150, 1000000);
    ASSERT_TRUE(marker->waitForRuns(1));
    EXPECT_LE(task->runs(), runs + 1);  // a run already under way may finish
    EXPECT_THROW(timer.schedule(task, 0, 20), Poco::IllegalStateException);
    EXPECT_THROW(timer.scheduleAtFixedRate(task, 0, 20), Poco::IllegalStateException);
    EXPECT_THROW(timer.schedule(TimerTask::Ptr(), Poco::Clock()), Poco::NullPointerException);
}

TEST_F(TimerFixedTest, DestructionWaitsForARunningTaskAndRunsNothingMore) {
    std::promise<void> running;
    Poco::AutoPtr<RecordingTask> task(new RecordingTask([&](int n) {
        if (n == 0) {
            running.set_value();
            std::this_thread::sleep_for(200ms);
        }
    }));
    auto timer = std::make_unique<TimerFixed>();
    timer->scheduleAtFixedRate(task, 0, 10);
    running.get_future().wait();
    // Begins while run 0 sleeps for 200 ms, in which about twenty further runs fall due. One
    // recorded run means that none of them was made up, and equal counts mean that no run was cut
    // off.
    timer.reset();
    EXPECT_EQ(1u, task->runs());
    EXPECT_EQ(task->starts().size(), task->ends().size());
}

TEST_F(TimerFixedTest, DestructionWithScheduledTasksEndsAtOnce) {
    Poco::AutoPtr<RecordingTask> task(new RecordingTask);
    const auto before = Clock::now();
    {
        TimerFixed timer;
        timer.schedule(task, 60000, 1000);
        timer.scheduleAtFixedRate(task, 60000, 1000);
    }
    // Far below the 60 s delay, so the destructor cannot have waited for the tasks to fall due.
    EXPECT_LT(ms(Clock::now() - before), 10000);
    EXPECT_EQ(0u, task->runs());
}

TEST_F(TimerFixedTest, TimesInThePastRunAtOnceAndWallClockTimesAreHonoured) {
    TimerFixed timer;
    Poco::AutoPtr<RecordingTask> past(new RecordingTask);
    Poco::Timestamp longAgo;
    // One hour in microseconds; the LL suffix matters because 3600000000 does not fit a 32-bit
    // int.
    longAgo -= 3600LL * 1000000;
    timer.schedule(past, longAgo);
    ASSERT_TRUE(past->waitForRuns(1));

    Poco::AutoPtr<RecordingTask> later(new RecordingTask);
    const auto before = Clock::now();
    Poco::Timestamp due;
    due += 150000;
    timer.scheduleAtFixedRate(later, due, 1000000);
    ASSERT_TRUE(later->waitForRuns(1));
    // The due time is wall clock and the measurement steady clock, hence 10 ms of slack on the
    // 150.
    EXPECT_GE(ms(later->starts()[0] - before), 140);
}

// Counts by overload. Poco::Exception is itself a std::exception, so the separate counters show
// that one is reported just once and as the more specific type. They are atomic because the
// timer's thread raises them and the test thread reads them.
class CountingErrorHandler : public Poco::ErrorHandler {
public:
    void exception(const Poco::Exception&) override { ++poco; }
    void exception(const std::exception&) override { ++standard; }
    void exception() override { ++other; }
    std::atomic<int> poco{0};
    std::atomic<int> standard{0};
    std::atomic<int> other{0};
};

TEST_F(TimerFixedTest, ExceptionsOfATaskGoToTheErrorHandlerAndTheTimerGoesOn) {
    CountingErrorHandler handler;
    Poco::ErrorHandler* previous = Poco::ErrorHandler::set(&handler);
    {
        // The inner block ends the timer, and with it the task's runs, before the counters are
        // read.
        TimerFixed timer;
        Poco::AutoPtr<RecordingTask> task(new RecordingTask([](int n) {
            if (n == 0) {
                throw Poco::IOException("disk");
            }
            if (n == 1) {
                throw std::runtime_error("plain");
            }
            if (n == 2) {
                throw 42;
            }
        }));
        // A throwing run records no end; the fourth run is the first to end.
        timer.scheduleAtFixedRate(task, 0, 10);
        ASSERT_TRUE(task->waitForRuns(1));
        EXPECT_GE(task->starts().size(), 4u);
    }
    Poco::ErrorHandler::set(previous);
    EXPECT_EQ(1, handler.poco.load());
    EXPECT_EQ(1, handler.standard.load());
    EXPECT_EQ(1, handler.other.load());
}

}  // namespace
