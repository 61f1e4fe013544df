#include "ara/log/capture.h"
#include "ara/log/logging.h"
#include "ara/phm/capture.h"
#include "ara/phm/phm_client.h"

#include <gtest/gtest.h>

#include <string>

namespace ara {
namespace phm {
namespace {

// The instance name is the caller's text: a NUL in it ends nothing of the
// line, it is written escaped with what follows it.
TEST(PhmLogLineTest, AnInstanceNameIsLoggedWholeWithItsNulEscaped) {
    log::InitLogging("LUMO", "test", log::LogLevel::kVerbose, log::LogMode::kRemote, "");
    capture::Reset();
    log::capture::Start();
    { Phm_client client(std::string("inst\0after", 10)); }
    const auto lines = log::capture::Stop();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].context, "PHM");
    EXPECT_EQ(lines[0].text, "health management client for instance inst\\x00after");
}

}  // namespace
}  // namespace phm
}  // namespace ara
