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

}  // namespace
}  // namespace lumo_test
