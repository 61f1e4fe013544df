#ifndef TOLMUTIL_IMMEDIATETASKEXECUTOR_H
#define TOLMUTIL_IMMEDIATETASKEXECUTOR_H

// Runs each task at once on the thread that adds it; an exception from the
// task is reported on standard error and goes no further. No state, no lock.

#include "tolmutil/ITaskExecutor.h"
#include "tolmutil/TolmUtilExport.h"

namespace tolmutil {

class TOLMUTIL_EXPORT ImmediateTaskExecutor : public ITaskExecutor {
public:
    using ITaskExecutor::add;
    void add(Task&& task) override;
    void start() override {}
    void stop() override {}
    void clear() override {}
    void stopAndClear() override {}
};

}  // namespace tolmutil

#endif
