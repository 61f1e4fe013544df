#ifndef THREAD_HANDLER_THREADHANDLER_H
#define THREAD_HANDLER_THREADHANDLER_H

#include "thread_handler/ThreadStatusObserverIf.h"
#include "thread_handler/ThreadWorker.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <set>
#include <string>
#include <thread>

namespace thread_handler {

// Runs jobs on threads of their own and joins each thread as soon as its work
// function has returned, on one internal thread (the cleaner, "thCleaner"), so
// that no caller blocks on a finished job.
//
// Owns the cleaner and every job thread. Any thread may call it. Stop asks
// every job to end through its stop function and waits until all jobs have
// ended; called from a job's own work function it waits for all other jobs and
// leaves its caller's job to the cleaner, which the destructor then joins.
// Stop and update functions run with the handler's mutex held and must not
// call back into the handler. The handler must not be destroyed on one of its
// own job threads.
class ThreadHandler : public ThreadStatusObserverIf {
public:
    ThreadHandler() = default;
    ~ThreadHandler() override;
    ThreadHandler(const ThreadHandler&) = delete;
    ThreadHandler& operator=(const ThreadHandler&) = delete;

    // Starts a job; does nothing once Stop has begun. Throws std::system_error
    // when the system refuses to create a thread five times.
    void StartThread(std::function<void()> function, std::function<void()> stopFunction,
                     std::function<void()> updateFunction, int priority,
                     const std::string& name);
    void StartThread(std::function<void()> function, const std::string& name);
    void StartThread(std::function<void()> function, int priority, const std::string& name);
    void StartThread(std::function<void()> function, std::function<void()> stopFunction);
    void StartThread(std::function<void()> function, std::function<void()> stopFunction,
                     std::function<void()> updateFunction, const std::string& name);

    void Stop();
    // Calls the update function of every job, in id order.
    void UpdateThreads();
    // The number of registered jobs (running, or finished and not yet joined).
    std::size_t ThreadCount();

    void ThreadCompleted(unsigned int threadId) override;

private:
    friend class ThreadHandlerTestAccess;

    void WaitForThreadCompletion();
    void CleanCompletedThreads();
    void CleanerThread();
    unsigned int GetNewThreadId();
    // Jobs that Stop still has to wait for: those whose thread exists and has
    // not been joined. Caller holds mMutex.
    std::size_t PendingJobCount(bool excludeCallingThread) const;

    // Lock order: mMutex is the handler's only lock; callers' stop and update
    // functions run under it.
    std::map<std::uint32_t, std::shared_ptr<ThreadWorker>> mThreads;
    std::atomic<bool> mRunning{true};
    std::atomic<bool> mThreadCompleted{false};
    std::condition_variable mCondition;       // wakes the cleaner
    std::condition_variable mJoinedCondition; // wakes a Stop made from a job
    std::queue<std::uint32_t> mCompletedThreadIds;
    std::thread mCleanerThread;
    std::uint32_t mLastThreadId = 0;
    std::set<std::uint32_t> mUsedThreadIds;
    std::mutex mMutex;  // guards every member but the two atomics
    bool mCleanerStarted = false;
};

}  // namespace thread_handler

#endif
