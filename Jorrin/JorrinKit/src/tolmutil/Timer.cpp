#include "tolmutil/Timer.h"

#include "tolmutil/WorkerThread.h"

#include <pthread.h>

namespace tolmutil {

using Clock = std::chrono::steady_clock;

Timer::Timer(std::chrono::nanoseconds interval, std::function<void()> callback, bool repeat)
    : m_interval(interval), m_callback(std::move(callback)), m_repeat(repeat) {}

Timer::~Timer() { Timer::stop(); }

bool Timer::activate() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_active) {
        return false;
    }
    m_active = true;
    return true;
}

void Timer::start() {
    if (activate()) {
        run();
    }
}

void Timer::stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_active = false;
        m_repeat = false;
    }
    m_condition.notify_all();
}

void Timer::run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (!m_active) {
            return;
        }
        const auto deadline = Clock::now() + m_interval;
        while (Clock::now() < deadline) {
            if (!m_active) {
                return;
            }
            m_condition.wait_until(lock, deadline);
        }
        if (!m_active) {
            return;
        }
        lock.unlock();
        m_callback();
        lock.lock();
        if (!m_repeat) {
            return;
        }
    }
}

TimerAsync::TimerAsync(std::chrono::nanoseconds interval, std::function<void()> callback, bool repeat)
    : Timer(interval, std::move(callback), repeat) {}

TimerAsync::~TimerAsync() { TimerAsync::stop(); }

void TimerAsync::start() {
    // Active before the thread exists: a second start() cannot make a second
    // thread, and a stop() right after start() keeps the callback from firing.
    if (!activate()) {
        return;
    }
    if (m_thread) {
        // A thread whose loop ended (a one-shot timer that fired, then was
        // stopped by Timer::stop) is joined before the next one starts.
        m_thread->join();
        m_thread.reset();
    }
    try {
        m_thread = std::make_unique<std::thread>(makeWorkerThread([this] { run(); }));
    } catch (...) {
        // No timer thread: inactive again, so that the next start() tries
        // again (the timer keeps its repeat).
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_active = false;
        }
        throw;
    }
    pthread_setname_np(m_thread->native_handle(), "TimerAsync");
}

void TimerAsync::stop() {
    Timer::stop();
    if (!m_thread) {
        return;
    }
    m_thread->join();
    m_thread.reset();
}

QueuedTimer::~QueuedTimer() { stop(); }

void QueuedTimer::start() {
    std::lock_guard<std::mutex> control(m_controlMutex);
    if (m_running) {
        return;
    }
    m_running = true;
    try {
        m_thread = std::make_unique<std::thread>(makeWorkerThread([this] { run(); }));
    } catch (...) {
        // No worker: stop() has nothing to join, and a later start() tries again.
        m_running = false;
        throw;
    }
}

void QueuedTimer::addTask(long delayMs, std::function<void()> function) {
    const auto now = Clock::now();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tasks.push(TimedTask{now + std::chrono::milliseconds(delayMs), std::move(function)});
    }
    m_condition.notify_all();
}

void QueuedTimer::stop() {
    std::lock_guard<std::mutex> control(m_controlMutex);
    if (!m_running) {
        return;
    }
    {
        // Cleared under the queue's lock, so a worker between its look at
        // m_running and its wait cannot miss the wake-up below.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running = false;
    }
    m_condition.notify_all();
    m_thread->join();
    m_thread.reset();
    decltype(m_tasks) dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::swap(dropped, m_tasks);
    }
    // The discarded functions are destroyed outside the lock: their captures
    // may add tasks of their own.
}

void QueuedTimer::run() {
    for (;;) {
        const auto now = Clock::now();
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_running) {
            return;
        }
        const auto target = m_tasks.empty() ? now + std::chrono::seconds(5) : m_tasks.top().m_deadline;
        m_condition.wait_until(lock, target);
        // Up to 2 ms early counts as due; anything earlier is a wake-up by a
        // new task or by stop().
        if (m_tasks.empty() || Clock::now() + std::chrono::milliseconds(2) < m_tasks.top().m_deadline) {
            continue;
        }
        auto function = std::move(const_cast<TimedTask&>(m_tasks.top()).m_function);
        m_tasks.pop();
        lock.unlock();
        function();
    }
}

}  // namespace tolmutil
