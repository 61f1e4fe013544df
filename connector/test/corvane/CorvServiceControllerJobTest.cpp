/*
 * Drives a service controller job directly, without a daemon, and checks what comes out of it.
 * Answers go in through CompleteJob and the session calls, and come out through the recorder given
 * as callback or, for a URL request, through WaitUrlResult. Two builders give updates and
 * subscription jobs the same ids, so a report made by the job can be compared with fixed values.
 * The cases fix the rules of order: the first URL answer wins, a lost connection is reported once
 * and only after a successful connected state, and Cancel silences the callback.
 */
#include "corvane/CorvServiceControllerJob.h"
#include "corvane/SubscriberCalls.h"

#include "ServiceControllerTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Update = CorvServiceControllerCallbackIf::SCConnectionStateUpdate;
using Activation = CorvServiceControllerCallbackIf::SCActivationStateUpdate;
using Recorder = sc_testing::CallbackRecorder;

// The ids match those that Subscription sets on its job. The loss check for 4, 9 and "tt"
// therefore holds whether the job fills its report from its own setters or from the last update.
Update StateUpdate(std::uint8_t status, CorvServiceControllerCallbackIf::SCConnectionState state) {
    Update update;
    update.status = status;
    update.requestId = 4;
    update.subscriberId = 9;
    update.transactionTypeId = "tt";
    update.connectionState = state;
    return update;
}

SCUrlResult Url(std::uint8_t status, const std::string& oid, const std::string& url) {
    SCUrlResult result;
    result.status = status;
    result.operationTypeId = oid;
    result.url = url;
    return result;
}

// The job gets a plain pointer to the recorder, so tests declare the recorder first and it is
// destroyed after the job.
std::shared_ptr<CorvServiceControllerJob> Subscription(Recorder* callback) {
    auto job = std::make_shared<CorvServiceControllerJob>(callback);
    job->SetRequestType(CorvServiceControllerJob::kSubscribeState);
    job->SetRequestId(4);
    job->SetSubscriberId(9);
    job->SetTransactionTypeId("tt");
    return job;
}

TEST(CorvServiceControllerJobTest, AnInvocationUrlRequestHasExactlyOneAnswer) {
    Recorder callback;
    CorvServiceControllerJob job(&callback);
    job.SetOperationTypeId("oid");
    EXPECT_FALSE(job.IsAnswered());
    EXPECT_TRUE(job.CompleteJob(Url(sc_status::kSuccess, "oid", "https://x")));
    EXPECT_TRUE(job.IsAnswered());
    EXPECT_TRUE(job.IsReady());
    // The second answer differs in status and URL, so an overwrite or a second callback would show
    // up in the two checks that follow.
    EXPECT_FALSE(job.CompleteJob(Url(sc_status::kUnavailable, "oid", "")));
    ASSERT_EQ(callback.Urls().size(), 1U);
    EXPECT_EQ(callback.Urls()[0].url, "https://x");
}

TEST(CorvServiceControllerJobTest, ABlockingCallerGetsTheFirstAnswerFromAnotherThread) {
    auto job = std::make_shared<CorvServiceControllerJob>(nullptr);
    job->SetOperationTypeId("oid");
    // Capturing the shared pointer by value keeps the job alive for as long as the thread uses it.
    std::thread answerer([job] {
        // The pause makes it likely that the main thread is already blocked in WaitUrlResult. The
        // test also holds if it is not, because the answer stays readable afterwards.
        std::this_thread::sleep_for(30ms);
        EXPECT_TRUE(job->CompleteJob(Url(sc_status::kDaemonStatus7, "oid", "")));
        EXPECT_FALSE(job->CompleteJob(Url(sc_status::kSuccess, "oid", "late")));
    });
    const auto start = std::chrono::steady_clock::now();
    const SCUrlResult result = job->WaitUrlResult();
    // The bound tells a wait ended by the answer, after about 30 ms, from one that ran into a long
    // time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // After the join the late answer has certainly been offered. The first result may have been
    // read before that, so the second read below is what proves that "late" changed nothing.
    answerer.join();
    EXPECT_EQ(result.status, sc_status::kDaemonStatus7);
    EXPECT_EQ(result.operationTypeId, "oid");
    EXPECT_EQ(result.url, "");
    EXPECT_EQ(job->WaitUrlResult().status, sc_status::kDaemonStatus7) << "a second read changes nothing";
}

TEST(CorvServiceControllerJobTest, OnlySuccessfulStateUpdatesMoveTheLastConnectionState) {
    struct Case {
        const char* name;
        std::vector<Update> updates;
        // True when the last successful update left the job in kSCConnectionDaemonState3 or
        // kSCConnectionDaemonState4.
        bool reportsLoss;
    };
    using CB = CorvServiceControllerCallbackIf;
    // The two mixed rows show that a failed update neither sets nor clears the state: "other"
    // followed by a failed state 3 still reports no loss, and state 3 followed by a failed "other"
    // still reports one.
    const std::vector<Case> cases = {
        {"never connected", {}, false},
        {"connected, kind 2", {StateUpdate(sc_status::kSuccess, CB::kSCConnectionDaemonState3)}, true},
        {"connected, kind 3", {StateUpdate(sc_status::kSuccess, CB::kSCConnectionDaemonState4)}, true},
        {"disconnected", {StateUpdate(sc_status::kSuccess, CB::kSCConnectionDaemonState2)}, false},
        {"no state", {StateUpdate(sc_status::kSuccess, CB::kSCConnectionOther)}, false},
        {"a failure does not count",
         {StateUpdate(sc_status::kSuccess, CB::kSCConnectionOther),
          StateUpdate(sc_status::kDaemonStatus6, CB::kSCConnectionDaemonState3)},
         false},
        {"a failure after connected keeps it",
         {StateUpdate(sc_status::kSuccess, CB::kSCConnectionDaemonState3),
          StateUpdate(sc_status::kUnavailable, CB::kSCConnectionOther)},
         true},
    };
    for (const Case& c : cases) {
        Recorder callback;
        auto job = Subscription(&callback);
        for (const Update& update : c.updates) {
            job->CompleteJob(update);
        }
        // Failed updates do reach the callback, even though they leave the remembered state alone,
        // so this count equals the number of updates sent.
        const std::size_t before = callback.Connections().size();
        EXPECT_EQ(before, c.updates.size()) << c.name;
        job->SetSCSessionToDisconnected();
        job->SetSCSessionToDisconnected();  // reported once, not per call
        // For the last row two updates were recorded, and two disconnect calls must bring the
        // total to 3, not 4.
        ASSERT_EQ(callback.Connections().size(), before + (c.reportsLoss ? 1 : 0)) << c.name;
        if (c.reportsLoss) {
            const Update loss = callback.Connections().back();
            EXPECT_EQ(loss.status, sc_status::kSuccess) << c.name;
            EXPECT_EQ(loss.requestId, 4U) << c.name;
            EXPECT_EQ(loss.subscriberId, 9U) << c.name;
            EXPECT_EQ(loss.transactionTypeId, "tt") << c.name;
            EXPECT_EQ(loss.connectionState, CB::kSCConnectionDaemonState2) << c.name;
        }
    }
}

// The same successful state 3 makes a subscription report a loss. With kGetInvocationUrl the
// single recorded entry is the update itself.
TEST(CorvServiceControllerJobTest, OnlyASubscriptionReportsALostConnection) {
    Recorder callback;
    CorvServiceControllerJob job(&callback);
    job.SetRequestType(CorvServiceControllerJob::kGetInvocationUrl);
    job.CompleteJob(StateUpdate(sc_status::kSuccess, CorvServiceControllerCallbackIf::kSCConnectionDaemonState3));
    job.SetSCSessionToDisconnected();
    EXPECT_EQ(callback.Connections().size(), 1U);
}

TEST(CorvServiceControllerJobTest, TheInitialSessionStatusIsGivenOnceAndOnlyWhenUp) {
    Recorder callback;
    auto job = Subscription(&callback);
    // A session that is not up gives no report and does not use up the single initial one, since
    // the connected status below is still delivered.
    job->InitialSCSessionStatus(kSCSessionNotConnected);
    EXPECT_TRUE(callback.Sessions().empty());
    // The session came up; the status the caller read is the current one.
    job->Calls()->SetSessionStatus(kSCSessionConnected);
    job->InitialSCSessionStatus(kSCSessionConnected);
    job->InitialSCSessionStatus(kSCSessionConnected);
    EXPECT_EQ(callback.Sessions(), std::vector<SCSessionStatus>{kSCSessionConnected});

    Recorder other;
    auto reported = Subscription(&other);
    // ConnectionState passes on even a "not connected" status, and that report takes the place of
    // the initial one.
    reported->ConnectionState(kSCSessionNotConnected);
    reported->InitialSCSessionStatus(kSCSessionConnected);
    EXPECT_EQ(other.Sessions(), std::vector<SCSessionStatus>{kSCSessionNotConnected})
        << "a job that reported a session status once gives no initial one";
}

TEST(CorvServiceControllerJobTest, AJobWithoutCallbackIgnoresReports) {
    // With no recorder to look at, the test rests on every call returning normally and on the job
    // being ready at the end.
    CorvServiceControllerJob job(nullptr);
    job.SetRequestType(CorvServiceControllerJob::kSubscribeState);
    job.ConnectionState(kSCSessionConnected);
    job.InitialSCSessionStatus(kSCSessionConnected);
    job.CompleteJob(StateUpdate(sc_status::kSuccess, CorvServiceControllerCallbackIf::kSCConnectionDaemonState3));
    job.SetSCSessionToDisconnected();
    EXPECT_TRUE(job.IsReady());
}

TEST(CorvServiceControllerJobTest, ActivationUpdatesArePassedOnWithTheirList) {
    Recorder callback;
    auto job = Subscription(&callback);
    Activation update;
    update.status = sc_status::kSuccess;
    update.requestId = 4;
    update.subscriberId = 9;
    update.transactionTypeId = "tt";
    update.disabledReasons = {{0, 5}, {3, 6}};
    job->CompleteJob(update);
    ASSERT_EQ(callback.Activations().size(), 1U);
    ASSERT_EQ(callback.Activations()[0].disabledReasons.size(), 2U);
    // The second entry, {3, 6}, is checked field by field, so swapped fields or a changed order
    // would fail.
    EXPECT_EQ(callback.Activations()[0].disabledReasons[1].reason, 3);
    EXPECT_EQ(callback.Activations()[0].disabledReasons[1].detail, 6);
}

TEST(CorvServiceControllerJobTest, ACancelledSubscriptionCallsItsCallbackNoMore) {
    Recorder callback;
    auto job = Subscription(&callback);
    job->CompleteJob(StateUpdate(sc_status::kSuccess, CorvServiceControllerCallbackIf::kSCConnectionDaemonState3));
    // State 3 was delivered before the cancel, so the disconnect call below would otherwise add a
    // loss report as a second connection entry.
    job->Cancel();
    job->CompleteJob(StateUpdate(sc_status::kSuccess, CorvServiceControllerCallbackIf::kSCConnectionDaemonState4));
    job->CompleteJob(Activation());
    job->InitialSCSessionStatus(kSCSessionConnected);
    job->SetSCSessionToDisconnected();
    EXPECT_EQ(callback.Connections().size(), 1U);
    EXPECT_TRUE(callback.Activations().empty());
    EXPECT_TRUE(callback.Sessions().empty());
}

}  // namespace
}  // namespace corvane
