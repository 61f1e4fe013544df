/*
 * Checks in one run that ApplicationClient records and logs its reports, returns the result set
 * through capture and is counted while it lives.
 */
#include "ara/exec/application_client.h"
#include "ara/exec/capture.h"

#include "ara/log/capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ara {
namespace exec {
namespace {

using ::testing::ElementsAre;

TEST(ApplicationClientTest, RecordsAndLogsEveryReportWithTheChosenResult) {
    capture::Reset();
    ara::log::capture::ResetForTest();
    ara::log::InitLogging("TEST", "", ara::log::LogLevel::kInfo, ara::log::LogMode::kConsole, "");
    ara::log::capture::Start();
    {
        ApplicationClient client;
        EXPECT_EQ(capture::LiveClients(), 1);
        EXPECT_EQ(client.ReportApplicationState(ApplicationState::kRunning), 0);
        // Affects later reports only: the first line logs result 0, the second result 1.
        capture::SetReportResult(1);
        EXPECT_EQ(client.ReportApplicationState(ApplicationState::kTerminating), 1);
    }
    // The block above ended the client; its reports remain, since they belong to the shared state.
    EXPECT_EQ(capture::LiveClients(), 0);
    EXPECT_THAT(capture::Reports(),
                ElementsAre(ApplicationState::kRunning, ApplicationState::kTerminating));
    const auto lines = ara::log::capture::Stop();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].context, "EXEC");
    EXPECT_EQ(lines[0].text, "application state kRunning reported, result 0");
    EXPECT_EQ(lines[1].text, "application state kTerminating reported, result 1");
    capture::Reset();
    EXPECT_TRUE(capture::Reports().empty());
    // The result 1 set above would still apply here had Reset not put it back to 0.
    EXPECT_EQ(ApplicationClient().ReportApplicationState(ApplicationState::kRunning), 0);
}

}  // namespace
}  // namespace exec
}  // namespace ara
