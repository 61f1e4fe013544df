#ifndef TOLMUTIL_WORKERTHREAD_H
#define TOLMUTIL_WORKERTHREAD_H

// Where the library's executors and timers make their threads. A system with
// no thread to spare refuses one (std::system_error); a test makes that
// happen at the step it chooses with setThreadRefusal. Any thread may call.

#include "tolmutil/TolmUtilExport.h"

#include <functional>
#include <thread>

namespace tolmutil {

// A new thread running body; std::system_error when none can be made.
TOLMUTIL_EXPORT std::thread makeWorkerThread(std::function<void()> body);

// While refusal is set, makeWorkerThread asks it first and, when it answers
// true, refuses as the system does (resource_unavailable_try_again). Empty:
// threads are made as usual.
TOLMUTIL_EXPORT void setThreadRefusal(std::function<bool()> refusal);

}  // namespace tolmutil

#endif
