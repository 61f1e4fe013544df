/*
 * Runs outside tools through lumo_test::RunCommand and judges them by exit status and output. One
 * test lists the symbols the built library exports and looks for names that must and must not be
 * there. The other installs the library into a scratch directory, then configures, builds and runs
 * a consumer project against it; each step needs the result of the one before, so a failed step
 * ends the test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "lumo_test/TestSupport.h"

using testing::HasSubstr;

namespace {

// The library seen from outside: what it exports, and an installed package
// that a separate project finds and links.
TEST(JorrinKitLibraryTest, ExportsThePublicClassesAndHidesItsInternals)
{
    int status = 0;
    // The -D option reads the dynamic symbol table and -C demangles it, so that the C++ names
    // below can match; awk keeps the lines whose second field is one of the listed symbol kinds.
    const std::string symbols = lumo_test::RunCommand(
        std::string("nm -DC --defined-only ") + LUMO_JORRINKIT_LIBRARY + " | awk '$2 ~ /^[TDBVWu]$/'", &status);
    ASSERT_EQ(status, 0);
    for (const char* wanted :
         {"tolmutil::LoggerFactory::getDefaultLoggerFactory()", "tolmutil::LoggerFactory::defaultLoggerFactory",
          "tolmutil::StreamingLogger::LogEntry::operator<<(", "tolmutil::JsonFactory::createJsonParser()",
          "tolmutil::PocoJsonObject::deepCopyObject(", "tolmutil::FileLogger::shutdown()",
          "tolmutil::Profiler::dumpProfile()", "tolmutil::QueuedThreadedLogger::QueuedThreadedLogger(",
          "tolmutil::JsonObject::set(", "typeinfo for tolmutil::JsonException",
          "tolmutil::ILogger::LOG_LEVEL_FOR_STRING"}) {
        EXPECT_THAT(symbols, HasSubstr(wanted));
    }
    std::istringstream lines(symbols);
    // Going line by line lets a failure print the one symbol at fault.
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(line.find("tolmutil::jsonvalue::"), std::string::npos) << "exported: " << line;
        EXPECT_EQ(line.find("DocumentHandler"), std::string::npos) << "exported: " << line;
        EXPECT_EQ(line.find("IntegerTokens"), std::string::npos) << "exported: " << line;
    }
}

TEST(JorrinKitLibraryTest, InstallsAndLinksFromOutside)
{
    char work[] = "/tmp/jorrinkit-package-XXXXXX";
    // mkdtemp writes the final name over the X characters, so work must be a writable array and
    // may be copied into dir only afterwards.
    ASSERT_NE(::mkdtemp(work), nullptr);
    const std::string dir = work;
    const std::string cmake = LUMO_CMAKE_COMMAND;
    int status = 0;
    std::string output = lumo_test::RunCommand(
        cmake + " --install " + LUMO_JORRINKIT_BINARY_DIR + " --prefix " + dir + "/prefix 2>&1", &status);
    ASSERT_EQ(status, 0) << output;
    output = lumo_test::RunCommand(cmake + " -S " + LUMO_CONSUMER_SOURCE + " -B " + dir +
                                       "/build -DCMAKE_PREFIX_PATH=" + dir + "/prefix \"-DCMAKE_EXE_LINKER_FLAGS=" +
                                       LUMO_CONSUMER_FLAGS + "\" 2>&1",
                                   &status);
    ASSERT_EQ(status, 0) << output;
    output = lumo_test::RunCommand(cmake + " --build " + dir + "/build 2>&1", &status);
    ASSERT_EQ(status, 0) << output;
    output = lumo_test::RunCommand(dir + "/build/consumer 2>&1", &status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_THAT(output, HasSubstr("consumer ok"));
    lumo_test::RunCommand("rm -rf " + dir, &status);
}

}  // namespace
