#ifndef ARA_EXEC_CAPTURE_H
#define ARA_EXEC_CAPTURE_H

// Test hook of the execution management stand-in: records every reported
// state and lets a test make reports fail. Not part of the platform interface.

#include "ara/exec/application_client.h"

#include <vector>

namespace ara {
namespace exec {
namespace capture {

// Forgets the reports and lets later reports succeed again.
void Reset();
// The result that later calls of ReportApplicationState give (0 = success).
void SetReportResult(int result);
// Every state reported since the last Reset, in order.
std::vector<ApplicationState> Reports();
// ApplicationClient objects alive now.
int LiveClients();

}  // namespace capture
}  // namespace exec
}  // namespace ara

#endif
