/*
 * Runs one job on a thread of its own. Start creates the thread and then sets priority and name on
 * it from outside; the new thread runs Execute, which calls the work function and afterwards
 * reports the worker's id to the observer. Stop and Update run their functions on the caller's
 * thread, so these may overlap with the work function. After a successful Start, Join has to come
 * before destruction, because destroying a std::thread that is still joinable terminates the
 * process.
 */
#include "thread_handler/ThreadWorker.h"

#include "lumo_logging/LUMOLogging.h"

#include <pthread.h>

#include <chrono>
#include <system_error>

namespace thread_handler {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

namespace {

constexpr int kCreationAttempts = 5;
constexpr std::chrono::milliseconds kCreationRetryDelay(200);

}  // namespace

std::thread CreateThreadWithRetry(const std::function<void()>& body, const char* retryText,
                                  const char* failureText) {
    for (int attempt = 1;; ++attempt) {
        try {
            return std::thread(body);
        } catch (const std::system_error&) {
            if (attempt == kCreationAttempts) {
                LUMOLogging::LogError(failureText);
                throw;
            }
            // Logs 4 after the first refusal and 1 after the fourth; the fifth has already thrown
            // above.
            LUMOLogging::LogError(LUMOLogEntry(retryText) << (kCreationAttempts - attempt));
            // sleep_for resumes after a signal for the rest of the time.
            std::this_thread::sleep_for(kCreationRetryDelay);
        }
    }
}

ThreadWorker::ThreadWorker(unsigned int threadId, std::function<void()> function,
                           std::function<void()> stopFunction,
                           std::function<void()> updateFunction, int priority, std::string name,
                           ThreadStatusObserverIf& observer)
    : mFunction(std::move(function)),
      mStopFunction(std::move(stopFunction)),
      mUpdateFunction(std::move(updateFunction)),
      mObserver(observer),
      mThreadId(threadId),
      mPriority(priority),
      mName(std::move(name)) {}

ThreadWorker::~ThreadWorker() = default;

void ThreadWorker::Start() {
    mThread = CreateThreadWithRetry([this] { Execute(); },
                                    "ThreadWorker: Cannot create new thread, retrying. Retries remaining: ",
                                    "ThreadWorker: Thread creation failed");
    // The handle stays valid until the join, even if the job has already returned. The job may
    // therefore run briefly with the inherited priority and name.
    const pthread_t handle = mThread.native_handle();
    if (mPriority != 0) {
        int policy = 0;
        sched_param param{};
        if (pthread_getschedparam(handle, &policy, &param) == 0) {
            // The policy just read is passed back unchanged; only the priority differs.
            param.sched_priority = mPriority;
            // Refused for a priority the policy does not allow; the thread
            // then keeps the inherited one.
            (void)pthread_setschedparam(handle, policy, &param);
        }
    }
    if (!mName.empty()) {
        // The system refuses names over 15 characters; the thread then keeps
        // the name it inherited.
        (void)pthread_setname_np(handle, mName.c_str());
    }
}

void ThreadWorker::Execute() {
    // The work function must not let an exception out: leaving a std::thread's function that way
    // terminates the process.
    mFunction();
    // The thread is still joinable here, so the observer must not call Join from inside this call:
    // the thread would be joining itself.
    mObserver.ThreadCompleted(mThreadId);
}

void ThreadWorker::Stop() {
    if (mStopFunction) {
        mStopFunction();
    }
}

void ThreadWorker::Update() {
    if (mUpdateFunction) {
        mUpdateFunction();
    }
}

bool ThreadWorker::Join() {
    // Covers a worker never started and one already joined.
    if (!mThread.joinable()) {
        return false;
    }
    mThread.join();
    return true;
}

}  // namespace thread_handler
