#ifndef TOLMUTIL_ITASKEXECUTOR_H
#define TOLMUTIL_ITASKEXECUTOR_H

// Runs tasks: the Tolm client's requests and callbacks, queued log entries,
// notifications of observable values. Every operation may be called from
// any thread.

#include "tolmutil/Task.h"
#include "tolmutil/TolmUtilExport.h"

#include <functional>
#include <utility>

namespace tolmutil {

class TOLMUTIL_EXPORT ITaskExecutor {
public:
    virtual ~ITaskExecutor() = default;

    virtual void add(Task&& task) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void clear() = 0;
    virtual void stopAndClear() = 0;

    // A task made of function and name (which may be null).
    void add(std::function<void()> function, const char* name) {
        Task task(std::move(function), name);
        add(std::move(task));
    }
};

}  // namespace tolmutil

#endif
