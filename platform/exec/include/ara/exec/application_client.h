#ifndef ARA_EXEC_APPLICATION_CLIENT_H
#define ARA_EXEC_APPLICATION_CLIENT_H

// Stand-in for the platform's execution management client: a process reports
// through it that it runs and that it is terminating. Each report is logged
// (context "EXEC") so that a person running a program sees its lifecycle.
// All calls are thread-safe.

#include <cstdint>

namespace ara {
namespace exec {

enum class ApplicationState : std::uint8_t {
    kRunning = 0,
    kTerminating = 1,
};

class ApplicationClient {
public:
    ApplicationClient();
    ~ApplicationClient();
    ApplicationClient(const ApplicationClient&) = delete;
    ApplicationClient& operator=(const ApplicationClient&) = delete;

    // 0 when execution management took the report, any other value when not.
    int ReportApplicationState(ApplicationState state);
};

}  // namespace exec
}  // namespace ara

#endif
