#ifndef TOLMUTIL_TIMER_H
#define TOLMUTIL_TIMER_H

// Timers of the Tolm libraries, all on the steady clock.
//   Timer       fires a function once or repeatedly after a fixed interval;
//               its loop runs on the thread that calls start().
//   TimerAsync  the same on a timer thread of its own ("TimerAsync"), owned
//               from start() to stop().
//   QueuedTimer one-shot delayed functions, run in deadline order on one
//               worker thread that it owns from start() to stop().
// The functions given to TimerAsync and QueuedTimer must not throw, and none
// may be empty.

#include "tolmutil/TolmUtilExport.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace tolmutil {

class TOLMUTIL_EXPORT Timer {
public:
    // repeat: true for a repeating timer, false for a one-shot timer.
    Timer(std::chrono::nanoseconds interval, std::function<void()> callback, bool repeat);
    virtual ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Runs the timer loop on the calling thread; returns after the one firing
    // of a one-shot timer, or after stop(). Does nothing while active.
    virtual void start();
    // Ends the loop at once, from any thread; the timer no longer repeats.
    virtual void stop();
    bool isActive() const { return m_active.load(); }
    // The timer loop itself, called by start().
    void run();

protected:
    // Marks the timer active; false when it was active already.
    bool activate();

    std::chrono::nanoseconds m_interval;
    std::function<void()> m_callback;
    bool m_repeat;
    // Written under m_mutex; read without it by isActive().
    std::atomic<bool> m_active{false};
    std::mutex m_mutex;
    std::condition_variable m_condition;
};

class TOLMUTIL_EXPORT TimerAsync : public Timer {
public:
    TimerAsync(std::chrono::nanoseconds interval, std::function<void()> callback, bool repeat);
    // Stops and joins the timer thread.
    ~TimerAsync() override;

    // Starts the timer thread; does nothing while the timer is active.
    // std::system_error (and inactive) when no thread can be made.
    // start() and stop() are called by one controlling thread; stop() never
    // from the timer's own callback (it joins the timer thread).
    void start() override;
    // Ends the loop and joins the timer thread.
    void stop() override;

private:
    std::unique_ptr<std::thread> m_thread;
};

class TOLMUTIL_EXPORT QueuedTimer {
public:
    struct TimedTask {
        std::chrono::steady_clock::time_point m_deadline;
        std::function<void()> m_function;
    };
    struct Compare {
        bool operator()(const TimedTask& a, const TimedTask& b) const { return a.m_deadline > b.m_deadline; }
    };

    QueuedTimer() = default;
    // Stops the worker and discards the queued functions.
    ~QueuedTimer();
    QueuedTimer(const QueuedTimer&) = delete;
    QueuedTimer& operator=(const QueuedTimer&) = delete;

    // Starts the worker thread when it is not running; std::system_error
    // (and still stopped) when no thread can be made.
    void start();
    // Queues function to run after delayMs milliseconds; any thread, also a
    // queued function. Queued while stopped, it waits for start().
    void addTask(long delayMs, std::function<void()> function);
    // Ends and joins the worker, then discards the queued functions unrun.
    // Not from a queued function (it joins the worker).
    void stop();
    // The worker loop.
    void run();

private:
    std::atomic<bool> m_running{false};
    // Lock order: m_controlMutex (start, stop) before m_mutex.
    std::priority_queue<TimedTask, std::vector<TimedTask>, Compare> m_tasks;
    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::mutex m_controlMutex;
    std::unique_ptr<std::thread> m_thread;
};

}  // namespace tolmutil

#endif
