// The program as the platform runs it, end to end: options, a failed start,
// a run with every peer, stored refresh tokens across a SIGKILL, SIGTERM at
// each start phase and peers that come and go.

#include "SarvindProcessTestSupport.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace sarvind_test;

class SarvindProcessE2ETest : public SarvindProcessTest {};

TEST_F(SarvindProcessE2ETest, OnlyTheFirstOptionCountsAndNoneStartsTheService) {
    struct Case {
        std::string args;
        int status;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"-h", 0, "Options not supported\n\n"},
        {"-h -x", 0, "Options not supported\n\n"},
        {"-x", 255, ""},
        {"-x -h", 255, ""},
    };
    for (const auto& c : cases) {
        int status = -1;
        const std::string out =
            lumo_test::RunCommand(std::string(SARVIND_PROGRAM) + " " + c.args + " 2>>" + kLogFile, &status);
        EXPECT_TRUE(ExitedWith(status, c.status)) << c.args;
        EXPECT_EQ(out, c.out) << c.args;
    }
    // Nothing was initialised, so nothing was logged.
    EXPECT_EQ(Log().find("SVND"), std::string::npos) << Log();
}

TEST_F(SarvindProcessE2ETest, AFailedStartEndsWithANonZeroStatusAndItsReason) {
    StartProgram({"an-ignored-argument"});
    const int status = WaitExit();
    EXPECT_TRUE(ExitedWith(status, 1));
    const std::string log = Log();
    EXPECT_NE(log.find("Sarvind version: 4.32.0-support-0.3.0"), std::string::npos) << log;
    EXPECT_NE(log.find("Sarvind failed to start, invalid configuration"), std::string::npos) << log;
    EXPECT_NE(log.find("Sarvind stopped"), std::string::npos) << log;
}

// A FIFO without a writer as the configuration file: the program names it
// and ends with status 1 at once, as for any bad file; were it ever to wait
// on it, a SIGTERM would still have to end it.
TEST_F(SarvindProcessE2ETest, AFifoAsTheConfigurationFileEndsTheStartByName) {
    std::filesystem::create_directories(std::filesystem::path(kConfigFile).parent_path());
    ASSERT_EQ(mkfifo(kConfigFile, 0600), 0);
    StartProgram();
    const bool endedByItself = lumo_test::WaitFor([&] { return !mProgram->Running(); }, 30s);
    const int status = endedByItself ? WaitExit() : Terminate(10s);
    EXPECT_TRUE(endedByItself) << Log();
    EXPECT_TRUE(ExitedWith(status, 1)) << Log();
    const std::string log = Log();
    EXPECT_NE(log.find(std::string("IniFileReader: Reading file ") + kConfigFile + " failed: not a regular file"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Sarvind failed to start, invalid configuration"), std::string::npos) << log;
    std::filesystem::remove(kConfigFile);
}

TEST_F(SarvindProcessE2ETest, RunsWithEveryPeerAndEndsOnSigtermWithStatusZero) {
    StartPeers();
    WriteConfig();
    StartProgram();
    ASSERT_TRUE(WaitLogged("Sarvind running")) << Log();
    ASSERT_TRUE(WaitLogged("application state kRunning reported")) << Log();
    ASSERT_TRUE(WaitLogged("CacheController: Received OID-scope list with size: 1")) << Log();

    EXPECT_TRUE(ExitedWith(Terminate(), 0)) << Log();
    const std::string log = Log();
    const std::size_t terminating = log.find("application state kTerminating reported");
    const std::size_t stopping = log.find("Sarvind stopping");
    const std::size_t stopped = log.find("Sarvind stopped");
    ASSERT_NE(terminating, std::string::npos) << log;
    EXPECT_LT(terminating, stopping);
    EXPECT_LT(stopping, stopped);
    EXPECT_EQ(log.find("Sarvind stopping with a failure"), std::string::npos) << log;
    // The session identity token the daemon issued appears in no line.
    EXPECT_EQ(log.find(kSessionToken), std::string::npos);
    EXPECT_EQ(log.find(Hex(kSessionToken)), std::string::npos);
}

// sarvind/README.md ("Threads") lists every thread of the idle program: 26,
// counted here once the start-up's registration thread has ended.
TEST_F(SarvindProcessE2ETest, IdleItRunsNoThreadBeyondThoseItsDescriptionLists) {
    int described = 26;
#if defined(__SANITIZE_THREAD__)
    ++described;  // the sanitizer's own background thread
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    ++described;
#endif
#endif
    StartPeers();
    WriteConfig();
    StartProgram();
    ASSERT_TRUE(WaitLogged("CacheController: Received OID-scope list with size: 1")) << Log();
    ASSERT_TRUE(WaitLogged("Successfully registered at ServiceRegistry")) << Log();
    const std::string tasks = "/proc/" + std::to_string(mProgram->Pid()) + "/task";
    const auto threads = [&] {
        int count = 0;
        std::error_code error;
        for (std::filesystem::directory_iterator it(tasks, error), end; !error && it != end; it.increment(error)) {
            ++count;
        }
        return count;
    };
    // Start-up helpers (the registry's background registration) end by
    // themselves; what stays is the idle set.
    EXPECT_TRUE(lumo_test::WaitFor([&] { return threads() <= described; }, 30s)) << threads() << " threads";
    EXPECT_TRUE(ExitedWith(Terminate(), 0)) << Log();
}

// Refresh tokens in the crypto service's storage outlive a SIGKILL of the
// program and a new start, and none of them is ever logged.
TEST_F(SarvindProcessE2ETest, StoredRefreshTokensOutliveASigkillAndAreNeverLogged) {
    ASSERT_TRUE(StoreRefreshTokens("v1"));
    int status = -1;
    StartPeers();
    WriteConfig();
    StartProgram();
    ASSERT_TRUE(WaitLogged("SVNDSecureStorage: Processing command: 1")) << Log();
    mProgram->Signal(SIGKILL);
    ASSERT_TRUE(lumo_test::WaitFor([&] { return !mProgram->Running(); }, 30s));

    StartProgram();
    ASSERT_TRUE(lumo_test::WaitFor(
        [&] {
            const std::string log = Log();
            const std::size_t first = log.find("SVNDSecureStorage: Processing command: 1");
            return first != std::string::npos &&
                   log.find("SVNDSecureStorage: Processing command: 1", first + 1) != std::string::npos;
        },
        30s))
        << Log();
    EXPECT_TRUE(ExitedWith(Terminate(), 0)) << Log();

    const std::string stored = lumo_test::RunCommand(StorageProbe() + "read", &status);
    EXPECT_TRUE(ExitedWith(status, 0));
    EXPECT_EQ(stored, "user-0 secret-0-v1\nuser-1 secret-1-v1\n");
    EXPECT_EQ(Log().find("secret-"), std::string::npos);
}

// However far the start has come, SIGTERM ends the process in bounded time
// with status 0 and the closing line.
TEST_F(SarvindProcessE2ETest, ASigtermAtEachStartPhaseEndsTheProcess) {
    const std::vector<std::string> phases = {
        "SVNDConfigurationManager: Reading configuration file",  // lifecycle machine not started yet
        "Sarvind started",
        "AddFsm: BackendRequestHandlerFsm",
        "Sarvind running",  // the lifecycle adapter not initialised yet
        "application state kRunning reported",
    };
    StartPeers();
    WriteConfig();
    for (const auto& phase : phases) {
        std::filesystem::remove(kLogFile);
        StartProgram();
        ASSERT_TRUE(lumo_test::WaitFor([&] { return Log().find(phase) != std::string::npos; }, 30s))
            << phase << "\n"
            << Log();
        const int status = Terminate();
        EXPECT_TRUE(ExitedWith(status, 0)) << phase << "\n" << Log();
        EXPECT_NE(Log().find("Sarvind stopped"), std::string::npos) << phase;
    }
}

// The daemons go away and come back while the service runs: it reconnects,
// keeps no descriptor of the lost connections, and still stops cleanly.
TEST_F(SarvindProcessE2ETest, PeersThatGoAndComeBackLeaveNoDescriptorBehind) {
    StartPeers();
    WriteConfig();
    StartProgram();
    ASSERT_TRUE(WaitLogged("CacheController: Received OID-scope list with size: 1")) << Log();
    ASSERT_TRUE(WaitLogged("WenraTokenClientConnector: Connection opened")) << Log();
    std::vector<int> counts;
    for (int round = 1; round <= 5; ++round) {
        const int lists = CountOf(Log(), "Received OID-scope list");
        mOidScope.reset();
        mRoad->mWenra.reset();
        mRoad->mServiceController.reset();
        mRoad->mWenra = lumo_test::SimProcess::StartSim("wenra_daemon.py", {"--token", kSessionToken},
                                                        "/tmp/wenra.ctl");
        mRoad->mServiceController = lumo_test::SimProcess::StartSim(
            "sc_daemon.py", {"--url", std::string(kBackendOid) + "=" + SimulatedBackendRoad::kBackendUrl},
            "/tmp/sc.ctl");
        mOidScope = lumo_test::SimProcess::StartSim("oidscope_daemon.py", {}, "/tmp/oidscope.ctl");
        mOidScope->Control().Ok(R"({"cmd": "list", "entries": [{"oid": "oid.a", "scope": "scope-a", "level": 0}]})");
        ASSERT_TRUE(lumo_test::WaitFor([&] { return CountOf(Log(), "Received OID-scope list") > lists; }, 60s))
            << "round " << round << "\n"
            << Log();
        ASSERT_TRUE(mProgram->Running()) << Log();
        counts.push_back(SettledDescriptors());
    }
    // One connection may still be under way at a look; a leak grows by round.
    EXPECT_LE(counts.back(), counts.front() + 1) << ::testing::PrintToString(counts);

    EXPECT_TRUE(ExitedWith(Terminate(), 0)) << Log();
}

// The whole road of a token, seen by the clients of scripts/run: a REST GET
// that is answered with the token fetched from the backend, and a WebSocket
// subscriber that receives the renewed token. None of the tokens appears in
// any line of the log.
TEST_F(SarvindProcessE2ETest, ServesTokensOverRestAndWebSocketAndLogsNone) {
    StartPeers();
    mOidScope->Control().Ok(
        R"({"cmd": "list", "entries": [{"oid": "oid.demo", "scope": "demo-scope", "level": 0}]})");
    lumo_test::SimControl backend("/tmp/http.ctl");
    ASSERT_TRUE(backend.Connect(10s));
    backend.Ok(R"({"cmd": "defaults", "expiresInSeconds": 12})");
    backend.Ok(R"({"cmd": "script", "answers": [{"fields": {"accessToken": "issued-token-1"}},)"
               R"( {"fields": {"accessToken": "issued-token-2"}}, {"fields": {"accessToken": "issued-token-3"}}]})");
    std::filesystem::create_directories("/run/permwell");
    std::ofstream("/run/permwell/policy") << "allow demo.client oid.demo\nbind demo.client " << getuid() << "\n";
    std::filesystem::create_directories(std::filesystem::path(kConfigFile).parent_path());
    std::ofstream(kConfigFile) << "backend-socks-oid=" << kBackendOid
                               << "\nconnection-state-tid=TID_BACKEND\ntoken-expiry-horizon=6\n"
                                  "token-expiry-check-period=2\n";
    StartProgram();
    const std::string demo = std::string(LUMO_PYTHON3) + " " + LUMO_SOURCE_DIR + "/scripts/demo.py ";
    int status = -1;
    std::string out = lumo_test::RunCommand(demo + "wait 29777 30", &status);
    ASSERT_TRUE(ExitedWith(status, 0)) << out << Log();
    out = lumo_test::RunCommand(demo + "rest 29777 SVND_ZEPH.demo.client oid.demo", &status);
    EXPECT_TRUE(ExitedWith(status, 0)) << out;
    EXPECT_NE(out.find("issued-token-"), std::string::npos) << out;
    out = lumo_test::RunCommand(demo + "renewal 29777 SVND_ZEPH.demo.client oid.demo 40", &status);
    EXPECT_TRUE(ExitedWith(status, 0)) << out;

    EXPECT_TRUE(ExitedWith(Terminate(), 0)) << Log();
    EXPECT_EQ(Log().find("issued-token-"), std::string::npos);
    EXPECT_EQ(Log().find(kSessionToken), std::string::npos);
}

// SIGTERM while a token request is with the backend (which holds its answer
// back) still ends the process in bounded time, with status 0.
TEST_F(SarvindProcessE2ETest, ASigtermWhileABackendRequestIsInFlightEndsTheProcess) {
    StartPeers();
    lumo_test::SimControl backend("/tmp/http.ctl");
    ASSERT_TRUE(backend.Connect(10s));
    backend.Ok(R"({"cmd": "script", "answers": [{"delay_ms": 60000}]})");
    std::filesystem::create_directories("/run/permwell");
    std::ofstream("/run/permwell/policy") << "allow demo.client oid.a\nbind demo.client " << getuid() << "\n";
    WriteConfig();
    StartProgram();
    ASSERT_TRUE(WaitLogged("Sarvind running")) << Log();
    const std::string demo = std::string(LUMO_PYTHON3) + " " + LUMO_SOURCE_DIR + "/scripts/demo.py ";
    int status = -1;
    lumo_test::RunCommand(demo + "wait 29777 30", &status);
    ASSERT_TRUE(ExitedWith(status, 0)) << Log();
    lumo_test::RunCommand("curl -s -m 5 -H 'X-SWID: SVND_ZEPH.demo.client' "
                          "'http://[::1]:29777/tokenmanagement/accessTokens?name=oid.a'");
    backend.Ok(R"({"cmd": "wait_token_requests", "count": 1, "timeout_ms": 30000})");
    EXPECT_TRUE(ExitedWith(Terminate(), 0)) << Log();
}

}  // namespace
