/*
 * Runs each job on its own thread and lets one cleaner thread join the finished ones. StartThread
 * registers a worker in mThreads and starts it; ThreadCompleted queues the id of a finished job
 * and wakes the cleaner, which joins the thread and drops the worker. Stop clears mRunning, asks
 * the registered jobs to end and then waits for the cleaner, or only for the other jobs when a job
 * itself is the caller. mMutex ties these steps together, and mRunning changes under it so that a
 * cleaner about to sleep cannot miss the change.
 */
#include "thread_handler/ThreadHandler.h"

#include "lumo_logging/LUMOLogging.h"

#include <pthread.h>

#include <limits>
#include <vector>

namespace thread_handler {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

ThreadHandler::~ThreadHandler() {
    if (mRunning.load()) {
        Stop();
    }
    // Left running by a Stop made from a job's own thread; it ends once that
    // job has been joined.
    if (mCleanerThread.joinable() && mCleanerThread.get_id() != std::this_thread::get_id()) {
        mCleanerThread.join();
    }
}

void ThreadHandler::StartThread(std::function<void()> function,
                                std::function<void()> stopFunction,
                                std::function<void()> updateFunction, int priority,
                                const std::string& name) {
    // A quick way out without the lock; the check that counts is the one repeated under it.
    if (!mRunning.load()) {
        return;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    // Stop may have begun while this call waited for the lock; a job
    // registered now would never be asked to stop.
    if (!mRunning.load()) {
        return;
    }
    // The cleaner is created with the first job, under the lock, so there is only one. The flag is
    // set last: if creation throws, no job has been registered and the next call tries again.
    if (!mCleanerStarted) {
        mCleanerThread = CreateThreadWithRetry(
            [this] { CleanerThread(); },
            "ThreadHandler: Cannot create CleanerThread, retrying. Retries remaining: ",
            "ThreadHandler: CleanerThread creation failed");
        (void)pthread_setname_np(mCleanerThread.native_handle(), "thCleaner");
        mCleanerStarted = true;
    }
    const std::uint32_t id = GetNewThreadId();
    auto worker = std::make_shared<ThreadWorker>(id, std::move(function), std::move(stopFunction),
                                                 std::move(updateFunction), priority, name, *this);
    // Registered before the start, so that the cleaner finds the entry even for a job that ends at
    // once. Such a job waits in ThreadCompleted until this call releases the lock.
    mThreads.emplace(id, worker);
    try {
        worker->Start();
    } catch (...) {
        // A job without a thread would never complete; keeping it would make
        // Stop wait for it.
        mThreads.erase(id);
        mUsedThreadIds.erase(id);
        throw;
    }
}

void ThreadHandler::StartThread(std::function<void()> function, const std::string& name) {
    StartThread(std::move(function), nullptr, nullptr, 0, name);
}

void ThreadHandler::StartThread(std::function<void()> function, int priority,
                                const std::string& name) {
    StartThread(std::move(function), nullptr, nullptr, priority, name);
}

void ThreadHandler::StartThread(std::function<void()> function,
                                std::function<void()> stopFunction) {
    StartThread(std::move(function), std::move(stopFunction), nullptr, 0, std::string());
}

void ThreadHandler::StartThread(std::function<void()> function,
                                std::function<void()> stopFunction,
                                std::function<void()> updateFunction, const std::string& name) {
    StartThread(std::move(function), std::move(stopFunction), std::move(updateFunction), 0, name);
}

void ThreadHandler::Stop() {
    if (!mRunning.load()) {
        return;
    }
    bool fromJob = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // The exchange lets one caller through. A second caller returns here at once, without
        // waiting for the jobs.
        if (!mRunning.exchange(false)) {
            return;  // another thread stopped first
        }
        for (auto& entry : mThreads) {
            fromJob = fromJob || entry.second->RunsOnThisThread();
            entry.second->Stop();
        }
    }
    mCondition.notify_one();
    // Can be read without the lock: StartThread changes the flag only while mRunning is true, and
    // that ended under the lock above. Without a cleaner there was no job to wait for.
    if (!mCleanerStarted) {
        return;
    }
    if (fromJob) {
        // The cleaner cannot end before this job has returned: wait for the
        // others only.
        std::unique_lock<std::mutex> lock(mMutex);
        // With three jobs of which one calls Stop, this waits until the other two are joined. The
        // wait releases mMutex, which the cleaner needs to join them.
        mJoinedCondition.wait(lock, [this] { return PendingJobCount(true) == 0; });
        return;
    }
    if (mCleanerThread.joinable()) {
        mCleanerThread.join();
    } else {
        LUMOLogging::LogError("ThreadHandler: Cleaner thread not joinable");
    }
}

void ThreadHandler::UpdateThreads() {
    // Held for the whole loop so that no worker is removed meanwhile; a slow update function
    // therefore delays starts, completions and Stop.
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto& entry : mThreads) {
        entry.second->Update();
    }
}

std::size_t ThreadHandler::ThreadCount() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mThreads.size();
}

void ThreadHandler::ThreadCompleted(unsigned int threadId) {
    std::unique_lock<std::mutex> lock(mMutex);
    mCompletedThreadIds.push(threadId);
    // Set in the same locked section as the queue entry, so a cleaner that sees the flag also
    // finds the id. After the next call this thread holds mMutex until it ends and must not enter
    // the handler again.
    mThreadCompleted.store(true);
    // The lock is released and the cleaner woken only once this thread has
    // ended completely, so the cleaner never waits in join.
    std::notify_all_at_thread_exit(mCondition, std::move(lock));
}

void ThreadHandler::CleanerThread() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // Stopping alone is not enough to leave: jobs still running must be joined first. The
            // lock is dropped before the two calls below because they take it themselves.
            if (!mRunning.load() && PendingJobCount(false) == 0) {
                return;
            }
        }
        WaitForThreadCompletion();
        CleanCompletedThreads();
    }
}

void ThreadHandler::WaitForThreadCompletion() {
    std::unique_lock<std::mutex> lock(mMutex);
    if (mRunning.load()) {
        mCondition.wait(lock, [this] { return mThreadCompleted.load() || !mRunning.load(); });
        // Cleared before the queue is drained. A job completing in between sets it again, which at
        // worst costs one extra pass over an empty queue.
        mThreadCompleted.store(false);
        return;
    }
    // After Stop the wait condition above would hold at once, so the cleaner polls instead, giving
    // jobs a chance to take the lock and report.
    lock.unlock();
    std::this_thread::yield();
}

void ThreadHandler::CleanCompletedThreads() {
    // Destroyed after the lock is released: a job's functions may hold
    // objects whose destructors do real work.
    std::vector<std::shared_ptr<ThreadWorker>> finished;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Empties the whole queue, since several completions may have set the flag only once.
        while (!mCompletedThreadIds.empty()) {
            const std::uint32_t id = mCompletedThreadIds.front();
            mCompletedThreadIds.pop();
            const auto found = mThreads.find(id);
            if (found == mThreads.end()) {
                LUMOLogging::LogError(LUMOLogEntry("ThreadHandler: threadId ")
                                      << static_cast<unsigned int>(id) << " not found from mThreads");
                continue;
            }
            if (!found->second->Join()) {
                LUMOLogging::LogError(LUMOLogEntry("ThreadHandler: ThreadWorker with threadId: ")
                                      << static_cast<unsigned int>(id) << " not joinable.");
                continue;
            }
            finished.push_back(std::move(found->second));
            mThreads.erase(found);
            mUsedThreadIds.erase(id);
        }
    }
    if (!finished.empty()) {
        mJoinedCondition.notify_all();
    }
}

// Caller holds mMutex. After 4294967295 the count goes on at 1, so 0 is not handed out, and ids
// still in use are skipped: with 1 and 2 taken, the next is 3.
unsigned int ThreadHandler::GetNewThreadId() {
    do {
        mLastThreadId = (mLastThreadId == std::numeric_limits<std::uint32_t>::max())
                            ? 1u
                            : mLastThreadId + 1;
    } while (mUsedThreadIds.count(mLastThreadId) != 0);
    mUsedThreadIds.insert(mLastThreadId);
    return mLastThreadId;
}

std::size_t ThreadHandler::PendingJobCount(bool excludeCallingThread) const {
    std::size_t count = 0;
    for (const auto& entry : mThreads) {
        // A joined worker, or one whose thread was not created, is not counted, so Stop does not
        // wait for it.
        if (entry.second->IsJoinable() &&
            !(excludeCallingThread && entry.second->RunsOnThisThread())) {
            ++count;
        }
    }
    return count;
}

}  // namespace thread_handler
