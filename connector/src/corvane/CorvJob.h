#ifndef CORVANE_CORVJOB_H
#define CORVANE_CORVJOB_H

#include "utils/UniqueId.h"
#include "corvane/CallbackGate.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace corvane {

// A request to a local daemon that one thread waits on and another completes.
// Owners create derived jobs as shared objects; the waiting and the
// completing thread each hold a reference. The job id returns to the
// class-wide pool when the last reference goes.
class CorvJob {
public:
    enum JobState : std::uint8_t {
        kEntry = 0,    // not sent yet, or to be sent again
        kWaiting = 1,  // sent, answer awaited
    };

    using Clock = std::chrono::steady_clock;

    explicit CorvJob(unsigned int timeoutMs);
    virtual ~CorvJob();
    CorvJob(const CorvJob&) = delete;
    CorvJob& operator=(const CorvJob&) = delete;

    unsigned short GetId() const { return mId; }
    bool IsReady() const { return mReady.load(); }
    void SetJobState(JobState state) { mJobState.store(state); }
    JobState GetJobState() const { return mJobState.load(); }
    Clock::time_point GetCurrentTime() const { return Clock::now(); }
    bool HasTheJobExpired() const;
    // Restarts the time-out from now; called when the job is queued.
    void SetTimeStampToCurrentTime();

    // Blocks until completed (true) or the deadline passed (false).
    bool Wait();
    bool WaitInternal();
    void Complete();
    // Moves the deadline to now: a waiter returns as at its time-out.
    void EndWait();

private:
    Clock::time_point Deadline() const;

    std::atomic<bool> mReady{false};
    ConnectorMutex mMutex{"CorvJob::mMutex"};  // serialises Complete with the ready test in WaitInternal
    std::condition_variable_any mCondition;
    // Steady-clock ticks; atomic because a waiter re-reads it while the owner
    // may move it.
    std::atomic<Clock::rep> mDeadline;
    std::atomic<JobState> mJobState{kEntry};
    unsigned int mTimeoutMs;
    unsigned short mId;

    static utils::UniqueId<unsigned short> mIdHandler;
};

}  // namespace corvane

#endif
