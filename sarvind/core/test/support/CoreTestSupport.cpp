/*
 * Initialises logging at verbose level, then hands over to the base fixture's set-up.
 */
#include "support/CoreTestSupport.h"

#include "lumo_logging/LUMOLogging.h"

namespace sarvind_test {

void LoggedTest::SetUp() {
    lumo_logging::LUMOLogging::InitLogging("SVND", lumo_logging::ELUMOLogLevel::kVerbose);
    CapturedLogTest::SetUp();
}

}  // namespace sarvind_test
