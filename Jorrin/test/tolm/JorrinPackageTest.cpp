// The library seen from outside: installed with its package, it builds into
// a separate project and exports only its public interface.

#include "lumo_test/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace tolm {
namespace {

using ::testing::HasSubstr;

TEST(JorrinLibraryTest, InstallsAndLinksFromOutside) {
    // The directory name is pasted into each later command, so the newline that mktemp prints has
    // to go, or it would cut those command lines in two.
    const std::string dir = lumo_test::RunCommand("mktemp -d /tmp/jorrin-package-XXXXXX | tr -d '\\n'");
    ASSERT_FALSE(dir.empty());
    const std::string cmake = LUMO_CMAKE_COMMAND;
    int status = 0;
    std::string output = lumo_test::RunCommand(cmake + " --install " + LUMO_BINARY_DIR + "/Jorrin --prefix " + dir +
                                                   "/prefix 2>&1",
                                               &status);
    // Each step needs what the one before it produced, so a failure ends the test here; 2>&1 puts
    // the tool's error text into the message.
    ASSERT_EQ(status, 0) << output;
    output = lumo_test::RunCommand(cmake + " -S " + LUMO_JORRIN_CONSUMER_SOURCE + " -B " + dir +
                                       "/build -DCMAKE_PREFIX_PATH=" + dir + "/prefix \"-DCMAKE_EXE_LINKER_FLAGS=" +
                                       LUMO_CONSUMER_FLAGS + "\" 2>&1",
                                   &status);
    ASSERT_EQ(status, 0) << output;
    output = lumo_test::RunCommand(cmake + " --build " + dir + "/build 2>&1", &status);
    ASSERT_EQ(status, 0) << output;
    output = lumo_test::RunCommand(dir + "/build/consumer 2>&1", &status);
    // A plain expectation, so the symbol check and the removal of the directory still run when the
    // consumer fails.
    EXPECT_EQ(status, 0) << output;
    EXPECT_THAT(output, HasSubstr("consumer ok"));
    // Only the Tolm namespace leaves the library.
    output = lumo_test::RunCommand("nm -DC --defined-only " + dir + "/prefix/lib/libjorrin.so | awk '{ $1=\"\"; $2=\"\"; print }'", &status);
    // awk blanks the address and the type letter of each nm line, which leaves the demangled name
    // for the search below.
    std::istringstream lines(output);
    int exported = 0;
    for (std::string line; std::getline(lines, line);) {
        ++exported;
        EXPECT_TRUE(line.find("tolm::") != std::string::npos || line.find("typeinfo") != std::string::npos ||
                    line.find("vtable") != std::string::npos || line.find("std::") != std::string::npos ||
                    line.find("__") != std::string::npos || line.find("_init") != std::string::npos ||
                    line.find("_fini") != std::string::npos)
            << "exported: " << line;
    }
    // With an empty listing the loop above checks nothing and would pass, so at least one symbol
    // must have been seen.
    EXPECT_GT(exported, 0);
    lumo_test::RunCommand("rm -rf " + dir, &status);
}

}  // namespace
}  // namespace tolm
