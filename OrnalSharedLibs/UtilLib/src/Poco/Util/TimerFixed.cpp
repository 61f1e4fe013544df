/*
 * Runs scheduled tasks one after another on a single thread owned by the timer. Each request
 * becomes a notification in a queue ordered by due time, and the thread takes the next due one and
 * executes it. Repeating tasks put their own notification back after each run. Cancelling and
 * stopping go through the same queue with a due time of zero, so they overtake tasks due later but
 * wait for the one that is running.
 */
#include "Poco/Util/TimerFixed.h"

#include "Logging/Log.h"

#include <Poco/Bugcheck.h>
#include <Poco/ErrorHandler.h>
#include <Poco/Exception.h>
#include <Poco/Notification.h>

#include <exception>

namespace Poco {
namespace Util {

// The timer's notifications live here, with internal linkage: libPocoUtil
// already exports Poco::Util::TaskNotification and its siblings, and a
// second definition of those names would break the one-definition rule.
namespace {

// Widened before the multiplication, because a 32-bit long would overflow: 3,000,000 ms are
// 3,000,000,000 microseconds.
Poco::Clock::ClockDiff micros(long milliseconds) {
    return static_cast<Poco::Clock::ClockDiff>(milliseconds) * 1000;
}

class TimerNotification : public Poco::Notification {
public:
    explicit TimerNotification(Poco::TimedNotificationQueue& queue) : m_queue(queue) {}
    // False when the timer thread should stop.
    virtual bool execute() = 0;

protected:
    Poco::TimedNotificationQueue& queue() { return m_queue; }

private:
    Poco::TimedNotificationQueue& m_queue;
};

class StopNotification : public TimerNotification {
public:
    using TimerNotification::TimerNotification;
    bool execute() override {
        // Drops the tasks still queued, so that the loop in run() finds the queue empty and can
        // end.
        queue().clear();
        return false;
    }
};

class CancelNotification : public TimerNotification {
public:
    using TimerNotification::TimerNotification;
    bool execute() override {
        // Runs on the timer thread, between tasks. A repeating task has therefore already queued
        // its next run, and that run is dropped here as well.
        queue().clear();
        m_finished.set();
        return true;
    }
    // Gives up after the time-out with a warning only; the cancellation stays queued and still
    // takes effect later.
    void wait(long milliseconds) {
        try {
            m_finished.wait(milliseconds);
        } catch (const Poco::TimeoutException& e) {
            ORNAL_LOG_WARNING("CancelNotification::wait Exception " << e.displayText());
        }
    }

private:
    // Stays signalled until a wait consumes it, so a cancellation that finishes before the caller
    // starts waiting is not missed.
    Poco::Event m_finished{Poco::Event::EVENT_AUTORESET};
};

class TaskNotification : public TimerNotification {
public:
    TaskNotification(Poco::TimedNotificationQueue& queue, TimerTask::Ptr task)
        : TimerNotification(queue), m_task(std::move(task)) {}

    bool execute() override {
        // Checked when the task is due, so a task cancelled after it was scheduled is skipped.
        if (!m_task->isCancelled()) {
            // A task's failure must not end the thread that runs every other
            // task of this timer.
            try {
                m_task->run();
            } catch (const Poco::Exception& e) {
                Poco::ErrorHandler::handle(e);
            } catch (const std::exception& e) {
                Poco::ErrorHandler::handle(e);
            } catch (...) {
                Poco::ErrorHandler::handle();
            }
        }
        return true;
    }

protected:
    TimerTask& task() { return *m_task; }
    // The second argument takes an additional reference. The loop in run() releases its own after
    // execute(), and without this one the queue would hold a destroyed notification.
    void enqueueAgain(Poco::Clock due) { queue().enqueueNotification(Poco::Notification::Ptr(this, true), due); }

private:
    TimerTask::Ptr m_task;
};

// Counts the interval from the end of a run. With 1000 ms and a task that takes 300 ms, a run
// starting at 0 is followed by one due at 1300.
class PeriodicTaskNotification : public TaskNotification {
public:
    PeriodicTaskNotification(Poco::TimedNotificationQueue& queue, TimerTask::Ptr task, long interval)
        : TaskNotification(queue, std::move(task)), m_interval(interval) {}

    bool execute() override {
        TaskNotification::execute();
        if (!task().isCancelled()) {
            const Poco::Clock now;
            Poco::Clock next = now + micros(m_interval);
            // A negative interval would give a time in the past; the next run is then due at once.
            if (next < now) {
                next = now;
            }
            enqueueAgain(next);
        }
        return true;
    }

private:
    long m_interval;
};

// Counts the interval from the previous due time, so a task's own running time does not shift the
// rhythm: with 1000 ms and a task of 300 ms, runs are due at 0, 1000 and 2000.
class FixedRateTaskNotification : public TaskNotification {
public:
    FixedRateTaskNotification(Poco::TimedNotificationQueue& queue, TimerTask::Ptr task, long interval,
                              Poco::Clock first)
        : TaskNotification(queue, std::move(task)), m_interval(interval), m_next(first) {}

    bool execute() override {
        TaskNotification::execute();
        if (!task().isCancelled()) {
            const Poco::Clock now;
            m_next += micros(m_interval);
            // Missed runs are not made up. If the run due at 0 ends at 2500, the computed 1000
            // becomes 2500, and the rhythm continues from there with 3500.
            if (m_next < now) {
                m_next = now;
            }
            enqueueAgain(m_next);
        }
        return true;
    }

private:
    long m_interval;
    Poco::Clock m_next;
};

// Carries the distance from the present over to the clock the queue uses. A time 5 s ahead gives a
// clock value 5 s ahead, and setting the wall clock later does not move it.
Poco::Clock toClock(Poco::Timestamp time) {
    const Poco::Clock now;
    const Poco::Timestamp wallNow;
    return now + (time - wallNow);
}

}  // namespace

// Manual reset matters: run() tests the event on every pass, and an automatic reset would forget
// the stop if the queue was not yet empty at the first test.
TimerFixed::TimerFixed() : m_stopEvent(Poco::Event::EVENT_MANUALRESET) {
    m_thread.start(*this);
}

TimerFixed::TimerFixed(Poco::Thread::Priority priority) : m_stopEvent(Poco::Event::EVENT_MANUALRESET) {
    m_thread.setPriority(priority);
    m_thread.start(*this);
}

TimerFixed::~TimerFixed() {
    try {
        // Must come before the notification. Otherwise the thread could clear the queue, find the
        // event not set, and block on the empty queue while join() waits for it.
        m_stopEvent.set();
        m_queue.enqueueNotification(new StopNotification(m_queue), Poco::Clock(0));
        m_thread.join();
    } catch (...) {
        Poco::Bugcheck::unexpected(__FILE__, __LINE__);
    }
}

void TimerFixed::run() {
    for (;;) {
        if (m_stopEvent.tryWait(0) && m_queue.empty()) {
            return;
        }
        Poco::AutoPtr<Poco::Notification> next(m_queue.waitDequeueNotification());
        if (auto* notification = dynamic_cast<TimerNotification*>(next.get())) {
            notification->execute();
        }
    }
}

void TimerFixed::cancel(long waitMilliseconds) {
    // This reference keeps the event alive for the wait below, even after the timer thread has
    // released its own.
    Poco::AutoPtr<CancelNotification> notification = new CancelNotification(m_queue);
    m_queue.enqueueNotification(notification, Poco::Clock(0));
    // A task that cancels its own timer must not wait here, since the cancellation can only run on
    // that same thread once the task has returned.
    if (waitMilliseconds > 0 && Poco::Thread::current() != &m_thread) {
        notification->wait(waitMilliseconds);
    }
}

void TimerFixed::validateTask(TimerTask::Ptr const& task) {
    if (!task) {
        throw Poco::NullPointerException("TimerFixed: task");
    }
    if (task->isCancelled()) {
        throw Poco::IllegalStateException("A cancelled task must not be rescheduled");
    }
}

void TimerFixed::schedule(TimerTask::Ptr task, Poco::Timestamp time) {
    validateTask(task);
    schedule(std::move(task), toClock(time));
}

void TimerFixed::schedule(TimerTask::Ptr task, Poco::Clock clock) {
    validateTask(task);
    m_queue.enqueueNotification(new TaskNotification(m_queue, std::move(task)), clock);
}

void TimerFixed::schedule(TimerTask::Ptr task, long delay, long interval) {
    Poco::Clock clock;
    clock += micros(delay);
    schedule(std::move(task), clock, interval);
}

void TimerFixed::schedule(TimerTask::Ptr task, Poco::Timestamp time, long interval) {
    validateTask(task);
    schedule(std::move(task), toClock(time), interval);
}

void TimerFixed::schedule(TimerTask::Ptr task, Poco::Clock clock, long interval) {
    validateTask(task);
    m_queue.enqueueNotification(new PeriodicTaskNotification(m_queue, std::move(task), interval), clock);
}

void TimerFixed::scheduleAtFixedRate(TimerTask::Ptr task, long delay, long interval) {
    Poco::Clock clock;
    clock += micros(delay);
    scheduleAtFixedRate(std::move(task), clock, interval);
}

void TimerFixed::scheduleAtFixedRate(TimerTask::Ptr task, Poco::Timestamp time, long interval) {
    validateTask(task);
    scheduleAtFixedRate(std::move(task), toClock(time), interval);
}

void TimerFixed::scheduleAtFixedRate(TimerTask::Ptr task, Poco::Clock clock, long interval) {
    validateTask(task);
    // The clock is passed twice: as the base from which later due times are counted, and as the
    // due time of the first run.
    m_queue.enqueueNotification(new FixedRateTaskNotification(m_queue, std::move(task), interval, clock), clock);
}

}  // namespace Util
}  // namespace Poco
