// The library seen from outside: installed with its package (and the Tolm
// client's), it builds into a separate project whose program runs.

#include "lumo_test/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace servicemanagementclient {
namespace {

using ::testing::HasSubstr;

// Installs three build directories into one temporary prefix, then configures, builds and runs a
// separate project against it. Each step needs the one before, so a failed step ends the test and
// shows that command's output.
TEST(QuesselLibraryTest, InstallsAndLinksFromOutside) {
    // mktemp ends its output with a newline. It is stripped because the path is pasted into the
    // later commands.
    const std::string dir = lumo_test::RunCommand("mktemp -d /tmp/quessel-package-XXXXXX | tr -d '\\n'");
    ASSERT_FALSE(dir.empty());
    const std::string cmake = LUMO_CMAKE_COMMAND;
    int status = 0;
    for (const char* component : {"/Jorrin/JorrinKit", "/Jorrin", "/service-management-client"}) {
        const std::string output = lumo_test::RunCommand(
            cmake + " --install " + LUMO_BINARY_DIR + component + " --prefix " + dir + "/prefix 2>&1", &status);
        ASSERT_EQ(status, 0) << output;
    }
    // The linker flags sit in quotes so that several flags, separated by spaces, reach CMake as
    // one argument.
    std::string output = lumo_test::RunCommand(cmake + " -S " + LUMO_QUESSEL_CONSUMER_SOURCE + " -B " + dir +
                                                   "/build -DCMAKE_PREFIX_PATH=" + dir +
                                                   "/prefix \"-DCMAKE_EXE_LINKER_FLAGS=" + LUMO_CONSUMER_FLAGS +
                                                   "\" 2>&1",
                                               &status);
    ASSERT_EQ(status, 0) << output;
    output = lumo_test::RunCommand(cmake + " --build " + dir + "/build 2>&1", &status);
    ASSERT_EQ(status, 0) << output;
    output = lumo_test::RunCommand(dir + "/build/consumer 2>&1", &status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_THAT(output, HasSubstr("consumer ok"));
    // Reached even if the two checks on the program's run fail, but not after a failed ASSERT,
    // which returns earlier.
    lumo_test::RunCommand("rm -rf " + dir, &status);
}

}  // namespace
}  // namespace servicemanagementclient
