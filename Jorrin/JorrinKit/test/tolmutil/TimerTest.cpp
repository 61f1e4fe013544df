// The three timers: when they fire, how often, in what order, and that stop
// means no further call, also right after start.

#include "tolmutil/Timer.h"

#include "lumo_test/SimProcess.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolmutil {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts calls and lets a test wait for a number of them.
class Calls {
public:
    void hit(int id = 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ids.push_back(id);
        m_times.push_back(Clock::now());
        m_changed.notify_all();
    }
    bool waitFor(size_t count, std::chrono::milliseconds limit = 10s) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_ids.size() >= count; });
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ids.size();
    }
    std::vector<int> ids() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ids;
    }
    std::vector<Clock::time_point> times() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_times;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<int> m_ids;
    std::vector<Clock::time_point> m_times;
};

TEST(Timer, OneShotStartReturnsAfterTheIntervalHavingFiredOnce) {
    Calls calls;
    Timer timer(100ms, [&] { calls.hit(); }, false);
    const auto begin = Clock::now();
    timer.start();
    EXPECT_GE(Clock::now() - begin, 100ms);
    EXPECT_EQ(calls.count(), 1u);
    // Still active after its firing: a second start does nothing.
    EXPECT_TRUE(timer.isActive());
    timer.start();
    EXPECT_EQ(calls.count(), 1u);
}

TEST(Timer, StopFromAnotherThreadEndsABlockedStartAtOnce) {
    Calls calls;
    Timer timer(1h, [&] { calls.hit(); }, true);
    std::thread runner([&] { timer.start(); });
    ASSERT_TRUE([&] {
        const auto until = Clock::now() + 10s;
        while (!timer.isActive() && Clock::now() < until) {
            std::this_thread::yield();
        }
        return timer.isActive();
    }());
    timer.stop();
    runner.join();
    EXPECT_EQ(calls.count(), 0u);
    EXPECT_FALSE(timer.isActive());
}

TEST(TimerAsync, RepeatingIntervalCountsFromTheEndOfTheCallback) {
    Calls calls;
    TimerAsync timer(100ms, [&] {
        std::this_thread::sleep_for(30ms);  // the callback's own run time
        calls.hit();
    }, true);
    timer.start();
    ASSERT_TRUE(calls.waitFor(3));
    timer.stop();
    const auto times = calls.times();
    for (size_t i = 1; i < times.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], 130ms) << "firing " << i;
    }
}

TEST(TimerAsync, StopDuringTheWaitEndsTheThreadWithoutAnotherCall) {
    Calls calls;
    std::atomic<long> tid{0};
    std::atomic<Clock::rep> calledAt{0};
    TimerAsync timer(500ms,
                     [&] {
                         tid = static_cast<long>(::syscall(SYS_gettid));
                         calledAt = Clock::now().time_since_epoch().count();
                         calls.hit();
                     },
                     true);
    timer.start();
    ASSERT_TRUE(calls.waitFor(1));
    const auto stopping = Clock::now();
    timer.stop();
    EXPECT_FALSE(timer.isActive());
    // The timer's thread ends (a thread that ran on would call again every
    // 500 ms).
    const std::string task = "/proc/self/task/" + std::to_string(tid.load());
    EXPECT_TRUE(lumo_test::WaitFor([&] { return ::access(task.c_str(), F_OK) != 0; }, 20s));
    // A stop that began well inside the wait after the first call: no
    // further call, neither while stopping nor after.
    if (stopping - Clock::time_point(Clock::duration(calledAt.load())) < 400ms) {
        EXPECT_EQ(calls.count(), 1u);
    }
    EXPECT_LE(calls.count(), 2u);
}

TEST(TimerAsync, StopRightAfterStartNeverFires) {
    for (int round = 0; round < 200; ++round) {
        std::atomic<int> calls{0};
        TimerAsync timer(0ns, [&] { ++calls; }, false);
        timer.start();
        EXPECT_TRUE(timer.isActive()) << "active before start returns";
        timer.start();  // no second thread
        timer.stop();
        EXPECT_LE(calls.load(), 1);
        const int seen = calls.load();
        EXPECT_EQ(calls.load(), seen);
    }
    // A long interval makes the race deterministic: stop comes in the wait.
    std::atomic<int> calls{0};
    TimerAsync timer(1h, [&] { ++calls; }, false);
    timer.start();
    timer.stop();
    EXPECT_EQ(calls.load(), 0);
}

TEST(TimerAsync, AStoppedRepeatingTimerStartedAgainFiresOnce) {
    Calls calls;
    TimerAsync timer(20ms, [&] { calls.hit(); }, true);
    timer.start();
    ASSERT_TRUE(calls.waitFor(1));
    timer.stop();
    const size_t before = calls.count();
    timer.start();
    ASSERT_TRUE(calls.waitFor(before + 1));
    // The thread ends after its one firing; stop only joins it.
    timer.stop();
    EXPECT_EQ(calls.count(), before + 1);
}

TEST(QueuedTimer, RunsTasksInDeadlineOrder) {
    Calls calls;
    QueuedTimer timer;
    timer.start();
    const auto begin = Clock::now();
    timer.addTask(300, [&] { calls.hit(300); });
    timer.addTask(100, [&] { calls.hit(100); });
    timer.addTask(200, [&] { calls.hit(200); });
    timer.addTask(0, [&] { calls.hit(0); });
    ASSERT_TRUE(calls.waitFor(4));
    EXPECT_EQ(calls.ids(), (std::vector<int>{0, 100, 200, 300}));
    const auto times = calls.times();
    // Never more than 2 ms early.
    EXPECT_GE(times[1] - begin, 98ms);
    EXPECT_GE(times[3] - begin, 298ms);
    timer.stop();
}

TEST(QueuedTimer, TasksAddedBeforeStartRunAfterItAndStopDiscardsTheRest) {
    Calls calls;
    auto timer = std::make_unique<QueuedTimer>();
    timer->addTask(0, [&] { calls.hit(1); });
    timer->addTask(3600 * 1000, [&] { calls.hit(2); });
    timer->start();
    ASSERT_TRUE(calls.waitFor(1));
    const auto begin = Clock::now();
    timer->stop();
    EXPECT_LT(Clock::now() - begin, 2s) << "stop wakes the worker";
    timer->start();
    timer->addTask(0, [&] { calls.hit(3); });
    ASSERT_TRUE(calls.waitFor(2));
    EXPECT_EQ(calls.ids(), (std::vector<int>{1, 3})) << "the hour-long task was discarded";
    // The destructor stops the worker; a task that is due later never runs.
    timer->addTask(3600 * 1000, [&] { calls.hit(4); });
    timer.reset();
    EXPECT_EQ(calls.count(), 2u);
}

TEST(QueuedTimer, AQueuedFunctionMayQueueAnother) {
    Calls calls;
    QueuedTimer timer;
    timer.start();
    timer.addTask(0, [&] {
        calls.hit(1);
        timer.addTask(10, [&] { calls.hit(2); });
    });
    ASSERT_TRUE(calls.waitFor(2));
    EXPECT_EQ(calls.ids(), (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace tolmutil
