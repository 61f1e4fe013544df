#include "permwell_if/Permwell.h"
#include "permwell_if/testing.h"

#include "ara/log/capture.h"
#include "ara/log/logging.h"

#include <gtest/gtest.h>

#include <string>

namespace permwell_if {
namespace {

// The policy's path is logged whole: a NUL in it ends nothing of the line.
TEST(PermwellLogLineTest, AnUnreadablePolicyPathIsLoggedWholeWithItsNulEscaped) {
    ara::log::InitLogging("LUMO", "test", ara::log::LogLevel::kVerbose, ara::log::LogMode::kRemote, "");
    testing::SetPolicyFile(std::string("/nonexistent-policy\0tail", 24));
    ara::log::capture::Start();
    EXPECT_FALSE(Permwell().CheckAction(QueryAction{"app.0001", "Falk", "oid.a", "", "outgoing"}));
    const auto lines = ara::log::capture::Stop();
    testing::SetPolicyFile(kPolicyFile);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].context, "PRMW");
    EXPECT_EQ(lines[0].text, "no policy readable at /nonexistent-policy\\x00tail, refusing");
}

}  // namespace
}  // namespace permwell_if
