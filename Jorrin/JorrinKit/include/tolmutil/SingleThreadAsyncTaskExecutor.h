#ifndef TOLMUTIL_SINGLETHREADASYNCTASKEXECUTOR_H
#define TOLMUTIL_SINGLETHREADASYNCTASKEXECUTOR_H

// Queues tasks and runs them one at a time, in the order added, on one named
// worker thread that it owns from start() to stop().
//
// Every operation may be called from any thread, also from a task running on
// the executor: a task may add tasks, and stop() from a task ends the worker
// once that task returns. The last owner may even drop the executor from one
// of its own tasks: the worker then ends by itself. Exceptions from a task
// are logged at error level, or written to standard error when there is no
// logger or it does not take errors, and the worker goes on.

#include "tolmutil/ILogger.h"
#include "tolmutil/ITaskExecutor.h"
#include "tolmutil/TolmUtilExport.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tolmutil {

class TOLMUTIL_EXPORT SingleThreadAsyncTaskExecutor : public ITaskExecutor {
public:
    // Runs under the queue's lock on the adding thread, after each add, with
    // the queue and whether the executor runs. It may change the queue but
    // must not call the executor.
    using PostAddHandler = std::function<void(std::deque<Task>&, bool)>;

    // logger may be empty. The executor does not start.
    SingleThreadAsyncTaskExecutor(const std::string& name, std::unique_ptr<ILogger> logger);
    // stopAndClear(); the queued tasks are destroyed unrun.
    ~SingleThreadAsyncTaskExecutor() override;
    SingleThreadAsyncTaskExecutor(const SingleThreadAsyncTaskExecutor&) = delete;
    SingleThreadAsyncTaskExecutor& operator=(const SingleThreadAsyncTaskExecutor&) = delete;

    void setPostAddHandler(const PostAddHandler& handler);

    using ITaskExecutor::add;
    // Queues the task, also before start() and after stop().
    void add(Task&& task) override;
    // Starts the worker (named after the executor, cut to 15 characters).
    // When the system refuses the thread: logged, std::system_error, and
    // still stopped, so that a later start() tries again.
    void start() override;
    // Lets the running task finish and joins the worker; queued tasks stay
    // for a later start(). From a task of this executor it returns at once
    // and the worker ends after that task; a start() from a task while
    // another thread is in stop() does nothing.
    void stop() override;
    // Destroys the queued tasks unrun, only while stopped.
    void clear() override;
    void stopAndClear() override;
    // The worker's body; only for the thread that start() creates.
    void run();
    // Whether the calling thread is this executor's worker, i.e. the caller
    // is one of its tasks: waiting there for a task queued behind it would
    // wait for nothing.
    bool onWorker() const;

private:
    // What the worker needs, shared with it, so that a worker whose executor
    // went away (dropped by one of its own tasks) still has its queue, lock
    // and logger while it winds down.
    struct State {
        // Guards tasks, running, joining and postAddHandler.
        std::mutex mutex;
        std::condition_variable condition;
        std::deque<Task> tasks;
        bool running = false;
        // A stop() from outside is joining the worker: a start() from its
        // task must not keep it (that stop would wait for ever).
        bool joining = false;
        PostAddHandler postAddHandler;
        std::unique_ptr<ILogger> logger;
    };

    static void runLoop(const std::shared_ptr<State>& state);

    std::shared_ptr<State> m_state;
    // Serialises start() and stop() around m_thread; taken before
    // m_state->mutex, never by the worker while it runs a task of its own
    // executor's stop() (that path needs no thread handling).
    std::mutex m_controlMutex;
    std::thread m_thread;
    std::string m_name;
};

}  // namespace tolmutil

#endif
