/*
 * Drives the library's log sinks through their public interface and compares the text they
 * produce. Console output is caught with gtest's stdout capture; file output goes to a directory
 * made for the running test and is read back after FileLogger::shutdown(). That call is static and
 * reaches existing loggers, so the file tests share state beyond their own objects, and the
 * fixture calls it again during clean-up. One helper sends a text through all six level calls
 * without asking first, which leaves the filtering to the sink under test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tolmutil/AggregateLogger.h"
#include "tolmutil/BMetricsLogger.h"
#include "tolmutil/ConsoleLogger.h"
#include "tolmutil/FileLogger.h"
#include "tolmutil/SystemLogger.h"

using testing::HasSubstr;
using testing::StartsWith;
using tolmutil::ConsoleLogger;
using tolmutil::FileLogger;
using tolmutil::ILogger;
using tolmutil::LoggerConfiguration;

namespace {

// The calls go from lowest to highest level, so the expected output of a caller lists its lines in
// that order.
void logEveryLevel(ILogger& logger, const std::string& text)
{
    logger.trace(text);
    logger.debug(text);
    logger.info(text);
    logger.warning(text);
    logger.error(text);
    logger.system(text);
}

// Reads in binary mode, so the bytes come back unchanged. A file that cannot be opened gives an
// empty string and no error, so a check that some text is absent needs a check beside it that
// other text is present.
std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A directory of its own per test, removed at the end.
class FileLoggerTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps parallel runs of the test program apart, and the test name keeps
        // the tests of one run apart.
        m_dir = std::filesystem::temp_directory_path() /
                ("jorrinkit-" + std::to_string(::getpid()) + "-" +
                 testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override
    {
        // Shutdown comes before the removal, so that no channel is still writing into the
        // directory and none is carried into the next test.
        FileLogger::shutdown();
        std::filesystem::remove_all(m_dir);
    }

    std::filesystem::path m_dir;
};

}  // namespace

TEST(ConsoleLoggerTest, WritesEnabledLevelsOneLineEach)
{
    ConsoleLogger logger(ILogger::Warning, "Console");
    testing::internal::CaptureStdout();
    logEveryLevel(logger, "text");
    // Trace, debug and info lie below Warning and leave nothing. The exact comparison also fixes
    // the order and the single line feed after each entry.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[WARNING] (Console): text\n[ERROR] (Console): text\n[SYSTEM] (Console): text\n");
}

TEST(ConsoleLoggerTest, SubFacilityReplacesTheEarlierOne)
{
    auto configuration = std::make_shared<LoggerConfiguration>();
    // The entry matches only the pair Console and B. The top logger and A find no match and fall
    // back to Info, so their debug texts are dropped.
    configuration->logLevels = {{"Console", "B", ILogger::Debug}};
    ConsoleLogger logger(configuration, "Console");
    // Sub-facilities do not nest: asking A's logger for B gives Console.B, not Console.A.B, and
    // the threshold is looked up for that new pair.
    auto b = logger.getSubFacilityLogger("A")->getSubFacilityLogger("B");
    testing::internal::CaptureStdout();
    b->debug("from b");
    logger.debug("not from the top");
    logger.getSubFacilityLogger("A")->debug("not from a");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[DEBUG] (Console.B): from b\n");
}

TEST(ConsoleLoggerTest, FactoriesUseTheConfigurationElseTheLevel)
{
    auto configuration = std::make_shared<LoggerConfiguration>();
    configuration->logLevels = {{"*", "*", ILogger::Error}};
    struct Case {
        std::shared_ptr<tolmutil::LoggerFactory> factory;
        std::vector<bool> enabled;  // trace ... system
    };
    // A factory given a level uses it, and one given a configuration looks the threshold up there.
    // An empty configuration pointer gives Info, unlike a logger built directly on such a pointer,
    // which enables all levels.
    const std::vector<Case> cases = {
        {std::make_shared<tolmutil::ConsoleLoggerFactory>(ILogger::Debug), {false, true, true, true, true, true}},
        {std::make_shared<tolmutil::ConsoleLoggerFactory>(configuration), {false, false, false, false, true, true}},
        {std::make_shared<tolmutil::ConsoleLoggerFactory>(std::shared_ptr<LoggerConfiguration>()),
         {false, false, true, true, true, true}},
        {std::make_shared<tolmutil::SystemLoggerFactory>(ILogger::Trace), {true, true, true, true, true, true}},
        {std::make_shared<tolmutil::SystemLoggerFactory>(configuration), {false, false, false, false, true, true}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto logger = cases[i].factory->createLogger("F");
        // The order must match Case::enabled, from trace to system, because the two vectors are
        // compared position by position.
        const std::vector<bool> enabled = {logger->isTrace(),   logger->isDebug(), logger->isInfo(),
                                           logger->isWarning(), logger->isError(), logger->isSystem()};
        EXPECT_EQ(enabled, cases[i].enabled) << "case " << i;
    }
}

TEST(SystemLoggerTest, AnswersFromTheThresholdAndWritesNothing)
{
    tolmutil::SystemLogger logger(ILogger::Trace, "System");
    EXPECT_TRUE(logger.isTrace());
    testing::internal::CaptureStdout();
    logEveryLevel(logger, "text");
    // The temporary shared pointer lives until the end of the full statement, so the reference
    // passed on stays valid during the call.
    logEveryLevel(*logger.getSubFacilityLogger("S"), "text");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(logger.getSubFacilityLogger("S")->isTrace());
}

TEST_F(FileLoggerTest, TwoFacilitiesShareOneFileAndEachLineShowsItsOwn)
{
    const std::string path = (m_dir / "shared.log").string();
    // The threshold belongs to the logger, not to the file: on the same path the debug text of the
    // Info logger is dropped and that of the Trace logger is written.
    FileLogger first(ILogger::Info, "First", path);
    FileLogger second(ILogger::Trace, "Second", path);
    first.info("one");
    second.debug("two");
    first.debug("not written");
    first.getSubFacilityLogger("Sub")->error("three");
    // The content is read after shutdown, when nothing is being written to the file any more.
    FileLogger::shutdown();
    const std::string content = readFile(path);
    // " 2026-12-14 01:02:03.123456 : text": a blank, the time, an empty
    // source, the text.
    const std::string shape = " dddd-dd-dd dd:dd:dd.dddddd : ";
    std::vector<std::string> texts;
    std::istringstream lines(content);
    for (std::string line; std::getline(lines, line);) {
        // Guards the indexing and the substr below; a line that holds only the prefix fails as
        // well.
        ASSERT_GT(line.size(), shape.size()) << line;
        // In the shape a 'd' stands for any digit and other characters for themselves. It is 30
        // characters long: a blank, 26 for date and time, and " : ". The text therefore starts at
        // index 30.
        for (std::size_t i = 0; i < shape.size(); ++i) {
            // The cast is needed because isdigit is undefined for negative values, which a plain
            // char can hold.
            EXPECT_TRUE(shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i])
                << line;
        }
        texts.push_back(line.substr(shape.size()));
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"[INFO] (First): one", "[DEBUG] (Second): two",
                                                 "[ERROR] (First.Sub): three"}))
        << content;
}

// A Tolm answer or registry entry logged by the library's own sinks is one
// line whatever it holds: line breaks, terminal escapes and broken UTF-8
// are written escaped, well-formed UTF-8 as it is.
namespace {
// The byte c3 opens a two-byte sequence, but 28, an opening bracket, cannot continue it, so only
// c3 is broken. The byte ff never occurs in UTF-8. The closing c3 a4 is a valid pair and must pass
// unchanged.
const std::string kPeerText = "entry a\r\n[ERROR] (Forged): FORGED\x1b[2J\xc3\x28\xff \xc3\xa4";
// The doubled backslashes are literal: a carriage return, for example, becomes the four characters
// \x0d, with lower-case hex digits.
const std::string kEscapedPeerText = "entry a\\x0d\\x0a[ERROR] (Forged): FORGED\\x1b[2J\\xc3(\\xff \xc3\xa4";
}  // namespace

TEST(ConsoleLoggerTest, PeerTextIsOneLineWithItsBreakingBytesEscaped)
{
    ConsoleLogger logger(ILogger::Info, "Console");
    testing::internal::CaptureStdout();
    logger.warning(kPeerText);
    // Facility names are escaped like the text, so a line feed in a name cannot start a new line
    // either.
    logger.getSubFacilityLogger("sub\ndivision")->info("x");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[WARNING] (Console): " + kEscapedPeerText + "\n[INFO] (Console.sub\\x0adivision): x\n");
}

TEST_F(FileLoggerTest, PeerTextIsOneLineWithItsBreakingBytesEscaped)
{
    const std::string path = (m_dir / "peer.log").string();
    FileLogger logger(ILogger::Info, "File", path);
    logger.error(kPeerText);
    logger.info("next");
    FileLogger::shutdown();
    const std::string content = readFile(path);
    std::vector<std::string> lines;
    std::istringstream in(content);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    // An unescaped line feed in the first text would make three lines here. The assertion also
    // guards the two index accesses below.
    ASSERT_EQ(lines.size(), 2u) << content;
    EXPECT_THAT(lines[0], testing::EndsWith(": [ERROR] (File): " + kEscapedPeerText));
    EXPECT_THAT(lines[1], testing::EndsWith(": [INFO] (File): next"));
}

TEST_F(FileLoggerTest, AFileThatCannotBeOpenedIsReportedOnceThenSilence)
{
    // The parent directory is not created, so opening the file fails.
    const std::string path = (m_dir / "no-such-dir" / "x.log").string();
    FileLogger logger(ILogger::Trace, "F", path);
    auto sub = logger.getSubFacilityLogger("S");
    // The capture starts after construction, so the report found below comes from a log call.
    testing::internal::CaptureStdout();
    logger.info("first");
    logger.info("second");
    sub->error("from the sub-facility");
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_THAT(output, StartsWith("FileLogging failed: "));
    EXPECT_THAT(output, HasSubstr(path + "): "));
    // Three calls, one of them through the sub-facility logger, give one report: the failure is
    // remembered for both loggers.
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;

    // A new logger of the same path starts healthy (and fails again).
    FileLogger fresh(ILogger::Trace, "F", path);
    testing::internal::CaptureStdout();
    fresh.info("again");
    EXPECT_THAT(testing::internal::GetCapturedStdout(), StartsWith("FileLogging failed: "));
}

TEST_F(FileLoggerTest, AfterShutdownExistingLoggersWriteAndReportNothing)
{
    const std::string path = (m_dir / "after.log").string();
    FileLogger logger(ILogger::Trace, "F", path);
    logger.info("before");
    FileLogger::shutdown();
    testing::internal::CaptureStdout();
    // A logger stays usable as an object after shutdown; its text is dropped without a report on
    // the console.
    logger.info("after");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_THAT(readFile(path), HasSubstr("before"));
    EXPECT_THAT(readFile(path), testing::Not(HasSubstr("after")));

    // A new logger on the same path brings the channel back, and the old logger writes through it
    // again without being rebuilt.
    FileLogger reopened(ILogger::Trace, "G", path);
    logger.info("old logger, new channel");
    FileLogger::shutdown();
    EXPECT_THAT(readFile(path), HasSubstr("old logger, new channel"));
}

TEST_F(FileLoggerTest, ConfigurationFormsAndTheirEdges)
{
    // ADD_FAILURE records the failure without throwing, so the handler below sees only what the
    // constructor throws.
    try {
        FileLogger logger(std::shared_ptr<LoggerConfiguration>(), "F");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Trying to construct FileLogger from nullptr LoggerConfiguration");
    }

    auto withoutPath = std::make_shared<LoggerConfiguration>();
    withoutPath->type = "file";
    // A missing path, unlike a missing configuration, is accepted by the constructor. The system
    // level passes any threshold, so the silence comes from the missing path and not from
    // filtering.
    FileLogger silent(withoutPath, "F");
    testing::internal::CaptureStdout();
    silent.system("nowhere to go");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // The type is left unset here; the file factory writes its file all the same.
    auto withPath = std::make_shared<LoggerConfiguration>();
    withPath->filePath.setValue((m_dir / "configured.log").string());
    // The wildcard also covers the empty sub-facility of the logger created below.
    withPath->logLevels = {{"F", "*", ILogger::Warning}};
    tolmutil::FileLoggerFactory factory(withPath);
    auto logger = factory.createLogger("F");
    logger->info("filtered");
    logger->warning("kept");
    tolmutil::FileLoggerFactory byPath((m_dir / "bypath.log").string(), ILogger::Error);
    byPath.createLogger("P")->error("by path");
    FileLogger::shutdown();
    EXPECT_THAT(readFile(m_dir / "configured.log"), HasSubstr("[WARNING] (F): kept\n"));
    EXPECT_THAT(readFile(m_dir / "configured.log"), testing::Not(HasSubstr("filtered")));
    EXPECT_THAT(readFile(m_dir / "bypath.log"), HasSubstr("[ERROR] (P): by path\n"));
}

TEST_F(FileLoggerTest, RotatesAtTenMegabytesAndKeepsOneArchive)
{
    const std::filesystem::path path = m_dir / "rotating.log";
    FileLogger logger(ILogger::Trace, "Rotation", path.string());
    const std::string text(1000, 'x');
    // A little over two rotations' worth.
    const std::size_t lines = 2 * 10 * 1024 * 1024 / text.size() + 1000;
    for (std::size_t i = 0; i < lines; ++i) {
        logger.info(text);
    }
    FileLogger::shutdown();
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(m_dir)) {
        files.push_back(entry.path().filename().string());
        // The margin of two texts, 2000 bytes, leaves room for an entry that crosses the limit.
        EXPECT_LE(entry.file_size(), 10u * 1024 * 1024 + 2 * text.size()) << entry.path();
    }
    // A directory iterator has no defined order, so the names are sorted before the comparison.
    std::sort(files.begin(), files.end());
    // Two rotations would leave three files if each archive were kept; the second one replaces the
    // first.
    EXPECT_EQ(files, (std::vector<std::string>{"rotating.log", "rotating.log.0"}));
}

TEST_F(FileLoggerTest, ManyThreadsLogThroughLoggersOfOnePathAtOnce)
{
    const std::string path = (m_dir / "threads.log").string();
    FileLogger first(ILogger::Trace, "A", path);
    FileLogger second(ILogger::Trace, "B", (m_dir / "other.log").string());
    std::vector<std::thread> threads;
    constexpr int THREADS = 8;
    constexpr int LINES = 200;
    for (int t = 0; t < THREADS; ++t) {
        // The loggers are captured by reference and outlive the threads, which are joined below.
        // The counter t is copied because the loop goes on changing it.
        threads.emplace_back([&, t] {
            // Alternate facilities, so one Poco logger switches channels.
            auto sub = (t % 2 == 0 ? first : second).getSubFacilityLogger("T" + std::to_string(t));
            for (int i = 0; i < LINES; ++i) {
                sub->info("line " + std::to_string(i));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    FileLogger::shutdown();
    const std::string both = readFile(path) + readFile(m_dir / "other.log");
    // 8 threads with 200 lines each make 1600 line feeds over both files. A lost or doubled entry
    // changes the sum, whichever file it went to.
    EXPECT_EQ(std::count(both.begin(), both.end(), '\n'), THREADS * LINES);
}

TEST(AggregateLoggerTest, FansOutAndEnablesWhatAnyLoggerEnables)
{
    auto strict = std::make_shared<ConsoleLogger>(ILogger::Error, "Strict");
    auto verbose = std::make_shared<ConsoleLogger>(ILogger::Trace, "Verbose");
    tolmutil::AggregateLogger logger({strict, verbose});
    EXPECT_TRUE(logger.isDebug());
    testing::internal::CaptureStdout();
    logger.debug("d");
    logger.error("e");
    // Each logger in the list still applies its own threshold: the debug text reaches only
    // Verbose, while the error reaches both, in list order.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[DEBUG] (Verbose): d\n[ERROR] (Strict): e\n[ERROR] (Verbose): e\n");

    testing::internal::CaptureStdout();
    // The aggregate asks each of its loggers for the sub-facility. Strict.S keeps the Error
    // threshold and drops this text.
    logger.getSubFacilityLogger("S")->info("i");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[INFO] (Verbose.S): i\n");
}

TEST(AggregateLoggerTest, EmptyListAnswersFalseAndDoesNothing)
{
    tolmutil::AggregateLogger logger({});
    // With no logger to ask, even the system level is off, although each single threshold would
    // enable it.
    EXPECT_FALSE(logger.isTrace() || logger.isDebug() || logger.isInfo() || logger.isWarning() || logger.isError() ||
                 logger.isSystem());
    logEveryLevel(logger, "nothing");
}

TEST(BMetricsLoggerTest, WritesNothingAndHasNoSubFacilityLoggers)
{
    auto metrics = std::make_shared<tolmutil::BMetricsLogger>(ILogger::Info, "Boot", "");
    EXPECT_TRUE(metrics->isInfo());
    EXPECT_FALSE(metrics->isDebug());
    // This sink returns a null pointer here, so code that walks over several loggers has to check
    // the result before using it.
    EXPECT_EQ(metrics->getSubFacilityLogger("S"), nullptr);
    // One capture spans the metrics calls and the aggregate below, so the final exact comparison
    // also shows that the metrics logger printed nothing.
    testing::internal::CaptureStdout();
    logEveryLevel(*metrics, "text");
    tolmutil::BMetricsLogger::logRawBootmarker("marker");
    // An aggregate over it leaves its empty sub-facility logger out.
    auto console = std::make_shared<ConsoleLogger>(ILogger::Info, "C");
    tolmutil::AggregateLogger aggregate({metrics, console});
    aggregate.getSubFacilityLogger("S")->info("still works");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[INFO] (C.S): still works\n");
}
