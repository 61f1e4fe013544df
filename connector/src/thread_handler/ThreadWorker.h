#ifndef THREAD_HANDLER_THREADWORKER_H
#define THREAD_HANDLER_THREADWORKER_H

#include "thread_handler/ThreadStatusObserverIf.h"

#include <functional>
#include <string>
#include <thread>

namespace thread_handler {

// One job of the ThreadHandler and the thread that runs it. Created only by
// the handler, which calls every member under its own mutex; the worker has
// no lock of its own.
class ThreadWorker {
public:
    ThreadWorker(unsigned int threadId, std::function<void()> function,
                 std::function<void()> stopFunction, std::function<void()> updateFunction,
                 int priority, std::string name, ThreadStatusObserverIf& observer);
    virtual ~ThreadWorker();
    ThreadWorker(const ThreadWorker&) = delete;
    ThreadWorker& operator=(const ThreadWorker&) = delete;

    // Creates the thread; throws std::system_error after five refusals.
    void Start();
    // Calls the stop function, if any.
    void Stop();
    // Calls the update function, if any.
    void Update();
    // Joins the thread if it is joinable.
    bool Join();

    bool IsJoinable() const { return mThread.joinable(); }
    bool RunsOnThisThread() const { return mThread.get_id() == std::this_thread::get_id(); }

private:
    void Execute();

    std::function<void()> mFunction;
    std::function<void()> mStopFunction;
    std::function<void()> mUpdateFunction;
    ThreadStatusObserverIf& mObserver;
    std::thread mThread;
    unsigned int mThreadId;
    int mPriority;
    std::string mName;
};

// Creates a thread running `body`. A refusal by the system is retried four
// times, 200 ms apart, each retry logged with `retryText` and the number of
// attempts left; the fifth refusal logs `failureText` and throws.
std::thread CreateThreadWithRetry(const std::function<void()>& body, const char* retryText,
                                  const char* failureText);

}  // namespace thread_handler

#endif
