/*
 * Starts logging at the most verbose level before the base fixture begins its capture.
 */
#include "KelvardTestSupport.h"

#include "lumo_logging/LUMOLogging.h"

namespace kelvard_test {

void LoggedTest::SetUp() {
    lumo_logging::LUMOLogging::InitLogging("KLVD", lumo_logging::ELUMOLogLevel::kVerbose);
    CapturedLogTest::SetUp();
}

}  // namespace kelvard_test
