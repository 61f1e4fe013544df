#include "lumo_test/SimProcess.h"

#include "lumo_test/TestSupport.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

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

// The Tolm server simulator driven the way the Tolm client tests drive it:
// its port from "status", a request on the IPv6 loopback, and the record of
// that request read back over the control channel.
TEST(SimProcessTest, TolmServerSimulatorServesBothLoopbacksAndRecordsRequests) {
    const std::string controlPath = testing::TempDir() + "/tolm-" + std::to_string(::getpid()) + ".ctl";
    auto sim = SimProcess::StartSim("tolm_server.py", {}, controlPath);
    ASSERT_TRUE(sim);
    const std::string status = sim->Control().Ok(R"({"cmd": "status"})");
    const auto at = status.find("\"port\": ");
    ASSERT_NE(at, std::string::npos) << status;
    const auto port = static_cast<unsigned short>(std::stoi(status.substr(at + 8)));
    EXPECT_TRUE(CanConnect("127.0.0.1", port));

    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    const std::string request = "GET /?$fields=port HTTP/1.1\r\nHost: [::1]\r\nUser-Agent: probe\r\n\r\n";
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    const std::string record =
        sim->Control().Ok(R"({"cmd": "wait", "log": "requests", "match": {"family": "ipv6"}, "timeout_ms": 20000})");
    EXPECT_NE(record.find(R"("line": "GET /?$fields=port HTTP/1.1")"), std::string::npos) << record;
    EXPECT_NE(record.find(R"(["User-Agent", "probe"])"), std::string::npos) << record;
    ::close(fd);
}

// A test that dies without stopping its peers takes them with it, so that
// none keeps running and holding the test's output open.
TEST(SimProcessTest, APeerEndsWithTheTestThatStartedIt) {
    int pids[2];
    ASSERT_EQ(::pipe(pids), 0);
    const pid_t test = ::fork();
    ASSERT_GE(test, 0);
    if (test == 0) {
        auto peer = SimProcess::Start({"sleep", "600"});
        const pid_t pid = peer ? peer->Pid() : -1;
        (void)!::write(pids[1], &pid, sizeof(pid));
        ::_exit(0);  // as an aborting test would: no destructor stops the peer
    }
    ::close(pids[1]);
    pid_t peer = -1;
    ASSERT_EQ(::read(pids[0], &peer, sizeof(peer)), static_cast<ssize_t>(sizeof(peer)));
    ::close(pids[0]);
    ::waitpid(test, nullptr, 0);
    ASSERT_GT(peer, 0);
    // Gone, or a zombie its new parent has not reaped yet.
    const auto ended = [peer] {
        std::ifstream stat("/proc/" + std::to_string(peer) + "/stat");
        std::string pid, name, state;
        return !(stat >> pid >> name >> state) || state == "Z";
    };
    EXPECT_TRUE(WaitFor(ended, std::chrono::seconds(30)));
    if (!ended()) {
        ::kill(peer, SIGKILL);
    }
}

TEST(SimProcessTest, AProgramThatCannotBeStartedIsAFailure) {
    std::unique_ptr<SimProcess> process;
    EXPECT_NONFATAL_FAILURE(process = SimProcess::Start({"/nonexistent/program"}), "No such file or directory");
    EXPECT_EQ(process, nullptr);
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

// A sandbox started inside another (scripts/run does so) binds the kept
// trees again; a kept build folder inside a kept tree below /tmp is a
// mount of the outer namespace there, which a plain bind of the tree would
// refuse to carry along.
TEST(SandboxTest, NestedInItselfKeepsAFolderInsideAKeptTreeBelowTmp) {
    char pattern[] = "/tmp/sandbox-nest-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string tree = pattern;
    std::filesystem::create_directories(tree + "/build/release");
    std::ofstream(tree + "/build/release/marker") << "here";
    const std::string sandbox = std::string(LUMO_SIM_DIR) + "/sandbox";
    const std::string keep = " --keep " + tree + " --keep " + tree + "/build/release";
    int status = -1;
    const std::string output = RunCommand(sandbox + keep + " env -u LUMO_IN_SANDBOX " + sandbox + keep + " cat " +
                                              tree + "/build/release/marker 2>&1",
                                          &status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "here");
    std::filesystem::remove_all(tree);
}

// A fixed path of a program (a folder the machine may not have) is given
// to the sandbox alone: empty, writable, and never made on the machine.
TEST(SandboxTest, EmptyFolderIsPrivateAndNothingIsMadeOnTheMachine) {
    char pattern[] = "/tmp/sandbox-empty-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string existing = pattern;
    std::ofstream(existing + "/outside") << "machine";
    const std::string absent = "/lumo-sandbox-absent-" + std::to_string(::getpid());
    ASSERT_FALSE(std::filesystem::exists(absent));
    const std::string sandbox = std::string(LUMO_SIM_DIR) + "/sandbox";
    const struct {
        std::string folder;
        std::string nested;  // a sandbox inside it, as scripts/run starts them
    } cases[] = {{absent, ""}, {existing, ""}, {absent, " env -u LUMO_IN_SANDBOX " + sandbox}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder + c.nested);
        const std::string probe = "ls -A " + c.folder + " && echo inside >" + c.folder + "/made && cat " + c.folder +
                                  "/made && ls / >/dev/null && test -r /etc/passwd && echo ok";
        int status = -1;
        const std::string output =
            RunCommand(sandbox + " --empty " + c.folder + c.nested + " sh -c '" + probe + "' 2>&1", &status);
        EXPECT_EQ(status, 0) << output;
        EXPECT_EQ(output, "inside\nok\n");
        EXPECT_FALSE(std::filesystem::exists(absent));
        EXPECT_FALSE(std::filesystem::exists(existing + "/made"));
        EXPECT_TRUE(std::filesystem::exists(existing + "/outside"));
    }
    int status = -1;
    RunCommand(sandbox + " --empty /usr/lumo-absent true 2>/dev/null", &status);
    EXPECT_NE(status, 0) << "an absent folder below another than / cannot be given";
    std::filesystem::remove_all(existing);
}

// The programs' state folder is the sandbox's own and starts empty, also
// where the machine has one: its folders could not be removed through the
// overlay of /var/lib (EIO). The outer sandbox stands for such a machine:
// its /var/lib/lumo is filled.
TEST(SandboxTest, TheProgramsStateFolderIsPrivateAndEmptyWhateverTheMachineHolds) {
    const std::string sandbox = std::string(LUMO_SIM_DIR) + "/sandbox";
    const std::string stores = "/var/lib/lumo/secvault/stores";
    const std::string inner =
        "ls -A /var/lib/lumo; mkdir -p " + stores + "/made && rm -r " + stores + " && echo removed";
    const std::string outer = "mkdir -p " + stores + "/a && echo machine >" + stores +
                              "/a/entry && env -u LUMO_IN_SANDBOX " + sandbox + " sh -c \"" + inner + "\" && cat " +
                              stores + "/a/entry";
    int status = -1;
    const std::string output = RunCommand(sandbox + " sh -c '" + outer + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "removed\nmachine\n");
}

}  // namespace
}  // namespace lumo_test
