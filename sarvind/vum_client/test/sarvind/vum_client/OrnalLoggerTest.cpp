// The Tolm libraries' logger of the token service: its prefix and which of
// its levels reach the log at which facade level.

#include "OrnalLogger.h"
#include "VumTestSupport.h"

#include <gtest/gtest.h>

namespace sarvind {
namespace vum_client {
namespace {

using ara::log::LogLevel;
using lumo_test::LogLine;

class OrnalLoggerTest : public test::VumLoggedTest {};

TEST_F(OrnalLoggerTest, EachLevelReachesTheFacadeBehindItsPrefix) {
    std::unique_ptr<tolmutil::ILogger> logger = OrnalLoggerFactory().createLogger("HighLevel");
    logger->trace("t");
    logger->debug("d");
    logger->info("i");
    logger->warning("w");
    logger->error("e");
    logger->system("s");
    logger->getSubFacilityLogger("Sub")->info("x");
    EXPECT_EQ(Lines(), (std::vector<LogLine>{{LogLevel::kInfo, "VUM:HighLevel: i"},
                                             {LogLevel::kWarn, "VUM:HighLevel: w"},
                                             {LogLevel::kError, "VUM:HighLevel: e"},
                                             {LogLevel::kVerbose, "VUM:HighLevel: s"},
                                             {LogLevel::kInfo, "VUM:Sub: x"}}));
    EXPECT_FALSE(logger->isTrace());
    EXPECT_FALSE(logger->isDebug());
    EXPECT_TRUE(logger->isInfo() && logger->isWarning() && logger->isError() && logger->isSystem());
}

}  // namespace
}  // namespace vum_client
}  // namespace sarvind
