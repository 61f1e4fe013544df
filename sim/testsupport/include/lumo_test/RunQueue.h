#ifndef LUMO_TEST_RUNQUEUE_H
#define LUMO_TEST_RUNQUEUE_H

// How long the machine kept another process's threads from a processor:
// ready to run, they waited on a run queue. A test whose program missed a
// time limit asks it whether the program was starved meanwhile, and makes
// its scene again instead of judging it.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace lumo_test {

class RunQueueLooks {
public:
    using Clock = std::chrono::system_clock;  // the clock of the logs' time stamps

    // Looks at every thread of `pid` every 20 ms, by a thread of its own,
    // until Stop() or the end of the process.
    explicit RunQueueLooks(pid_t pid);
    ~RunQueueLooks();
    RunQueueLooks(const RunQueueLooks&) = delete;
    RunQueueLooks& operator=(const RunQueueLooks&) = delete;

    void Stop();

    // The longest time any one thread of the process waited on a run queue
    // between `from` and `to`, measured from its last look at or before
    // `from` (its first look, for a thread started later) to its first look
    // at or after `to` (its last one, for a thread that ended before). Only
    // a wait of at least half the stretch those looks span counts: looks
    // far apart (this thread starved too) stretch the span, not the wait.
    std::chrono::milliseconds LongestWaitWithin(Clock::time_point from, Clock::time_point to) const;

private:
    struct Look {
        Clock::time_point at;
        long long queuedNs;
    };
    void Run();
    void LookOnce();

    const pid_t mPid;
    mutable std::mutex mMutex;
    std::condition_variable mWake;
    bool mStop = false;
    std::map<pid_t, std::vector<Look>> mLooks;  // by thread
    std::thread mThread;
};

}  // namespace lumo_test

#endif
