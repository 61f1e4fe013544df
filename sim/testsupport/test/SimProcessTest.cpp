#include "lumo_test/SimProcess.h"

#include "lumo_test/TestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace lumo_test {
namespace {

// A simulator in miniature: the control channel and one command.
const char* const kEchoSim = R"(
import sys, threading
sys.path.insert(0, sys.argv[1])
import simctl
ctl = simctl.ControlServer(sys.argv[sys.argv.index('--control') + 1])
ctl.handle('echo', lambda cmd: {'value': cmd['value']})
ctl.start()
threading.Event().wait()
)";

TEST(SimProcessTest, StartsTalksAndStopsASimulator) {
    const std::string control = testing::TempDir() + "/echo-" + std::to_string(::getpid()) + ".ctl";
    auto process = SimProcess::Start({Python(), "-c", kEchoSim, LUMO_SIM_DIR, "--control", control});
    ASSERT_TRUE(process);
    SimControl control_channel(control);
    ASSERT_TRUE(control_channel.Connect(std::chrono::seconds(10)));
    EXPECT_EQ(control_channel.Command(R"({"cmd": "echo", "value": 42})"), R"({"value": 42, "ok": true})");
    EXPECT_NE(control_channel.Command(R"({"cmd": "nope"})").find("\"ok\": false"), std::string::npos);
    const int status = process->Stop();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_FALSE(process->Running());
}

TEST(SimProcessTest, CountsOpenDescriptors) {
    const int before = CountOpenFds();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_EQ(CountOpenFds(), before + 2);
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_EQ(CountOpenFds(), before);
}

// The sandbox covers /tmp with a fresh mount; a build tree there (whose
// shared libraries a test loads) must stay visible when asked for.
TEST(SandboxTest, KeepsADirectoryBelowTmpVisibleWhenAsked) {
    char pattern[] = "/tmp/sandbox-keep-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    std::ofstream(dir + "/marker") << "here";
    const std::string sandbox = std::string(LUMO_SIM_DIR) + "/sandbox";
    const std::string probe = " sh -c 'cat " + dir + "/marker 2>/dev/null || echo hidden'";
    EXPECT_EQ(RunCommand(sandbox + " --keep " + dir + probe), "here");
    EXPECT_EQ(RunCommand(sandbox + probe), "hidden\n");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace lumo_test
