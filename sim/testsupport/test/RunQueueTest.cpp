#include "lumo_test/RunQueue.h"
#include "lumo_test/SimProcess.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace lumo_test {
namespace {

using namespace std::chrono_literals;

enum class Child { kSpins, kSleeps, kSleepsBesideASpinningThread };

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
            if (what != Child::kSpins) {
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
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);

    RunQueueLooks spinning(spinner);
    RunQueueLooks sleeping(sleeper);
    RunQueueLooks beside(besideASpinner);
    // The stretch the waits are measured over, each watch having looked
    // at its start and past its end.
    const auto from = RunQueueLooks::Clock::now();
    const auto to = from + 1500ms;
    ASSERT_TRUE(WaitFor(
        [&] {
            return spinning.LookedAtOrAfter(to) && sleeping.LookedAtOrAfter(to) && beside.LookedAtOrAfter(to);
        },
        60s));
    spinning.Stop();
    sleeping.Stop();
    beside.Stop();

    const RunQueueLooks::Stretch spun = spinning.Of(spinner, from, to);
    EXPECT_TRUE(spun.Starved()) << spun.queued.count() << " ms queued, " << spun.ran.count() << " ms ran of "
                                << spun.span.count() << " ms";
    EXPECT_GE(spun.span, 1400ms);
    EXPECT_FALSE(sleeping.Of(sleeper, from, to).Starved());
    EXPECT_EQ(sleeping.Of(sleeper, from, to).queued, 0ms);
    const RunQueueLooks::Stretch slept = beside.Of(besideASpinner, from, to);
    EXPECT_FALSE(slept.Starved()) << slept.queued.count() << " ms queued";
    // Nothing is known of a stretch before the first look, nor of a thread
    // never seen.
    EXPECT_EQ(spinning.Of(spinner, from - 10s, from - 5s).span, 0ms);
    EXPECT_EQ(spinning.Of(sleeper, from, to).span, 0ms);
}

}  // namespace
}  // namespace lumo_test
