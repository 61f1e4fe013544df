/*
 * Lets one thread sleep until another completes a request or a deadline passes. The deadline is a
 * tick count of the steady clock that may move either way during a wait, so it is read again after
 * each wake-up before the waiter gives up. Complete and EndWait change the state under the job's
 * mutex and then notify, so a waiter between its test and its sleep cannot miss them.
 */
#include "corvane/CorvJob.h"
#include "corvane/CallbackGate.h"

#include "lumo_logging/LUMOLogging.h"

namespace corvane {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

utils::UniqueId<unsigned short> CorvJob::mIdHandler;

namespace {

// The cast to 64 bits comes before the multiplication: 5000 ms gives 5000000000 ns, more than a
// 32-bit product can hold.
std::chrono::nanoseconds TimeoutOf(unsigned int timeoutMs) {
    return std::chrono::nanoseconds(static_cast<std::int64_t>(timeoutMs) * 1000000);
}

long WholeMs(std::chrono::steady_clock::duration duration) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

}  // namespace

CorvJob::CorvJob(unsigned int timeoutMs)
    : mDeadline((Clock::now() + TimeoutOf(timeoutMs)).time_since_epoch().count()),
      mTimeoutMs(timeoutMs),
      mId(mIdHandler.GetNewId()) {}

CorvJob::~CorvJob() {
    mIdHandler.ReleaseId(mId);
    mCondition.notify_all();
}

CorvJob::Clock::time_point CorvJob::Deadline() const {
    return Clock::time_point(Clock::duration(mDeadline.load()));
}

bool CorvJob::HasTheJobExpired() const {
    return GetCurrentTime() >= Deadline();
}

void CorvJob::SetTimeStampToCurrentTime() {
    mDeadline.store((GetCurrentTime() + TimeoutOf(mTimeoutMs)).time_since_epoch().count());
}

bool CorvJob::WaitInternal() {
    std::unique_lock<ConnectorMutex> lock(mMutex);
    while (!mReady.load()) {
        const Clock::time_point deadline = Deadline();
        mCondition.wait_until(lock, deadline);
        // The deadline is read afresh here: if it was moved later during the sleep, the loop
        // sleeps again until the new one.
        if (mReady.load() || GetCurrentTime() >= Deadline()) {
            break;
        }
    }
    return mReady.load();
}

bool CorvJob::Wait() {
    const Clock::time_point start = GetCurrentTime();
    LUMOLogging::LogDebug(LUMOLogEntry("CorvJob::Wait jobId: ")
                          << mId << " waiting for " << WholeMs(Deadline() - start) << "ms max");
    for (;;) {
        const bool completed = WaitInternal();
        const long elapsed = WholeMs(GetCurrentTime() - start);
        if (completed) {
            LUMOLogging::LogDebug(LUMOLogEntry("CorvJob::Wait jobId: ")
                                  << mId << " finished. Elapsed time: " << elapsed << "ms");
            return true;
        }
        LUMOLogging::LogDebug(LUMOLogEntry("CorvJob::Wait jobId: ")
                              << mId << " timeout. Elapsed time: " << elapsed << "ms");
        if (HasTheJobExpired()) {
            // A timed-out job counts as ready from here on, so a later Wait returns true at once.
            mReady.store(true);
            return false;
        }
        LUMOLogging::LogDebug(LUMOLogEntry("CorvJob::Wait jobId: ")
                              << mId << " timeout happened too early. Going back to wait");
    }
}

void CorvJob::EndWait() {
    std::lock_guard<ConnectorMutex> lock(mMutex);
    // A woken waiter now finds the deadline reached, and Wait returns false unless the job was
    // completed first.
    mDeadline.store(GetCurrentTime().time_since_epoch().count());
    mCondition.notify_all();
}

void CorvJob::Complete() {
    std::lock_guard<ConnectorMutex> lock(mMutex);
    LUMOLogging::LogDebug(LUMOLogEntry("CorvJob::Complete jobId: ") << mId);
    mReady.store(true);
    mCondition.notify_all();
}

}  // namespace corvane
