#include "tolmutil/SingleThreadAsyncTaskExecutor.h"

#include "ExecutorWorker.h"

#include "tolmutil/WorkerThread.h"

#include <system_error>

namespace tolmutil {

namespace {
const char* const kSource = "Jorrin/JorrinKit/src/SingleThreadAsyncTaskExecutor";
using Mark = WorkerMark<SingleThreadAsyncTaskExecutor>;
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

bool SingleThreadAsyncTaskExecutor::onWorker() const { return Mark::isWorkerOf(m_state.get()); }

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
        // worker it runs on simply goes on. Unless another thread's stop()
        // is joining it.
        std::lock_guard<std::mutex> lock(m_state->mutex);
        if (!m_state->joining) {
            m_state->running = true;
        }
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
    try {
        m_thread = makeWorkerThread([state = m_state] { runLoop(state); });
    } catch (const std::system_error& e) {
        // No worker: not running, so that the next start() tries again and
        // stop() has nothing to wait for.
        {
            std::lock_guard<std::mutex> lock(m_state->mutex);
            m_state->running = false;
        }
        if (m_state->logger != nullptr && m_state->logger->isError()) {
            m_state->logger->error(std::string("could not start the worker: ") + e.what());
        }
        throw;
    }
    nameWorkerThread(m_thread, m_name, m_state->logger.get());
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
        m_state->joining = true;
    }
    m_state->condition.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->joining = false;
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
    const Mark::Scope mark(state.get());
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
            runReportingFailure(task, logger, kSource, __LINE__, TaskTrace::On);
            // The finished task goes here, without the lock: its destructor
            // may add to this executor, or even drop the executor itself.
        }
        lock.lock();
    }
}

}  // namespace tolmutil
