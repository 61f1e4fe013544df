/*
 * Resets the platform captures and starts the log capture before each case, then stops the log
 * capture after it, so that a case's checks see only its own reports.
 */
#include "process_lifecycle_adapter/LifecycleTestSupport.h"

#include "ara/exec/capture.h"
#include "ara/log/capture.h"
#include "ara/phm/capture.h"
#include "ara/stm/capture.h"
#include "lumo_logging/LUMOLogging.h"

namespace process_lifecycle_adapter {

void PlatformCaptureTest::SetUp() {
    lumo_logging::LUMOLogging::InitLogging("TEST", lumo_logging::ELUMOLogLevel::kVerbose);
    ara::exec::capture::Reset();
    ara::phm::capture::Reset();
    ara::stm::capture::Reset();
    ara::log::capture::Start();
}

void PlatformCaptureTest::TearDown() {
    ara::log::capture::Stop();
}

}  // namespace process_lifecycle_adapter
