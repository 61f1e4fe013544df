/*
 * Checks the conversion between epoch seconds and UTC text, the limit on how far ahead a container
 * timestamp may lie, and the ordering of an installed against a received stamp. The fixture gives
 * each test access to the captured log, so most cases check a returned value together with the log
 * lines behind it. Where a loop reuses one test's log, it is cleared before each call so that
 * earlier lines cannot satisfy a later check.
 */
#include "gorlan/TimestampChecker.h"

#include "support/KelvardTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

namespace gorlan {
namespace timestamp_checker {
namespace {

using ara::log::LogLevel;

class TimestampCheckerTest : public kelvard_test::LoggedTest {};

std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST_F(TimestampCheckerTest, EpochSecondsConvertToUtcTextAndBack) {
    struct Case {
        std::int64_t seconds;
        std::string text;
    };
    // The rows sit on boundaries: 86399 is 24 * 3600 - 1, the last second of the first day, -1
    // crosses below the epoch, and 1709208000 falls on a leap day.
    const std::vector<Case> cases = {
        {0, "1970-01-01T00:00:00"},
        {86399, "1970-01-01T23:59:59"},
        {-1, "1969-12-31T23:59:59"},
        {1709208000, "2024-02-29T12:00:00"},
        {253402300799, "9999-12-31T23:59:59"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ConvertEpochTimestampToDatetime(c.seconds), c.text);
        EXPECT_EQ(ConvertDateTimeToEpochTimestamp(c.text), c.seconds) << c.text;
    }
    // -1 is both a real instant and the failure value: no error line for it.
    EXPECT_TRUE(Texts(LogLevel::kError).empty());
}

TEST_F(TimestampCheckerTest, TrailingCharactersAreIgnoredAndAMissingTOrAShortTextFailsWithItsLine) {
    EXPECT_EQ(ConvertDateTimeToEpochTimestamp("2024-02-29T12:00:00Z"), 1709208000);
    // Leading blanks are skipped too, not just trailing characters ignored.
    EXPECT_EQ(ConvertDateTimeToEpochTimestamp("  2024-02-29T12:00:00"), 1709208000);
    EXPECT_TRUE(Texts(LogLevel::kError).empty());
    for (const std::string text : {"2024-02-29 12:00:00", "garbage", "2024-02-29X12:00:00", "0",
                                   "2024-02-29T12", "2024-02-29T12:00:", ""}) {
        ClearLog();
        // The value -1 alone could also mean 1969-12-31T23:59:59, so the error line below is what
        // proves the failure.
        EXPECT_EQ(ConvertDateTimeToEpochTimestamp(text), -1) << text;
        EXPECT_TRUE(Logged(LogLevel::kError,
                           "TimeStampChecker: ConvertDateTimeToEpochTimestampError: Unable to parse the timestamp"))
            << text;
    }
}

TEST_F(TimestampCheckerTest, TimeStampWithoutCalendarFormGivesEmptyTextAndItsLine) {
    // This many seconds is a year far beyond what the int tm_year can hold, so gmtime has no
    // result to give.
    EXPECT_EQ(ConvertEpochTimestampToDatetime(std::numeric_limits<std::int64_t>::max()), "");
    EXPECT_TRUE(Logged(LogLevel::kError, "TimeStampChecker: ConvertEpochTimestampToDatetimeError: gmtime returned nullptr"));
}

TEST_F(TimestampCheckerTest, FutureCheckPassesUpToTwentyFourHoursAhead) {
    EXPECT_EQ(CheckTimestampFuture(Now()), Valid);
    EXPECT_EQ(CheckTimestampFuture(0), Valid);
    // The clock may tick between Now() and the check, which only shrinks the lead; 86395 seconds
    // stays within the limit.
    EXPECT_EQ(CheckTimestampFuture(Now() + 86400 - 5), Valid);
    EXPECT_TRUE(Logged(LogLevel::kInfo, "TimeStampChecker: CheckTimestampFuture Checking the Timestamp passed."));
    // Five seconds of slack keep the lead above 86400 even if the clock ticks before the check.
    // The value is kept because the expected log text must show the same stamp.
    const auto ahead = Now() + 86400 + 5;
    EXPECT_EQ(CheckTimestampFuture(ahead), FutureTimestamp);
    EXPECT_TRUE(Logged(LogLevel::kError, "TimeStampChecker: CheckTimestampFuture Error: Container timestamp more than "
                                         "24h in future: " +
                                             ConvertEpochTimestampToDatetime(ahead)));
}

TEST_F(TimestampCheckerTest, ComparisonLogsBothStampsAndOrdersThem) {
    struct Case {
        std::int64_t installed;
        std::int64_t received;
        ValidationStatus status;
    };
    const std::vector<Case> cases = {{100, 100, NoUpdateNeeded}, {200, 100, OlderThanInstalled}, {100, 200, Valid}};
    for (const auto& c : cases) {
        ClearLog();
        EXPECT_EQ(CompareTimestamps(c.installed, c.received), c.status);
        const auto info = Texts(LogLevel::kInfo);
        // Stops the test before info[0] and info[1] are read from a shorter list; further info
        // lines are allowed.
        ASSERT_GE(info.size(), 2U);
        EXPECT_EQ(info[0], "TimeStampChecker: CompareTimestamps Timestamp in the installed container: " +
                               ConvertEpochTimestampToDatetime(c.installed) + " (" + std::to_string(c.installed) + ")");
        EXPECT_EQ(info[1], "TimeStampChecker: CompareTimestamps Timestamp in the new container: " +
                               ConvertEpochTimestampToDatetime(c.received) + " (" + std::to_string(c.received) + ")");
        // Only the downgrade, 200 installed against 100 received, logs an error; equal stamps do
        // not.
        EXPECT_EQ(Texts(LogLevel::kError).size(), c.status == OlderThanInstalled ? 1U : 0U);
    }
}

}  // namespace
}  // namespace timestamp_checker
}  // namespace gorlan
