/*
 * Runs each task inside add(), on the caller's thread, so add() returns once the task has ended;
 * what it throws is reported, not passed on.
 */
#include "tolmutil/ImmediateTaskExecutor.h"

#include "StandardStreams.h"

#include <exception>
#include <string>

#define TOLMUTIL_SOURCE_LOCATION ("Jorrin/JorrinKit/src/ImmediateTaskExecutor:" + std::to_string(__LINE__) + " ")

namespace tolmutil {

void ImmediateTaskExecutor::add(Task&& task) {
    try {
        task.run();
    } catch (const std::exception& e) {
        reportThrown(TOLMUTIL_SOURCE_LOCATION + e.what());
    } catch (...) {
        reportThrown(TOLMUTIL_SOURCE_LOCATION + "...");
    }
}

}  // namespace tolmutil
