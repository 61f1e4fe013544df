#include "lumo_test/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace sarvind {
namespace storage {
namespace {

class SecureStorageCrashTest : public ::testing::Test {
protected:
    std::string Probe(const std::string& args, int* status) {
        return lumo_test::RunCommand(std::string(LUMO_STORAGE_PROBE) + " " + mDirectory + " " + args + " 2>/dev/null",
                                     status);
    }

    lumo_test::TempDirectory mTemp{"sarvind-crash"};
    std::string mDirectory = mTemp.Path();
};

// The lines in order: a token rewritten goes to another slot.
std::string Sorted(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line + "\n");
    }
    std::sort(lines.begin(), lines.end());
    std::string sorted;
    for (const auto& line : lines) {
        sorted += line;
    }
    return sorted;
}

std::string Expected(int count, int changedUser, const std::string& changedVersion) {
    std::string lines;
    for (int user = 0; user < count; ++user) {
        const std::string version = user == changedUser ? changedVersion : "v1";
        lines += "user-" + std::to_string(user) + " secret-" + std::to_string(user) + "-" + version + "\n";
    }
    return lines;
}

// The program killed with SIGKILL half-way through replacing a token: every
// slot still reads, the one being written with its earlier token.
TEST_F(SecureStorageCrashTest, ProgramKilledMidWriteLeavesEverySlotReadable) {
    int status = -1;
    Probe("write 8 v1", &status);
    ASSERT_EQ(status, 0);
    Probe("kill 3 v2", &status);
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL)) << status;

    EXPECT_EQ(Sorted(Probe("read", &status)), Expected(8, 3, "v1"));
    EXPECT_EQ(status, 0);

    // The slot takes the next write normally.
    Probe("write 4 v1", &status);
    Probe("kill 0 v2", &status);
    Probe("kill 7 v2", &status);
    EXPECT_EQ(Sorted(Probe("read", &status)), Expected(8, -1, ""));
}

}  // namespace
}  // namespace storage
}  // namespace sarvind
