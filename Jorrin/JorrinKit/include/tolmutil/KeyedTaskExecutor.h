#ifndef TOLMUTIL_KEYEDTASKEXECUTOR_H
#define TOLMUTIL_KEYEDTASKEXECUTOR_H

// Runs tasks on a pool of worker threads that it owns from start() to
// stop(), in order per key: the tasks added under one key run one at a time,
// in the order added; tasks of different keys run side by side. The pool
// keeps its base count of workers while idle; when a key has a task ready
// and no worker is free to take it, it starts one more, up to its cap, and a
// worker beyond the base count ends once it finds no key ready. So a task
// that blocks holds back only the later tasks of its own key, as long as
// fewer keys than the cap block at once. The Tolm client keys its REST
// requests by server: a stalled server holds no other server's requests.
//
// Every operation may be called from any thread, also from a task running on
// the executor (stop() from a task returns at once; the workers end once
// their tasks return). Tasks added through ITaskExecutor::add go under the
// empty key. Exceptions from a task are logged at error level, or written to
// standard error when there is no logger or it does not take errors, and
// the worker goes on.
//
// A thread the system refuses is logged and tried again at the next add()
// of any key and at the next start(), and, while some worker lives, by an
// idle worker every THREAD_RETRY_INTERVAL: so queued work always gets a
// worker once threads can be made again, and the pool gets back to its base.

#include "tolmutil/ILogger.h"
#include "tolmutil/ITaskExecutor.h"
#include "tolmutil/TolmUtilExport.h"

#include <chrono>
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
    // The workers of an idle executor made without a count.
    static constexpr std::size_t DEFAULT_WORKERS = 4;
    // The most workers of an executor made without a cap: the servers of one
    // process are few, so each of them may stall at once without holding a
    // healthy one.
    static constexpr std::size_t DEFAULT_MAX_WORKERS = 16;
    // How often an idle worker tries again to start the workers the system
    // refused.
    static constexpr std::chrono::milliseconds THREAD_RETRY_INTERVAL{1000};

    // logger may be empty; workers is at least 1, maxWorkers at least
    // workers. The executor does not start.
    KeyedTaskExecutor(const std::string& name, std::unique_ptr<ILogger> logger,
                      std::size_t workers = DEFAULT_WORKERS, std::size_t maxWorkers = DEFAULT_MAX_WORKERS);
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
    // Starts the base count of workers (named after the executor, cut to 15
    // characters), and more for the keys ready beyond them. Workers still
    // finishing their tasks after a stop() from a task go on with the pool.
    void start() override;
    // Lets the running tasks finish and joins every worker; queued tasks stay
    // for a later start(). From a task of this executor it returns at once,
    // and a start() from a task while another thread is in stop() does
    // nothing.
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
    struct State : std::enable_shared_from_this<State> {
        State(std::string name, std::unique_ptr<ILogger> logger, std::size_t baseWorkers, std::size_t maxWorkers);

        // Guards everything below but the constants.
        std::mutex mutex;
        std::condition_variable condition;
        // The queued tasks of each key that has some.
        std::map<std::string, std::deque<Task>> queues;
        // Keys with queued tasks and none running, in the order they became
        // so; a key is here exactly when its queue is not empty and it is
        // not in `runningKeys`.
        std::deque<std::string> ready;
        // Keys whose task a worker runs.
        std::set<std::string> runningKeys;
        bool running = false;
        // A stop() from outside the pool is joining the workers: a start()
        // from one of their tasks must not keep them.
        bool joining = false;
        // The workers in their loops, and those of them not running a task
        // (waiting for a key, or just started).
        std::size_t live = 0;
        std::size_t idle = 0;
        // The threads of the workers in their loops, and of those that left
        // their loops since the last grow() or stop(), which join them.
        std::vector<std::thread> threads;
        std::vector<std::thread> ended;
        // Thread creations refused since a worker last started: while there
        // are any, idle workers wake every THREAD_RETRY_INTERVAL to try again.
        std::size_t refusals = 0;
        // Handed to the process's retry thread: refused its only worker, no
        // worker lives to try again, and no add() may come.
        bool retrying = false;
        const std::string name;
        const std::unique_ptr<ILogger> logger;
        const std::size_t baseWorkers;
        const std::size_t maxWorkers;

        void add(const std::string& key, Task&& task);
        // Clears running and wakes every worker, so that each leaves its
        // loop once its task returns.
        void halt();
        // Under mutex: joins the workers that left their loops; while
        // running, starts workers until there are the base count, and as
        // long as more keys are ready than workers are idle, up to the cap.
        void grow();
        // Under mutex, while running: starts one worker; false when the
        // system has no thread to spare (the first refusal of a run of them
        // is logged at error, the worker that ends the run at info).
        bool startWorker();
        // From the process's retry thread, not under mutex: grow() while
        // running; true once nothing is left to try (a worker lives, or the
        // executor stopped), which clears retrying.
        bool retry();
        // Under mutex, on a worker leaving its loop: hands over its thread,
        // to be joined by the next grow() or stop(). The worker takes the
        // mutex no more.
        void leave();
    };
    class Lane;

    static void runLoop(const std::shared_ptr<State>& state);

    std::shared_ptr<State> m_state;
    // Serialises start() and stop() from outside the pool; taken before
    // m_state->mutex.
    std::mutex m_controlMutex;
};

}  // namespace tolmutil

#endif
