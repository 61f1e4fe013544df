#ifndef TOLMUTIL_KEYEDTASKEXECUTOR_H
#define TOLMUTIL_KEYEDTASKEXECUTOR_H

// Runs tasks on a small pool of worker threads that it owns from start() to
// stop(), in order per key: the tasks added under one key run one at a time,
// in the order added; tasks of different keys run side by side, as many at
// once as there are workers. So a task that blocks holds back only the later
// tasks of its own key, as long as fewer keys than workers block at once.
// The Tolm client keys its REST requests by server: a stalled server holds
// no other server's requests.
//
// Every operation may be called from any thread, also from a task running on
// the executor (stop() from a task returns at once; the workers end once
// their tasks return). Tasks added through ITaskExecutor::add go under the
// empty key. Exceptions from a task are logged at error level, or written to
// standard error when there is no logger or it does not take errors, and
// the worker goes on.

#include "tolmutil/ILogger.h"
#include "tolmutil/ITaskExecutor.h"
#include "tolmutil/TolmUtilExport.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tolmutil {

class TOLMUTIL_EXPORT KeyedTaskExecutor : public ITaskExecutor {
public:
    // The workers of an executor made without a count: enough for the few
    // servers of one process to stall at once without holding a healthy one.
    static constexpr std::size_t DEFAULT_WORKERS = 4;

    // logger may be empty; workers is at least 1. The executor does not start.
    KeyedTaskExecutor(const std::string& name, std::unique_ptr<ILogger> logger,
                      std::size_t workers = DEFAULT_WORKERS);
    // stopAndClear(); the queued tasks are destroyed unrun.
    ~KeyedTaskExecutor() override;
    KeyedTaskExecutor(const KeyedTaskExecutor&) = delete;
    KeyedTaskExecutor& operator=(const KeyedTaskExecutor&) = delete;

    using ITaskExecutor::add;
    // Queues the task under the empty key, also before start() and after
    // stop().
    void add(Task&& task) override;
    // Queues the task under key.
    void add(const std::string& key, Task&& task);
    // An executor whose add() queues under key here. Its start(), stop(),
    // clear() and stopAndClear() do nothing: the pool is started and stopped
    // as a whole by its owner. It may outlive this executor; what it adds
    // then never runs.
    std::shared_ptr<ITaskExecutor> forKey(const std::string& key);
    // Starts the workers (named after the executor, cut to 15 characters).
    void start() override;
    // Lets the running tasks finish and joins the workers; queued tasks stay
    // for a later start(). From a task of this executor it returns at once.
    void stop() override;
    // Destroys the queued tasks unrun, only while stopped.
    void clear() override;
    void stopAndClear() override;
    // Whether the calling thread is one of this executor's workers.
    bool onWorker() const;

    // The executor's lane for key when executor is a KeyedTaskExecutor, else
    // executor itself.
    static std::shared_ptr<ITaskExecutor> laneOf(const std::shared_ptr<ITaskExecutor>& executor,
                                                 const std::string& key);

private:
    // What the workers need, shared with them and with the lanes, so that
    // workers whose executor went away still have their queues while they
    // wind down.
    struct State {
        // Guards everything below.
        std::mutex mutex;
        std::condition_variable condition;
        // The queued tasks of each key that has some.
        std::map<std::string, std::deque<Task>> queues;
        // Keys with queued tasks and none running, in the order they became
        // so; a key is here exactly when its queue is not empty and it is
        // not in `running`.
        std::deque<std::string> ready;
        // Keys whose task a worker runs.
        std::set<std::string> runningKeys;
        bool running = false;
        std::unique_ptr<ILogger> logger;

        void add(const std::string& key, Task&& task);
        // Clears running and wakes every worker, so that each leaves its
        // loop once its task returns.
        void halt();
    };
    class Lane;

    static void runLoop(const std::shared_ptr<State>& state);

    std::shared_ptr<State> m_state;
    // Serialises start() and stop() around m_threads; taken before
    // m_state->mutex.
    std::mutex m_controlMutex;
    std::vector<std::thread> m_threads;
    std::string m_name;
    std::size_t m_workers;
};

}  // namespace tolmutil

#endif
