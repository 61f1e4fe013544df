/*
 * Checks three layers of logging: the entry that builds a message text, the back end that hands
 * messages to the platform log, and the static facade in front of one process-wide back end.
 * Results are read from the platform log's capture: it is started, messages are logged, and
 * Snapshot or Stop returns the recorded lines. Back end cases use a local object and share only
 * the capture, which the fixture resets. Facade cases run in a child process, where the body works
 * out a verdict and hands it to the parent as exit code 0 or 1.
 */
#include "lumo_logging/LUMOLogging.h"
#include "lumo_logging/LUMOLoggingAralogImpl.h"

#include "ara/log/capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

namespace lumo_logging {
namespace {

using ara::log::LogLevel;
using ::testing::ElementsAre;
using ::testing::ExitedWithCode;
using ::testing::Field;

// --- LUMOLogEntry -----------------------------------------------------------

TEST(LUMOLogEntryTest, AppendsIntegersInPlainDecimal) {
    struct Case {
        const char* name;
        LUMOLogEntry entry;
        std::string expected;
    };
    std::vector<Case> cases;
    // 65 is the character code of "A". The entry must hold the digits 65, not the letter, which is
    // what a standard stream would append for an unsigned char.
    cases.push_back({"unsigned char is a number", LUMOLogEntry() << static_cast<unsigned char>(65), "65"});
    cases.push_back({"negative int", LUMOLogEntry() << -7, "-7"});
    // The expected digits are minus 2 to the power 63, so this row relies on a platform whose long
    // has 64 bits.
    cases.push_back({"long minimum", LUMOLogEntry() << LONG_MIN, "-9223372036854775808"});
    cases.push_back({"unsigned int maximum", LUMOLogEntry() << UINT_MAX, "4294967295"});
    cases.push_back({"unsigned short", LUMOLogEntry() << static_cast<unsigned short>(65535), "65535"});
    cases.push_back({"chained", LUMOLogEntry("id ") << 3 << " of " << std::string("n"), "id 3 of n"});
    for (const auto& c : cases) {
        EXPECT_EQ(c.entry.Get(), c.expected) << c.name;
    }
}

// The digits are not padded: 10 gives 0xa and 16 gives 0x10, while zero still keeps one digit.
TEST(LUMOLogEntryTest, InsertAsHexHasNoLeadingZeros) {
    const std::vector<std::pair<unsigned char, std::string>> cases = {
        {0, "0x0"}, {10, "0xa"}, {16, "0x10"}, {255, "0xff"}};
    for (const auto& [value, expected] : cases) {
        LUMOLogEntry entry;
        entry.insertAsHex(value);
        EXPECT_EQ(entry.Get(), expected);
    }
}

TEST(LUMOLogEntryTest, ClearThenAppendLeavesOnlyTheNewText) {
    LUMOLogEntry entry(std::string("old text"));
    entry.Clear();
    entry << "x";
    EXPECT_EQ(entry.Get(), "x");
}

// --- The back end on the platform log ---------------------------------------

class AralogImplTest : public ::testing::Test {
protected:
    // The reset comes before the start so that nothing registered by an earlier case is counted
    // here; the cases below compare InitCount with absolute numbers.
    void SetUp() override {
        ara::log::capture::ResetForTest();
        ara::log::capture::Start();
    }
    void TearDown() override { ara::log::capture::Stop(); }
};

// The inputs are plain numbers cast to the enum because 7 and 255 lie above verbose, which is 6,
// and have no name there. Such values must come out as info instead of reaching the platform
// unchanged.
TEST_F(AralogImplTest, ConvertLogLevelKeepsKnownLevelsAndMapsOthersToInfo) {
    const std::vector<std::pair<int, LogLevel>> cases = {
        {0, LogLevel::kOff},   {1, LogLevel::kFatal}, {3, LogLevel::kWarn},
        {6, LogLevel::kVerbose}, {7, LogLevel::kInfo}, {255, LogLevel::kInfo}};
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(LUMOLoggingAralogImpl::ConvertLogLevel(static_cast<ELUMOLogLevel>(in)), out) << in;
    }
}

// Neither InitLogging nor CreateLogger has run, so even the most severe level counts as disabled
// and the error leaves no line.
TEST_F(AralogImplTest, DropsEverythingBeforeALoggerExists) {
    LUMOLoggingAralogImpl impl;
    EXPECT_FALSE(impl.IsLoggingEnabled(ELUMOLogLevel::kFatal));
    impl.LogError("lost");
    EXPECT_TRUE(ara::log::capture::Snapshot().empty());
}

// The first InitLogging settles the context: neither CreateLogger("KRV") nor the second
// InitLogging("MRWD") replaces SVND. The second call still registers with the platform, so the
// count is 2 and the level moves from debug to verbose, which lets the final verbose line through.
TEST_F(AralogImplTest, FirstContextNamesAllMessagesAndInitAlwaysReRegisters) {
    LUMOLoggingAralogImpl impl;
    impl.InitLogging("SVND", ELUMOLogLevel::kDebug);
    impl.CreateLogger("KRV");
    impl.InitLogging("MRWD", ELUMOLogLevel::kVerbose);
    EXPECT_EQ(ara::log::capture::InitCount(), 2);
    EXPECT_EQ(ara::log::capture::RegisteredLevel(), LogLevel::kVerbose);
    impl.LogVerbose("v");
    EXPECT_THAT(ara::log::capture::Snapshot(),
                ElementsAre(AllOf(Field(&ara::log::capture::Line::context, "SVND"),
                                  Field(&ara::log::capture::Line::appId, "LUMO"),
                                  Field(&ara::log::capture::Line::level, LogLevel::kVerbose),
                                  Field(&ara::log::capture::Line::text, "v"))));
}

// The same rule with the calls the other way round: CreateLogger alone sets the context to KRV but
// leaves the registration count at 0. The later InitLogging registers and does not put MRWD in its
// place.
TEST_F(AralogImplTest, CreateLoggerDoesNotRegisterButInitKeepsItsContext) {
    LUMOLoggingAralogImpl impl;
    impl.CreateLogger("KRV");
    EXPECT_EQ(ara::log::capture::InitCount(), 0);
    impl.InitLogging("MRWD", ELUMOLogLevel::kInfo);
    impl.LogInfo("hello");
    EXPECT_THAT(ara::log::capture::Snapshot(),
                ElementsAre(Field(&ara::log::capture::Line::context, "KRV")));
}

TEST_F(AralogImplTest, EachSisterEmitsAtItsOwnLevelWithTheTextUnchanged) {
    LUMOLoggingAralogImpl impl;
    // Registered at verbose, so that none of the six levels is filtered out.
    impl.InitLogging("GRLD", ELUMOLogLevel::kVerbose);
    impl.LogFatal("f");
    impl.LogError("e");
    impl.LogWarning("w");
    impl.LogInfo("i");
    impl.LogDebug("d");
    impl.LogVerbose("v");
    const auto lines = ara::log::capture::Snapshot();
    // The size is asserted, not just expected, because the loop below indexes the lines by
    // position.
    ASSERT_EQ(lines.size(), 6u);
    const std::vector<std::pair<LogLevel, std::string>> expected = {
        {LogLevel::kFatal, "f"}, {LogLevel::kError, "e"}, {LogLevel::kWarn, "w"},
        {LogLevel::kInfo, "i"},  {LogLevel::kDebug, "d"}, {LogLevel::kVerbose, "v"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(lines[i].level, expected[i].first);
        EXPECT_EQ(lines[i].text, expected[i].second);
    }
}

// A NUL byte in a text (a peer's topic or path) ends nothing: the message
// is logged whole with the NUL escaped, so the peer cannot decide where the
// line ends.
TEST_F(AralogImplTest, ATextWithNulBytesIsEmittedWholeWithTheNulsEscaped) {
    LUMOLoggingAralogImpl impl;
    impl.InitLogging("SVND", ELUMOLogLevel::kVerbose);
    // The explicit length keeps the NUL and what follows it: 24 characters, the NUL and 5 more
    // make 30. Without the length the string would end at the NUL and the case would test nothing.
    impl.LogWarning("Unable to add subscription " + std::string("/FactoryReset/resets?x=a\0 rest", 30) +
                    " for client 4711: refused");
    // Here the NUL is the last counted byte: 44 characters and the NUL make 45. The literal's own
    // closing NUL is not included.
    impl.LogError(std::string("PUBLISH of 9000 bytes on topic jobs/accepted\0", 45) + " exceeds the limit, dropped");
    const auto lines = ara::log::capture::Snapshot();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "Unable to add subscription /FactoryReset/resets?x=a\\x00 rest for client 4711: refused");
    EXPECT_EQ(lines[1].text, "PUBLISH of 9000 bytes on topic jobs/accepted\\x00 exceeds the limit, dropped");
}

// Text that a peer chose reaches the log as one message whatever it holds:
// the bytes that would break the line or drive a terminal are escaped, the
// rest (well-formed UTF-8 too) is kept.
TEST_F(AralogImplTest, APeersTextIsOneMessageWithItsBreakingBytesEscaped) {
    LUMOLoggingAralogImpl impl;
    impl.InitLogging("SVND", ELUMOLogLevel::kVerbose);
    // CR, LF and ESC become \x0d, \x0a and \x1b. The byte FF cannot occur in UTF-8 and is escaped
    // too, while C3 A4 is a well-formed two-byte character and passes unchanged.
    impl.LogWarning("topic: a\r\n2026-01-01T00:00:00.000000Z LUMO SVND error FORGED\x1b[31m\xff\xc3\xa4");
    const auto lines = ara::log::capture::Snapshot();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text,
              "topic: a\\x0d\\x0a2026-01-01T00:00:00.000000Z LUMO SVND error FORGED\\x1b[31m\\xff\xc3\xa4");
}

// --- The static facade and its process-wide object ---------------------------
// Each case runs in a freshly executed child process ("threadsafe" death
// tests re-run the binary), because the process object has no way back to
// its initial state and other tests of this binary initialise it.

class LUMOLoggingTest : public ::testing::Test {
protected:
    // GoogleTest restores its flags after each test, so the style is set again for each case.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The capture runs before the message is logged, so a line that did get out would be recorded and
// turn the exit code into 1. The empty pattern accepts whatever the child writes to stderr.
TEST_F(LUMOLoggingTest, LoggingBeforeInitialisationIsDroppedSilently) {
    EXPECT_EXIT(
        {
            ara::log::capture::Start();
            LUMOLogging::LogError("nobody hears this");
            std::exit(ara::log::capture::Stop().empty() ? 0 : 1);
        },
        ExitedWithCode(0), "");
}

// InitLogging without a level must register at debug: the verbose line is dropped and the debug
// line passes. The size is tested before lines[0] is read, so a wrong count ends in exit code 1
// and not in an access past the end.
TEST_F(LUMOLoggingTest, InitLoggingRegistersAtDebugAndFiltersVerbose) {
    EXPECT_EXIT(
        {
            ara::log::capture::Start();
            LUMOLogging::InitLogging("GRLD");
            LUMOLogging::LogVerbose("hidden");
            LUMOLogging::LogDebug(LUMOLogEntry("shown ") << 1);
            const auto lines = ara::log::capture::Stop();
            const bool ok = ara::log::capture::RegisteredLevel() == LogLevel::kDebug &&
                            lines.size() == 1 && lines[0].text == "shown 1" &&
                            lines[0].context == "GRLD";
            std::exit(ok ? 0 : 1);
        },
        ExitedWithCode(0), "");
}

// The facade keeps the back end's rule that the first context wins, so a library that creates its
// own logger later does not rename the program's lines.
TEST_F(LUMOLoggingTest, ConnectorLoggerAfterProgramInitKeepsProgramContext) {
    EXPECT_EXIT(
        {
            ara::log::capture::Start();
            LUMOLogging::InitLogging("SVND");
            LUMOLogging::CreateLogger("KRV");
            LUMOLogging::LogWarning("w");
            const auto lines = ara::log::capture::Stop();
            std::exit(lines.size() == 1 && lines[0].context == "SVND" ? 0 : 1);
        },
        ExitedWithCode(0), "");
}

// Run in the child of the death test below.
bool LevelTestFollowsTheRegisteredLevel() {
    bool ok = !LUMOLogging::IsLoggingEnabled(ELUMOLogLevel::kFatal);  // no logger yet
    // Warning is level 3, so 1 and 3 are enabled while 4 and 6 are not. Level 7 counts as info,
    // which is less severe than warning, and is therefore disabled too.
    LUMOLogging::InitLogging("KLVD", ELUMOLogLevel::kWarning);
    // Off is never enabled; levels above verbose count as info.
    const std::vector<std::pair<int, bool>> atWarning = {{0, false}, {1, true}, {3, true},
                                                         {4, false}, {6, false}, {7, false}};
    for (const auto& [level, enabled] : atWarning) {
        ok = ok && LUMOLogging::IsLoggingEnabled(static_cast<ELUMOLogLevel>(level)) == enabled;
    }
    // Registering again must move the threshold. At verbose the unnamed level 200 counts as info
    // and is enabled, but off stays disabled even at the widest setting.
    LUMOLogging::InitLogging("KLVD", ELUMOLogLevel::kVerbose);
    return ok && LUMOLogging::IsLoggingEnabled(ELUMOLogLevel::kVerbose) &&
           LUMOLogging::IsLoggingEnabled(static_cast<ELUMOLogLevel>(200)) &&
           !LUMOLogging::IsLoggingEnabled(ELUMOLogLevel::kOff);
}

// The body stands in a function of its own because the commas in its braces, template arguments
// and structured binding would be taken as separators of the macro's arguments.
TEST_F(LUMOLoggingTest, TheLevelTestFollowsTheRegisteredLevel) {
    EXPECT_EXIT(std::exit(LevelTestFollowsTheRegisteredLevel() ? 0 : 1), ExitedWithCode(0), "");
}

// The second registration goes straight to the platform, so the facade does not hear of it and its
// threshold stays at verbose. Info gets past the facade and must be stopped by the back end, while
// error still meets the platform's new level.
TEST_F(LUMOLoggingTest, ALevelThePlatformTurnsOffLaterIsStillDropped) {
    // The facade's threshold lets the line through; the back end's own test
    // still drops it.
    EXPECT_EXIT(
        {
            LUMOLogging::InitLogging("KLVD", ELUMOLogLevel::kVerbose);
            ara::log::InitLogging("LUMO", "", LogLevel::kError, ara::log::LogMode::kRemote, "");
            ara::log::capture::Start();
            LUMOLogging::LogInfo("hidden");
            LUMOLogging::LogError("shown");
            const auto lines = ara::log::capture::Stop();
            std::exit(lines.size() == 1 && lines[0].text == "shown" ? 0 : 1);
        },
        ExitedWithCode(0), "");
}

}  // namespace
}  // namespace lumo_logging
