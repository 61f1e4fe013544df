#include "tolmutil/SingleThreadAsyncTaskExecutor.h"

#include "StandardStreams.h"

#include <pthread.h>

#include <exception>

#define TOLMUTIL_SOURCE_LOCATION ("Jorrin/JorrinKit/src/SingleThreadAsyncTaskExecutor:" + std::to_string(__LINE__) + " ")

namespace tolmutil {

namespace {
// The state of the executor whose worker this thread is, if any.
thread_local const void* t_workerState = nullptr;
// Linux keeps 15 characters of a thread name.
constexpr std::size_t kThreadNameLength = 15;

// What a task threw never goes unreported: a logger that does not take
// errors (or none at all) leaves the line to the standard error stream.
void reportFailure(ILogger* logger, const std::string& text) {
    if (logger != nullptr && logger->isError()) {
        logger->error(text);
        return;
    }
    reportThrown(text);
}
}  // namespace

SingleThreadAsyncTaskExecutor::SingleThreadAsyncTaskExecutor(const std::string& name, std::unique_ptr<ILogger> logger)
    : m_state(std::make_shared<State>()), m_name(name) {
    m_state->logger = std::move(logger);
}

SingleThreadAsyncTaskExecutor::~SingleThreadAsyncTaskExecutor() {
    if (onWorker()) {
        // Dropped by one of its own tasks: the worker cannot join itself. It
        // leaves its loop when that task returns, on the state it shares.
        {
            std::lock_guard<std::mutex> lock(m_state->mutex);
            m_state->running = false;
        }
        if (m_thread.joinable()) {
            m_thread.detach();
        }
    } else {
        stop();
    }
    clear();
}

bool SingleThreadAsyncTaskExecutor::onWorker() const { return t_workerState == m_state.get(); }

void SingleThreadAsyncTaskExecutor::setPostAddHandler(const PostAddHandler& handler) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->postAddHandler = handler;
}

void SingleThreadAsyncTaskExecutor::add(Task&& task) {
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->tasks.push_back(std::move(task));
        if (m_state->postAddHandler) {
            m_state->postAddHandler(m_state->tasks, m_state->running);
        }
    }
    m_state->condition.notify_one();
}

void SingleThreadAsyncTaskExecutor::start() {
    if (onWorker()) {
        // A task that stopped its own executor and starts it again: the
        // worker it runs on simply goes on.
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
    if (m_thread.joinable()) {
        // A worker stopped from one of its own tasks, winding down: it ends
        // once that task returns, so two workers never run at once.
        m_thread.join();
    }
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->running = true;
    }
    m_thread = std::thread([state = m_state] { runLoop(state); });
    const std::string shortName = m_name.substr(0, kThreadNameLength);
    if (pthread_setname_np(m_thread.native_handle(), shortName.c_str()) != 0 && m_state->logger &&
        m_state->logger->isWarning()) {
        m_state->logger->warning("could not set thread name=" + m_name);
    }
}

void SingleThreadAsyncTaskExecutor::stop() {
    if (onWorker()) {
        // Cannot join itself: the worker leaves its loop after this task.
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->running = false;
        return;
    }
    std::lock_guard<std::mutex> control(m_controlMutex);
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        if (!m_state->running && !m_thread.joinable()) {
            return;
        }
        m_state->running = false;
    }
    m_state->condition.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void SingleThreadAsyncTaskExecutor::clear() {
    std::deque<Task> dropped;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        if (m_state->running) {
            return;
        }
        dropped.swap(m_state->tasks);
    }
    // Destroyed outside the lock: a task's captures may add to this executor
    // as they go.
}

void SingleThreadAsyncTaskExecutor::stopAndClear() {
    stop();
    clear();
}

void SingleThreadAsyncTaskExecutor::run() { runLoop(m_state); }

void SingleThreadAsyncTaskExecutor::runLoop(const std::shared_ptr<State>& state) {
    t_workerState = state.get();
    ILogger* logger = state->logger.get();
    std::unique_lock<std::mutex> lock(state->mutex);
    while (state->running) {
        state->condition.wait(lock, [&] { return !state->tasks.empty() || !state->running; });
        if (!state->running) {
            break;  // queued tasks wait for the next start()
        }
        {
            Task task = std::move(state->tasks.front());
            state->tasks.pop_front();
            lock.unlock();
            try {
                std::string name;
                const bool trace = logger != nullptr && logger->isTrace();
                if (trace) {
                    name = task.getName() ? *task.getName() : std::string();
                    logger->trace("Running task: " + name);
                }
                task.run();
                if (trace) {
                    logger->trace("Task done: " + name);
                }
            } catch (const std::exception& e) {
                reportFailure(logger, TOLMUTIL_SOURCE_LOCATION + e.what());
            } catch (...) {
                reportFailure(logger, TOLMUTIL_SOURCE_LOCATION + "...");
            }
            // The finished task goes here, without the lock: its destructor
            // may add to this executor, or even drop the executor itself.
        }
        lock.lock();
    }
    lock.unlock();
    t_workerState = nullptr;
}

}  // namespace tolmutil
