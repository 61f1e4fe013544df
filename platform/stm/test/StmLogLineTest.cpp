#include "ara/log/capture.h"
#include "ara/log/logging.h"
#include "ara/stm/component_client.h"

#include <gtest/gtest.h>

#include <string>

namespace ara {
namespace stm {
namespace {

// The component name is the caller's text: a NUL in it ends nothing of the
// line, it is written escaped with what follows it.
TEST(StmLogLineTest, AComponentNameIsLoggedWholeWithItsNulEscaped) {
    log::InitLogging("LUMO", "test", log::LogLevel::kVerbose, log::LogMode::kRemote, "");
    log::capture::Start();
    auto client = createComponentClient(std::string("sarvind\0x", 9), [](const ComponentClient&, unsigned int,
                                                                             const std::string&) {});
    const auto lines = log::capture::Stop();
    client.reset();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].context, "STM");
    EXPECT_EQ(lines[0].text, "component sarvind\\x00x registered for state requests");
}

}  // namespace
}  // namespace stm
}  // namespace ara
