/*
 * Checks that the ECU values stay empty until data has come in after Initialize, and that a clock
 * reading 1970 counts as not set. The first test works against the diagnostic info fake, reset
 * before use and drained at the end. The second hands SystemTimeImpl a function returning a fixed
 * time, so the year's boundaries are hit to the second.
 */
#include "kelvard/EcuCapabilitiesIf.h"
#include "kelvard/SystemTimeImpl.h"

#include "lumo_test/SimProcess.h"
#include "support/KelvardTestSupport.h"
#include "trelk/services/diagnosticinfo/diagnosticinfo_testing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace kelvard {
namespace {

using Clock = std::chrono::system_clock;
namespace fake = trelk::services::diagnosticinfo::testing;

class EcuCapabilitiesTest : public kelvard_test::LoggedTest {};

TEST_F(EcuCapabilitiesTest, ValuesAreEmptyBeforeDataAndReadAtTheTimeOfTheCall) {
    fake::Reset();
    auto capabilities = EcuCapabilitiesIf::Create();
    EXPECT_EQ(capabilities->GetEcuCapabilities().softwareVersion, "");
    capabilities->Initialize();
    // Initialize may return before the values are there, so the test polls until the part number
    // is filled and only then takes one copy for the comparisons.
    ASSERT_TRUE(lumo_test::WaitFor([&] { return !capabilities->GetEcuCapabilities().partNumber.empty(); }));
    const EcuCapabilities values = capabilities->GetEcuCapabilities();
    EXPECT_EQ(values.hardwareVersion, "H42");
    EXPECT_EQ(values.softwareVersion, "0815");
    EXPECT_EQ(values.partNumber, "5WA035000AB");
    capabilities.reset();
    fake::Drain();
}

class SystemTimeTest : public kelvard_test::LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        // Pins the zone so that year boundaries fall on the UTC seconds used below, whatever the
        // host's setting; tzset makes the C library take it over.
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

TEST_F(SystemTimeTest, ClockStillInTheEpochsYearIsNotSet) {
    const auto at = [](std::int64_t seconds) {
        return [seconds] { return Clock::time_point(std::chrono::seconds(seconds)); };
    };
    EXPECT_TRUE(SystemTimeIf::Create()->IsSystemTimeSet());
    EXPECT_FALSE(SystemTimeImpl(at(0)).IsSystemTimeSet());
    EXPECT_FALSE(SystemTimeImpl(at(31535999)).IsSystemTimeSet());  // 1970-12-31 23:59:59
    EXPECT_TRUE(SystemTimeImpl(at(31536000)).IsSystemTimeSet());   // 1971-01-01
    EXPECT_TRUE(SystemTimeImpl(at(-1)).IsSystemTimeSet());         // 1969
    SystemTimeImpl time;
    EXPECT_EQ(time.GetYear(Clock::time_point()), 1970);
    EXPECT_EQ(time.GetYear(Clock::time_point(std::chrono::seconds(1765000000))), 2025);
    // Whole seconds toward zero: half a second before the epoch is the epoch.
    EXPECT_EQ(time.GetYear(Clock::time_point(std::chrono::milliseconds(-500))), 1970);
}

}  // namespace
}  // namespace kelvard
