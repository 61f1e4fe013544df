// The registration program's connector state machine over the real
// connector and the daemon simulators in the sandbox; where a daemon cannot
// produce a case (an answer nobody asked for), the test calls the callback
// as the connector's thread would.

#include "kelvard/CorvaneFsm.h"
#include "kelvard/FsmFactory.h"

#include "lumo_test/SimProcess.h"
#include "lumo_test/TestSupport.h"
#include "support/KelvardTestSupport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelvard {
namespace {

using namespace std::chrono_literals;
using ara::log::LogLevel;

// The part before the dot is the id the machine is created with in SetUp; the whole string is the
// key under which the service controller simulator holds the URL, so answers must carry it in
// full.
const std::string kUseCase = "Pyrm-GenerateFALKCert-C003.COSendCSR";
// The identity simulator gets this as text and the SOCKS simulator gets the same bytes in hex, so
// both have to be started from this one constant.
constexpr char kSessionToken[] = "SESSION-0123456789abcdef";

// Writes two digits per byte, high half first: 'S' is 0x53 and becomes "53". The loop variable is
// unsigned because a negative char, shifted, would index outside the digit table.
std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (const unsigned char c : bytes) {
        hex += digits[c >> 4U];
        hex += digits[c & 15U];
    }
    return hex;
}

// Stands in for the machine that uses the connector: it has a single state, which records each
// event it is handed so that the tests can look at it afterwards.
class TargetFsm : public fsm::Fsm {
public:
    TargetFsm() : fsm::Fsm("Target") {}
    void OnTerminate() override {}
    void Start(const std::shared_ptr<fsm::EventDispatcher>& dispatcher) {
        SetupFsm(dispatcher, nullptr, 0);
        SetFsmState(&TargetFsm::Receiving, "Receiving");
    }
    void Receiving(int eventId, int eventInfo) {
        // The event data is taken out of the dispatcher, so it lives as long as its report and can
        // be cast and read after the dispatch step is over.
        auto data = std::move(GetDispatcher()->mCurrentEventData);
        mReports.push_back(Report{eventId, eventInfo, std::shared_ptr<fsm::FsmEventData>(data.release())});
    }
    struct Report {
        int eventId;
        int info;
        std::shared_ptr<fsm::FsmEventData> data;
    };
    // Grows until a test clears it. Clear it before waiting for a second event of the same kind,
    // or Find returns the earlier one at once.
    std::vector<Report> mReports;
};

class KelvardCorvaneFsmE2ETest : public kelvard_test::LoggedTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(lumo_test::InSandbox()) << "run through sim/sandbox (ctest does)";
        LoggedTest::SetUp();
        mWenra = lumo_test::SimProcess::StartSim("wenra_daemon.py", {"--token", kSessionToken}, "/tmp/wenra.ctl");
        mSc = lumo_test::SimProcess::StartSim("sc_daemon.py", {"--url", kUseCase + "=http://127.0.0.1:8443/register"},
                                              "/tmp/sc.ctl");
        mSocks = lumo_test::SimProcess::StartSim("socks_daemon.py", {"--token-hex", Hex(kSessionToken)},
                                                 "/tmp/socks.ctl");
        ASSERT_TRUE(mWenra && mSc && mSocks);
        // The target has to be running first, since the machine sends its reports there from its
        // start on.
        mTarget->Start(mDispatcher);
        mFsm = std::make_shared<CorvaneFsm>(mFactory, "Pyrm-GenerateFALKCert-C003");
        // The 8 is the event id under which the machine's own reports reach the target, and so the
        // default in Find.
        ASSERT_TRUE(mFsm->StartFsm(mDispatcher, mTarget, 8));
        // Started and activated: the daemons answer the subscription.
        ASSERT_TRUE(RunUntil([&] { return Find(1) != nullptr; }));
        // Drops the activation report, so a test that waits for info 1 sees only the update it
        // caused itself.
        mTarget->mReports.clear();
    }
    void TearDown() override {
        mFsm->StopFsm();
        mTarget->StopFsm();
        mDispatcher->TerminateDispatching();
        LoggedTest::TearDown();
    }
    // Dispatches until the condition holds; a timer of the target's keeps
    // each step short.
    bool RunUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            mTarget->RaiseTimerEvent(99, 0, 50);
            mDispatcher->DispatchStep();
            // Removes this round's timer, fired or not, before the next round sets a new one.
            mDispatcher->ClearEvent(mTarget, 99, true);
        }
        // Asked once more after the loop, so a condition met by the very last step before the
        // deadline still counts.
        return done();
    }
    // Returns the first match, or null. The pointer leads into mReports: a further report or a
    // clear may invalidate it, so call Find again after dispatching.
    const TargetFsm::Report* Find(int info, int eventId = 8) {
        for (const auto& report : mTarget->mReports) {
            if (report.eventId == eventId && report.info == info) {
                return &report;
            }
        }
        return nullptr;
    }
    // Opens a loopback listener and hands back its port; the caller closes the descriptor. Nobody
    // calls accept: the kernel completes connections within the backlog by itself.
    int Listener(unsigned short& port) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        // Zeroed, so the port is 0 and bind picks a free one, which getsockname then reads back.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(listen(fd, 4), 0);
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        return fd;
    }

    FsmFactory mFactory;
    std::unique_ptr<lumo_test::SimProcess> mWenra;
    std::unique_ptr<lumo_test::SimProcess> mSc;
    std::unique_ptr<lumo_test::SimProcess> mSocks;
    std::shared_ptr<fsm::EventDispatcher> mDispatcher = std::make_shared<fsm::EventDispatcher>("test", true);
    std::shared_ptr<TargetFsm> mTarget = std::make_shared<TargetFsm>();
    // Declared last and therefore destroyed first, before the dispatcher, the target and the
    // factory it was created with.
    std::shared_ptr<CorvaneFsm> mFsm;
};

TEST_F(KelvardCorvaneFsmE2ETest, UrlAnswerNobodyAskedForIsDroppedAndTheMachineGoesOn) {
    corvane::SCUrlResult stray;
    stray.operationTypeId = kUseCase;
    stray.url = "http://127.0.0.1:1/stray";
    mFsm->CorvSCInvocationURL(stray);
    ASSERT_TRUE(RunUntil([&] { return CountContaining("CorvaneFsm: URL answer without a pending query dropped") == 1; }));
    EXPECT_TRUE(mDispatcher->IsFsmRegistered(mFsm));
    mFsm->GetUrl();
    // No dispatch step runs between the two calls, so the first query is still open and this one
    // must only log an error.
    mFsm->GetUrl();
    ASSERT_TRUE(RunUntil([&] { return Find(3) != nullptr; }));
    const auto* url = dynamic_cast<CorvaneFsmIf::InvocationUrlEventData*>(Find(3)->data.get());
    ASSERT_NE(url, nullptr);
    EXPECT_TRUE(url->mValid);
    // The daemon's address, not the stray one with port 1: the dropped answer was not kept for the
    // later query.
    EXPECT_EQ(url->mUrl, "http://127.0.0.1:8443/register");
    EXPECT_TRUE(Logged(LogLevel::kError, "CorvaneFsm: URL query already pending."));
}

TEST_F(KelvardCorvaneFsmE2ETest, UrlAnswerForAnotherUseCaseIsReportedInvalid) {
    // Silences the daemon, so the only answer to the query is the one the test makes.
    mSc->Control().Ok(R"({"cmd": "config", "auto_answer": false})");
    mFsm->GetUrl();
    corvane::SCUrlResult other;
    // One character longer than the real id, so a comparison of the beginning alone would wrongly
    // accept it.
    other.operationTypeId = kUseCase + "X";
    other.url = "http://127.0.0.1:1/other";
    mFsm->CorvSCInvocationURL(other);
    ASSERT_TRUE(RunUntil([&] { return Find(3) != nullptr; }));
    const auto* url = dynamic_cast<CorvaneFsmIf::InvocationUrlEventData*>(Find(3)->data.get());
    ASSERT_NE(url, nullptr);
    EXPECT_FALSE(url->mValid);
    EXPECT_TRUE(Logged(LogLevel::kError, "CorvaneFsm: Received URL for incorrect OperationTypeId: '" + kUseCase + "X'!"));
}

// A connected socket arrives as a stream; a refused one as its status
// alone, never as a stream over whatever descriptor came with it.
TEST_F(KelvardCorvaneFsmE2ETest, OnlyAConnectedSocketBecomesAStream) {
    unsigned short port = 0;
    const int listener = Listener(port);
    // The last argument is the event id for the result, hence Find(0, 1) below.
    ASSERT_TRUE(mFsm->Connect("127.0.0.1", port, mTarget, 1));
    ASSERT_TRUE(RunUntil([&] { return Find(0, 1) != nullptr; }));
    const auto* connected = dynamic_cast<CorvaneFsmIf::SocketConnectEventData*>(Find(0, 1)->data.get());
    ASSERT_NE(connected, nullptr);
    EXPECT_EQ(connected->mSocketStatus, 0);
    EXPECT_NE(connected->mStream, nullptr);
    EXPECT_TRUE(Logged(LogLevel::kInfo, "CorvaneFsm: SocketConnectCb_0_ started."));
    mTarget->mReports.clear();
    // The listener stays open, so the failure comes from the proxy's reply alone.
    mSocks->Control().Ok(R"({"cmd": "configure", "reply": 5})");
    ASSERT_TRUE(mFsm->Connect("127.0.0.1", port, mTarget, 1));
    // The info is 0 for a refused connection too; only the status in the event data tells the two
    // apart.
    ASSERT_TRUE(RunUntil([&] { return Find(0, 1) != nullptr; }));
    const auto* refused = dynamic_cast<CorvaneFsmIf::SocketConnectEventData*>(Find(0, 1)->data.get());
    ASSERT_NE(refused, nullptr);
    EXPECT_NE(refused->mSocketStatus, 0);
    EXPECT_EQ(refused->mStream, nullptr);
    EXPECT_EQ(CountContaining("SocketConnectCb_1_: Connection failed: "), 1);
    close(listener);
}

TEST_F(KelvardCorvaneFsmE2ETest, ConnectNeedsActivation) {
    corvane::CorvServiceControllerCallbackIf::SCActivationStateUpdate update;
    update.transactionTypeId = "Pyrm-GenerateFALKCert-C003";
    // A single reason, even a default one, is enough to disable the use case.
    update.disabledReasons.push_back(corvane::CorvServiceControllerCallbackIf::SCDisabledReasonInfo{});
    mFsm->CorvSCActivationState(update);
    ASSERT_TRUE(RunUntil([&] { return Find(1) != nullptr; }));
    EXPECT_FALSE(mFsm->Connect("127.0.0.1", 1, mTarget, 1));
    EXPECT_TRUE(Logged(LogLevel::kError, "CorvaneFsm: Activation State is Disabled!"));
    // A failed query comes with an empty list too: it activates nothing.
    mTarget->mReports.clear();
    // With the reasons gone, the status alone must keep the machine from counting as activated.
    update.disabledReasons.clear();
    update.status = 2;
    mFsm->CorvSCActivationState(update);
    ASSERT_TRUE(RunUntil([&] { return Find(1) != nullptr; }));
    const auto* state = dynamic_cast<CorvaneFsmIf::StateUpdateEventData*>(Find(1)->data.get());
    ASSERT_NE(state, nullptr);
    EXPECT_FALSE(state->mActivated);
    EXPECT_FALSE(mFsm->Connect("127.0.0.1", 1, mTarget, 1));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "CorvaneFsm: 'Pyrm-GenerateFALKCert-C003' Activation State changed to Disabled"));
}

}  // namespace
}  // namespace kelvard
