#include "lumo_test/RunQueue.h"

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
    std::vector<pid_t> children;
    for (int i = 0; i < 5; ++i) {
        children.push_back(Start(Child::kSpins));
    }
    const pid_t sleeper = Start(Child::kSleeps);
    const pid_t besideASpinner = Start(Child::kSleepsBesideASpinningThread);
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    children.push_back(sleeper);
    children.push_back(besideASpinner);

    RunQueueLooks spinning(children[0]);
    RunQueueLooks sleeping(sleeper);
    RunQueueLooks beside(besideASpinner);
    const auto from = RunQueueLooks::Clock::now();
    // Not a wait for a state: the stretch the waits are measured over.
    std::this_thread::sleep_for(1500ms);
    const auto to = RunQueueLooks::Clock::now();
    spinning.Stop();
    sleeping.Stop();
    beside.Stop();
    for (const pid_t pid : children) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }

    const RunQueueLooks::Stretch spun = spinning.Of(children[0], from, to);
    EXPECT_TRUE(spun.Starved()) << spun.queued.count() << " ms queued, " << spun.ran.count() << " ms ran of "
                                << spun.span.count() << " ms";
    EXPECT_GE(spun.span, 1400ms);
    EXPECT_FALSE(sleeping.Of(sleeper, from, to).Starved());
    EXPECT_EQ(sleeping.Of(sleeper, from, to).queued, 0ms);
    const RunQueueLooks::Stretch slept = beside.Of(besideASpinner, from, to);
    EXPECT_FALSE(slept.Starved()) << slept.queued.count() << " ms queued";
    // Nothing is known of a stretch before the first look, nor of a thread
    // never seen.
    EXPECT_EQ(spinning.Of(children[0], from - 10s, from - 5s).span, 0ms);
    EXPECT_EQ(spinning.Of(sleeper, from, to).span, 0ms);
}

}  // namespace
}  // namespace lumo_test
