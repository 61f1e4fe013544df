#include "lumo_test/RunQueue.h"
#include "lumo_test/SimProcess.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace lumo_test {
namespace {

using namespace std::chrono_literals;

enum class Child { kSpins, kSleeps, kSleepsBesideASpinningThread, kSleepsMostlyAndWorksBriefly };

// How far a figure of the whole process's time may fall short of what
// was run: its user and its system time each come in whole clock ticks,
// rounded down, so a difference of two reads is short by under two ticks;
// and a running thread's own figure lags by up to a scheduler tick.
std::chrono::milliseconds ProcessTimeSlack() {
    return std::chrono::milliseconds(2 * 1000 / sysconf(_SC_CLK_TCK)) + 10ms;
}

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

// A child that ends with the test, whichever way it ends: by the
// guard below, or by the kernel when the test's thread dies.
pid_t Start(Child what) {
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
            _exit(0);
        }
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

struct Children {
    std::vector<pid_t> pids;
    // Its id; a fork that failed fails the test.
    pid_t Add(Child what) {
        const pid_t pid = Start(what);
        EXPECT_GT(pid, 0) << "fork";
        if (pid > 0) {
            pids.push_back(pid);
        }
        return pid;
    }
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
        children.Add(Child::kSpins);
    }
    const pid_t spinner = children.pids.front();
    const pid_t sleeper = children.Add(Child::kSleeps);
    const pid_t besideASpinner = children.Add(Child::kSleepsBesideASpinningThread);
    const pid_t sleepsMostly = children.Add(Child::kSleepsMostlyAndWorksBriefly);
    ASSERT_EQ(children.pids.size(), 8u);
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
    EXPECT_TRUE(RunQueueLooks::QueuedForTheMiss(mostly.QueuedWithin(), 0ms, {mostly}));
    EXPECT_FALSE(RunQueueLooks::QueuedForTheMiss(mostly.QueuedWithin() + 1ms, 0ms, {mostly}));
    EXPECT_TRUE(RunQueueLooks::QueuedForTheMiss(mostly.QueuedWithin() + spun.QueuedWithin(), 0ms, {mostly, spun}));
    EXPECT_FALSE(RunQueueLooks::QueuedForTheMiss(1ms, 0ms, {sleeping.Of(sleeper, from, to)}));
    EXPECT_FALSE(RunQueueLooks::QueuedForTheMiss(0ms, 0ms, {spun})) << "no miss, nothing to excuse";
    // What the process's other threads ran meanwhile is the program's own
    // doing: it is not the machine's to excuse.
    EXPECT_FALSE(RunQueueLooks::QueuedForTheMiss(mostly.QueuedWithin(), 1ms, {mostly}));
    EXPECT_TRUE(RunQueueLooks::QueuedForTheMiss(mostly.QueuedWithin() - 1ms, 1ms, {mostly}));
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

// A thread of the process that works while the work's own threads wait
// counts whole, and only such a thread.
TEST(RunQueueTest, WhatTheProcessesOtherThreadsRanIsCounted) {
    const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    RunQueueLooks looks(getpid());
    const auto from = RunQueueLooks::Clock::now();
    std::atomic<pid_t> busy{0};
    std::thread worker([&] {
        busy = static_cast<pid_t>(syscall(SYS_gettid));
        // Seen by a look before it works and after: all its work counts.
        const auto started = RunQueueLooks::Clock::now();
        ASSERT_TRUE(WaitFor([&] { return looks.LookedAtOrAfter(started); }, 60s));
        Work(300ms);
        const auto worked = RunQueueLooks::Clock::now();
        ASSERT_TRUE(WaitFor([&] { return looks.LookedAtOrAfter(worked); }, 60s));
    });
    worker.join();
    const auto to = RunQueueLooks::Clock::now();
    ASSERT_TRUE(WaitFor([&] { return looks.LookedAtOrAfter(to); }, 60s));
    looks.Stop();
    const auto others = looks.OthersRan(from, to, {self});
    EXPECT_GE(others.count(), (300ms - ProcessTimeSlack()).count());
    // Without the worker, what is left is next to nothing: neither this
    // thread nor the looker counts.
    EXPECT_LT(looks.OthersRan(from, to, {self, busy.load()}).count(), 100);
    EXPECT_LT(others.count(), 400);
}

// A scene of work by other threads than the path (the test's own), for
// OthersRan to count.
struct Scene {
    const char* name;
    std::function<void()> amidLook;  // what holds each look up, if anything
    bool pathWorksThroughTheFirstLook;
    int threads;  // each started once the one before ended
    std::chrono::milliseconds each;
    bool pathWorksThroughTheLastLook;
};

// The path works while a look is read, from before it began until it
// ended.
void WorkThroughALook(const RunQueueLooks& looks) {
    const auto working = RunQueueLooks::Clock::now();
    while (!looks.LookedAtOrAfter(working)) {
        Work(1ms);
    }
}

void ExpectOthersCounted(const Scene& scene) {
    SCOPED_TRACE(scene.name);
    const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    RunQueueLooks looks(getpid(), scene.amidLook);
    if (scene.pathWorksThroughTheFirstLook) {
        WorkThroughALook(looks);
    }
    const auto from = RunQueueLooks::Clock::now();
    if (!scene.pathWorksThroughTheFirstLook) {
        ASSERT_TRUE(WaitFor([&] { return looks.LookedAtOrAfter(from); }, 60s));
    }
    for (int i = 0; i < scene.threads; ++i) {
        std::thread([&] { Work(scene.each); }).join();
    }
    const auto to = RunQueueLooks::Clock::now();
    if (scene.pathWorksThroughTheLastLook) {
        WorkThroughALook(looks);
    } else {
        ASSERT_TRUE(WaitFor([&] { return looks.LookedAtOrAfter(to); }, 60s));
    }
    looks.Stop();
    EXPECT_GE(looks.OthersRan(from, to, {self}).count(), (scene.threads * scene.each - ProcessTimeSlack()).count());
}

// Threads too short-lived for any look to see them count as well: a fault
// could hide its work in them.
TEST(RunQueueTest, WhatThreadsThatEndedBetweenLooksRanIsCounted) {
    ExpectOthersCounted({"60 threads of 5 ms", nullptr, false, 60, 5ms, false});
}

// A looking thread held up inside its looks, as a busy machine may hold
// it, loses nothing of what the process's other threads ran: neither what
// ran between a look's reads and the stretch's end, nor what a path
// thread ran while the first or the last look was read.
TEST(RunQueueTest, WhatOtherThreadsRanIsCountedWhenTheLooksAreHeldUp) {
    const auto holdUp = [] { std::this_thread::sleep_for(150ms); };
    for (const Scene& scene : {
             Scene{"60 threads of 5 ms", holdUp, false, 60, 5ms, false},
             Scene{"the path works through the first look", holdUp, true, 1, 100ms, false},
             Scene{"the path works through the last look", holdUp, false, 1, 100ms, true},
         }) {
        ExpectOthersCounted(scene);
    }
}

}  // namespace
}  // namespace lumo_test
