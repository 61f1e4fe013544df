#ifndef PROCESS_LIFECYCLE_ADAPTER_PROCESSSTATE_H
#define PROCESS_LIFECYCLE_ADAPTER_PROCESSSTATE_H

#include <cstdint>

namespace process_lifecycle_adapter {

// The process states that the platform's state management requests.
enum class ProcessState : std::int8_t {
    kOn = 1,      // normal operation ("kOn")
    kPrepSD = 2,  // prepare for shutdown ("kPrepSD")
};

// Taken by the second ProcessLifecycleAdapterEnterState overload, which the
// adapter never calls.
enum class ApplicationState : std::uint8_t {
    kInitializing = 0,
    kRunning = 1,
    kShuttingDown = 2,
};

}  // namespace process_lifecycle_adapter

#endif
