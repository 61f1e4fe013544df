// The root object in this process, inside the sandbox: its configuration
// file at the fixed path, the OID/scope daemon simulator on its fixed socket,
// the platform stand-ins recording what the service reports to them, and
// real SIGTERMs through the lifecycle adapter.

#include "sarvind/Sarvind.h"

#include "support/CoreTestSupport.h"

#include "ara/exec/capture.h"
#include "ara/stm/capture.h"
#include "lumo_test/SimProcess.h"
#include "lumo_test/TestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace sarvind_test {
namespace {

using namespace std::chrono_literals;
using ara::log::LogLevel;

constexpr char kConfigFile[] = "/var/run/lumo/config/sarvind/sarvind.ini";
constexpr char kValidConfig[] = "backend-socks-oid=oid.backend\nconnection-state-tid=TID_BACKEND\n";

class SarvindE2ETest : public LoggedTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(lumo_test::InSandbox()) << "run through sim/sandbox (ctest does)";
        LoggedTest::SetUp();
        ara::exec::capture::Reset();
        ara::stm::capture::Reset();
    }

    void TearDown() override {
        // A service still dispatching is asked to stop before it goes.
        if (mService && mRun.valid() && mRun.wait_for(0s) != std::future_status::ready) {
            mService->ProcessLifecycleAdapterTerminate();
            mRun.wait_for(60s);
        }
        if (!mRun.valid() || mRun.wait_for(0s) == std::future_status::ready) {
            mService.reset();
        } else {
            (void)mService.release();  // still running: leaking beats a crash in the next lines
        }
        LoggedTest::TearDown();
    }

    static void WriteConfig(const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(kConfigFile).parent_path());
        std::ofstream(kConfigFile) << text;
    }

    // Starts the service on a thread of its own, which becomes its dispatcher
    // thread, as main's thread is in the program.
    void StartService() {
        mRun = std::async(std::launch::async, [this] { return mService->Start(false); });
    }

    bool WaitLogged(const std::string& part, std::chrono::milliseconds limit = 30s) {
        return lumo_test::WaitFor([&] { return CountContaining(part) > 0; }, limit);
    }

    // Whether Start has returned within the limit, and with what.
    ::testing::AssertionResult StartReturned(bool expected, std::chrono::milliseconds limit = 60s) {
        if (mRun.wait_for(limit) != std::future_status::ready) {
            return ::testing::AssertionFailure() << "Start did not return";
        }
        const bool result = mRun.get();
        if (result != expected) {
            return ::testing::AssertionFailure() << "Start returned " << result;
        }
        return ::testing::AssertionSuccess();
    }

    // Position of the first line containing the part, or -1.
    static long IndexOf(const std::string& part) {
        const auto lines = Lines();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].text.find(part) != std::string::npos) {
                return static_cast<long>(i);
            }
        }
        return -1;
    }

    std::unique_ptr<sarvind::Sarvind> mService;
    std::future<bool> mRun;
};

TEST_F(SarvindE2ETest, AConfigurationThatFailsToLoadStartsNothingAndReportsTheFailure) {
    mService = std::make_unique<sarvind::Sarvind>();
    EXPECT_FALSE(mService->Start(false));
    EXPECT_TRUE(Logged(LogLevel::kError, "Sarvind failed to start, invalid configuration"));
    EXPECT_EQ(CountContaining("Sarvind started"), 0);
    EXPECT_EQ(CountContaining("AddFsm"), 0);
    // Execution management never hears that the process runs.
    EXPECT_TRUE(ara::exec::capture::Reports().empty());
    mService.reset();
    EXPECT_EQ(ara::stm::capture::LiveClients(), 0);
    // The destructor's stop meets machines never set up, and says nothing
    // of them.
    EXPECT_EQ(Texts(LogLevel::kFatal), std::vector<std::string>{});
}

// A SIGTERM that arrives before the lifecycle machine is attached to the
// dispatcher is kept, and ends the loop as soon as it runs.
TEST_F(SarvindE2ETest, ASigtermBeforeTheStartIsHonouredOnceTheLoopRuns) {
    WriteConfig(kValidConfig);
    mService = std::make_unique<sarvind::Sarvind>();
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    ASSERT_TRUE(WaitLogged("Sarvind received ProcessLifecycleAdapterTerminate"));
    StartService();
    ASSERT_TRUE(StartReturned(true));
    EXPECT_LT(IndexOf("Sarvind running"), IndexOf("SarvindPlaFsm: Handling shutdown"));
    EXPECT_LT(IndexOf("SarvindPlaFsm: Handling shutdown"), IndexOf("Sarvind stopping"));
    EXPECT_GE(IndexOf("SVNDSecureStorage: Shutdown command received"), 0);
    EXPECT_GE(IndexOf("BackendRequestHandlerFsm: OnTerminate"), 0);
    EXPECT_EQ(CountContaining("Sarvind stopping with a failure"), 0);
}

TEST_F(SarvindE2ETest, ASigtermWhileRunningStopsEveryComponentInOrderAndOnlyOnce) {
    auto daemon = lumo_test::SimProcess::StartSim("oidscope_daemon.py", {}, "/tmp/oidscope.ctl");
    daemon->Control().Ok(
        R"({"cmd": "list", "entries": [{"oid": "oid.a", "scope": "scope-a", "level": 0},)"
        R"( {"oid": "oid.b", "scope": "scope-b", "level": 1}]})");
    WriteConfig(kValidConfig);
    mService = std::make_unique<sarvind::Sarvind>();
    StartService();
    ASSERT_TRUE(WaitLogged("CacheController: Received OID-scope list with size: 2"));
    ASSERT_TRUE(WaitLogged("application state kRunning reported"));

    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    ASSERT_TRUE(StartReturned(true));
    const long listener = IndexOf("OidScopeListenerFsm: OnTerminate");
    const long storage = IndexOf("SVNDSecureStorage: Shutdown command received");
    const long backend = IndexOf("BackendRequestHandlerFsm: OnTerminate");
    ASSERT_GE(listener, 0);
    EXPECT_LT(listener, storage);
    EXPECT_LT(storage, backend);
    EXPECT_LT(backend, IndexOf("Sarvind stopping"));

    // The destructor's Stop finds nothing left to do.
    mService.reset();
    EXPECT_EQ(CountContaining("OidScopeListenerFsm: StopFsm"), 1);
    EXPECT_EQ(CountContaining("BackendRequestHandlerFsm: StopFsm"), 1);
}

// A failed start step stops what was started before Start returns, and
// reports the failure; the destructor then stops nothing twice.
TEST_F(SarvindE2ETest, AFailedStartStepStopsWhatWasStartedAndReportsFailure) {
    // The backend refuses a zero retry delay.
    WriteConfig(std::string(kValidConfig) + "backend-error-retry-delay=0\n");
    mService = std::make_unique<sarvind::Sarvind>();
    StartService();
    ASSERT_TRUE(StartReturned(false));
    EXPECT_TRUE(Logged(LogLevel::kFatal, "Sarvind failed to start backend FSMs"));
    EXPECT_EQ(CountContaining("Sarvind running"), 0);
    EXPECT_GE(IndexOf("SarvindPlaFsm: State transition to FsmStateTerminated"), 0);
    EXPECT_EQ(CountContaining("OidScopeListenerFsm: StopFsm"), 1);

    mService.reset();
    EXPECT_EQ(CountContaining("OidScopeListenerFsm: StopFsm"), 1);
    EXPECT_EQ(CountContaining("BackendRequestHandlerFsm: StopFsm"), 1);
    EXPECT_TRUE(ara::exec::capture::Reports().empty());
    // The stop meets a backend machine that was never set up.
    EXPECT_EQ(CountContaining("No EventDispatcher"), 0);
}

TEST_F(SarvindE2ETest, DestroyedWithoutAStartItStopsItsComponentsOnce) {
    mService = std::make_unique<sarvind::Sarvind>();
    mService->Stop();
    mService.reset();
    EXPECT_EQ(CountContaining("OidScopeListenerFsm: StopFsm"), 1);
    EXPECT_EQ(CountContaining("BackendRequestHandlerFsm: StopFsm"), 1);
    EXPECT_EQ(CountContaining("No EventDispatcher"), 0);
}

TEST_F(SarvindE2ETest, PrepareForShutdownIsConfirmedAfterTheFlushAndOnAtOnce) {
    WriteConfig(kValidConfig);
    mService = std::make_unique<sarvind::Sarvind>();
    StartService();
    // The stand-in logs the registration before the client is in place.
    ASSERT_TRUE(lumo_test::WaitFor([] { return ara::stm::capture::LiveClients() > 0; }, 30s));

    const unsigned int prepare = ara::stm::capture::RequestState("sarvind", "kPrepSD");
    ASSERT_NE(prepare, 0u);
    ASSERT_TRUE(ara::stm::capture::WaitForConfirmations(1, 30s));
    EXPECT_TRUE(WaitLogged("CacheController: PlaStateChanged: state: PREP_SHUTDOWN"));
    // Confirmed by the storage's completion, not by the request's handler.
    EXPECT_LT(IndexOf("ProcessLifecycleAdapterEnterState: state: 2"), IndexOf("ReadyForShutdown: notify PrepSD state"));

    const unsigned int on = ara::stm::capture::RequestState("sarvind", "kOn");
    ASSERT_TRUE(ara::stm::capture::WaitForConfirmations(2, 30s));
    const auto confirmations = ara::stm::capture::Confirmations();
    ASSERT_EQ(confirmations.size(), 2u);
    EXPECT_EQ(confirmations[0].seq, prepare);
    EXPECT_EQ(confirmations[0].state, "kPrepSD");
    EXPECT_EQ(confirmations[1].seq, on);
    EXPECT_EQ(confirmations[1].state, "kOn");
    EXPECT_TRUE(WaitLogged("CacheController: PlaStateChanged: state: ON"));

    // Once terminating, a state request is logged and left unanswered.
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    ASSERT_TRUE(WaitLogged("Sarvind received ProcessLifecycleAdapterTerminate"));
    const unsigned int late = ara::stm::capture::RequestState("sarvind", "kPrepSD");
    if (late != 0) {
        EXPECT_TRUE(ara::stm::capture::WaitUntilHandled(late, 30s));
    }
    ASSERT_TRUE(StartReturned(true));
    EXPECT_EQ(ara::stm::capture::Confirmations().size(), 2u);
}

// State requests and SIGTERM in any order: the process always ends, in
// bounded time, and nothing is confirmed that was asked after the SIGTERM.
class SarvindInterleavingE2ETest : public SarvindE2ETest,
                                   public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(SarvindInterleavingE2ETest, EveryOrderEndsAndNothingAfterTheSigtermIsConfirmed) {
    WriteConfig(kValidConfig);
    mService = std::make_unique<sarvind::Sarvind>();
    StartService();
    // The stand-in logs the registration before the client is in place.
    ASSERT_TRUE(lumo_test::WaitFor([] { return ara::stm::capture::LiveClients() > 0; }, 30s));
    std::vector<unsigned int> afterTerminate;
    bool terminated = false;
    for (const auto& step : GetParam()) {
        if (step == "SIGTERM") {
            ASSERT_EQ(kill(getpid(), SIGTERM), 0);
            ASSERT_TRUE(WaitLogged("Sarvind received ProcessLifecycleAdapterTerminate"));
            terminated = true;
            continue;
        }
        const unsigned int seq = ara::stm::capture::RequestState("sarvind", step);
        if (seq != 0) {
            EXPECT_TRUE(ara::stm::capture::WaitUntilHandled(seq, 30s)) << step;
            if (terminated) {
                afterTerminate.push_back(seq);
            }
        }
    }
    ASSERT_TRUE(StartReturned(true));
    mService.reset();
    for (const auto& confirmation : ara::stm::capture::Confirmations()) {
        for (const unsigned int seq : afterTerminate) {
            EXPECT_NE(confirmation.seq, seq) << confirmation.state;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Orders, SarvindInterleavingE2ETest,
    ::testing::Values(std::vector<std::string>{"kPrepSD", "SIGTERM"},
                      std::vector<std::string>{"kPrepSD", "kPrepSD", "SIGTERM", "kOn"},
                      std::vector<std::string>{"kPrepSD", "kOn", "kPrepSD", "SIGTERM", "kPrepSD"},
                      std::vector<std::string>{"kOn", "SIGTERM", "kOn", "kPrepSD"}),
    [](const ::testing::TestParamInfo<std::vector<std::string>>& info) {
        std::string name;
        for (const auto& step : info.param) {
            name += (name.empty() ? "" : "_") + step;
        }
        return name;
    });

TEST_F(SarvindE2ETest, HealthInquiriesAreAnsweredWhileRunning) {
    std::ofstream("/etc/sarvind-phm.ini") << "instance-id=sarvind_inst\n"
                                             "supervision-entity-id=7\n"
                                             "checkpoint-id=3\n"
                                             "supervision-cycle=1\n"
                                             "expected-alive-indications=1\n";
    WriteConfig(kValidConfig);
    mService = std::make_unique<sarvind::Sarvind>();
    StartService();
    ASSERT_TRUE(lumo_test::WaitFor([&] { return CountContaining("Sarvind received health status inquiry") >= 2; },
                                   30s));
    EXPECT_GE(CountContaining("checkpoint 3 of supervision entity 7"), 1);
    mService->ProcessLifecycleAdapterTerminate();
    ASSERT_TRUE(StartReturned(true));
}

}  // namespace
}  // namespace sarvind_test
