#include "corvane/JobManager.h"

#include "ServiceControllerTestSupport.h"
#include "lumo_test/SimProcess.h"
#include "lumo_test/TestSupport.h"
#include "zoltry_socket/SocketTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using lumo_test::WaitFor;
using zoltry_socket::testing_support::LogRecorder;
using Job = CorvServiceControllerJob;
using Recorder = sc_testing::CallbackRecorder;

// A job manager whose "sending" only records the job; it marks it waiting
// as a client does after a successful write, or answers it at once when
// told to refuse.
class FakeManager : public JobManager {
public:
    ~FakeManager() override { StopProcessingJobs(); }

    void ProcessNewJob(std::shared_ptr<Job> job) override {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mSent.push_back(job->GetRequestId());
            mOnProcessingThread = std::this_thread::get_id() != mCreator;
        }
        if (mSendUntilTheDeadline) {
            // A write that takes until the request's deadline (a daemon that
            // reads slowly, a reconnection just before the deadline).
            std::this_thread::sleep_until(job->GetDeadline());
        }
        if (mRefuse) {
            SCUrlResult refused;
            refused.status = sc_status::kUnavailable;
            job->CompleteJob(refused);
            return;
        }
        SetJobToWaiting(job);
    }
    void ProcessExpiredJob(std::shared_ptr<Job> job) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mExpired.push_back(job->GetRequestId());
        mExpiredAt.push_back(std::chrono::steady_clock::now());
    }

    std::vector<unsigned int> Sent() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mSent;
    }
    std::vector<unsigned int> Expired() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mExpired;
    }
    std::vector<std::chrono::steady_clock::time_point> ExpiredAt() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mExpiredAt;
    }
    bool SentOnProcessingThread() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mOnProcessingThread;
    }

    std::atomic<bool> mRefuse{false};
    std::atomic<bool> mSendUntilTheDeadline{false};

private:
    std::mutex mMutex;
    std::vector<unsigned int> mSent;
    std::vector<unsigned int> mExpired;
    std::vector<std::chrono::steady_clock::time_point> mExpiredAt;
    bool mOnProcessingThread = false;
    const std::thread::id mCreator = std::this_thread::get_id();
};

std::shared_ptr<Job> MakeJob(Job::JobType type, CorvServiceControllerCallbackIf* callback = nullptr,
                             const std::string& oid = "") {
    auto job = std::make_shared<Job>(callback);
    job->SetRequestType(type);
    job->SetOperationTypeId(oid);
    return job;
}

void ReportState(const std::shared_ptr<Job>& job, CorvServiceControllerCallbackIf::SCConnectionState state) {
    CorvServiceControllerCallbackIf::SCConnectionStateUpdate update;
    update.status = sc_status::kSuccess;
    update.requestId = job->GetRequestId();
    update.connectionState = state;
    job->CompleteJob(update);
}

// The link comes up, and the session with it.
void ConnectWithTheSessionUp(JobManager& manager) {
    manager.ConnectionStatus(JobManager::kConnected, JobManager::kTakeJobListLock);
    manager.UpdateOrnalConnectionState(true);
}

class JobManagerTest : public ::testing::Test {
protected:
    LogRecorder mLog;
    FakeManager mManager;
};

TEST_F(JobManagerTest, JobsWaitForTheConnectionAndAreSentOnTheProcessingThread) {
    auto first = MakeJob(Job::kGetInvocationUrl, nullptr, "a");
    auto second = MakeJob(Job::kSubscribeState);
    mManager.InsertJob(first);
    mManager.InsertJob(second);
    EXPECT_EQ(first->GetRequestId(), 1U);
    EXPECT_EQ(second->GetRequestId(), 2U);
    ASSERT_TRUE(lumo_test::WaitUntilOtherThreadsSleep()) << "the processing thread looked and waits again";
    EXPECT_TRUE(mManager.Sent().empty()) << "nothing is sent while not connected";
    EXPECT_EQ(first->GetJobState(), CorvJob::kEntry);

    const auto start = std::chrono::steady_clock::now();
    mManager.ConnectionStatus(JobManager::kConnected, JobManager::kTakeJobListLock);
    ASSERT_TRUE(WaitFor([&] { return mManager.Sent().size() == 2; }));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << "the status change wakes the processing thread";
    EXPECT_EQ(mManager.Sent(), (std::vector<unsigned int>{1, 2}));
    EXPECT_TRUE(mManager.SentOnProcessingThread());
    EXPECT_EQ(first->GetJobState(), CorvJob::kWaiting);
    ASSERT_TRUE(lumo_test::WaitUntilOtherThreadsSleep());
    EXPECT_EQ(mManager.Sent().size(), 2U) << "a waiting job is not sent again";
}

TEST_F(JobManagerTest, ALostConnectionResetsEveryJobAndTellsEachSubscriberOnce) {
    Recorder shared;
    Recorder own;
    auto a = MakeJob(Job::kSubscribeState, &shared);
    auto b = MakeJob(Job::kSubscribeState, &shared);
    auto c = MakeJob(Job::kSubscribeState, &own);
    auto url = MakeJob(Job::kGetInvocationUrl, &own, "oid");
    for (const auto& job : {a, b, c, url}) {
        mManager.InsertJob(job);
    }
    mManager.ConnectionStatus(JobManager::kConnected, JobManager::kTakeJobListLock);
    ASSERT_TRUE(WaitFor([&] { return mManager.Sent().size() == 4; }));
    // a was told it is connected; b was told it is disconnected.
    ReportState(a, CorvServiceControllerCallbackIf::kSCConnectionDaemonState3);
    ReportState(b, CorvServiceControllerCallbackIf::kSCConnectionDaemonState2);
    mManager.UpdateOrnalConnectionState(true);
    EXPECT_EQ(mManager.GetSessionStatus(), kSCSessionConnected);

    mManager.ConnectionStatus(JobManager::kNotConnected, JobManager::kTakeJobListLock);
    EXPECT_EQ(mManager.GetSessionStatus(), kSCSessionNotConnected);
    // The "down" may be delivered by the processing thread, when it was
    // delivering a session report at the time.
    WaitFor([&] { return shared.Sessions().size() >= 2 && own.Sessions().size() >= 2; });
    EXPECT_EQ(shared.Sessions(), (std::vector<SCSessionStatus>{kSCSessionConnected, kSCSessionNotConnected}))
        << "one report per distinct callback";
    EXPECT_EQ(own.Sessions(), (std::vector<SCSessionStatus>{kSCSessionConnected, kSCSessionNotConnected}));
    const auto connections = shared.Connections();
    ASSERT_EQ(connections.size(), 3U) << "only the connected subscription reports the loss";
    EXPECT_EQ(connections.back().requestId, a->GetRequestId());
    EXPECT_EQ(connections.back().connectionState, CorvServiceControllerCallbackIf::kSCConnectionDaemonState2);
    for (const auto& job : {a, b, c, url}) {
        EXPECT_EQ(job->GetJobState(), CorvJob::kEntry);
    }

    const int lines = mLog.Count("JobManager::ConnectionStatus: new 0 old 2");
    mManager.ConnectionStatus(JobManager::kNotConnected, JobManager::kTakeJobListLock);
    EXPECT_EQ(mLog.Count("JobManager::ConnectionStatus: new 0 old 2"), lines);
    EXPECT_EQ(shared.Sessions().size(), 2U) << "an unchanged status reports nothing";

    mManager.ConnectionStatus(JobManager::kConnected, JobManager::kTakeJobListLock);
    ASSERT_TRUE(WaitFor([&] { return mManager.Sent().size() == 8; })) << "everything is sent again";
    EXPECT_EQ(mManager.GetSessionStatus(), kSCSessionNotConnected) << "up again only with the Ornal flag";
}

TEST_F(JobManagerTest, TheSessionIsUpOnlyWhileConnectedAndTheOrnalFlagIsSet) {
    Recorder subscriber;
    mManager.InsertJob(MakeJob(Job::kSubscribeState, &subscriber));
    struct Step {
        const char* name;
        bool connect;  // connection status before the flag
        bool flag;
        SCSessionStatus status;
        std::size_t reports;
    };
    const std::vector<Step> steps = {
        {"flag while disconnected", false, true, kSCSessionNotConnected, 0},
        {"connected, flag still true from before", true, true, kSCSessionConnected, 1},
        {"repeated true", true, true, kSCSessionConnected, 1},
        {"false", true, false, kSCSessionNotConnected, 2},
        {"false again", true, false, kSCSessionNotConnected, 2},
        {"true", true, true, kSCSessionConnected, 3},
    };
    for (const Step& step : steps) {
        mManager.ConnectionStatus(step.connect ? JobManager::kConnected : JobManager::kNotConnected,
                                  JobManager::kTakeJobListLock);
        mManager.UpdateOrnalConnectionState(step.flag);
        EXPECT_EQ(mManager.GetSessionStatus(), step.status) << step.name;
        EXPECT_EQ(subscriber.Sessions().size(), step.reports) << step.name;
    }
    EXPECT_TRUE(mLog.Has(ara::log::LogLevel::kDebug, "JobManager::UpdateOrnalConnectionState 1"));
}

TEST_F(JobManagerTest, JobsAreFoundAndErasedByTheirIds) {
    auto url = MakeJob(Job::kGetInvocationUrl, nullptr, "oid.a");
    mManager.InsertJob(url);
    const unsigned int id = url->GetRequestId();
    EXPECT_EQ(mManager.GetJob(id), url);
    EXPECT_TRUE(mLog.Has(ara::log::LogLevel::kDebug, "JobManager::GetJob found id " + std::to_string(id)));
    EXPECT_EQ(mManager.GetJob(id + 100), nullptr);
    EXPECT_TRUE(mLog.Has(ara::log::LogLevel::kDebug, "JobManager::GetJob NOT found id " + std::to_string(id + 100)));

    mManager.EraseJobByOperationtypeId("oid.b", id);
    EXPECT_EQ(mManager.GetJob(id), url) << "the operation type id must match too";
    mManager.EraseJobByOperationtypeId("oid.a", id);
    EXPECT_EQ(mManager.GetJob(id), nullptr);

    auto subscription = MakeJob(Job::kSubscribeState);
    mManager.InsertJob(subscription);
    mManager.EraseJobById(subscription->GetRequestId());
    EXPECT_EQ(mManager.GetJob(subscription->GetRequestId()), nullptr);
}

TEST_F(JobManagerTest, ARequestAnsweredWhileBeingSentLeavesTheList) {
    Recorder caller;
    mManager.mRefuse = true;
    auto url = MakeJob(Job::kGetInvocationUrl, &caller, "oid");
    mManager.InsertJob(url);
    mManager.ConnectionStatus(JobManager::kConnected, JobManager::kTakeJobListLock);
    ASSERT_TRUE(WaitFor([&] { return mManager.GetJob(url->GetRequestId()) == nullptr; }));
    EXPECT_EQ(caller.Urls().size(), 1U);
    EXPECT_EQ(mManager.Sent().size(), 1U);
}

// The answer of a request whose deadline passes while it is being sent is
// the time-out answer: its caller is never left without one.
TEST_F(JobManagerTest, AUrlRequestWhoseDeadlinePassesWhileItIsSentIsAnsweredAsExpired) {
    mManager.mSendUntilTheDeadline = true;
    auto url = MakeJob(Job::kGetInvocationUrl, nullptr, "oid");
    mManager.InsertJob(url);
    const unsigned int urlId = url->GetRequestId();
    mManager.ConnectionStatus(JobManager::kConnected, JobManager::kTakeJobListLock);
    // The job leaves the list before its time-out answer is made, with the
    // list unlocked: both are waited for.
    ASSERT_TRUE(WaitFor([&] { return mManager.GetJob(urlId) == nullptr && !mManager.Expired().empty(); }, 60s));
    EXPECT_EQ(mManager.Sent(), std::vector<unsigned int>{urlId});
    EXPECT_EQ(mManager.Expired(), std::vector<unsigned int>{urlId});
}

TEST_F(JobManagerTest, StoppingIsFinal) {
    mManager.StopProcessingJobs();
    EXPECT_FALSE(mManager.IsRunning());
    mManager.StopProcessingJobs();
    EXPECT_EQ(mLog.Count("JobManager::Stop(), stop processing of jobs"), 1);
    EXPECT_EQ(mLog.Count("JobManager::ProcessJobList ended"), 1);

    auto late = MakeJob(Job::kGetInvocationUrl, nullptr, "oid");
    mManager.InsertJob(late);
    EXPECT_EQ(late->GetRequestId(), 0U) << "a job inserted after the stop is dropped";
    mManager.ConnectionStatus(JobManager::kConnected, JobManager::kTakeJobListLock);
    EXPECT_TRUE(mManager.Sent().empty());  // no thread is left to send it
}

TEST_F(JobManagerTest, AnUnsentUrlRequestExpiresOnceAtItsDeadlineAndASubscriptionNever) {
    const auto inserted = std::chrono::steady_clock::now();
    auto url = MakeJob(Job::kGetInvocationUrl, nullptr, "oid");
    auto subscription = MakeJob(Job::kSubscribeState);
    mManager.InsertJob(url);
    mManager.InsertJob(subscription);
    const unsigned int urlId = url->GetRequestId();
    // Never connected: nothing is sent, and the request is answered as
    // expired, no sooner than its deadline.
    ASSERT_TRUE(WaitFor([&] { return !mManager.Expired().empty(); }, 30s));
    EXPECT_GE(mManager.ExpiredAt()[0] - inserted, std::chrono::milliseconds(Job::kTimeoutMs));
    ASSERT_TRUE(lumo_test::WaitUntilOtherThreadsSleep());
    EXPECT_EQ(mManager.Expired(), std::vector<unsigned int>{urlId}) << "once";
    EXPECT_EQ(mManager.GetJob(urlId), nullptr) << "it left the list";
    EXPECT_EQ(mManager.GetJob(subscription->GetRequestId()), subscription);
    EXPECT_TRUE(mManager.Sent().empty());
    // Connected later, only the subscription goes out.
    mManager.ConnectionStatus(JobManager::kConnected, JobManager::kTakeJobListLock);
    ASSERT_TRUE(WaitFor([&] { return mManager.Sent().size() == 1; }));
    EXPECT_EQ(mManager.Sent(), std::vector<unsigned int>{subscription->GetRequestId()});
}

// The steps of the listener that reads a subscription's first state answer
// are its own: it reads the session status and the link, and makes the
// calls later. Each row puts a change of the job manager (a loss, the next
// link, the session coming up) between the reading and the making, and the
// subscriber ends on the status of now, told each change once.
TEST_F(JobManagerTest, ASubscriberEndsOnTheCurrentStatusWhateverChangesBetweenTheReadingAndTheCall) {
    using State = CorvServiceControllerCallbackIf::SCConnectionState;
    struct Row {
        const char* name;
        bool upBeforeSubscribing;  // the session is up when the job subscribes
        bool firstStateBefore;     // a first answer (state 3) told on the first link
        bool sessionComesUp;       // after the subscription, before the reading
        // Between the listener's reading and its call.
        bool loss;
        bool nextLinkUp;
        std::vector<SCSessionStatus> sessions;
        std::vector<State> states;
    };
    const State s2 = CorvServiceControllerCallbackIf::kSCConnectionDaemonState2;
    const State s3 = CorvServiceControllerCallbackIf::kSCConnectionDaemonState3;
    const State s4 = CorvServiceControllerCallbackIf::kSCConnectionDaemonState4;
    const std::vector<Row> rows = {
        {"a loss between the reading and the making of a first up", true, false, false, true, false,
         {kSCSessionNotConnected}, {}},
        {"a loss and the next link up between the reading and the call of a state", true, true, false, true, true,
         {kSCSessionConnected, kSCSessionNotConnected}, {s3, s2}},
        {"a subscription just before the session comes up", false, false, true, false, false,
         {kSCSessionConnected}, {s4}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeManager manager;
        Recorder subscriber;
        manager.ConnectionStatus(JobManager::kConnected, JobManager::kTakeJobListLock);
        if (row.upBeforeSubscribing) {
            manager.UpdateOrnalConnectionState(true);
        }
        auto job = MakeJob(Job::kSubscribeState, &subscriber);
        manager.InsertJob(job);
        ASSERT_TRUE(WaitFor([&] { return manager.Sent().size() == 1; }));
        if (row.firstStateBefore) {
            job->InitialSCSessionStatus(manager.GetSessionStatus());
            CorvServiceControllerCallbackIf::SCConnectionStateUpdate first;
            first.status = sc_status::kSuccess;
            first.connectionState = s3;
            job->CompleteJob(first, manager.Calls()->Link());
        }
        if (row.sessionComesUp) {
            manager.UpdateOrnalConnectionState(true);
        }
        // The listener reads.
        const SCSessionStatus read = manager.GetSessionStatus();
        const std::uint64_t link = manager.Calls()->Link();
        if (row.loss) {
            manager.ConnectionStatus(JobManager::kNotConnected, JobManager::kTakeJobListLock);
        }
        if (row.nextLinkUp) {
            manager.ConnectionStatus(JobManager::kConnected, JobManager::kTakeJobListLock);
        }
        // The listener calls: the flag it read with the answer, the first
        // "up", the answer.
        manager.UpdateOrnalConnectionState(true, link);
        job->InitialSCSessionStatus(read);
        CorvServiceControllerCallbackIf::SCConnectionStateUpdate answer;
        answer.status = sc_status::kSuccess;
        answer.connectionState = s4;
        job->CompleteJob(answer, link);

        EXPECT_EQ(subscriber.Sessions(), row.sessions);
        std::vector<State> states;
        for (const auto& update : subscriber.Connections()) {
            states.push_back(update.connectionState);
        }
        EXPECT_EQ(states, row.states);
        if (row.loss) {
            EXPECT_EQ(manager.GetSessionStatus(), kSCSessionNotConnected) << "a flag read on the lost link is dropped";
        }
    }
}

// The listener has decided a subscription's first "up" and is about to make
// it when the processing thread finds the loss of the link: the loss's
// "down" waits for the "up" and follows it, so the subscriber ends on
// "down".
TEST_F(JobManagerTest, ALossFoundWhileAFirstUpIsBeingMadeIsToldAfterIt) {
    FakeManager manager;
    Recorder subscriber;
    ConnectWithTheSessionUp(manager);
    auto job = MakeJob(Job::kSubscribeState, &subscriber);
    manager.InsertJob(job);
    std::atomic<int> decided{0};
    std::atomic<bool> waits{false};
    std::thread loss;
    manager.Calls()->SetTestHooks(
        [&] {
            if (decided++ != 0) {
                return;
            }
            // The first "up" is decided: the loss is found now, and is told
            // or waits for this call.
            loss = std::thread(
                [&] { manager.ConnectionStatus(JobManager::kNotConnected, JobManager::kTakeJobListLock); });
            WaitFor([&] { return waits.load() || !subscriber.Sessions().empty(); });
        },
        [&] { waits = true; });
    job->InitialSCSessionStatus(manager.GetSessionStatus());
    loss.join();
    manager.Calls()->SetTestHooks({}, {});
    // The "down" may be delivered by the processing thread, when it was
    // delivering a report at the time.
    WaitFor([&] { return subscriber.Sessions().size() >= 2; });
    EXPECT_EQ(subscriber.Sessions(), (std::vector<SCSessionStatus>{kSCSessionConnected, kSCSessionNotConnected}));
    job->Cancel();
}

// Two subscriptions were told connection state 3 when the link is lost; the
// first one's callback takes long to take the loss, and meanwhile the next
// link comes up, or the listener hands on a state it read on the lost link.
// The second one still hears the loss: until the next link answers its
// subscription, it holds the state of a link that is gone.
TEST_F(JobManagerTest, ALossIsToldToEverySubscriberWhateverComesWhileItIsToldToAnother) {
    using State = CorvServiceControllerCallbackIf::SCConnectionState;
    const State s2 = CorvServiceControllerCallbackIf::kSCConnectionDaemonState2;
    const State s3 = CorvServiceControllerCallbackIf::kSCConnectionDaemonState3;
    const State s4 = CorvServiceControllerCallbackIf::kSCConnectionDaemonState4;
    class Busy : public Recorder {
    public:
        void CorvSCConnectionState(SCConnectionStateUpdate update) override {
            if (update.connectionState == CorvServiceControllerCallbackIf::kSCConnectionDaemonState2) {
                mEntered = true;
                WaitFor([&] { return mRelease.load(); }, 10s);
            }
            Recorder::CorvSCConnectionState(update);
        }
        std::atomic<bool> mEntered{false};
        std::atomic<bool> mRelease{false};
    };
    struct Row {
        const char* name;
        bool nextLinkUp;     // the next link comes up meanwhile
        bool staleAnswer;    // a state read on the lost link is handed on meanwhile
    };
    for (const Row& row : {Row{"the next link comes up", true, false},
                           Row{"a state read on the lost link is handed on", false, true}}) {
        SCOPED_TRACE(row.name);
        FakeManager manager;
        Busy first;
        Recorder second;
        manager.ConnectionStatus(JobManager::kConnected, JobManager::kTakeJobListLock);
        auto firstJob = MakeJob(Job::kSubscribeState, &first);
        auto secondJob = MakeJob(Job::kSubscribeState, &second);
        manager.InsertJob(firstJob);
        manager.InsertJob(secondJob);
        const std::uint64_t lost = manager.Calls()->Link();
        for (const auto& job : {firstJob, secondJob}) {
            CorvServiceControllerCallbackIf::SCConnectionStateUpdate update;
            update.status = sc_status::kSuccess;
            update.connectionState = s3;
            job->CompleteJob(update, lost);
        }
        std::thread loss([&] { manager.ConnectionStatus(JobManager::kNotConnected, JobManager::kTakeJobListLock); });
        EXPECT_TRUE(WaitFor([&] { return first.mEntered.load(); }));
        if (row.nextLinkUp) {
            manager.ConnectionStatus(JobManager::kConnected, JobManager::kTakeJobListLock);
        }
        if (row.staleAnswer) {
            CorvServiceControllerCallbackIf::SCConnectionStateUpdate update;
            update.status = sc_status::kSuccess;
            update.connectionState = s4;
            secondJob->CompleteJob(update, lost);
        }
        first.mRelease = true;
        loss.join();
        const auto states = [](const Recorder& recorder) {
            std::vector<State> list;
            for (const auto& update : recorder.Connections()) {
                list.push_back(update.connectionState);
            }
            return list;
        };
        EXPECT_EQ(states(first), (std::vector<State>{s3, s2}));
        EXPECT_EQ(states(second), (std::vector<State>{s3, s2})) << "the second subscriber holds the lost link's state";
        firstJob->Cancel();
        secondJob->Cancel();
    }
}

// The listener has read an invocation-URL answer on a link when another
// thread finds the loss and tells it to the object that asked (it also
// subscribed). The answer is not delivered after the loss: the request
// stays, is sent again on the next link, and the object gets the answer
// read there, once.
TEST_F(JobManagerTest, AUrlAnswerReadOnALostLinkIsNotDeliveredAfterTheLossButTheRequestIsAnsweredOnTheNextLink) {
    class Order : public Recorder {
    public:
        void CorvSCSessionStatus(SCSessionStatus status) override {
            Add(status == kSCSessionConnected ? "up" : "down");
            Recorder::CorvSCSessionStatus(status);
        }
        void CorvSCInvocationURL(SCUrlResult result) override {
            Add(result.url);
            Recorder::CorvSCInvocationURL(result);
        }
        std::vector<std::string> Events() {
            std::lock_guard<std::mutex> lock(mMutex);
            return mEvents;
        }

    private:
        void Add(const std::string& event) {
            std::lock_guard<std::mutex> lock(mMutex);
            mEvents.push_back(event);
        }
        std::mutex mMutex;
        std::vector<std::string> mEvents;
    };
    FakeManager manager;
    Order object;
    ConnectWithTheSessionUp(manager);
    auto subscription = MakeJob(Job::kSubscribeState, &object);
    manager.InsertJob(subscription);
    subscription->InitialSCSessionStatus(manager.GetSessionStatus());
    auto url = MakeJob(Job::kGetInvocationUrl, &object, "oid");
    manager.InsertJob(url);
    ASSERT_TRUE(WaitFor([&] { return manager.Sent().size() == 2; }));
    SCUrlResult answer;
    answer.status = sc_status::kSuccess;
    answer.operationTypeId = "oid";
    // The listener reads the answer on this link ...
    answer.url = "https://read.on.the.lost.link/";
    const std::uint64_t lost = manager.Calls()->Link();
    // ... the loss is found and told ...
    manager.ConnectionStatus(JobManager::kNotConnected, JobManager::kTakeJobListLock);
    // ... and the listener hands the answer on.
    EXPECT_FALSE(url->CompleteJob(answer, lost));
    // The "down" may be delivered by the processing thread.
    WaitFor([&] { return object.Events().size() >= 2; });
    EXPECT_EQ(object.Events(), (std::vector<std::string>{"up", "down"}));
    EXPECT_FALSE(url->IsAnswered());
    manager.ConnectionStatus(JobManager::kConnected, JobManager::kTakeJobListLock);
    ASSERT_TRUE(WaitFor([&] { return manager.Sent().size() == 4; })) << "the requests are sent again";
    answer.url = "https://read.on.the.next.link/";
    EXPECT_TRUE(url->CompleteJob(answer, manager.Calls()->Link()));
    EXPECT_FALSE(url->CompleteJob(answer, manager.Calls()->Link())) << "answered once";
    EXPECT_EQ(object.Events(), (std::vector<std::string>{"up", "down", "https://read.on.the.next.link/"}));
    subscription->Cancel();
}

// The listener takes the link it reads on, and reads a message only while
// that link is connected. Another thread decides the loss of the link
// while the listener is taking it (after the link changed, before the loss
// reached the jobs): whatever the listener then reads on the lost stream (a
// connection state, an activation state, the session flag, an
// invocation-URL answer) is never told, the subscriber ends on the loss,
// and the request is answered on the next link.
TEST_F(JobManagerTest, NothingReadOnALinkWhoseLossIsDecidedWhileTheListenerTakesItIsTold) {
    using State = CorvServiceControllerCallbackIf::SCConnectionState;
    const State s2 = CorvServiceControllerCallbackIf::kSCConnectionDaemonState2;
    const State s3 = CorvServiceControllerCallbackIf::kSCConnectionDaemonState3;
    const State s4 = CorvServiceControllerCallbackIf::kSCConnectionDaemonState4;
    FakeManager manager;
    Recorder object;
    ConnectWithTheSessionUp(manager);
    auto subscription = MakeJob(Job::kSubscribeState, &object);
    manager.InsertJob(subscription);
    auto url = MakeJob(Job::kGetInvocationUrl, &object, "oid");
    manager.InsertJob(url);
    ASSERT_TRUE(WaitFor([&] { return manager.Sent().size() == 2; }));
    subscription->InitialSCSessionStatus(manager.GetSessionStatus());
    CorvServiceControllerCallbackIf::SCConnectionStateUpdate state;
    state.status = sc_status::kSuccess;
    state.connectionState = s3;
    subscription->CompleteJob(state, manager.Calls()->Link());

    std::atomic<bool> lossDecided{false};
    std::atomic<bool> linkTaken{false};
    manager.SetLinkChangedHook([&] {
        lossDecided = true;
        WaitFor([&] { return linkTaken.load(); }, 10s);
    });
    std::thread loss([&] { manager.ConnectionStatus(JobManager::kNotConnected, JobManager::kTakeJobListLock); });
    ASSERT_TRUE(WaitFor([&] { return lossDecided.load(); }, 10s));
    // The listener takes its link.
    const SubscriberCalls::LinkState taken = manager.Calls()->CurrentLink();
    const std::uint64_t link = taken.generation;
    linkTaken = true;
    loss.join();
    manager.SetLinkChangedHook({});
    if (taken.connected) {
        // It reads on the stream it polled, the lost one, and hands on.
        manager.UpdateOrnalConnectionState(true, link);
        state.connectionState = s4;
        subscription->CompleteJob(state, link);
        CorvServiceControllerCallbackIf::SCActivationStateUpdate activation;
        activation.status = sc_status::kSuccess;
        subscription->CompleteJob(activation, link);
        SCUrlResult answer;
        answer.status = sc_status::kSuccess;
        answer.operationTypeId = "oid";
        answer.url = "https://read.on.the.lost.link/";
        url->CompleteJob(answer, link);
    }
    // The loss's reports may be delivered by the processing thread.
    WaitFor([&] { return object.Sessions().size() >= 2 && object.Connections().size() >= 2; });
    std::vector<State> states;
    for (const auto& update : object.Connections()) {
        states.push_back(update.connectionState);
    }
    EXPECT_EQ(states, (std::vector<State>{s3, s2})) << "the subscriber ends on the loss";
    EXPECT_EQ(object.Sessions(), (std::vector<SCSessionStatus>{kSCSessionConnected, kSCSessionNotConnected}));
    EXPECT_EQ(manager.GetSessionStatus(), kSCSessionNotConnected);
    EXPECT_TRUE(object.Activations().empty());
    EXPECT_TRUE(object.Urls().empty()) << "an answer read on the lost link is not told";
    EXPECT_FALSE(url->IsAnswered());

    manager.ConnectionStatus(JobManager::kConnected, JobManager::kTakeJobListLock);
    ASSERT_TRUE(WaitFor([&] { return manager.Sent().size() == 4; })) << "the requests are sent again";
    SCUrlResult answer;
    answer.status = sc_status::kSuccess;
    answer.operationTypeId = "oid";
    answer.url = "https://read.on.the.next.link/";
    EXPECT_TRUE(url->CompleteJob(answer, manager.Calls()->Link()));
    ASSERT_EQ(object.Urls().size(), 1U);
    EXPECT_EQ(object.Urls()[0].url, "https://read.on.the.next.link/");
    subscription->Cancel();
}

// A callback object used both for a subscription and for an asynchronous
// invocation-URL request: the program frees it once its unsubscribe has
// returned, while the answer's call (on the listener) is still running.
TEST_F(JobManagerTest, AnUnsubscribeWaitsForTheRunningUrlAnswerOfTheSameObject) {
    std::atomic<bool> entered{false};
    std::atomic<bool> freed{false};
    std::atomic<int> afterFree{0};
    class Shared : public Recorder {
    public:
        Shared(std::atomic<bool>& entered, std::atomic<bool>& freed, std::atomic<int>& afterFree)
            : mEntered(entered), mFreed(freed), mAfterFree(afterFree) {}
        void CorvSCInvocationURL(SCUrlResult result) override {
            mEntered = true;
            // Gives the program the time to free this object, should its
            // unsubscribe return meanwhile.
            WaitFor([&] { return mFreed.load(); }, 500ms);
            if (mFreed.load()) {
                ++mAfterFree;
            }
            Recorder::CorvSCInvocationURL(result);  // touches this object
        }

    private:
        std::atomic<bool>& mEntered;
        std::atomic<bool>& mFreed;
        std::atomic<int>& mAfterFree;
    };
    auto shared = std::make_unique<Shared>(entered, freed, afterFree);
    auto subscription = MakeJob(Job::kSubscribeState, shared.get());
    auto url = MakeJob(Job::kGetInvocationUrl, shared.get(), "oid");
    mManager.InsertJob(subscription);
    mManager.InsertJob(url);
    std::thread listener([&] {
        SCUrlResult answer;
        answer.status = sc_status::kSuccess;
        answer.operationTypeId = "oid";
        url->CompleteJob(answer);
    });
    ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
    subscription->Cancel();  // the unsubscribe, with its locks released
    shared.reset();
    freed = true;
    listener.join();
    EXPECT_EQ(afterFree.load(), 0) << "the answer's call ran on after the unsubscribe returned";
}

// Two objects, each with a subscription and an invocation-URL request: the
// two answers run on two threads at once, and each answer's callback ends
// the other object's subscription, through one connector object and across
// two. The answers are running calls that an end waits for, so the circle
// is seen through them too, and both return.
TEST_F(JobManagerTest, TwoUrlAnswersThatEndEachOthersSubscriptionsBothReturn) {
    for (const bool twoConnectors : {false, true}) {
        SCOPED_TRACE(twoConnectors ? "two connector objects" : "one connector object");
        class Crossing : public Recorder {
        public:
            explicit Crossing(std::atomic<int>& entered) : mEntered(entered) {}
            void CorvSCInvocationURL(SCUrlResult result) override {
                ++mEntered;
                WaitFor([&] { return mEntered.load() == 2; }, 10s);
                mOther->Cancel();
                Recorder::CorvSCInvocationURL(result);
            }
            std::shared_ptr<Job> mOther;

        private:
            std::atomic<int>& mEntered;
        };
        FakeManager first;
        FakeManager second;
        FakeManager& other = twoConnectors ? second : first;
        std::atomic<int> entered{0};
        Crossing a(entered);
        Crossing b(entered);
        auto subscriptionA = MakeJob(Job::kSubscribeState, &a);
        auto subscriptionB = MakeJob(Job::kSubscribeState, &b);
        first.InsertJob(subscriptionA);
        other.InsertJob(subscriptionB);
        a.mOther = subscriptionB;
        b.mOther = subscriptionA;
        auto urlA = MakeJob(Job::kGetInvocationUrl, &a, "oid");
        auto urlB = MakeJob(Job::kGetInvocationUrl, &b, "oid");
        first.InsertJob(urlA);
        other.InsertJob(urlB);
        SCUrlResult answer;
        answer.status = sc_status::kSuccess;
        auto answeredA = std::async(std::launch::async, [&] { urlA->CompleteJob(answer); });
        auto answeredB = std::async(std::launch::async, [&] { urlB->CompleteJob(answer); });
        const bool returned = answeredA.wait_for(10s) == std::future_status::ready &&
                              answeredB.wait_for(10s) == std::future_status::ready;
        if (!returned) {
            // The two threads wait for each other for ever: no join can end.
            ADD_FAILURE() << "the two answers wait for each other";
            std::fflush(nullptr);
            std::_Exit(1);
        }
        EXPECT_EQ(a.Urls().size(), 1U);
        EXPECT_EQ(b.Urls().size(), 1U);
    }
}

// A blocking request (no callback object) is answered on a link whose loss
// is then decided and told before the listener hands the answer on: the
// answer is dropped, not returned to the program's blocking call after the
// loss (the request is sent again on the next link).
TEST_F(JobManagerTest, ABlockingUrlAnswerReadOnALostLinkIsNotTakenAfterTheLoss) {
    using State = CorvServiceControllerCallbackIf::SCConnectionState;
    FakeManager manager;
    Recorder object;
    ConnectWithTheSessionUp(manager);
    auto subscription = MakeJob(Job::kSubscribeState, &object);
    manager.InsertJob(subscription);
    auto url = MakeJob(Job::kGetInvocationUrl, nullptr, "oid");
    manager.InsertJobWithoutTimeStampUpdate(url);
    ASSERT_TRUE(WaitFor([&] { return manager.Sent().size() == 2; }));
    subscription->InitialSCSessionStatus(manager.GetSessionStatus());
    CorvServiceControllerCallbackIf::SCConnectionStateUpdate state;
    state.status = sc_status::kSuccess;
    state.connectionState = CorvServiceControllerCallbackIf::kSCConnectionDaemonState3;
    subscription->CompleteJob(state, manager.Calls()->Link());
    // The listener takes the link (connected) and reads the answer on it.
    const SubscriberCalls::LinkState taken = manager.Calls()->CurrentLink();
    ASSERT_TRUE(taken.connected);
    // The loss is decided and told before the answer is handed on.
    manager.ConnectionStatus(JobManager::kNotConnected, JobManager::kTakeJobListLock);
    ASSERT_TRUE(WaitFor([&] { return object.Connections().size() >= 2 && object.Sessions().size() >= 2; }));
    std::vector<State> states;
    for (const auto& update : object.Connections()) {
        states.push_back(update.connectionState);
    }
    ASSERT_EQ(states.back(), CorvServiceControllerCallbackIf::kSCConnectionDaemonState2);
    SCUrlResult answer;
    answer.status = sc_status::kSuccess;
    answer.operationTypeId = "oid";
    answer.url = "https://read.on.the.lost.link/";
    EXPECT_FALSE(url->CompleteJob(answer, taken.generation)) << "an answer read on the lost link was taken";
    EXPECT_FALSE(url->IsAnswered());
    // The next link's answer is taken.
    manager.ConnectionStatus(JobManager::kConnected, JobManager::kTakeJobListLock);
    answer.url = "https://read.on.the.next.link/";
    EXPECT_TRUE(url->CompleteJob(answer, manager.Calls()->Link()));
    EXPECT_TRUE(url->IsAnswered());
    subscription->Cancel();
}

// A subscription's first "up" (the session status the listener read with a
// state answer, on a link still up) is decided while the link's loss is
// being decided: the loss changes the session status with the link, so the
// "up" is not told after it and the subscriber ends on the loss.
TEST_F(JobManagerTest, AFirstUpReadBeforeALossIsNotToldOnceTheLossIsDecided) {
    class LinkAtCall : public Recorder {
    public:
        explicit LinkAtCall(JobManager& manager) : mManager(manager) {}
        void CorvSCSessionStatus(SCSessionStatus status) override {
            if (status == kSCSessionConnected && !mManager.Calls()->CurrentLink().connected) {
                ++mUpWhileLost;
            }
            Recorder::CorvSCSessionStatus(status);
        }
        JobManager& mManager;
        std::atomic<int> mUpWhileLost{0};
    };
    FakeManager manager;
    LinkAtCall object(manager);
    ConnectWithTheSessionUp(manager);
    auto subscription = MakeJob(Job::kSubscribeState, &object);
    manager.InsertJob(subscription);
    ASSERT_TRUE(WaitFor([&] { return manager.Sent().size() == 1; }));
    // The listener reads a state answer on the link and the session status
    // with it (StateUpdate).
    const SCSessionStatus read = manager.GetSessionStatus();
    ASSERT_EQ(read, kSCSessionConnected);
    manager.SetLinkChangedHook([&] {
        // Another thread (the listener) goes on while the loss is being
        // decided: the link changed, the session status not yet.
        std::thread listener([&] { subscription->InitialSCSessionStatus(read); });
        listener.join();
    });
    manager.ConnectionStatus(JobManager::kNotConnected, JobManager::kTakeJobListLock);
    manager.SetLinkChangedHook({});
    EXPECT_TRUE(WaitFor([&] {
        const auto sessions = object.Sessions();
        return !sessions.empty() && sessions.back() == kSCSessionNotConnected;
    }));
    EXPECT_EQ(object.mUpWhileLost.load(), 0) << "\"up\" told after the link's loss was decided";
    EXPECT_EQ(object.Sessions().back(), kSCSessionNotConnected);
    subscription->Cancel();
}

}  // namespace
}  // namespace corvane
