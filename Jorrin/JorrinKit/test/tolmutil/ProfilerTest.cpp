/*
 * Checks the static figures that Profiler keeps for its targets: count, total, average, maximum
 * and minimum of timings, and the maximum of numerical traces. Timings of a chosen length are
 * built by hand, so the expected figures are exact and don't depend on how fast the machine runs.
 * Because the figures outlive a single test, the fixture resets them around each one. The last
 * test follows the whole cycle: record, dump the report, find that recording has stopped, then
 * reset and record again.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

#include "tolmutil/Profiler.h"

using tolmutil::Profiler;
using tolmutil::ProfilingTarget;
using namespace std::chrono_literals;

namespace {

// Records a finished timing of the given length.
void recordTiming(ProfilingTarget target, std::chrono::nanoseconds length)
{
    // The end is set from the start and the timing marked as stopped before it is handed over, so
    // its destruction at the end of this function adds no second entry. The count of 3 after three
    // calls, expected below, relies on that.
    Profiler::Timing timing(target);
    timing.m_end = timing.m_start + length;
    timing.m_stopped = true;
    Profiler::addTiming(timing);
}

class ProfilerTest : public testing::Test {
protected:
    // The figures are static, so without a reset here entries from an earlier test would be
    // counted, and recording would stay off after a dump.
    void SetUp() override { Profiler::reset(); }
    void TearDown() override { Profiler::reset(); }
};

}  // namespace

TEST_F(ProfilerTest, TargetWithoutTimingsReportsZerosAndTheLargestMinimum)
{
    EXPECT_EQ(Profiler::count(ProfilingTarget::FileLogger), 0u);
    EXPECT_EQ(Profiler::totalTimeElapsedMicroseconds(ProfilingTarget::FileLogger), 0u);
    EXPECT_EQ(Profiler::averageMicroseconds(ProfilingTarget::FileLogger), 0u);
    EXPECT_EQ(Profiler::maxMicroseconds(ProfilingTarget::FileLogger), 0u);
    // With no timing the minimum keeps its starting value: the largest signed 64-bit nanosecond
    // count, 9223372036854775807, cut to whole microseconds.
    EXPECT_EQ(Profiler::minMicroseconds(ProfilingTarget::FileLogger), 9223372036854775u);
    EXPECT_EQ(Profiler::maxNumericalTrace(ProfilingTarget::LogTaskExecutor), std::numeric_limits<std::int64_t>::min());
}

TEST_F(ProfilerTest, FiguresOfThreeTimingsPerTarget)
{
    recordTiming(ProfilingTarget::FileLogger, 10ms);
    recordTiming(ProfilingTarget::FileLogger, 30ms);
    recordTiming(ProfilingTarget::FileLogger, 20ms);
    recordTiming(ProfilingTarget::ConsoleLogger, 1s);
    EXPECT_EQ(Profiler::count(ProfilingTarget::FileLogger), 3u);
    EXPECT_EQ(Profiler::totalTimeElapsedMicroseconds(ProfilingTarget::FileLogger), 60000u);
    EXPECT_EQ(Profiler::averageMicroseconds(ProfilingTarget::FileLogger), 20000u);
    EXPECT_EQ(Profiler::maxMicroseconds(ProfilingTarget::FileLogger), 30000u);
    EXPECT_EQ(Profiler::minMicroseconds(ProfilingTarget::FileLogger), 10000u);
    Profiler::addNumericalTrace(Profiler::NumericalTrace(ProfilingTarget::LogTaskExecutor, -3));
    Profiler::addNumericalTrace(Profiler::NumericalTrace(ProfilingTarget::LogTaskExecutor, 7));
    // The maximum is signed: -3 replaces the starting value, then 7 replaces -3.
    EXPECT_EQ(Profiler::maxNumericalTrace(ProfilingTarget::LogTaskExecutor), 7);
}

TEST_F(ProfilerTest, ScopedTimingRecordsOnceWhenItEnds)
{
    {
        // The destructor does the recording at the closing brace, so the count is read after the
        // inner scope.
        Profiler::Timing timing(ProfilingTarget::SystemLogger);
    }
    EXPECT_EQ(Profiler::count(ProfilingTarget::SystemLogger), 1u);
}

TEST_F(ProfilerTest, ClockSetBackCountsAsZeroMicroseconds)
{
    // A negative length puts the end before the start. It must come out as 0 and not wrap round to
    // a huge unsigned number, which would spoil the maximum.
    recordTiming(ProfilingTarget::BrintLogger, -5ms);
    EXPECT_EQ(Profiler::maxMicroseconds(ProfilingTarget::BrintLogger), 0u);
    EXPECT_EQ(Profiler::minMicroseconds(ProfilingTarget::BrintLogger), 0u);
    // Part microseconds are cut off, not rounded: 1999 ns gives 1.
    EXPECT_EQ(Profiler::durationToElapsedMicroseconds(1999ns), 1u);
}

TEST_F(ProfilerTest, DumpWritesTheReportAndStopsRecordingUntilReset)
{
    recordTiming(ProfilingTarget::FileLogger, 10ms);
    recordTiming(ProfilingTarget::FileLogger, 20ms);
    recordTiming(ProfilingTarget::FileLogger, 30ms);
    testing::internal::CaptureStdout();
    Profiler::dumpProfile();
    const std::string report = testing::internal::GetCapturedStdout();
    std::string expected = "[DEBUG] (Profiler): MA_LogTaskExecutor\n"
                           "[DEBUG] (Profiler): - maxTasksQueued: -9223372036854775808\n";
    // The report is compared as one string, so the order of these labels matters as much as the
    // figures.
    for (const char* label : {"AggregateLogger", "FileLogger", "ConsoleLogger", "TolvarLogger", "BrintLogger",
                              "SystemLogger"}) {
        // The one target with timings: 10 + 20 + 30 ms give a total of 60000 us and an average of
        // 20000 us.
        const bool file = std::string(label) == "FileLogger";
        expected += std::string("[DEBUG] (Profiler): ") + label + "\n";
        expected += std::string("[DEBUG] (Profiler): - count: ") + (file ? "3" : "0") + " entries\n";
        expected += std::string("[DEBUG] (Profiler): - totalTimeElapsedMicroseconds: ") + (file ? "60000" : "0") +
                    " us\n";
        expected += std::string("[DEBUG] (Profiler): - averageMicroseconds: ") + (file ? "20000" : "0") + " us\n";
        expected += std::string("[DEBUG] (Profiler): - maxMicroseconds: ") + (file ? "30000" : "0") + " us\n";
        expected += std::string("[DEBUG] (Profiler): - minMicroseconds: ") + (file ? "10000" : "9223372036854775") +
                    " us\n";
    }
    EXPECT_EQ(report, expected);

    {
        // Ends after the dump, so it must leave the count at 3.
        Profiler::Timing late(ProfilingTarget::FileLogger);
    }
    Profiler::addNumericalTrace(Profiler::NumericalTrace(ProfilingTarget::LogTaskExecutor, 1));
    EXPECT_EQ(Profiler::count(ProfilingTarget::FileLogger), 3u);
    EXPECT_EQ(Profiler::maxNumericalTrace(ProfilingTarget::LogTaskExecutor), std::numeric_limits<std::int64_t>::min());

    // Reset both clears the figures and lets recording resume, as the next timing shows.
    Profiler::reset();
    EXPECT_EQ(Profiler::count(ProfilingTarget::FileLogger), 0u);
    {
        Profiler::Timing recorded(ProfilingTarget::FileLogger);
    }
    EXPECT_EQ(Profiler::count(ProfilingTarget::FileLogger), 1u);
}
