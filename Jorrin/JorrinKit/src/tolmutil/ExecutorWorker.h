#ifndef TOLMUTIL_EXECUTORWORKER_H
#define TOLMUTIL_EXECUTORWORKER_H

// What the library's threaded executors do alike on their workers: name a
// worker thread, mark a thread as some executor's worker, and run one task
// so that what it throws is reported and never passed on.

#include "tolmutil/ILogger.h"
#include "tolmutil/Task.h"

#include <string>
#include <thread>

namespace tolmutil {

// Names the thread after its executor, cut to the 15 characters Linux keeps;
// a name the system refuses is a warning to the logger, if it takes them.
void nameWorkerThread(std::thread& thread, const std::string& name, ILogger* logger);

// Whether the trace lines of a task's start and end go to the logger.
enum class TaskTrace { Off, On };

// Runs the task. What it throws goes to the logger, or to the standard error
// when there is none or it does not take errors, prefixed with
// "<source>:<line> "; the caller goes on either way.
void runReportingFailure(Task& task, ILogger* logger, const char* source, int line, TaskTrace trace);

// Which executor's worker the calling thread is, if any. Each kind of
// executor (Owner) has a mark of its own, so that a worker of one kind
// running another kind's loop in a task is still taken for its own.
template <typename Owner>
class WorkerMark {
public:
    // Marks the calling thread as the worker of the executor with this state
    // for the scope's lifetime.
    class Scope {
    public:
        explicit Scope(const void* state) { t_state = state; }
        ~Scope() { t_state = nullptr; }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
    };

    static bool isWorkerOf(const void* state) { return t_state == state; }

private:
    static thread_local const void* t_state;
};

template <typename Owner>
thread_local const void* WorkerMark<Owner>::t_state = nullptr;

}  // namespace tolmutil

#endif
