/*
 * Drives the connector state machine through its callbacks and checks what it reports to a
 * recording target machine, along with its log lines. SetUp starts the target first, then the
 * connector machine, and clears the first status report, so that a test begins with an empty list.
 * Reports arrive only while the dispatcher is stepped, so tests wait for a number of reports or
 * for a condition before they assert. Reports carry event id 10 and an info number for their kind:
 * 0 for session, 1 for activation, 2 for connection state and 5 for a message.
 */
#include "gorlan/CorvaneFsm.h"
#include "gorlan/FsmFactory.h"

#include "lumo_test/TestSupport.h"
#include "support/KelvardTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace gorlan {
namespace {

using ara::log::LogLevel;
using SC = corvane::CorvServiceControllerCallbackIf;

// Records the connector state machine's reports.
class TargetFsm : public fsm::Fsm {
public:
    TargetFsm() : fsm::Fsm("Target") {}
    void OnTerminate() override {}
    void Start(const std::shared_ptr<fsm::EventDispatcher>& dispatcher) {
        SetupFsm(dispatcher, nullptr, 0);
        SetFsmState(&TargetFsm::Receiving, "Receiving");
    }
    void Receiving(int eventId, int eventInfo) {
        auto data = std::move(GetDispatcher()->mCurrentEventData);
        // Keeps the data beyond its event; the shared pointer lets a Report be copied within the
        // vector.
        mReports.push_back(Report{eventId, eventInfo, std::shared_ptr<fsm::FsmEventData>(data.release())});
    }
    struct Report {
        int eventId;
        int info;
        std::shared_ptr<fsm::FsmEventData> data;
    };
    std::vector<Report> mReports;
};

// The connector's callbacks are driven by the test, on the test's thread,
// as the connector's threads would; no daemon is there to answer.
class CorvaneFsmE2ETest : public kelvard_test::LoggedTest {
protected:
    void SetUp() override {
        // Fixed paths (the marker file, the daemons' sockets): only in the
        // private namespace.
        ASSERT_TRUE(lumo_test::InSandbox()) << "run through sim/sandbox (ctest does)";
        LoggedTest::SetUp();
        // The target has to be running before the connector machine, whose start already leads to
        // a report.
        mTarget->Start(mDispatcher);
        mFsm = std::make_shared<CorvaneFsm>(mFactory, "Pyrm-TruststoreUpdate");
        ASSERT_TRUE(mFsm->StartFsm(mDispatcher, mTarget, 10));
        // The status the start returned is reported like any later one.
        ASSERT_TRUE(WaitReports(1));
        // Tests index the reports from 0, so the one from the start must not stay in the list.
        mTarget->mReports.clear();
        ClearLog();
    }
    void TearDown() override {
        mFsm->StopFsm();
        mTarget->StopFsm();
        mDispatcher->TerminateDispatching();
        LoggedTest::TearDown();
    }
    // Dispatches until the condition holds (or a generous limit passes).
    bool RunUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            mDispatcher->DispatchStep();
        }
        // Asks once more, so a condition met by the last step counts even if the time ran out
        // during it.
        return done();
    }
    // Counts from the last clearing of the list and is also satisfied by more reports than asked
    // for.
    bool WaitReports(std::size_t count) {
        return RunUntil([&] { return mTarget->mReports.size() >= count; });
    }
    // A missing index throws, and a report whose data is of another type gives null.
    template <typename T>
    T* Data(std::size_t index) {
        return dynamic_cast<T*>(mTarget->mReports.at(index).data.get());
    }
    // Brings the session up and removes its report, so that the caller's own reports start at
    // index 0 again.
    void Started() {
        mFsm->CorvaneStatus(corvane::kSessionStarted);
        ASSERT_TRUE(WaitReports(1));
        mTarget->mReports.clear();
    }

    FsmFactory mFactory;
    std::shared_ptr<fsm::EventDispatcher> mDispatcher = std::make_shared<fsm::EventDispatcher>("test", true);
    std::shared_ptr<TargetFsm> mTarget = std::make_shared<TargetFsm>();
    std::shared_ptr<CorvaneFsm> mFsm;
};

TEST_F(CorvaneFsmE2ETest, SessionStatusesAreReportedAndRepeatsDoNotRedoTheirWork) {
    mFsm->CorvaneStatus(corvane::kSessionStarted);
    mFsm->CorvaneStatus(corvane::kSessionStarted);
    ASSERT_TRUE(WaitReports(2));
    // Both equal statuses are reported, but the connection is made only for the first.
    EXPECT_EQ(CountContaining("PubSubConnect returned: "), 1);
    for (const auto& report : mTarget->mReports) {
        EXPECT_EQ(report.eventId, 10);
        EXPECT_EQ(report.info, 0);
    }
    EXPECT_EQ(Data<CorvaneFsmIf::StateUpdateEventData>(1)->mSessionStatus, 2);
    // Status 9 gives an error line and no report, so the rejection that follows is the third
    // report, at index 2.
    mFsm->CorvaneStatus(static_cast<corvane::SessionStatus>(9));
    mFsm->CorvaneStatus(corvane::kSessionRejected);
    ASSERT_TRUE(WaitReports(3));
    EXPECT_TRUE(Logged(LogLevel::kError, "CorvaneFsm: Invalid connector status: 9"));
    EXPECT_EQ(Data<CorvaneFsmIf::StateUpdateEventData>(2)->mSessionStatus, 3);
    // A rejected session makes the machine leave the dispatcher by itself.
    EXPECT_TRUE(RunUntil([&] { return !mDispatcher->IsFsmRegistered(mFsm); }));
}

TEST_F(CorvaneFsmE2ETest, OnlyASuccessfulActivationWithoutReasonsActivates) {
    Started();
    struct Case {
        std::uint8_t status;
        bool reasons;
        bool activated;
    };
    // Status 0 without reasons activates; a reason given with status 0, or status 1 alone, does
    // not. The last row shows that activation works again after a refusal.
    const std::vector<Case> cases = {{0, false, true}, {0, true, false}, {1, false, false}, {0, false, true}};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SC::SCActivationStateUpdate update;
        update.status = cases[i].status;
        update.transactionTypeId = "Pyrm-TruststoreUpdate";
        if (cases[i].reasons) {
            update.disabledReasons.push_back(SC::SCDisabledReasonInfo{});
        }
        mFsm->CorvSCActivationState(update);
        // The list is not cleared between rows, so row i is answered by report i.
        ASSERT_TRUE(WaitReports(i + 1));
        EXPECT_EQ(mTarget->mReports[i].info, 1);
        EXPECT_EQ(Data<CorvaneFsmIf::StateUpdateEventData>(i)->mActivated, cases[i].activated) << i;
    }
    EXPECT_TRUE(Logged(LogLevel::kInfo, "CorvaneFsm: 'Pyrm-TruststoreUpdate' Activation State changed to Activated"));
}

TEST_F(CorvaneFsmE2ETest, ConnectNeedsAStartedSessionAndActivation) {
    // Session and activation are both missing here, and the session is the one complained about;
    // once it has started, the second call fails on the activation.
    EXPECT_FALSE(mFsm->Connect("h", 443, "oid", mTarget, 0));
    EXPECT_EQ(CountContaining("Connection refused because of the Corv Connector status: "), 1);
    Started();
    EXPECT_FALSE(mFsm->Connect("h", 443, "oid", mTarget, 0));
    EXPECT_TRUE(Logged(LogLevel::kError, "CorvaneFsm: Activation State is Disabled!"));
}

TEST_F(CorvaneFsmE2ETest, AnswersWithoutAPendingQuery) {
    corvane::CorvTokenResult token;
    token.status = 1;
    mFsm->CorvToken(token);
    // An unasked token gives no report to wait for, so the log line is the sign that it was
    // handled.
    ASSERT_TRUE(RunUntil([&] { return Logged(LogLevel::kError, "CorvaneFsm: Unexpected Token result!"); }));
    EXPECT_TRUE(mTarget->mReports.empty());
    EXPECT_TRUE(mDispatcher->IsFsmRegistered(mFsm));
    // An unasked URL result, unlike the token, ends the machine, again without a report.
    mFsm->CorvSCInvocationURL(corvane::SCUrlResult());
    EXPECT_TRUE(RunUntil([&] { return !mDispatcher->IsFsmRegistered(mFsm); }));
    EXPECT_TRUE(mTarget->mReports.empty());
}

TEST_F(CorvaneFsmE2ETest, MessagesOnAnyTopicAreReportedAndAnEmptyTopicIsRefused) {
    EXPECT_FALSE(mFsm->Subscribe(""));
    EXPECT_TRUE(Logged(LogLevel::kError, "CorvaneFsm: Subscribe failed due to empty topic"));
    // The refused subscription left nothing to undo, so this request is only logged.
    mFsm->Unsubscribe();
    EXPECT_TRUE(Logged(LogLevel::kError, "CorvaneFsm: Not subscribed, unsubscribe request ignored"));
    // Nothing was subscribed, yet the message is reported with its payload unchanged: topics are
    // not filtered here.
    mFsm->CorvPublishReceived("other/topic", {1, 2, 3}, 0);
    ASSERT_TRUE(WaitReports(1));
    EXPECT_EQ(mTarget->mReports[0].info, 5);
    EXPECT_EQ(Data<CorvaneFsmIf::MqttMessageEventData>(0)->mPayload, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST_F(CorvaneFsmE2ETest, ConnectionStateIsStoredAndReported) {
    SC::SCConnectionStateUpdate update;
    update.transactionTypeId = "Pyrm-TruststoreUpdate";
    update.connectionState = SC::kSCConnectionDaemonState4;
    mFsm->CorvSCConnectionState(update);
    ASSERT_TRUE(WaitReports(1));
    EXPECT_EQ(mTarget->mReports[0].info, 2);
    // The reported number is one less than the digit in the constant's name: State4 arrives as 3,
    // which the log calls Connected.
    EXPECT_EQ(Data<CorvaneFsmIf::StateUpdateEventData>(0)->mConnectionState, 3);
    EXPECT_TRUE(Logged(LogLevel::kInfo, "CorvaneFsm: 'Pyrm-TruststoreUpdate' Connection State changed to Connected"));
}

}  // namespace
}  // namespace gorlan
