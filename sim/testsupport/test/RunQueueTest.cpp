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

// A child that spins, or one that sleeps, on the processor this test runs
// on.
pid_t Child(bool spins) {
    const pid_t pid = fork();
    if (pid == 0) {
        for (;;) {
            if (!spins) {
                pause();
            }
        }
    }
    return pid;
}

// A thread that waits for a processor is told from one that waits for
// nothing: three processes spinning on one processor wait about two thirds
// of the time each; a sleeping one waits not at all, however busy the
// machine is.
TEST(RunQueueTest, AThreadKeptFromAProcessorIsToldFromOneThatSleeps) {
    cpu_set_t one;
    CPU_ZERO(&one);
    ASSERT_EQ(sched_getaffinity(0, sizeof one, &one), 0);
    int first = 0;
    while (!CPU_ISSET(first, &one)) {
        ++first;
    }
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    // The children share one processor; the looks run wherever they may.
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    std::vector<pid_t> spinners = {Child(true), Child(true), Child(true)};
    const pid_t sleeper = Child(false);
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);

    RunQueueLooks spinning(spinners[0]);
    RunQueueLooks sleeping(sleeper);
    const auto from = RunQueueLooks::Clock::now();
    // Not a wait for a state: the stretch the waits are measured over.
    std::this_thread::sleep_for(1500ms);
    const auto to = RunQueueLooks::Clock::now();
    spinning.Stop();
    sleeping.Stop();
    for (const pid_t pid : spinners) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    kill(sleeper, SIGKILL);
    waitpid(sleeper, nullptr, 0);

    EXPECT_GE(spinning.LongestWaitWithin(from, to), 700ms);
    EXPECT_EQ(sleeping.LongestWaitWithin(from, to), 0ms);
    // Nothing is known of a stretch before the first look.
    EXPECT_EQ(spinning.LongestWaitWithin(from - 10s, from - 5s), 0ms);
}

}  // namespace
}  // namespace lumo_test
