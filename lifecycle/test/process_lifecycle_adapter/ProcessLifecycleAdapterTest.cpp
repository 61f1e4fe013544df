// What the adapter does without a health-supervision file: SIGTERM handling,
// and the platform side's checks that need no configuration. Everything that
// reads "/etc/<component>-phm.ini" is in the E2E tests.

#include "process_lifecycle_adapter/ProcessLifecycleAdapter.h"
#include "process_lifecycle_adapter/ProcessLifecycleAdapterApiImpl.h"

#include "ara/exec/capture.h"
#include "ara/log/capture.h"
#include "ara/phm/capture.h"
#include "ara/stm/capture.h"
#include "lumo_logging/LUMOLogging.h"
#include "process_lifecycle_adapter/LifecycleTestSupport.h"
#include "lumo_test/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace process_lifecycle_adapter {
namespace {

using namespace std::chrono_literals;
using ara::exec::ApplicationState;
using ara::log::LogLevel;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using lumo_test::LogLine;

// The adapter's own lines (the platform stand-ins log under their own contexts).
std::vector<LogLine> AdapterLines() {
    std::vector<LogLine> lines;
    for (const auto& line : ara::log::capture::Snapshot()) {
        // The signal handler's lines can appear under the same "TEST" context, so they are dropped
        // by prefix: rfind with position 0 matches only at the start of the text. Left in, a line
        // such as "SignalHandler: Signal 15 caught" would break the exact ElementsAre comparisons
        // below.
        if (line.context == "TEST" && line.text.rfind("SignalHandler:", 0) != 0) {
            lines.push_back({line.level, line.text});
        }
    }
    return lines;
}

// Program callback that counts terminations and lets the test thread block until the first one
// arrives. The adapter is given a raw pointer to it, so each test declares it before the adapter
// and it is destroyed afterwards.
class Program : public ProcessLifecycleAdapterCallbackIf {
public:
    void ProcessLifecycleAdapterTerminate() override {
        // fetch_add returns the old count, so only the first call completes the promise; a second
        // set_value would throw. Repeated calls still raise the count, which lets a test notice
        // them.
        if (terminations.fetch_add(1) == 0) {
            terminated.set_value();
        }
    }
    int ProcessLifecycleAdapterGetHealthStatus() override { return 0; }

    bool WaitForTermination() {
        return terminatedFuture.wait_for(5s) == std::future_status::ready;
    }

    std::atomic<int> terminations{0};
    std::promise<void> terminated;
    // Must stay below the promise, because members are initialized in declaration order.
    std::future<void> terminatedFuture = terminated.get_future();
};

class LifecycleTest : public PlatformCaptureTest {};

// Waits until the signal thread has finished Terminate: its last step is
// the one before nothing more is logged, so wait for the terminating report
// or the warning and then for the callback.
TEST_F(LifecycleTest, SigtermWithoutPlatformSideWarnsAndStillCallsTheProgram) {
    Program program;
    {
        ProcessLifecycleAdapter adapter(&program);
        // kill returning 0 means only that the signal was sent, not that the program was called,
        // hence the wait that follows.
        ASSERT_EQ(kill(getpid(), SIGTERM), 0);
        ASSERT_TRUE(program.WaitForTermination());
    }
    // Read only after the inner scope has destroyed the adapter, so a late second call would have
    // had its chance to count.
    EXPECT_EQ(program.terminations.load(), 1);
    EXPECT_THAT(ara::exec::capture::Reports(), IsEmpty());
    EXPECT_THAT(AdapterLines(),
                ElementsAre(LogLine{LogLevel::kDebug, "ProcessLifecycleAdapterImpl::Terminate"},
                            LogLine{LogLevel::kWarn,
                                    "Cannot notify Terminating, adapter not instantiated"}));
}

TEST_F(LifecycleTest, SigtermReportsTerminatingUnlessConfiguredNotTo) {
    for (const bool report : {true, false}) {
        SCOPED_TRACE(report ? "reported" : "not reported");
        // The second round expects no reports at all, so the kTerminating captured in the first
        // must not carry over.
        ara::exec::capture::Reset();
        ara::log::capture::Start();
        std::promise<void> reported;
        {
            ProcessLifecycleAdapter adapter;
            // Has to precede the signal: without Configure, Terminate takes the "adapter not
            // instantiated" path and reports nothing in either round.
            adapter.Configure({report});
            ASSERT_EQ(kill(getpid(), SIGTERM), 0);
            // The adapter has no program callback: the signal thread's last
            // log line tells that Terminate has run.
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            // With reporting on, both a log line and a captured report are needed; with it off no
            // report will come, so one adapter line is enough.
            while (AdapterLines().empty() ||
                   (report && ara::exec::capture::Reports().empty())) {
                ASSERT_LT(std::chrono::steady_clock::now(), deadline);
                std::this_thread::sleep_for(1ms);
            }
        }
        if (report) {
            EXPECT_THAT(ara::exec::capture::Reports(), ElementsAre(ApplicationState::kTerminating));
            EXPECT_THAT(AdapterLines(),
                        ElementsAre(LogLine{LogLevel::kDebug, "ProcessLifecycleAdapterImpl::Terminate"},
                                    LogLine{LogLevel::kDebug,
                                            "ProcessLifecycleAdapterApiImpl::Terminating, "
                                            "ReportApplicationState kTerminating"}));
        } else {
            EXPECT_THAT(ara::exec::capture::Reports(), IsEmpty());
        }
    }
}

TEST_F(LifecycleTest, PlatformSideRejectsInvalidStatesAndMissingObjects) {
    ProcessLifecycleAdapterApiImpl api;
    EXPECT_EQ(api.GetIAmAliveTime(), 0);
    // 3 is rejected as a state before the component client is looked at, so only "Invalid state:
    // 3" follows the info line. kPrepSD, logged as 2, passes that check and fails on the
    // uninitialized client instead.
    api.StateChanged(static_cast<ProcessState>(3), 7);
    api.StateChanged(ProcessState::kPrepSD, 8);
    api.IAmAlive();
    api.Start();  // no valid configuration was read
    api.IAmAlive();
    EXPECT_EQ(api.GetIAmAliveTime(), 0);
    EXPECT_THAT(ara::stm::capture::Confirmations(), IsEmpty());
    EXPECT_THAT(ara::phm::capture::ClientInstances(), IsEmpty());
    EXPECT_THAT(ara::phm::capture::Checkpoints(), IsEmpty());
    const std::string prefix = "ProcessLifecycleAdapterApiImpl::StateChanged: ";
    const LogLine noEntity{LogLevel::kError,
                           "IAmAlive called, the mSupervisionEntity has not been created"};
    // ElementsAre fixes order and completeness: noEntity appears once for the IAmAlive before
    // Start and once for the one after, showing that the failed Start created no supervision
    // entity.
    EXPECT_THAT(AdapterLines(),
                ElementsAre(LogLine{LogLevel::kInfo, prefix + "3 seq: 7"},
                            LogLine{LogLevel::kError, prefix + "Invalid state: 3"},
                            LogLine{LogLevel::kInfo, prefix + "2 seq: 8"},
                            LogLine{LogLevel::kError,
                                    prefix + "Component Client uninitialized, cannot notify new state"},
                            noEntity,
                            LogLine{LogLevel::kDebug, "ProcessLifecycleAdapterApiImpl::Start"},
                            LogLine{LogLevel::kError,
                                    "ProcessLifecycleAdapter::Reading application configuration failed for "},
                            noEntity));
}

TEST_F(LifecycleTest, DestroyedWithoutAnySignalEndsItsThreadsPromptly) {
    Program program;
    // Repeating the cycle gives a shutdown race that depends on timing more chances to show.
    for (int i = 0; i < 20; ++i) {
        const auto start = std::chrono::steady_clock::now();
        {
            ProcessLifecycleAdapter first(&program);
            // Destroyed before first, so first is torn down when it no longer holds the signals.
            ProcessLifecycleAdapter second;  // takes the signals over from the first
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    }
    // Ending the threads must not pass for a SIGTERM: the count covers all 20 rounds.
    EXPECT_EQ(program.terminations.load(), 0);
}

}  // namespace
}  // namespace process_lifecycle_adapter
