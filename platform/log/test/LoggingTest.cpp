#include "ara/log/capture.h"
#include "ara/log/logging.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace ara {
namespace log {
namespace {

class PlatformLogTest : public ::testing::Test {
protected:
    void SetUp() override { capture::ResetForTest(); }
    void TearDown() override { capture::Stop(); }
};

TEST_F(PlatformLogTest, EmitsOneLinePerStreamAtOrBelowTheRegisteredLevel) {
    InitLogging("LUMO", "desc", LogLevel::kInfo, LogMode::kRemote, "");
    Logger& logger = CreateLogger("TEST", "test context");
    capture::Start();
    LogStream(LogLevel::kInfo, logger) << "a" << "b";
    LogStream(LogLevel::kDebug, logger) << "filtered";
    const auto lines = capture::Stop();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "ab");
    EXPECT_EQ(lines[0].context, "TEST");
    EXPECT_EQ(lines[0].appId, "LUMO");
    EXPECT_TRUE(IsLogEnabled(LogLevel::kInfo));
    EXPECT_FALSE(IsLogEnabled(LogLevel::kDebug));
    EXPECT_FALSE(IsLogEnabled(LogLevel::kOff));
}

TEST_F(PlatformLogTest, CreateLoggerReturnsTheSameLoggerForAContext) {
    EXPECT_EQ(&CreateLogger("SAME", "one"), &CreateLogger("SAME", "two"));
    EXPECT_NE(&CreateLogger("SAME", "one"), &CreateLogger("OTHER", "one"));
}

TEST_F(PlatformLogTest, LinesFromManyThreadsStayWhole) {
    InitLogging("LUMO", "desc", LogLevel::kVerbose, LogMode::kRemote, "");
    Logger& logger = CreateLogger("MT", "threads");
    capture::Start();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&logger, t] {
            const std::string text(100, static_cast<char>('a' + t));
            for (int i = 0; i < 200; ++i) {
                LogStream(LogLevel::kInfo, logger) << text.c_str();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const auto lines = capture::Stop();
    ASSERT_EQ(lines.size(), 1600u);
    for (const auto& line : lines) {
        ASSERT_EQ(line.text, std::string(100, line.text[0]));
    }
}

}  // namespace
}  // namespace log
}  // namespace ara
