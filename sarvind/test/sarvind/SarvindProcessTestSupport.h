#ifndef SARVIND_TEST_SARVINDPROCESSTESTSUPPORT_H
#define SARVIND_TEST_SARVINDPROCESSTESTSUPPORT_H

// The program as the platform runs it: started as a process in the sandbox
// with the simulators of its peers on their fixed sockets and ports, watched
// through its log and its exit status, and stopped by SIGTERM.

#include "sarvind/backend/BackendTestSupport.h"

#include "lumo_test/SimProcess.h"
#include "lumo_test/TestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace sarvind_test {

using namespace std::chrono_literals;

inline constexpr char kConfigFile[] = "/var/run/lumo/config/sarvind/sarvind.ini";
inline constexpr char kLogFile[] = "/tmp/sarvind.log";
inline constexpr const char* kSessionToken = sarvind_test::SimulatedBackendRoad::kSessionToken;
inline constexpr const char* kBackendOid = sarvind_test::SimulatedBackendRoad::kBackendOid;

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class SarvindProcessTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(lumo_test::InSandbox()) << "run through sim/sandbox (ctest does)"; }

    static void WriteConfig() {
        std::filesystem::create_directories(std::filesystem::path(kConfigFile).parent_path());
        std::ofstream(kConfigFile) << "backend-socks-oid=" << kBackendOid << "\nconnection-state-tid=TID_BACKEND\n";
    }

    // Every peer the service meets: the connector's daemons with the backend
    // behind the SOCKS daemon, the OID/scope daemon and the service registry.
    void StartPeers() {
        mRoad = std::make_unique<sarvind_test::SimulatedBackendRoad>();
        ASSERT_TRUE(mRoad->Started());
        mRegistry = lumo_test::SimProcess::StartSim("service_registry.py", {}, "/tmp/registry.ctl");
        mOidScope = lumo_test::SimProcess::StartSim("oidscope_daemon.py", {}, "/tmp/oidscope.ctl");
        mOidScope->Control().Ok(R"({"cmd": "list", "entries": [{"oid": "oid.a", "scope": "scope-a", "level": 0}]})");
    }

    // The program with its log (standard error) in kLogFile.
    void StartProgram(const std::vector<std::string>& args = {}) {
        std::vector<std::string> argv = {"/bin/sh", "-c", std::string("exec \"$0\" \"$@\" 2>>") + kLogFile,
                                         SARVIND_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        mProgram = lumo_test::SimProcess::Start(argv);
        ASSERT_TRUE(mProgram);
    }

    static std::string Log() { return ReadFile(kLogFile); }

    static bool WaitLogged(const std::string& part, std::chrono::milliseconds limit = 30s) {
        return lumo_test::WaitFor([&] { return Log().find(part) != std::string::npos; }, limit);
    }

    // SIGTERM, then the exit status; the process is killed only when it
    // has not ended within the limit.
    int Terminate(std::chrono::milliseconds limit = 30s) { return mProgram->Stop(limit); }

    // Waits for the program to end by itself.
    int WaitExit(std::chrono::milliseconds limit = 30s) {
        lumo_test::WaitFor([&] { return !mProgram->Running(); }, limit);
        return mProgram->Stop(0ms);
    }

    std::unique_ptr<sarvind_test::SimulatedBackendRoad> mRoad;
    std::unique_ptr<lumo_test::SimProcess> mRegistry;
    std::unique_ptr<lumo_test::SimProcess> mOidScope;
    std::unique_ptr<lumo_test::SimProcess> mProgram;
};

inline ::testing::AssertionResult ExitedWith(int status, int code) {
    if (status == -1) {
        return ::testing::AssertionFailure() << "not ended";
    }
    if (!WIFEXITED(status)) {
        return ::testing::AssertionFailure() << "ended by signal " << WTERMSIG(status);
    }
    if (WEXITSTATUS(status) != code) {
        return ::testing::AssertionFailure() << "exit status " << WEXITSTATUS(status);
    }
    return ::testing::AssertionSuccess();
}

}  // namespace sarvind_test

#endif
