// The adapter with its health-supervision file "/etc/<component>-phm.ini":
// keep-alive, state requests and teardown. Each case runs alone in the
// sandbox, whose /etc is a throwaway overlay.

#include "process_lifecycle_adapter/ProcessLifecycleAdapter.h"
#include "process_lifecycle_adapter/ProcessLifecycleAdapterApiImpl.h"

#include "ara/exec/capture.h"
#include "ara/log/capture.h"
#include "ara/phm/capture.h"
#include "ara/stm/capture.h"
#include "lumo_logging/LUMOLogging.h"
#include "process_lifecycle_adapter/LifecycleTestSupport.h"
#include "lumo_test/SimProcess.h"
#include "lumo_test/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace process_lifecycle_adapter {
namespace {

using namespace std::chrono_literals;
using ara::exec::ApplicationState;
using ara::log::LogLevel;
using Clock = std::chrono::steady_clock;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using lumo_test::ThreadsNamed;
using lumo_test::WaitFor;

// Part of the file's path, /etc/lumotest-phm.ini. The expected log texts spell the name out, so
// they have to change with it.
const char* const kComponent = "lumotest";

// The values are strings so that a case can pass what is no valid number. The alive time is cycle
// / indications in whole numbers: 10 / 2 = 5, a period of 500 ms.
std::string PhmFile(const std::string& cycle, const std::string& indications,
                    const std::string& checkpoint = "12") {
    return "# health supervision\n"
           "instance-id = lumotest_inst\n"
           "supervision-entity-id = 4\n"
           "checkpoint-id = " + checkpoint + "\n"
           "supervision-cycle = " + cycle + "\n"
           "expected-alive-indications = " + indications + "\n";
}

// The temporary stream is closed at the end of the statement, so the file is complete on disk
// before the adapter reads it.
void WritePhm(const std::string& content) {
    std::ofstream(std::string("/etc/") + kComponent + "-phm.ini", std::ios::trunc) << content;
}

// The adapter's lines of one level (not those of the INI reader it uses,
// nor the platform stand-ins', which log under contexts of their own).
std::vector<std::string> TextsAt(LogLevel level) {
    std::vector<std::string> texts;
    for (const auto& line : ara::log::capture::Snapshot()) {
        // "TEST" is the context PlatformCaptureTest::SetUp gives to InitLogging. With position 0,
        // rfind matches only at the start of the line, which makes it a prefix test.
        if (line.context == "TEST" && line.level == level &&
            line.text.rfind("IniFileReader: ", 0) != 0) {
            texts.push_back(line.text);
        }
    }
    return texts;
}

// A program whose health answers follow a script (the last answer repeats).
class Program : public ProcessLifecycleAdapterCallbackIf {
public:
    // The script must hold at least one answer: with none, size() - 1 wraps around and the lookup
    // goes out of bounds.
    explicit Program(std::vector<int> answers = {0}) : mAnswers(std::move(answers)) {}

    void ProcessLifecycleAdapterTerminate() override {
        // Only the first call sets the promise, since a second set_value would throw on the signal
        // thread. The counter still shows every call.
        if (mTerminations.fetch_add(1) == 0) {
            mTerminated.set_value();
        }
        // Sleeps after the promise is set, so a test can go on and destroy the adapter while this
        // callback is still running.
        std::this_thread::sleep_for(mTerminateDelay);
    }

    int ProcessLifecycleAdapterGetHealthStatus() override {
        const std::size_t asked = mInquiries.fetch_add(1);
        // With {0, 0, 1, 0} the inquiries 0 to 3 get 0, 0, 1, 0, and each later one is held at
        // index 3 and gets 0.
        return mAnswers[std::min(asked, mAnswers.size() - 1)];
    }

    bool WaitForTermination() { return mTerminatedFuture.wait_for(5s) == std::future_status::ready; }

    std::vector<int> mAnswers;
    std::atomic<std::size_t> mInquiries{0};
    std::atomic<int> mTerminations{0};
    std::chrono::milliseconds mTerminateDelay{0};
    std::promise<void> mTerminated;
    // Has to stay below mTerminated: members are initialised in the order of their declaration,
    // and this one takes its future from the promise.
    std::future<void> mTerminatedFuture = mTerminated.get_future();
};

// Refuses to run outside the sandbox, as the cases write and remove files below /etc. A fatal
// failure in SetUp keeps GoogleTest from running the test body.
class LifecycleE2ETest : public PlatformCaptureTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(lumo_test::InSandbox()) << "run through sim/sandbox (ctest does)";
        PlatformCaptureTest::SetUp();
    }
};

// --- The health-supervision file --------------------------------------------

TEST_F(LifecycleE2ETest, SupervisionFileDecidesTheAliveTimeAndTheCheckpoint) {
    // Starts with the quote that closes the parameter's name, so the table's texts end with the
    // bare name.
    const std::string notFound = "\" not found from INI file for component lumotest";
    const std::string invalid = "\" was invalid for component lumotest";
    struct Case {
        const char* name;
        // Only tells whether there is a file at all; the text that is written comes from the list
        // "contents" at the same index.
        const char* content;  // nullptr: no file
        std::uint16_t aliveTime;
        std::string warning;  // empty: valid
        std::uint16_t checkpoint;
    };
    // Each row pairs with the entry of "contents" at the same position, so a row added or moved
    // here needs the same there. Division truncates: 10 / 3 gives 3, and 2 / 3 gives 0, which
    // counts as invalid.
    const std::vector<Case> cases = {
        {"10 / 2", "", 5, "", 12},
        {"10 / 3 truncates", "", 3, "", 12},
        // A keep-alive interval of 0 would switch supervision off.
        {"2 / 3 is no keep-alive", "", 0, "Configuration parameter \"expected-alive-indications" + invalid +
                                              ": 3 alive indications in a supervision cycle of 2 leave a keep-alive "
                                              "interval of 0", 0},
        {"no indications expected", "", 0, "Configuration parameter \"expected-alive-indications" + invalid +
                                               ": 0 alive indications in a supervision cycle of 10 leave a "
                                               "keep-alive interval of 0", 0},
        {"number followed by letters", "", 0, "Configuration parameter \"checkpoint-id" + invalid, 0},
        {"no file", nullptr, 0, "Configuration parameter \"instance-id" + notFound, 0},
        {"checkpoint above 65535", "", 0, "Configuration parameter \"checkpoint-id" + invalid, 0},
        {"negative checkpoint", "", 0, "Configuration parameter \"checkpoint-id" + invalid, 0},
        {"checkpoint not a number", "", 0, "Configuration parameter \"checkpoint-id" + invalid, 0},
        {"checkpoint beyond 32 bits", "", 0, "Configuration parameter \"checkpoint-id" + invalid, 0},
        {"empty value is not found", "", 0, "Configuration parameter \"supervision-cycle" + notFound, 0},
        {"malformed file", "", 0, "Configuration parameter \"instance-id" + notFound, 0},
    };
    // The sixth entry only keeps the positions aligned: its row has a null content, so nothing is
    // written. In the last one, bytes outside ASCII in the final line make the reader give up the
    // whole file, so even the first key counts as not found.
    const std::vector<std::string> contents = {
        PhmFile("10", "2"),
        PhmFile("10", "3"),
        PhmFile("2", "3"),
        PhmFile("10", "0"),
        PhmFile("10", "2", "12abc"),
        "",
        PhmFile("10", "2", "70000"),
        PhmFile("10", "2", "-1"),
        PhmFile("10", "2", "abc"),
        PhmFile("10", "2", "99999999999"),
        PhmFile("", "2"),
        PhmFile("10", "2") + "comment=caf\xc3\xa9\n",
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // Without this the "no file" row would find the file of the row before it.
        std::filesystem::remove(std::string("/etc/") + kComponent + "-phm.ini");
        if (c.content != nullptr) {
            WritePhm(contents[i]);
        }
        // The fixture's SetUp runs once for the whole table, so each row clears the captures
        // itself; the exact counts below depend on it.
        ara::phm::capture::Reset();
        ara::log::capture::Start();
        // The platform side alone, without the adapter around it: no keep-alive thread runs, and
        // Start and IAmAlive take effect on this thread before the checks.
        ProcessLifecycleAdapterApiImpl api;
        api.Initialize(kComponent);
        EXPECT_EQ(api.GetIAmAliveTime(), c.aliveTime);
        // The path is logged as a warning for valid files too, so it comes first in every row's
        // list.
        std::vector<std::string> warnings = {"Config path /etc/lumotest-phm.ini"};
        if (!c.warning.empty()) {
            warnings.push_back(c.warning);
        }
        EXPECT_EQ(TextsAt(LogLevel::kWarn), warnings);

        // Called for refused configurations as well, to show that they then create no client and
        // log an error each instead of failing.
        api.Start();
        api.IAmAlive();
        if (c.warning.empty()) {
            EXPECT_EQ(ara::phm::capture::ClientInstances(), std::vector<std::string>{"lumotest_inst"});
            EXPECT_EQ(ara::phm::capture::HealthChannels(), 1);
            const auto checkpoints = ara::phm::capture::Checkpoints();
            ASSERT_EQ(checkpoints.size(), 1u);
            // The entity id that PhmFile writes into every file.
            EXPECT_EQ(checkpoints[0].supervisionEntityId, 4);
            EXPECT_EQ(checkpoints[0].checkpointId, c.checkpoint);
        } else {
            EXPECT_THAT(ara::phm::capture::ClientInstances(), IsEmpty());
            EXPECT_THAT(TextsAt(LogLevel::kError),
                        ElementsAre("ProcessLifecycleAdapter::Reading application configuration "
                                    "failed for lumotest",
                                    "IAmAlive called, the mSupervisionEntity has not been created"));
        }
    }
}

// A FIFO without a writer, a directory or a device as the file: the reader
// names it at once, and the configuration is missing.
TEST_F(LifecycleE2ETest, WhatIsNoRegularFileAsTheSupervisionFileIsRefusedByNameWithoutWaitingOnIt) {
    const std::string path = std::string("/etc/") + kComponent + "-phm.ini";
    enum class Kind { kFifo, kDirectory, kZero };
    for (const Kind kind : {Kind::kFifo, Kind::kDirectory, Kind::kZero}) {
        SCOPED_TRACE(static_cast<int>(kind));
        // Clears away what the previous kind left. A symbolic link is removed itself, not the
        // device it points to.
        std::filesystem::remove_all(path);
        if (kind == Kind::kDirectory) {
            std::filesystem::create_directory(path);
        } else if (kind == Kind::kZero) {
            // This device never reports an end of file, so a reader that read on to the end would
            // not return.
            std::filesystem::create_symlink("/dev/zero", path);
        }
        ara::log::capture::Start();
        ProcessLifecycleAdapterApiImpl api;
        const auto initialize = [&] { api.Initialize(kComponent); };
        if (kind == Kind::kFifo) {
            EXPECT_TRUE(lumo_test::ReturnsWithoutWaitingOnFifo(path, initialize));
        } else {
            initialize();
        }
        EXPECT_EQ(api.GetIAmAliveTime(), 0);
        std::vector<std::string> readerErrors;
        for (const auto& line : ara::log::capture::Snapshot()) {
            if (line.level == LogLevel::kError && line.text.rfind("IniFileReader: ", 0) == 0) {
                readerErrors.push_back(line.text);
            }
        }
        // Exactly one error per kind: the reader names the path and the reason once, and no
        // further error of its own follows.
        EXPECT_THAT(readerErrors, ElementsAre("IniFileReader: Reading file " + path + " failed: not a regular file"));
        EXPECT_THAT(TextsAt(LogLevel::kWarn),
                    Contains("Configuration parameter \"instance-id\" not found from INI file for component lumotest"));
    }
    std::filesystem::remove_all(path);
}

// --- Keep-alive ---------------------------------------------------------------

TEST_F(LifecycleE2ETest, CheckpointsFollowInitializeAtOnceAndThenEveryPeriod) {
    // An alive time of 10 / 2 = 5 units of 100 ms.
    WritePhm(PhmFile("10", "2"));  // 500 ms
    Program program;
    ProcessLifecycleAdapter adapter;
    adapter.Initialize(kComponent, &program);
    // Taken after Initialize has returned. The thread starts inside it, so the first checkpoint
    // may be earlier than this; the difference is then negative and still within the bound.
    const auto initialized = Clock::now();
    ASSERT_TRUE(ara::phm::capture::WaitForCheckpoints(3, 5s));
    EXPECT_EQ(ThreadsNamed("keepAlive"), 1);
    const auto checkpoints = ara::phm::capture::Checkpoints();
    // The first one does not wait for a period (the bound leaves room for a
    // loaded machine).
    EXPECT_LT(checkpoints[0].time - initialized, 250ms);
    for (std::size_t i = 1; i < 3; ++i) {
        // The period counts from after the checkpoint call, so a gap is 500 ms or a little more.
        // The upper bound stays well below the 1000 ms that a skipped checkpoint would give.
        const auto gap = checkpoints[i].time - checkpoints[i - 1].time;
        EXPECT_GE(gap, 495ms) << "checkpoint " << i;
        EXPECT_LT(gap, 900ms) << "checkpoint " << i;
    }
    EXPECT_EQ(checkpoints[0].instance, "lumotest_inst");
    EXPECT_EQ(checkpoints[0].checkpointId, 12);
    // Several checkpoints have gone out by now, but running is reported only once.
    EXPECT_THAT(ara::exec::capture::Reports(), ElementsAre(ApplicationState::kRunning));
    const auto debug = TextsAt(LogLevel::kDebug);
    EXPECT_THAT(debug, Contains("ProcessKeepAliveSignalling, aliveTime =5"));
    EXPECT_THAT(debug, Contains("Create Phm_client lumotest_inst"));
    EXPECT_THAT(debug, Contains("ProcessKeepAliveSignalling, call IAmAlive()"));
    EXPECT_THAT(TextsAt(LogLevel::kVerbose),
                Contains("ProcessLifecycleAdapterApiImpl::IAmAlive, call CheckpointReached, "
                         "supervision id=4, checkpoint id=12"));
}

// The health answer governs the checkpoints alone: SIGTERM must still be reported and passed to
// the program after the keep-alive thread has gone.
TEST_F(LifecycleE2ETest, UnhealthyAnswerEndsTheCheckpointsForGoodButNotTheProcess) {
    WritePhm(PhmFile("1", "1"));  // 100 ms
    // Two healthy answers give two checkpoints, and the third answer ends the thread. The last 0
    // is there to be missed: a thread that asked again would send a third checkpoint and show up
    // in both counts.
    Program program({0, 0, 1, 0});
    {
        ProcessLifecycleAdapter adapter;
        adapter.Initialize(kComponent, &program);
        // With the thread gone, the counts are final.
        ASSERT_TRUE(WaitFor([&] { return ThreadsNamed("keepAlive") == 0; }));
        EXPECT_EQ(program.mInquiries.load(), 3u);
        EXPECT_EQ(ara::phm::capture::Checkpoints().size(), 2u);

        // The keep-alive thread returned without clearing mRunning, so Terminate does not stop at
        // its first check.
        ASSERT_EQ(kill(getpid(), SIGTERM), 0);
        ASSERT_TRUE(program.WaitForTermination());
        ASSERT_TRUE(WaitFor([] { return ara::exec::capture::Reports().size() == 2; }));
    }
    // Read after the adapter is gone: its destructor has joined the signal thread, so no late call
    // can change the count or the reports.
    EXPECT_EQ(program.mTerminations.load(), 1);
    EXPECT_THAT(ara::exec::capture::Reports(),
                ElementsAre(ApplicationState::kRunning, ApplicationState::kTerminating));
}

// Three ways to an alive time of 0: no file, 2 / 3 truncated to 0, and no indications expected.
// The strings are labels that choose the file, not its content.
TEST_F(LifecycleE2ETest, NoKeepAliveThreadWhenTheAliveTimeIsZero) {
    for (const char* content : {"", "2/3", "10/0"}) {
        SCOPED_TRACE(content);
        std::filesystem::remove(std::string("/etc/") + kComponent + "-phm.ini");
        if (std::string(content) == "2/3") {
            WritePhm(PhmFile("2", "3"));
        } else if (std::string(content) == "10/0") {
            WritePhm(PhmFile("10", "0"));
        }
        ara::log::capture::Start();
        Program program;
        ProcessLifecycleAdapter adapter;
        adapter.Initialize(kComponent, &program);
        EXPECT_EQ(ThreadsNamed("keepAlive"), 0);  // so nobody can ask
        EXPECT_EQ(program.mInquiries.load(), 0u);
        // The health-management client is made on the keep-alive thread, so without that thread
        // there must be none.
        EXPECT_THAT(ara::phm::capture::ClientInstances(), IsEmpty());
        EXPECT_THAT(TextsAt(LogLevel::kDebug), Contains("ProcessKeepAliveSignalling, aliveTime =0"));
        EXPECT_THAT(TextsAt(LogLevel::kDebug), Not(Contains("ProcessLifecycleAdapterApiImpl::Start")));
    }
}

TEST_F(LifecycleE2ETest, RefusedCheckpointIsLoggedAndTheKeepAliveGoesOn) {
    WritePhm(PhmFile("1", "1"));
    ara::phm::capture::FailCheckpoints("not supervised");
    Program program;
    ProcessLifecycleAdapter adapter;
    adapter.Initialize(kComponent, &program);
    // Two refusals are needed: the second proves that the thread survived the first and came round
    // again.
    ASSERT_TRUE(WaitFor([] { return ara::phm::capture::FailedCheckpoints() >= 2; }));
    ara::phm::capture::FailCheckpoints("");
    // The same thread now gets a checkpoint through; nothing had to be initialised again.
    EXPECT_TRUE(ara::phm::capture::WaitForCheckpoints(1, 5s));
    EXPECT_THAT(TextsAt(LogLevel::kDebug),
                Contains("ProcessLifecycleAdapterApiImpl::IAmAlive, CheckpointReached exception: "
                         "not supervised"));
}

TEST_F(LifecycleE2ETest, FailedRunningReportIsLoggedAndChangesNothingElse) {
    WritePhm(PhmFile("1", "1"));
    ara::exec::capture::SetReportResult(1);
    Program program;
    ProcessLifecycleAdapter adapter;
    adapter.Initialize(kComponent, &program);
    // Can be checked as soon as Initialize returns, because running is reported on the calling
    // thread, not on the keep-alive thread.
    EXPECT_THAT(TextsAt(LogLevel::kError), ElementsAre("ReportApplicationState to kRunning failed."));
    EXPECT_TRUE(ara::phm::capture::WaitForCheckpoints(1, 5s));
}

// The refusal comes before the platform side is touched, so the second call makes no second
// running report and no second thread.
TEST_F(LifecycleE2ETest, SecondInitializeWhileTheKeepAliveRunsIsRefused) {
    WritePhm(PhmFile("1", "1"));
    Program program;
    ProcessLifecycleAdapter adapter;
    adapter.Initialize(kComponent, &program);
    adapter.Initialize(kComponent, &program);
    EXPECT_EQ(ThreadsNamed("keepAlive"), 1);
    EXPECT_THAT(ara::exec::capture::Reports(), ElementsAre(ApplicationState::kRunning));
    EXPECT_THAT(TextsAt(LogLevel::kWarn),
                Contains("ProcessLifecycleAdapterImpl::Initialize lumotest ignored: already initialized"));
}

// --- State requests -----------------------------------------------------------

// Confirms "kOn" at once, and "kPrepSD" later from the main thread, as the
// token service does.
class StateProgram : public ProcessLifecycleAdapterStateCallbackIf {
public:
    void ProcessLifecycleAdapterEnterState(ProcessState state, unsigned int seq) override {
        std::lock_guard<std::mutex> lock(mMutex);
        // Stored before the confirmation goes out: a test that has seen the confirmation also
        // finds the request in the list.
        mRequests.push_back({state, seq, std::this_thread::get_id()});
        if (state == ProcessState::kOn && mAdapter != nullptr) {
            // Confirms from inside the callback, on the client's own thread. The lock stays held
            // meanwhile, so WaitForRequests returns only once the confirmation has been made.
            mAdapter->StateChanged(state, seq);
        }
        mChanged.notify_all();
    }

    struct Request {
        ProcessState state;
        unsigned int seq;
        std::thread::id thread;
    };

    // Returns false after five seconds, so a lost request fails the test instead of hanging it.
    bool WaitForRequests(std::size_t count) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, 5s, [&] { return mRequests.size() >= count; });
    }

    // Hands out a copy, so the caller can go through it while further requests arrive on the other
    // thread.
    std::vector<Request> Requests() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRequests;
    }

    // Has to be set before the adapter is initialised, since the client's thread may read it with
    // the very first request. Null means that "kOn" is recorded but not confirmed.
    ProcessLifecycleAdapterIf* mAdapter = nullptr;
    std::chrono::milliseconds mDelay{0};

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<Request> mRequests;
};

TEST_F(LifecycleE2ETest, StateRequestsReachTheProgramAndAreConfirmedWithTheirSequenceNumber) {
    // 2 / 3 gives an alive time of 0, so there is no keep-alive thread here: state requests do not
    // depend on it.
    WritePhm(PhmFile("2", "3"));
    StateProgram program;
    ProcessLifecycleAdapter adapter;
    program.mAdapter = &adapter;
    adapter.NotifyInit(kComponent, &program);

    const unsigned int prepare = ara::stm::capture::RequestState(kComponent, "kPrepSD");
    // The sequence number is 0 when no client is registered under the name, so this also checks
    // the registration.
    ASSERT_NE(prepare, 0u);
    ASSERT_TRUE(program.WaitForRequests(1));
    EXPECT_THAT(ara::stm::capture::Confirmations(), IsEmpty());  // not before the program says so
    // Confirmed from the main thread, long after the callback has returned; the sequence number
    // ties it to its request.
    adapter.StateChanged(ProcessState::kPrepSD, prepare);

    const unsigned int on = ara::stm::capture::RequestState(kComponent, "kOn");
    // The program confirms "kOn" itself, which makes two together with the one above.
    ASSERT_TRUE(ara::stm::capture::WaitForConfirmations(2, 5s));

    // Unknown names reach no callback and are never confirmed.
    for (const char* unknown : {"kOff", "kon", ""}) {
        const unsigned int seq = ara::stm::capture::RequestState(kComponent, unknown);
        // Waits for each to be handled, so that a wrong callback would already be in the lists
        // checked below. "kon" shows that the names are case-sensitive.
        ASSERT_TRUE(ara::stm::capture::WaitUntilHandled(seq, 5s));
    }
    // The enumeration's values here are 1 for kOn and 2 for kPrepSD, as the log lines show. 3
    // names no state, so it must end in an error and not in a confirmation.
    adapter.StateChanged(static_cast<ProcessState>(3), 99);

    const auto requests = program.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].state, ProcessState::kPrepSD);
    EXPECT_EQ(requests[0].seq, prepare);
    // The request came on the client's thread, not on the one that asked for it.
    EXPECT_NE(requests[0].thread, std::this_thread::get_id());
    EXPECT_EQ(requests[1].state, ProcessState::kOn);
    EXPECT_EQ(requests[1].seq, on);
    const auto confirmations = ara::stm::capture::Confirmations();
    ASSERT_EQ(confirmations.size(), 2u);
    EXPECT_EQ(confirmations[0].component, kComponent);
    EXPECT_EQ(confirmations[0].seq, prepare);
    EXPECT_EQ(confirmations[0].state, "kPrepSD");
    EXPECT_EQ(confirmations[0].result, 0);
    EXPECT_EQ(confirmations[1].seq, on);
    EXPECT_EQ(confirmations[1].state, "kOn");

    const std::string invalid = "ProcessLifecycleAdapterApiImpl::StateChangeRequested, Invalid state requested: ";
    EXPECT_THAT(TextsAt(LogLevel::kError),
                ElementsAre(invalid + "kOff", invalid + "kon", invalid,
                            "ProcessLifecycleAdapterApiImpl::StateChanged: Invalid state: 3"));
    EXPECT_THAT(TextsAt(LogLevel::kInfo),
                Contains("ProcessLifecycleAdapterApiImpl::StateChangeRequested new state: kPrepSD"));
    EXPECT_THAT(TextsAt(LogLevel::kInfo),
                Contains("ProcessLifecycleAdapterApiImpl::StateChanged: 2 seq: " + std::to_string(prepare)));
}

// State management may send its first request as soon as the program has
// registered, before Initialize has stored the client: a "kOn", confirmed at
// once on the client's thread, is still confirmed. The registration is held
// until that confirmation has been asked for.
TEST_F(LifecycleE2ETest, ARequestThatArrivesBeforeInitializeHasStoredItsClientIsStillConfirmed) {
    WritePhm(PhmFile("2", "3"));
    StateProgram program;
    ProcessLifecycleAdapter adapter;
    program.mAdapter = &adapter;
    ara::stm::capture::HoldRegistrations(true);
    // NotifyInit does not return while the registration is held, so it needs a thread of its own.
    std::thread initializing([&] { adapter.NotifyInit(kComponent, &program); });
    unsigned int on = 0;
    // Noted here and asserted only after the join: a fatal assertion in between would leave the
    // test with a joinable thread, whose destruction ends the whole process.
    bool asked = false;
    if (ara::stm::capture::WaitForClient(kComponent, 30s)) {
        on = ara::stm::capture::RequestState(kComponent, "kOn");
        const std::string confirming =
            "ProcessLifecycleAdapterApiImpl::StateChanged: 1 seq: " + std::to_string(on);
        // Asked for, and then waiting or given up: either way before the
        // client is stored.
        asked = WaitFor(
                    [&] {
                        const auto texts = TextsAt(LogLevel::kInfo);
                        return std::find(texts.begin(), texts.end(), confirming) != texts.end();
                    },
                    30s) &&
                lumo_test::WaitUntilOtherThreadsSleep();
    }
    // Released on every path, also when no client or no confirmation was seen; otherwise the join
    // below would wait for good.
    ara::stm::capture::HoldRegistrations(false);
    initializing.join();
    ASSERT_TRUE(asked);

    ASSERT_TRUE(ara::stm::capture::WaitForConfirmations(1, 30s));
    const auto confirmations = ara::stm::capture::Confirmations();
    ASSERT_EQ(confirmations.size(), 1u);
    EXPECT_EQ(confirmations[0].seq, on);
    EXPECT_EQ(confirmations[0].state, "kOn");
    EXPECT_EQ(confirmations[0].result, 0);
    // A confirmation that had given up on the missing client would have left its "uninitialized"
    // error here.
    EXPECT_THAT(TextsAt(LogLevel::kError), IsEmpty());
}

TEST_F(LifecycleE2ETest, RefusedRegistrationLeavesTheProgramWithoutStateRequests) {
    WritePhm(PhmFile("2", "3"));
    ara::stm::capture::FailRegistrations("no state management");
    StateProgram program;
    ProcessLifecycleAdapter adapter;
    // The same as NotifyInit: a state callback and no program callback.
    adapter.Initialize(kComponent, nullptr, &program);
    // 0 because nobody is registered, so no request can reach the program.
    EXPECT_EQ(ara::stm::capture::RequestState(kComponent, "kOn"), 0u);
    // There is no client to send it through: the call logs the error and returns, without waiting
    // for one.
    adapter.StateChanged(ProcessState::kOn, 1);
    EXPECT_THAT(TextsAt(LogLevel::kError),
                ElementsAre("ProcessLifecycleAdapterApiImpl::Initialize could not create "
                            "ComponentClient: no state management",
                            "ProcessLifecycleAdapterApiImpl::StateChanged: Component Client "
                            "uninitialized, cannot notify new state"));
    // The program still counts as running for the platform; only the state requests are lost.
    EXPECT_THAT(ara::exec::capture::Reports(), ElementsAre(ApplicationState::kRunning));
}

// A registration that throws something other than a refusal leaves
// Initialize with its exception; a confirmation asked for afterwards is not
// held waiting for a client that is no longer being made.
TEST_F(LifecycleE2ETest, ARegistrationThatThrowsLeavesLaterConfirmationsUnheld) {
    WritePhm(PhmFile("2", "3"));
    StateProgram program;
    ProcessLifecycleAdapter adapter;
    ara::stm::capture::FailNextRegistrationOutOfMemory();
    // A refusal is caught and logged, as in the case above, whereas running out of memory passes
    // through to the caller.
    EXPECT_THROW(adapter.NotifyInit(kComponent, &program), std::bad_alloc);

    std::promise<void> confirmed;
    // On a thread of its own, so that a confirmation that did wait would run into the ten-second
    // limit instead of blocking the test.
    std::thread confirming([&] {
        adapter.StateChanged(ProcessState::kOn, 1);
        confirmed.set_value();
    });
    const bool returned = confirmed.get_future().wait_for(10s) == std::future_status::ready;
    // Should it wait, a client made now lets it go, so that the case ends.
    adapter.NotifyInit(kComponent, &program);
    // Joined before the result is checked, and the result was taken before the second NotifyInit,
    // so the help that call gives cannot hide a wait.
    confirming.join();
    EXPECT_TRUE(returned);
    EXPECT_THAT(TextsAt(LogLevel::kError),
                Contains("ProcessLifecycleAdapterApiImpl::StateChanged: Component Client "
                         "uninitialized, cannot notify new state"));
}

// --- Teardown -----------------------------------------------------------------

TEST_F(LifecycleE2ETest, DestroyedWhileItsThreadsWorkEndsThemPromptly) {
    // 600 / 1 gives 600 units of 100 ms, a period of 60 s. A destructor that failed to wake the
    // keep-alive thread would overrun the five-second limit below by far.
    WritePhm(PhmFile("600", "1"));  // one checkpoint a minute
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        // Both callbacks are declared before the adapter, so they outlive it even when a failed
        // assertion leaves the loop early.
        Program program;
        program.mTerminateDelay = 50ms;
        StateProgram states;
        auto adapter = std::make_unique<ProcessLifecycleAdapter>();
        states.mAdapter = adapter.get();
        adapter->Initialize(kComponent, &program, &states);
        // Neither request is waited for, so the destruction may meet them still pending, in the
        // callback or being confirmed.
        ara::stm::capture::RequestState(kComponent, "kOn");
        ara::stm::capture::RequestState(kComponent, "kPrepSD");
        // Rounds 1 and 3 destroy the adapter during a termination, rounds 0, 2 and 4 without one.
        if (round % 2 == 1) {
            ASSERT_EQ(kill(getpid(), SIGTERM), 0);
            // The promise is set before the callback's 50 ms sleep, so the reset below finds the
            // signal thread inside the callback and has to wait for it.
            ASSERT_TRUE(program.WaitForTermination());  // the callback still runs
        }
        const auto start = Clock::now();
        adapter.reset();
        // Promptly: not after the minute until the next checkpoint.
        EXPECT_LT(Clock::now() - start, 5s);
        // The adapter takes its state-notification client with it in each round, so none is left
        // to deliver a request to the destroyed program.
        EXPECT_EQ(ara::stm::capture::LiveClients(), 0);
    }
}

}  // namespace
}  // namespace process_lifecycle_adapter
