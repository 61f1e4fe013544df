/*
 * Fixes the rules that the sinks build on: how a threshold is found, how a log line is put
 * together, how the default factory is replaced, and how the streaming front end collects an
 * entry. A recording logger takes the place of a real sink and shares its list of lines with its
 * sub-facility loggers, so one list shows what arrived from all of them. The streaming logger
 * wraps such a logger, gathers the text in an entry object and passes it on when that object is
 * destroyed. Tests that change the default factory put the first one back, because it is shared by
 * the whole process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tolmutil/Logger.h"
#include "tolmutil/LoggerConfiguration.h"
#include "tolmutil/LoggerFactory.h"
#include "tolmutil/NullLogger.h"
#include "tolmutil/StreamingLogger.h"

using tolmutil::ILogger;
using tolmutil::Logger;
using tolmutil::LoggerConfiguration;
using tolmutil::LoggerFactory;
using tolmutil::NullLogger;
using tolmutil::NullLoggerFactory;
using tolmutil::StreamingLogger;

namespace {

// A logger that records what reaches it, to see what the base decides.
class RecordingLogger : public Logger {
public:
    using Logger::Logger;

    // None of these overrides checks the threshold. A text missing from the list was therefore
    // held back by the caller, not by this class.
    void trace(const std::string& text) override { record(Trace, text); }
    void debug(const std::string& text) override { record(Debug, text); }
    void info(const std::string& text) override { record(Info, text); }
    void warning(const std::string& text) override { record(Warning, text); }
    void error(const std::string& text) override { record(Error, text); }
    void system(const std::string& text) override { record(System, text); }

    // The new logger takes over the level and the facility, while the given name replaces this
    // logger's own sub-facility. It is built from the level alone, even if this logger was built
    // on a configuration.
    std::shared_ptr<ILogger> getSubFacilityLogger(const std::string& subFacility) const override
    {
        auto sub = std::make_shared<RecordingLogger>(m_level, m_facility, subFacility);
        // Drops the fresh list of the new logger and shares this one, so a test finds the
        // sub-facility lines through the logger it created first.
        sub->lines = lines;
        return sub;
    }

    void record(LogLevel level, const std::string& text)
    {
        std::ostringstream line;
        createLogString(line, level, text);
        lines->push_back(line.str());
    }

    std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
};

// The order, trace to system, is the one in which the expected vectors in this file are written.
std::vector<bool> enabledLevels(const ILogger& logger)
{
    return {logger.isTrace(), logger.isDebug(), logger.isInfo(), logger.isWarning(), logger.isError(),
            logger.isSystem()};
}

std::shared_ptr<LoggerConfiguration> configurationOf(std::vector<LoggerConfiguration::LogLevelEntry> entries)
{
    auto configuration = std::make_shared<LoggerConfiguration>();
    configuration->type = "console";
    configuration->logLevels = std::move(entries);
    return configuration;
}

// Counts how often it is formatted.
struct Counted {
    // Not owned: the counter must outlive each entry that formats this object.
    int* count;
};

std::ostream& operator<<(std::ostream& out, const Counted& counted)
{
    // The reference is const but the int it points to is not, so formatting can be counted through
    // it.
    ++*counted.count;
    return out << "counted";
}

}  // namespace

TEST(LoggerConfigurationTest, ThresholdRanksExactThenFacilityWildcardThenSubFacilityWildcardThenBoth)
{
    struct Case {
        const char* name;
        std::vector<LoggerConfiguration::LogLevelEntry> entries;
        ILogger::LogLevel expected;
    };
    // All rows look up the pair X and Y. In the third row both wildcard entries match, and X with
    // * (Error) beats * with Y (Debug). The fourth row swaps them and still gives Error, so rank
    // decides and not position. Position counts between equal ranks: of two exact entries the
    // later one wins. Without a match the result is Info.
    const std::vector<Case> cases = {
        {"no entries", {}, ILogger::Info},
        {"no match", {{"Other", "Y", ILogger::Error}}, ILogger::Info},
        {"facility wildcard above sub-facility wildcard",
         {{"X", "*", ILogger::Error}, {"*", "Y", ILogger::Debug}}, ILogger::Error},
        {"order of the two does not matter", {{"*", "Y", ILogger::Debug}, {"X", "*", ILogger::Error}},
         ILogger::Error},
        {"last exact entry wins", {{"X", "Y", ILogger::Debug}, {"X", "Y", ILogger::Warning}}, ILogger::Warning},
        {"exact above everything",
         {{"X", "Y", ILogger::Trace}, {"X", "*", ILogger::Error}, {"*", "*", ILogger::System}}, ILogger::Trace},
        {"both wildcards", {{"*", "*", ILogger::Error}}, ILogger::Error},
        {"sub-facility wildcard", {{"*", "Y", ILogger::Warning}, {"*", "*", ILogger::Error}}, ILogger::Warning},
        {"comparison is case-sensitive", {{"x", "y", ILogger::Error}}, ILogger::Info},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(configurationOf(c.entries)->getLogLevel("X", "Y"), c.expected) << c.name;
    }
}

TEST(LoggerConfigurationTest, TypeQueriesCompareTheWholeText)
{
    LoggerConfiguration configuration;
    configuration.type = "file";
    EXPECT_TRUE(configuration.isFile());
    EXPECT_FALSE(configuration.isConsole());
    configuration.type = "sys";
    EXPECT_TRUE(configuration.isSys());
    configuration.type = "tolvar";
    EXPECT_TRUE(configuration.isTolvar());
    // The text is compared as it stands: neither a capital letter nor a trailing blank is evened
    // out, and such a type answers false.
    configuration.type = "Console";
    EXPECT_FALSE(configuration.isConsole());
    configuration.type = "console ";
    EXPECT_FALSE(configuration.isConsole());
}

TEST(LoggerTest, LevelQueriesFollowTheThreshold)
{
    struct Case {
        ILogger::LogLevel level;
        std::vector<bool> enabled;
    };
    // A level enables itself and all above it, so each row is true from its own position on: Debug
    // is the second level, and its row has one false in front.
    const std::vector<Case> cases = {
        {ILogger::Trace, {true, true, true, true, true, true}},
        {ILogger::Debug, {false, true, true, true, true, true}},
        {ILogger::Info, {false, false, true, true, true, true}},
        {ILogger::Warning, {false, false, false, true, true, true}},
        {ILogger::Error, {false, false, false, false, true, true}},
        {ILogger::System, {false, false, false, false, false, true}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(enabledLevels(RecordingLogger(c.level, "F", "")), c.enabled) << c.level;
        // The entry names the empty sub-facility, which is an exact match for the logger below.
        // Both ways of construction must give the same answers.
        auto configuration = configurationOf({{"F", "", c.level}});
        EXPECT_EQ(enabledLevels(RecordingLogger(configuration, "F", "")), c.enabled) << c.level;
    }
}

TEST(LoggerTest, EmptyConfigurationPointerEnablesEverythingAndEmptyEntryListGivesInfo)
{
    // A null pointer and an empty list are different cases: without a configuration even trace is
    // on, while an existing one without entries falls back to Info.
    EXPECT_EQ(enabledLevels(RecordingLogger(std::shared_ptr<LoggerConfiguration>(), "F", "")),
              std::vector<bool>(6, true));
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(enabledLevels(RecordingLogger(configurationOf({}), "F", "")),
              (std::vector<bool>{false, false, true, true, true, true}));
}

TEST(LoggerTest, SharedConfigurationChangesCountFromTheNextQuery)
{
    auto configuration = configurationOf({{"F", "*", ILogger::Error}});
    RecordingLogger logger(configuration, "F", "S");
    EXPECT_FALSE(logger.isWarning());
    // The logger asks the shared configuration at each query and keeps no threshold of its own. At
    // first F with * gives Error; the exact entry added here outranks it and gives Debug.
    configuration->logLevels.push_back({"F", "S", ILogger::Debug});
    EXPECT_TRUE(logger.isDebug());
}

TEST(LoggerTest, LogStringCarriesTagFacilityAndSubFacility)
{
    struct Case {
        ILogger::LogLevel level;
        const char* subFacility;
        const char* expected;
    };
    // The sub-facility follows a dot, and the dot is left out when it is empty. The last two rows
    // use values outside the enumeration, 6 and -1: the line then has no tag and no leading blank,
    // and nothing is read out of range.
    const std::vector<Case> cases = {
        {ILogger::Trace, "", "[TRACE] (Fac): hello"},
        {ILogger::Debug, "Sub", "[DEBUG] (Fac.Sub): hello"},
        {ILogger::Info, "", "[INFO] (Fac): hello"},
        {ILogger::Warning, "", "[WARNING] (Fac): hello"},
        {ILogger::Error, "", "[ERROR] (Fac): hello"},
        {ILogger::System, "", "[SYSTEM] (Fac): hello"},
        {static_cast<ILogger::LogLevel>(6), "", "(Fac): hello"},
        {static_cast<ILogger::LogLevel>(-1), "S", "(Fac.S): hello"},
    };
    for (const Case& c : cases) {
        RecordingLogger logger(ILogger::Trace, "Fac", c.subFacility);
        std::ostringstream out;
        // The function returns the very stream it was given, so calls can be chained; the
        // addresses are compared for that reason.
        EXPECT_EQ(&logger.createLogString(out, c.level, "hello"), &out);
        EXPECT_EQ(out.str(), c.expected);
    }
}

TEST(LoggerTest, LogLevelFromStringMatchesExactNamesOnly)
{
    struct Case {
        const char* text;
        ILogger::LogLevel expected;
    };
    // Names must match in case and length. The last three entries match nothing and therefore give
    // the fallback passed in below.
    const std::vector<Case> cases = {
        {"Trace", ILogger::Trace}, {"Debug", ILogger::Debug},     {"Info", ILogger::Info},
        {"Warning", ILogger::Warning}, {"Error", ILogger::Error}, {"System", ILogger::System},
        {"info", ILogger::Warning},   {"", ILogger::Warning},     {"Info ", ILogger::Warning},
    };
    for (const Case& c : cases) {
        // The fallback, Warning, differs from DEFAULT_LOG_LEVEL, so a function that returned the
        // general default for unknown names would fail here.
        EXPECT_EQ(ILogger::logLevelFromString(c.text, ILogger::Warning), c.expected) << c.text;
    }
    EXPECT_EQ(ILogger::LOG_LEVEL_FOR_STRING.size(), 6u);
    EXPECT_EQ(ILogger::DEFAULT_FACILITY, "notset");
    EXPECT_EQ(ILogger::DEFAULT_SUB_FACILITY, "");
    EXPECT_EQ(ILogger::DEFAULT_LOG_LEVEL, ILogger::Info);
}

TEST(LoggerTest, SystemTimeIsMicrosecondsSinceTheEpoch)
{
    const std::int64_t before = std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
    const std::int64_t now = Logger::getCurrentSystemTimeUSec();
    // The lower bound also checks the unit: a count in milliseconds would be about a thousand
    // times smaller than the earlier reading.
    EXPECT_GE(now, before);
    // The upper bound is one minute, 60000000 microseconds, which leaves room for a slow machine.
    EXPECT_LT(now - before, 60LL * 1000 * 1000);
}

TEST(NullLoggerTest, AnswersWarningAndAboveButWritesNothing)
{
    NullLogger logger;
    // The logger reports warnings as enabled although it drops them, so a caller that asks first
    // still formats its text.
    EXPECT_EQ(enabledLevels(logger), (std::vector<bool>{false, false, false, true, true, true}));
    logger.warning("dropped");
    std::ostringstream out;
    logger.createLogString(out, ILogger::Warning, "x");
    EXPECT_EQ(out.str(), "[WARNING] (notset): x");
    auto sub = logger.getSubFacilityLogger("anything");
    // The requested name is ignored: the result is another null logger whose lines carry the
    // default facility, as the last expectation shows. This assertion is also what makes the
    // static_cast below valid.
    ASSERT_NE(dynamic_cast<NullLogger*>(sub.get()), nullptr);
    std::ostringstream subOut;
    static_cast<NullLogger&>(*sub).createLogString(subOut, ILogger::Error, "y");
    EXPECT_EQ(subOut.str(), "[ERROR] (notset): y");
}

// Connection threads take their loggers from the default while the
// application may replace or empty it.
TEST(LoggerFactoryTest, TheDefaultMayBeReplacedWhileOtherThreadsCreateLoggers)
{
    auto initial = LoggerFactory::getDefaultLoggerFactory();
    std::atomic<bool> stop{false};
    std::thread replacer([&stop, initial] {
        for (int i = 0; !stop; ++i) {
            // In rounds 0, 3, 6 and so on the default is emptied, otherwise the initial factory is
            // put in. The reader thus meets both a replacement and a refill.
            LoggerFactory::setDefaultLoggerFactory(i % 3 == 0 ? nullptr : initial);
        }
    });
    for (int i = 0; i < 2000; ++i) {
        // The shared pointer held here keeps the factory alive while the other thread replaces the
        // default.
        auto factory = LoggerFactory::getDefaultLoggerFactory();
        ASSERT_NE(factory, nullptr);
        EXPECT_NE(factory->createLogger("F"), nullptr);
    }
    stop = true;
    replacer.join();
    // Put back after the join, when the other thread can no longer overwrite it. It may have left
    // the default empty.
    LoggerFactory::setDefaultLoggerFactory(initial);
}

TEST(LoggerFactoryTest, DefaultIsANullFactoryAndAnEmptiedDefaultIsRefilled)
{
    // Expects the untouched default, so a test that ran earlier in the process must not leave a
    // factory of its own behind.
    auto initial = LoggerFactory::getDefaultLoggerFactory();
    ASSERT_NE(dynamic_cast<NullLoggerFactory*>(initial.get()), nullptr);
    EXPECT_NE(dynamic_cast<NullLogger*>(initial->createLogger("F").get()), nullptr);

    LoggerFactory::setDefaultLoggerFactory(nullptr);
    // The static member is read directly because the getter would fill it again and hide the empty
    // state.
    EXPECT_EQ(LoggerFactory::defaultLoggerFactory, nullptr);
    auto refilled = LoggerFactory::getDefaultLoggerFactory();
    ASSERT_NE(dynamic_cast<NullLoggerFactory*>(refilled.get()), nullptr);
    // The first factory is still held above, so the new one cannot have the same address by
    // chance.
    EXPECT_NE(refilled, initial);
    // The refill is stored: a second call returns the same object and does not make another.
    EXPECT_EQ(LoggerFactory::getDefaultLoggerFactory(), refilled);

    LoggerFactory::setDefaultLoggerFactory(initial);
    EXPECT_EQ(LoggerFactory::getDefaultLoggerFactory(), initial);
}

TEST(StreamingLoggerTest, DisabledEntryFormatsNothingAndCallsNothing)
{
    auto inner = std::make_shared<RecordingLogger>(ILogger::Info, "F", "");
    StreamingLogger logger(inner);
    int formatted = 0;
    // The operands are still evaluated and passed to the entry. What a disabled entry saves is the
    // formatting, which the counter shows.
    logger.logDebug() << "value " << Counted{&formatted} << 42;
    logger.logTrace() << std::vector<std::string>{"a", "b"} << Counted{&formatted};
    EXPECT_TRUE(inner->lines->empty());
    EXPECT_EQ(formatted, 0);
    // The counterpart at an enabled level: without it a counter that never moved would prove
    // nothing.
    logger.logInfo() << Counted{&formatted};
    EXPECT_EQ(formatted, 1);
    EXPECT_EQ(*inner->lines, std::vector<std::string>{"[INFO] (F): counted"});
}

TEST(StreamingLoggerTest, EnabledEntryHandsTheWholeTextOverOnceAtTheEnd)
{
    auto inner = std::make_shared<RecordingLogger>(ILogger::Info, "F", "");
    StreamingLogger logger(inner);
    {
        // The inner braces end the entry's life before the lines are checked. Inside them the list
        // is still empty, because the text is handed over by the destructor.
        auto entry = logger.logWarning();
        entry << "queue full: " << 3 << " entries for " << std::string("key");
        EXPECT_TRUE(inner->lines->empty());
    }
    // An unnamed entry ends with its statement. With no text streamed into it, it still writes a
    // line holding only the prefix.
    logger.logInfo();
    logger.logSystem() << -7 << ' ' << 2.5;
    EXPECT_EQ(*inner->lines, (std::vector<std::string>{"[WARNING] (F): queue full: 3 entries for key",
                                                         "[INFO] (F): ", "[SYSTEM] (F): -7 2.5"}));
}

TEST(StreamingLoggerTest, ListsAreJoinedWithTheSeparator)
{
    struct Case {
        const char* separator;
        std::vector<std::string> values;
        const char* expected;
    };
    // A null separator here means that withSeparator is not called, which leaves the comma. The
    // separator stands between values only: one value gets none, and an empty list adds nothing
    // between the brackets.
    const std::vector<Case> cases = {
        {nullptr, {"a", "b", "c"}, "[INFO] (F): <a,b,c>"},
        {" | ", {"a", "b", "c"}, "[INFO] (F): <a | b | c>"},
        {nullptr, {"only"}, "[INFO] (F): <only>"},
        {nullptr, {}, "[INFO] (F): <>"},
    };
    for (const Case& c : cases) {
        auto inner = std::make_shared<RecordingLogger>(ILogger::Trace, "F", "");
        StreamingLogger logger(inner);
        {
            auto entry = logger.logInfo();
            if (c.separator != nullptr) {
                entry.withSeparator(c.separator);
            }
            entry << "<" << c.values << ">";
        }
        // Asserted first because front() on an empty vector is undefined.
        ASSERT_EQ(inner->lines->size(), 1u);
        EXPECT_EQ(inner->lines->front(), c.expected);
    }
}

TEST(StreamingLoggerTest, MovedEntryWritesOnceFromItsNewOwner)
{
    auto inner = std::make_shared<RecordingLogger>(ILogger::Trace, "F", "");
    StreamingLogger logger(inner);
    {
        auto first = logger.logError();
        first << "a";
        // The text gathered so far moves along and the old entry gives up its right to write. Both
        // are destroyed at the closing brace, yet only one line, "ab", appears.
        StreamingLogger::LogEntry second(std::move(first));
        second << "b";
    }
    EXPECT_EQ(*inner->lines, std::vector<std::string>{"[ERROR] (F): ab"});
}

TEST(StreamingLoggerTest, SubFacilityLoggersWrapTheInnerSubFacilityLogger)
{
    auto inner = std::make_shared<RecordingLogger>(ILogger::Trace, "F", "");
    StreamingLogger logger(inner);
    auto sub = logger.getSubFacilityStreamingLogger("S");
    sub->logDebug() << "x";
    // The plain interface also returns a streaming logger, so code that knows only ILogger does
    // not lose the wrapper.
    std::shared_ptr<ILogger> plain = logger.getSubFacilityLogger("T");
    ASSERT_NE(dynamic_cast<StreamingLogger*>(plain.get()), nullptr);
    plain->info("y");
    // Both lines are found in the first logger's list because the recording logger shares it with
    // its sub-facility loggers.
    EXPECT_EQ(*inner->lines, (std::vector<std::string>{"[DEBUG] (F.S): x", "[INFO] (F.T): y"}));

    // The wrapper has no threshold of its own: the null logger's answers, off at info and on at
    // warning, come through the sub-facility logger.
    StreamingLogger overNull(std::make_shared<NullLogger>());
    auto nullSub = overNull.getSubFacilityStreamingLogger("any");
    EXPECT_FALSE(nullSub->isInfo());
    EXPECT_TRUE(nullSub->isWarning());
}

TEST(StreamingLoggerTest, OverAnEmptyPointerEverythingIsSilent)
{
    StreamingLogger logger(nullptr);
    // Even the system level is off here, whereas a base logger with a null configuration enables
    // all six.
    EXPECT_EQ(enabledLevels(logger), std::vector<bool>(6, false));
    logger.logTrace() << "t";
    logger.logSystem() << "s";
    logger.error("e");
    // The result is a usable logger and not a null pointer, so callers may chain calls on it.
    EXPECT_FALSE(logger.getSubFacilityStreamingLogger("S")->isSystem());
}
