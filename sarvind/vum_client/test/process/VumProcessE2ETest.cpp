// The token service as a process with its real vehicle user management
// client: the Tolm server simulator plays, on the fixed registry address
// [::1]:80 of the sandbox, both the registry and the service
// "VehicleUserManagement" (and answers the web interface's own service
// registration). Users appear, change and go; the simulator is killed and
// started again while the service runs.

#include "lumo_test/SimProcess.h"
#include "lumo_test/TestSupport.h"
#include "lumo_test/VehicleUserRecords.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr char kConfigFile[] = "/var/run/lumo/config/sarvind/sarvind.ini";
constexpr char kLogFile[] = "/tmp/sarvind.log";
// The token cache's line for a users list (the active user's line ends
// the same way, so the blank in front tells them apart).
const std::string kUsersProcessed = " UserObjectUpdated: processing";
const std::string kUser1 = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
const std::string kUser2 = "1a2b3c4d-5e6f-4a1b-9c2d-3e4f5a6b7c8d";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int CountOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

using lumo_test::ActiveVehicleUser;
using lumo_test::VehicleUser;

class VumProcessE2ETest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(lumo_test::InSandbox()) << "run through sim/sandbox (ctest does)"; }
    void TearDown() override {
        if (mProgram) {
            mProgram->Stop(30s);
        }
    }

    // The simulator on [::1]:80 with the users' service in its registry and
    // the web interface's registration answered as the registry does.
    void StartTolm(const std::string& users) {
        // A killed simulator leaves its control socket behind: each start
        // has its own.
        const std::string controlPath = "/tmp/tolm-" + std::to_string(++mTolmStarts) + ".ctl";
        mTolm = lumo_test::SimProcess::StartSim("tolm_server.py", {"--port", "80", "--hosts", "::1"}, controlPath);
        ASSERT_TRUE(mTolm);
        auto& control = mTolm->Control();
        control.Ok(R"({"cmd": "script", "method": "PUT", "status": 201, "count": -1,)"
                   R"( "headers": {"Location": "/5b0c2a9e-7d41-4f3a-9e1b-2c3d4e5f6a7b"}, "json": {}})");
        control.Ok(R"({"cmd": "script", "method": "HEAD", "status": 200, "count": -1})");
        control.Ok(R"({"cmd": "script", "method": "DELETE", "status": 200, "count": -1})");
        control.Ok(R"({"cmd": "services", "entries": [{"id": "vum", "name": "VehicleUserManagement", )"
                   R"("uri": "/VehicleUserManagement", "port": 80}]})");
        control.Ok(R"({"cmd": "resource", "service": "VehicleUserManagement", "resource": "users", "elements": )" +
                   users + "}");
        control.Ok(R"({"cmd": "resource", "service": "VehicleUserManagement", "resource": "activeUsers", )"
                   R"("elements": [)" +
                   ActiveVehicleUser("u1") + "]}");
    }

    void StartProgram() {
        std::filesystem::create_directories(std::filesystem::path(kConfigFile).parent_path());
        std::ofstream(kConfigFile) << "backend-socks-oid=oid.backend\nconnection-state-tid=TID_BACKEND\n";
        mOidScope = lumo_test::SimProcess::StartSim("oidscope_daemon.py", {}, "/tmp/oidscope.ctl");
        mProgram = lumo_test::SimProcess::Start(
            {"/bin/sh", "-c", std::string("exec \"$0\" \"$@\" 2>>") + kLogFile, SARVIND_PROGRAM});
        ASSERT_TRUE(mProgram);
    }

    static std::string Log() { return ReadFile(kLogFile); }
    static bool WaitCount(const std::string& part, int count, std::chrono::milliseconds limit = 60s) {
        return lumo_test::WaitFor([&] { return CountOf(Log(), part) >= count; }, limit);
    }

    int Descriptors() const {
        int count = 0;
        std::error_code error;
        for (std::filesystem::directory_iterator it("/proc/" + std::to_string(mProgram->Pid()) + "/fd", error), end;
             !error && it != end; it.increment(error)) {
            ++count;
        }
        return count;
    }

    int mTolmStarts = 0;
    std::unique_ptr<lumo_test::SimProcess> mTolm;
    std::unique_ptr<lumo_test::SimProcess> mOidScope;
    std::unique_ptr<lumo_test::SimProcess> mProgram;
};

TEST_F(VumProcessE2ETest, UsersReachTheTokenCacheAndComeBackAfterTheServerWasKilled) {
    StartTolm("[" + VehicleUser("u1", kUser1) + "]");
    StartProgram();
    ASSERT_TRUE(WaitCount("Sarvind running", 1)) << Log();
    ASSERT_TRUE(WaitCount(kUsersProcessed, 1)) << Log();
    ASSERT_TRUE(WaitCount("ActiveUserObjectUpdated: processing", 1)) << Log();

    // A new user reaches the cache as a new list.
    mTolm->Control().Ok(R"({"cmd": "element_put", "service": "VehicleUserManagement", "resource": "users", )"
                        R"("element": )" +
                        VehicleUser("u2", kUser2) + "}");
    ASSERT_TRUE(WaitCount(kUsersProcessed, 2)) << Log();

    int settled = 0;
    for (int round = 1; round <= 2; ++round) {
        const int lists = CountOf(Log(), kUsersProcessed);
        const int lost = CountOf(Log(), "VehicleUserMgmtJorrin: VehicleUserManagement service disconnected");
        mTolm->Signal(SIGKILL);
        mTolm->Stop(10s);
        mTolm.reset();
        ASSERT_TRUE(WaitCount("VehicleUserMgmtJorrin: VehicleUserManagement service disconnected", lost + 1))
            << Log();
        StartTolm("[" + VehicleUser("u1", kUser1) + ", " + VehicleUser("u2", kUser2) + "]");
        ASSERT_TRUE(WaitCount(kUsersProcessed, lists + 1)) << Log();
        // No descriptor is left behind by a lost server.
        ASSERT_TRUE(lumo_test::WaitFor([&] { return round == 1 || Descriptors() <= settled; }, 30s))
            << Descriptors() << " > " << settled;
        settled = Descriptors();
    }
    EXPECT_TRUE(mProgram->Running());
    // SSO ids stay out of the log lines of the client.
    EXPECT_EQ(Log().find("UsersNotification UUID: u1 SSOID: " + kUser1), std::string::npos);

    const int status = mProgram->Stop(30s);
    mProgram.reset();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << Log();
}

TEST_F(VumProcessE2ETest, UsersMissingFromTheListDownToTheLastOneAreDeletedWithTheirRefreshTokens) {
    // Refresh tokens of "user-0" and "user-1" from an earlier run.
    const std::string probe = std::string(SARVIND_STORAGE_PROBE) + " /var/lib/lumo/secvault ";
    int status = -1;
    lumo_test::RunCommand(probe + "write 2 v1", &status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    StartTolm("[" + VehicleUser("u1", kUser1) + "]");
    StartProgram();
    ASSERT_TRUE(WaitCount("SVNDSecureStorage: Processing command: 1", 1)) << Log();
    ASSERT_TRUE(WaitCount(kUsersProcessed, 1)) << Log();
    // A second list; neither stored user is in it. Whichever comes last,
    // the list or the stored tokens read from storage, the two stored users
    // are found missing: by the list ("deleting user") or by the read
    // ("obsolete refresh token found").
    mTolm->Control().Ok(R"({"cmd": "element_put", "service": "VehicleUserManagement", "resource": "users", )"
                        R"("element": )" +
                        VehicleUser("u2", kUser2) + "}");
    ASSERT_TRUE(WaitCount(kUsersProcessed, 2)) << Log();
    for (const std::string stored : {"user-0", "user-1"}) {
        EXPECT_TRUE(lumo_test::WaitFor(
            [&] {
                const std::string log = Log();
                return CountOf(log, "deleting user: " + stored) > 0 ||
                       CountOf(log, "obsolete refresh token found, SSOID: " + stored) > 0;
            },
            60s))
            << stored << "\n"
            << Log();
    }
    // Removing every user reaches the cache as an empty list.
    for (const char* id : {"u1", "u2"}) {
        mTolm->Control().Ok(R"({"cmd": "element_remove", "service": "VehicleUserManagement", "resource": "users", )"
                            R"("id": ")" +
                            std::string(id) + R"("})");
    }
    ASSERT_TRUE(WaitCount("deleting user: " + kUser2, 1)) << Log();
    ASSERT_TRUE(WaitCount("deleting user: " + kUser1, 1)) << Log();
    status = mProgram->Stop(30s);
    mProgram.reset();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << Log();
    const std::string stored = lumo_test::RunCommand(probe + "read", &status);
    EXPECT_EQ(stored.find("user-0"), std::string::npos) << stored;
    EXPECT_EQ(stored.find("user-1"), std::string::npos) << stored;
}

}  // namespace
