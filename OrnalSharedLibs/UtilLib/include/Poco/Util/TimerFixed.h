#ifndef ORNAL_POCO_UTIL_TIMERFIXED_H
#define ORNAL_POCO_UTIL_TIMERFIXED_H

// The web framework's own timer (it sits in Poco::Util beside Poco's
// TimerTask, which it runs; Poco has no header of this name). Tasks run on
// the timer's one thread, owned by this object: once, periodically with a
// fixed delay between the end of one run and the next, or at a fixed rate
// on a grid of due times (a run that ends after the next due time moves the
// grid to now; missed runs are not made up). Scheduling uses the monotonic
// clock; wall-clock times are converted when they are scheduled.
//
// Threads: schedule, scheduleAtFixedRate and cancel from any thread, tasks
// included. The destructor stops and joins the thread; it must not run in
// one of the timer's own tasks.
//
// Unlike Poco::Util::Timer, cancel waits only as long as it is told to, and
// a task's exception is handed to Poco::ErrorHandler without ending the
// thread. Tasks run here keep lastExecution() at 0: only Poco's own timer may
// set it.

#include <Poco/Clock.h>
#include <Poco/Event.h>
#include <Poco/Runnable.h>
#include <Poco/Thread.h>
#include <Poco/TimedNotificationQueue.h>
#include <Poco/Timestamp.h>
#include <Poco/Util/TimerTask.h>

namespace Poco {
namespace Util {

class TimerFixed : protected Poco::Runnable {
public:
    TimerFixed();
    explicit TimerFixed(Poco::Thread::Priority priority);
    ~TimerFixed() override;

    TimerFixed(const TimerFixed&) = delete;
    TimerFixed& operator=(const TimerFixed&) = delete;

    // Drops every scheduled task (a running one finishes first). With a wait
    // time above 0, waits up to that many milliseconds for the drop and logs
    // a warning when the time runs out; from the timer's own thread it never
    // waits, since the drop cannot happen before the running task returns.
    void cancel(long waitMilliseconds = 0);

    // Once, at a wall-clock or monotonic time.
    void schedule(Poco::Util::TimerTask::Ptr task, Poco::Timestamp time);
    void schedule(Poco::Util::TimerTask::Ptr task, Poco::Clock clock);
    // Fixed delay: first run after delay (or at the time given), then
    // interval milliseconds after the end of each run.
    void schedule(Poco::Util::TimerTask::Ptr task, long delay, long interval);
    void schedule(Poco::Util::TimerTask::Ptr task, Poco::Timestamp time, long interval);
    void schedule(Poco::Util::TimerTask::Ptr task, Poco::Clock clock, long interval);
    // Fixed rate: each run due interval milliseconds after the previous due
    // time.
    void scheduleAtFixedRate(Poco::Util::TimerTask::Ptr task, long delay, long interval);
    void scheduleAtFixedRate(Poco::Util::TimerTask::Ptr task, Poco::Timestamp time, long interval);
    void scheduleAtFixedRate(Poco::Util::TimerTask::Ptr task, Poco::Clock clock, long interval);

protected:
    void run() override;
    // Poco::NullPointerException for an empty task,
    // Poco::IllegalStateException for a cancelled one.
    static void validateTask(Poco::Util::TimerTask::Ptr const& task);

private:
    Poco::TimedNotificationQueue m_queue;
    Poco::Thread m_thread;
    Poco::Event m_stopEvent;
};

}  // namespace Util
}  // namespace Poco

#endif
