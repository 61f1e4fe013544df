#include "tolmutil/KeyedTaskExecutor.h"

#include "ExecutorWorker.h"

#include "tolmutil/WorkerThread.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace tolmutil {

namespace {
const char* const kKeyedSource = "Jorrin/JorrinKit/src/KeyedTaskExecutor";
using KeyedMark = WorkerMark<KeyedTaskExecutor>;

// One thread of the process that tries again for the executors left with no
// worker at all: no idle worker is there to try, and no add() may come. It
// is made at the first executor's construction, while threads are plenty,
// and at a refusal while it is missing. It is never destroyed (so an
// executor destroyed at exit, or a retry running then, finds it whole) and
// holds each executor weakly; it sleeps while there is nothing to try.
class RetryThread {
public:
    static RetryThread& instance() {
        static RetryThread* const retry = new RetryThread;
        return *retry;
    }
    // Whether the thread runs; makes it when it does not.
    bool ensure() {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_made) {
            return true;
        }
        try {
            std::thread thread = makeWorkerThread([this] { run(); });
            nameWorkerThread(thread, "keyedRetry", nullptr);
            thread.detach();
        } catch (const std::system_error&) {
            return false;
        }
        m_made = true;
        return true;
    }
    // attempt() runs every THREAD_RETRY_INTERVAL until it answers true
    // (nothing left to try). It is called without this object's lock.
    void watch(std::function<bool()> attempt) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_attempts.push_back(std::move(attempt));
        }
        m_condition.notify_one();
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_condition.wait(lock, [this] { return !m_attempts.empty(); });
            m_condition.wait_for(lock, KeyedTaskExecutor::THREAD_RETRY_INTERVAL);
            std::vector<std::function<bool()>> attempts;
            attempts.swap(m_attempts);
            lock.unlock();
            for (auto it = attempts.begin(); it != attempts.end();) {
                it = (*it)() ? attempts.erase(it) : std::next(it);
            }
            lock.lock();
            for (auto& attempt : attempts) {
                m_attempts.push_back(std::move(attempt));
            }
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::vector<std::function<bool()>> m_attempts;
    bool m_made = false;
};
}  // namespace

constexpr std::size_t KeyedTaskExecutor::DEFAULT_WORKERS;
constexpr std::size_t KeyedTaskExecutor::DEFAULT_MAX_WORKERS;
constexpr std::chrono::milliseconds KeyedTaskExecutor::THREAD_RETRY_INTERVAL;

class KeyedTaskExecutor::Lane : public ITaskExecutor {
public:
    Lane(std::shared_ptr<State> state, std::string key) : m_state(std::move(state)), m_key(std::move(key)) {}
    using ITaskExecutor::add;
    void add(Task&& task) override { m_state->add(m_key, std::move(task)); }
    void start() override {}
    void stop() override {}
    void clear() override {}
    void stopAndClear() override {}

private:
    std::shared_ptr<State> m_state;
    std::string m_key;
};

KeyedTaskExecutor::State::State(std::string name, std::unique_ptr<ILogger> logger, std::size_t baseWorkers,
                                std::size_t maxWorkers)
    : name(std::move(name)),
      logger(std::move(logger)),
      baseWorkers(std::max<std::size_t>(baseWorkers, 1)),
      maxWorkers(std::max(maxWorkers, this->baseWorkers)) {}

void KeyedTaskExecutor::State::add(const std::string& key, Task&& task) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto& queue = queues[key];
        queue.push_back(std::move(task));
        if (queue.size() == 1 && runningKeys.count(key) == 0) {
            ready.push_back(key);
        }
        // Every add, not only one that makes its key ready: a worker the
        // system refused before is tried again here, also when this key was
        // ready already and waits for exactly that worker.
        grow();
    }
    condition.notify_one();
}

void KeyedTaskExecutor::State::halt() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        running = false;
    }
    condition.notify_all();
}

void KeyedTaskExecutor::State::grow() {
    // Workers that left their loops hold their threads until they are
    // joined: joined first, so that the threads of the process stay within
    // the cap however often workers come and go. Each has let go of the
    // mutex for good, so it ends without waiting for the caller.
    for (auto& thread : ended) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    ended.clear();
    // A key ready beyond the idle workers would wait for a busy one, which a
    // slow server may hold for as long as its exchange lasts.
    while (running && live < maxWorkers && (live < baseWorkers || ready.size() > idle)) {
        if (!startWorker()) {
            return;
        }
    }
    if (running) {
        refusals = 0;  // no worker is missing any more
    }
}

bool KeyedTaskExecutor::State::startWorker() {
    try {
        // It waits for the mutex the caller holds before it looks at anything.
        threads.push_back(makeWorkerThread([self = shared_from_this()] { runLoop(self); }));
    } catch (const std::system_error& e) {
        // The ready keys wait for a worker that is running already, or for
        // the next add(), start() or retry of an idle worker. Logged once a
        // run of refusals, as every add() tries again.
        if (refusals++ == 0 && logger != nullptr && logger->isError()) {
            logger->error(std::string("could not start a worker, trying again later: ") + e.what());
        }
        if (live == 0 && !retrying && RetryThread::instance().ensure()) {
            retrying = true;
            RetryThread::instance().watch([weak = std::weak_ptr<State>(shared_from_this())] {
                auto state = weak.lock();
                return !state || state->retry();
            });
        }
        return false;
    }
    if (refusals != 0) {
        if (logger != nullptr && logger->isInfo()) {
            logger->info("started a worker again after " + std::to_string(refusals) + " refused");
        }
        refusals = 0;
    }
    nameWorkerThread(threads.back(), name, logger.get());
    ++live;
    ++idle;
    return true;
}

bool KeyedTaskExecutor::State::retry() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (running) {
            grow();
            if (live == 0) {
                return false;
            }
        }
        retrying = false;
    }
    condition.notify_all();
    return true;
}

void KeyedTaskExecutor::State::leave() {
    --live;
    --idle;
    // Not found when stop() has taken the threads to join them, or when the
    // executor, dropped by a task, detached them.
    const auto self = std::find_if(threads.begin(), threads.end(),
                                   [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
    if (self != threads.end()) {
        ended.push_back(std::move(*self));
        threads.erase(self);
    }
}

KeyedTaskExecutor::KeyedTaskExecutor(const std::string& name, std::unique_ptr<ILogger> logger, std::size_t workers,
                                     std::size_t maxWorkers)
    : m_state(std::make_shared<State>(name, std::move(logger), workers, maxWorkers)) {
    RetryThread::instance().ensure();  // while threads are plenty
}

KeyedTaskExecutor::~KeyedTaskExecutor() {
    if (onWorker()) {
        // Dropped by one of its own tasks: that worker cannot join itself.
        // The workers leave their loops on the state they share, and no new
        // one starts once it no longer runs.
        {
            std::lock_guard<std::mutex> lock(m_state->mutex);
            m_state->running = false;
            for (auto& thread : m_state->threads) {
                if (thread.joinable()) {
                    thread.detach();
                }
            }
            for (auto& thread : m_state->ended) {
                if (thread.joinable()) {
                    thread.detach();
                }
            }
            m_state->ended.clear();
        }
        m_state->condition.notify_all();
    } else {
        stop();
    }
    clear();
}

bool KeyedTaskExecutor::onWorker() const { return KeyedMark::isWorkerOf(m_state.get()); }

void KeyedTaskExecutor::add(Task&& task) { m_state->add(std::string(), std::move(task)); }

void KeyedTaskExecutor::add(const std::string& key, Task&& task) { m_state->add(key, std::move(task)); }

std::shared_ptr<ITaskExecutor> KeyedTaskExecutor::forKey(const std::string& key) {
    return std::make_shared<Lane>(m_state, key);
}

std::shared_ptr<ITaskExecutor> KeyedTaskExecutor::laneOf(const std::shared_ptr<ITaskExecutor>& executor,
                                                          const std::string& key) {
    if (auto keyed = std::dynamic_pointer_cast<KeyedTaskExecutor>(executor)) {
        return keyed->forKey(key);
    }
    return executor;
}

void KeyedTaskExecutor::start() {
    if (onWorker()) {
        // A task that stopped its own executor and starts it again: the
        // workers still in their loops go on, and new ones stand in for
        // those that left. Unless another thread's stop() is joining them.
        std::lock_guard<std::mutex> lock(m_state->mutex);
        if (!m_state->joining) {
            m_state->running = true;
            m_state->grow();
        }
        return;
    }
    std::lock_guard<std::mutex> control(m_controlMutex);
    {
        // Workers stopped from one of their own tasks and still running
        // them go on once those return: each key stays on one worker at a
        // time, as runningKeys holds it out of the ready ones.
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->running = true;
        m_state->grow();
    }
    m_state->condition.notify_all();
}

void KeyedTaskExecutor::stop() {
    if (onWorker()) {
        // Cannot join itself: the workers leave their loops after their
        // tasks.
        m_state->halt();
        return;
    }
    std::lock_guard<std::mutex> control(m_controlMutex);
    std::vector<std::thread> workers;
    {
        // Once running is cleared no worker starts, so these are all of
        // them.
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->running = false;
        m_state->joining = true;
        workers.swap(m_state->threads);
        for (auto& thread : m_state->ended) {
            workers.push_back(std::move(thread));
        }
        m_state->ended.clear();
    }
    m_state->condition.notify_all();
    for (auto& thread : workers) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->joining = false;
}

void KeyedTaskExecutor::clear() {
    std::map<std::string, std::deque<Task>> dropped;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        if (m_state->running) {
            return;
        }
        dropped.swap(m_state->queues);
        m_state->ready.clear();
    }
    // Destroyed outside the lock: a task's captures may add to this executor
    // as they go.
}

void KeyedTaskExecutor::stopAndClear() {
    stop();
    clear();
}

void KeyedTaskExecutor::runLoop(const std::shared_ptr<State>& state) {
    const KeyedMark::Scope mark(state.get());
    ILogger* logger = state->logger.get();
    std::unique_lock<std::mutex> lock(state->mutex);
    while (state->running) {  // once cleared, queued tasks wait for the next start()
        if (state->ready.empty()) {
            if (state->live > state->baseWorkers) {
                break;  // beyond the idle pool
            }
            if (state->refusals == 0) {
                state->condition.wait(lock);
            } else {
                // Workers the system refused are made up from here too, so
                // the pool returns to its base without waiting for an add().
                state->condition.wait_for(lock, THREAD_RETRY_INTERVAL);
                state->grow();
            }
            continue;
        }
        const std::string key = std::move(state->ready.front());
        state->ready.pop_front();
        --state->idle;
        auto queue = state->queues.find(key);
        {
            Task task = std::move(queue->second.front());
            queue->second.pop_front();
            state->runningKeys.insert(key);
            state->grow();
            lock.unlock();
            runReportingFailure(task, logger, kKeyedSource, __LINE__, TaskTrace::Off);
            // The finished task goes here, without the lock: its destructor
            // may add to this executor, or even drop the executor itself.
        }
        lock.lock();
        ++state->idle;
        state->runningKeys.erase(key);
        // The queue may have been cleared meanwhile (a stop from a task, then
        // clear()): look it up afresh.
        queue = state->queues.find(key);
        if (queue != state->queues.end()) {
            if (queue->second.empty()) {
                state->queues.erase(queue);
            } else {
                state->ready.push_back(key);
                state->condition.notify_one();
            }
        }
    }
    state->leave();
}

}  // namespace tolmutil
