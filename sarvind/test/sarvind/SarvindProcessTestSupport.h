#ifndef SARVIND_TEST_SARVINDPROCESSTESTSUPPORT_H
#define SARVIND_TEST_SARVINDPROCESSTESTSUPPORT_H

// The program as the platform runs it: started as a process in the sandbox
// with the simulators of its peers on their fixed sockets and ports, watched
// through its log and its exit status, and stopped by SIGTERM.

#include "sarvind/backend/BackendTestSupport.h"

#include "lumo_test/SimProcess.h"
#include "lumo_test/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace sarvind_test {

inline constexpr char kConfigFile[] = "/var/run/lumo/config/sarvind/sarvind.ini";
inline constexpr char kLogFile[] = "/tmp/sarvind.log";
inline constexpr const char* kSessionToken = SimulatedBackendRoad::kSessionToken;
inline constexpr const char* kBackendOid = SimulatedBackendRoad::kBackendOid;

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline int CountOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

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

class SarvindProcessTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(lumo_test::InSandbox()) << "run through sim/sandbox (ctest does)"; }

    static void WriteConfig(const std::string& extra = "") {
        std::filesystem::create_directories(std::filesystem::path(kConfigFile).parent_path());
        std::ofstream(kConfigFile) << "backend-socks-oid=" << kBackendOid
                                   << "\nconnection-state-tid=TID_BACKEND\n"
                                   << extra;
    }

    // The storage probe's command line, up to its verb ("write", "read").
    static std::string StorageProbe() { return std::string(SARVIND_STORAGE_PROBE) + " /var/lib/lumo/secvault "; }

    // Refresh tokens of two users ("secret-<n>-<version>"), as an earlier run
    // left them in the storage.
    static ::testing::AssertionResult StoreRefreshTokens(const std::string& version) {
        int status = -1;
        lumo_test::RunCommand(StorageProbe() + "write 2 " + version, &status);
        return ExitedWith(status, 0);
    }

    // One refresh token under the given SSO id (the ids of the two users
    // above are none the service accepts).
    static ::testing::AssertionResult StoreRefreshToken(const std::string& ssoId, const std::string& token) {
        int status = -1;
        lumo_test::RunCommand(StorageProbe() + "put '" + ssoId + "' '" + token + "'", &status);
        return ExitedWith(status, 0);
    }

    // Every peer the service meets: the connector's daemons with the backend
    // behind the SOCKS daemon, the OID/scope daemon and the service registry.
    void StartPeers() {
        mRoad = std::make_unique<SimulatedBackendRoad>();
        ASSERT_TRUE(mRoad->Started());
        mRegistry = lumo_test::SimProcess::StartSim("service_registry.py", {}, "/tmp/registry.ctl");
        mOidScope = lumo_test::SimProcess::StartSim("oidscope_daemon.py", {}, "/tmp/oidscope.ctl");
        mOidScope->Control().Ok(R"({"cmd": "list", "entries": [{"oid": "oid.a", "scope": "scope-a", "level": 0}]})");
    }

    // The program (or another build of it) with its log (standard error)
    // appended to kLogFile.
    void StartProgram(const std::vector<std::string>& args = {}, const std::string& program = SARVIND_PROGRAM) {
        const std::string noLeakScan =
            mTimedStop ? "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" " : "";
        std::vector<std::string> argv = {"/bin/sh", "-c", noLeakScan + "exec \"$0\" \"$@\" 2>>" + kLogFile, program};
        mStartedForATimedStop = mTimedStop;
        argv.insert(argv.end(), args.begin(), args.end());
        mProgram = lumo_test::SimProcess::Start(argv);
        ASSERT_TRUE(mProgram);
    }

    static std::string Log() { return ReadFile(kLogFile); }

    // How many times `part` stands in the log.
    static std::size_t TimesLogged(const std::string& part) {
        const std::string log = Log();
        std::size_t count = 0;
        for (std::size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) {
            ++count;
        }
        return count;
    }

    static bool WaitLogged(const std::string& part, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return lumo_test::WaitFor([&] { return Log().find(part) != std::string::npos; }, limit);
    }

    // SIGTERM, then the exit status; the process is killed only when it
    // has not ended within the limit.
    int Terminate(std::chrono::milliseconds limit = std::chrono::seconds(30)) { return mProgram->Stop(limit); }

    // A row that bounds the program's stop starts the program without the
    // leak checker's scan at its end (where the build has one): that scan is
    // the checker's, not the program's, and a loaded machine stretches it as
    // it likes (seen: 3.9 s). The rows that stop the program untimed keep it.
    void TimeTheStop() { mTimedStop = true; }

    // A SIGTERM and how long after it the process had ended.
    struct TimedStop {
        int status = -1;
        std::chrono::milliseconds took{0};
    };

    TimedStop TerminateTimed(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        EXPECT_TRUE(mStartedForATimedStop) << "the program was started with the leak scan that a timed stop leaves out";
        TimedStop stop;
        const auto start = std::chrono::steady_clock::now();
        stop.status = Terminate(limit);
        stop.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        return stop;
    }

    // The program ended within the vehicle's 15 s of the SIGTERM.
    static ::testing::AssertionResult EndedWithinTheBound(const TimedStop& stop) {
        if (stop.took < std::chrono::seconds(15)) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "the program ended " << stop.took.count() << " ms after SIGTERM";
    }

    // Waits for the program to end by itself.
    int WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        lumo_test::WaitFor([&] { return !mProgram->Running(); }, limit);
        return mProgram->Stop(std::chrono::milliseconds(0));
    }

    // Open descriptors of the program now.
    int Descriptors() const {
        int count = 0;
        std::error_code error;
        for (std::filesystem::directory_iterator it("/proc/" + std::to_string(mProgram->Pid()) + "/fd", error), end;
             !error && it != end; it.increment(error)) {
            ++count;
        }
        return count;
    }

    // The descriptor count once it has not changed for a second: connections
    // that are being made again have settled.
    int SettledDescriptors() const {
        using namespace std::chrono_literals;
        int last = Descriptors();
        auto since = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - since < 1s) {
            std::this_thread::sleep_for(100ms);
            const int now = Descriptors();
            if (now != last) {
                last = now;
                since = std::chrono::steady_clock::now();
            }
        }
        return last;
    }

    std::unique_ptr<SimulatedBackendRoad> mRoad;
    std::unique_ptr<lumo_test::SimProcess> mRegistry;
    std::unique_ptr<lumo_test::SimProcess> mOidScope;
    std::unique_ptr<lumo_test::SimProcess> mProgram;
    bool mTimedStop = false;             // TimeTheStop
    bool mStartedForATimedStop = false;  // the running program has no leak scan
};

}  // namespace sarvind_test

#endif
