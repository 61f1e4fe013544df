#include "tolmutil/KeyedTaskExecutor.h"

#include "ExecutorWorker.h"

#include <algorithm>

namespace tolmutil {

namespace {
const char* const kKeyedSource = "Jorrin/JorrinKit/src/KeyedTaskExecutor";
using KeyedMark = WorkerMark<KeyedTaskExecutor>;
}  // namespace

constexpr std::size_t KeyedTaskExecutor::DEFAULT_WORKERS;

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

void KeyedTaskExecutor::State::add(const std::string& key, Task&& task) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto& queue = queues[key];
        queue.push_back(std::move(task));
        if (queue.size() == 1 && runningKeys.count(key) == 0) {
            ready.push_back(key);
        }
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

KeyedTaskExecutor::KeyedTaskExecutor(const std::string& name, std::unique_ptr<ILogger> logger, std::size_t workers)
    : m_state(std::make_shared<State>()), m_name(name), m_workers(std::max<std::size_t>(workers, 1)) {
    m_state->logger = std::move(logger);
}

KeyedTaskExecutor::~KeyedTaskExecutor() {
    if (onWorker()) {
        // Dropped by one of its own tasks: that worker cannot join itself.
        // The workers leave their loops on the state they share.
        m_state->halt();
        for (auto& thread : m_threads) {
            if (thread.joinable()) {
                thread.detach();
            }
        }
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
        // workers still in their loops go on.
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->running = true;
        return;
    }
    std::lock_guard<std::mutex> control(m_controlMutex);
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        if (m_state->running) {
            return;
        }
    }
    // Workers stopped from one of their own tasks, winding down: they end
    // once those tasks return, so no key ever runs on two workers at once.
    for (auto& thread : m_threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    m_threads.clear();
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->running = true;
    }
    for (std::size_t i = 0; i < m_workers; ++i) {
        m_threads.emplace_back([state = m_state] { runLoop(state); });
        nameWorkerThread(m_threads.back(), m_name, m_state->logger.get());
    }
}

void KeyedTaskExecutor::stop() {
    if (onWorker()) {
        // Cannot join itself: the workers leave their loops after their
        // tasks.
        m_state->halt();
        return;
    }
    std::lock_guard<std::mutex> control(m_controlMutex);
    m_state->halt();
    for (auto& thread : m_threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    m_threads.clear();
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
    while (state->running) {
        state->condition.wait(lock, [&] { return !state->ready.empty() || !state->running; });
        if (!state->running) {
            break;  // queued tasks wait for the next start()
        }
        const std::string key = std::move(state->ready.front());
        state->ready.pop_front();
        auto queue = state->queues.find(key);
        {
            Task task = std::move(queue->second.front());
            queue->second.pop_front();
            state->runningKeys.insert(key);
            lock.unlock();
            runReportingFailure(task, logger, kKeyedSource, __LINE__, TaskTrace::Off);
            // The finished task goes here, without the lock: its destructor
            // may add to this executor, or even drop the executor itself.
        }
        lock.lock();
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
}

}  // namespace tolmutil
