// The program as the platform starts it. This build has no clamp control
// client library, so the program cannot be triggered: it must refuse to
// start, say why, and end with a failure rather than idle as if healthy.

#include "lumo_test/SimProcess.h"
#include "lumo_test/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using namespace std::chrono_literals;

constexpr char kLogFile[] = "/tmp/kelvard.log";

std::string Log() {
    std::ifstream in(kLogFile, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(KelvardProcessE2ETest, StartWithoutTheClampControlAdapterFailsWithItsReason) {
    ASSERT_TRUE(lumo_test::InSandbox()) << "run through sim/sandbox (ctest does)";
    auto program = lumo_test::SimProcess::Start(
        {"/bin/sh", "-c", std::string("exec \"$0\" \"$@\" 2>>") + kLogFile, KELVARD_PROGRAM, "-reset"});
    ASSERT_TRUE(program);
    ASSERT_TRUE(lumo_test::WaitFor([&] { return !program->Running(); }, 30s)) << Log();
    const int status = program->Stop();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1) << Log();
    EXPECT_NE(Log().find("Failed to start Kelvard!"), std::string::npos) << Log();
    EXPECT_EQ(Log().find("Kelvard started."), std::string::npos) << Log();
}

}  // namespace
