#include "lumo_test/RunQueue.h"
#include "lumo_test/SimProcess.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace lumo_test {
namespace {

using namespace std::chrono_literals;

enum class Child { kSpins, kSleeps, kSleepsBesideASpinningThread, kSleepsMostlyAndWorksBriefly };

// Spins until the calling thread has run this long.
void Work(std::chrono::nanoseconds cpu) {
    timespec start{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    for (;;) {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        if (std::chrono::seconds(now.tv_sec - start.tv_sec) + std::chrono::nanoseconds(now.tv_nsec - start.tv_nsec) >=
            cpu) {
            return;
        }
    }
}

pid_t Start(Child what) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (what == Child::kSleepsBesideASpinningThread) {
            std::thread([] {
                for (;;) {
                }
            }).detach();
        }
        for (;;) {
            if (what == Child::kSleepsMostlyAndWorksBriefly) {
                // Like a retry loop: a delay, then a little work.
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
                Work(std::chrono::milliseconds(10));
            } else if (what != Child::kSpins) {
                pause();
            }
        }
    }
    return pid;
}

// The children end with the test, whichever way it ends.
struct Children {
    std::vector<pid_t> pids;
    ~Children() {
        for (const pid_t pid : pids) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// A thread that waits for a processor is told from one that waits for
// nothing, however busy the machine is: five processes spinning on one
// processor wait about four fifths of the time each and run one fifth; a
// sleeping one waits not at all, nor does one whose other thread spins.
TEST(RunQueueTest, AThreadKeptFromAProcessorIsToldFromOneThatSleeps) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    int first = 0;
    while (!CPU_ISSET(first, &all)) {
        ++first;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    // The children share one processor; the looks run wherever they may.
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    Children children;
    for (int i = 0; i < 5; ++i) {
        children.pids.push_back(Start(Child::kSpins));
    }
    const pid_t spinner = children.pids.front();
    const pid_t sleeper = Start(Child::kSleeps);
    children.pids.push_back(sleeper);
    const pid_t besideASpinner = Start(Child::kSleepsBesideASpinningThread);
    children.pids.push_back(besideASpinner);
    const pid_t sleepsMostly = Start(Child::kSleepsMostlyAndWorksBriefly);
    children.pids.push_back(sleepsMostly);
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);

    RunQueueLooks spinning(spinner);
    RunQueueLooks sleeping(sleeper);
    RunQueueLooks beside(besideASpinner);
    RunQueueLooks mostlyAsleep(sleepsMostly);
    // The stretch the waits are measured over, each watch having looked
    // at its start and past its end.
    const auto from = RunQueueLooks::Clock::now();
    const auto to = from + 1500ms;
    ASSERT_TRUE(WaitFor(
        [&] {
            return spinning.LookedAtOrAfter(to) && sleeping.LookedAtOrAfter(to) && beside.LookedAtOrAfter(to) &&
                   mostlyAsleep.LookedAtOrAfter(to);
        },
        60s));
    spinning.Stop();
    sleeping.Stop();
    beside.Stop();
    mostlyAsleep.Stop();

    const RunQueueLooks::Stretch spun = spinning.Of(spinner, from, to);
    EXPECT_TRUE(spun.Starved()) << spun.queued.count() << " ms queued, " << spun.ran.count() << " ms ran of "
                                << spun.span.count() << " ms";
    EXPECT_GE(spun.span, 1400ms);
    EXPECT_FALSE(sleeping.Of(sleeper, from, to).Starved());
    EXPECT_EQ(sleeping.Of(sleeper, from, to).queued, 0ms);
    const RunQueueLooks::Stretch slept = beside.Of(besideASpinner, from, to);
    EXPECT_FALSE(slept.Starved()) << slept.queued.count() << " ms queued";
    // A thread that sleeps most of the time and works briefly in between
    // is not starved, yet each of its turns waits behind the spinners: a
    // bound missed by no more than that wait is excused, by more is not;
    // one missed by a sleeping thread is never.
    const RunQueueLooks::Stretch mostly = mostlyAsleep.Of(sleepsMostly, from, to);
    EXPECT_FALSE(mostly.Starved()) << mostly.queued.count() << " ms queued of " << mostly.span.count() << " ms";
    EXPECT_GE(mostly.QueuedWithin(), 50ms) << mostly.queued.count() << " ms queued";
    EXPECT_TRUE(RunQueueLooks::QueuedForTheMiss(mostly.QueuedWithin(), {mostly}));
    EXPECT_FALSE(RunQueueLooks::QueuedForTheMiss(mostly.QueuedWithin() + 1ms, {mostly}));
    EXPECT_TRUE(RunQueueLooks::QueuedForTheMiss(mostly.QueuedWithin() + spun.QueuedWithin(), {mostly, spun}));
    EXPECT_FALSE(RunQueueLooks::QueuedForTheMiss(1ms, {sleeping.Of(sleeper, from, to)}));
    EXPECT_FALSE(RunQueueLooks::QueuedForTheMiss(0ms, {spun})) << "no miss, nothing to excuse";
    // The looks' time outside the stretch asked for is taken off: of a 1 ms
    // stretch, with looks 20 ms apart, nearly all.
    const RunQueueLooks::Stretch brief = spinning.Of(spinner, from + 500ms, from + 501ms);
    EXPECT_GE(brief.beyond, brief.span - 1ms);
    EXPECT_EQ(brief.QueuedWithin(), std::max(brief.queued - brief.beyond, 0ms));
    // Nothing is known of a stretch before the first look, nor of a thread
    // never seen.
    EXPECT_EQ(spinning.Of(spinner, from - 10s, from - 5s).span, 0ms);
    EXPECT_EQ(spinning.Of(sleeper, from, to).span, 0ms);
}

}  // namespace
}  // namespace lumo_test
