/*
 * Makes and names worker threads, and runs single tasks so that a throw ends as a logged line and
 * not in the worker's loop. Thread creation first asks a replaceable hook, kept in process-wide
 * state under one mutex, whether to refuse. Naming comes after creation, since it needs the handle
 * of an existing thread.
 */
#include "ExecutorWorker.h"

#include "StandardStreams.h"
#include "tolmutil/WorkerThread.h"

#include <pthread.h>

#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>

namespace tolmutil {

namespace {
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

std::mutex& refusalMutex() {
    static std::mutex mutex;
    return mutex;
}

// Empty until setThreadRefusal() fills it, and an empty hook refuses nothing. Read or replace it
// only with refusalMutex() held.
std::function<bool()>& refusal() {
    static std::function<bool()> value;
    return value;
}
}  // namespace

std::thread makeWorkerThread(std::function<void()> body) {
    {
        std::lock_guard<std::mutex> lock(refusalMutex());
        // The hook runs with the mutex held, so it must not call makeWorkerThread() or
        // setThreadRefusal(): the mutex is not recursive.
        if (refusal() && refusal()()) {
            // Throws the type std::thread itself throws when no thread can be had, so one catch
            // handles both.
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "thread creation refused");
        }
    }
    return std::thread(std::move(body));
}

void setThreadRefusal(std::function<bool()> value) {
    std::lock_guard<std::mutex> lock(refusalMutex());
    refusal() = std::move(value);
}

void nameWorkerThread(std::thread& thread, const std::string& name, ILogger* logger) {
    const std::string shortName = name.substr(0, kThreadNameLength);
    if (pthread_setname_np(thread.native_handle(), shortName.c_str()) != 0 && logger != nullptr &&
        logger->isWarning()) {
        logger->warning("could not set thread name=" + name);
    }
}

void runReportingFailure(Task& task, ILogger* logger, const char* source, int line, TaskTrace trace) {
    try {
        std::string name;
        // Decided once, so that the start and end lines come as a pair even if the logger's level
        // changes during the run.
        const bool traced = trace == TaskTrace::On && logger != nullptr && logger->isTrace();
        if (traced) {
            name = task.getName() ? *task.getName() : std::string();
            logger->trace("Running task: " + name);
        }
        task.run();
        if (traced) {
            logger->trace("Task done: " + name);
        }
    } catch (const std::exception& e) {
        reportFailure(logger, std::string(source) + ":" + std::to_string(line) + " " + e.what());
    } catch (...) {
        reportFailure(logger, std::string(source) + ":" + std::to_string(line) + " ...");
    }
}

}  // namespace tolmutil
