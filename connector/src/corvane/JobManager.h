#ifndef CORVANE_JOBMANAGER_H
#define CORVANE_JOBMANAGER_H

#include "corvane/CorvServiceControllerJob.h"
#include "corvane/CallbackGate.h"
#include "corvane/CorvaneTypes.h"
#include "corvane/SubscriberCalls.h"
#include "utils/UniqueId.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace corvane {

// Queue of the requests to the service-controller daemon. It numbers the
// jobs, keeps the ones queued, in flight or subscribed, hands every job that
// is due to the derived client (ProcessNewJob) on its own processing thread,
// answers invocation-URL requests whose deadline passed (ProcessExpiredJob),
// and keeps the daemon connection status and the session status that
// subscribers see. A lost connection sets every job back to its entry state,
// so that it is sent again once the connection is back.
//
// Owns the processing thread, started by the constructor; the owner calls
// StopProcessingJobs (from any thread but the processing thread) before the
// derived object goes away. Every operation may be called from any thread.
//
// Lock order: job-list mutex, then status mutex, then a subscription job's
// state-order mutex (the report of a loss is put under all three); the
// session reports' and SubscriberCalls' mutexes are taken last. Every call of a service-controller callback (subscription reports
// and invocation-URL answers) goes through SubscriberCalls (Calls()), which
// also holds the session status and the link generation the calls are
// checked against; both change there before a change is told. Callbacks triggered here
// (time-out answers, lost sessions and connections) are collected under the
// job-list mutex and run after it is released, on the processing thread or
// on the thread that reported the change; ProcessNewJob, which writes to the
// daemon, runs with no lock of this object held either.
class JobManager {
public:
    enum CurrentConnectionStatus : std::uint8_t {
        kNotConnected = 0,
        kConnecting = 1,  // never set; counts as authenticated
        kConnected = 2,   // the connect request was answered with success
    };

    // ConnectionStatus always takes the job-list mutex itself: its callers
    // hold no lock of this object.
    enum ConnectionStatusLock : std::uint8_t {
        kTakeJobListLock = 0,
    };

    JobManager();
    virtual ~JobManager();
    JobManager(const JobManager&) = delete;
    JobManager& operator=(const JobManager&) = delete;

    virtual void ProcessNewJob(std::shared_ptr<CorvServiceControllerJob> job) = 0;
    virtual void ProcessExpiredJob(std::shared_ptr<CorvServiceControllerJob> job) = 0;

    // Restarts the job's deadline and queues it.
    void InsertJob(std::shared_ptr<CorvServiceControllerJob> job);
    // Queues the job with its deadline unchanged. After StopProcessingJobs
    // the job is dropped: it gets no request id and is never processed.
    void InsertJobWithoutTimeStampUpdate(std::shared_ptr<CorvServiceControllerJob> job);
    // 0 when the pool is exhausted.
    unsigned int GenerateRequestId();
    std::shared_ptr<CorvServiceControllerJob> GetJob(unsigned int requestId);
    void EraseJobById(unsigned int requestId);
    // Only a job with both the operation type id and the request id goes.
    void EraseJobByOperationtypeId(const std::string& operationTypeId, unsigned int requestId);
    // Marks a sent job as waiting for its answer, while connected: one step
    // against a loss, which sets it back to be sent again.
    void SetJobToWaiting(std::shared_ptr<CorvServiceControllerJob> job);
    // Ends processing for good and joins the processing thread; a second
    // call does nothing.
    void StopProcessingJobs();

    // The calls of the subscriptions' callbacks, and their ends.
    const std::shared_ptr<SubscriberCalls>& Calls() const { return mCalls; }

    bool IsRunning() const { return mRunning.load(); }
    // Whether the current link is connected (SubscriberCalls::CurrentLink).
    CurrentConnectionStatus GetConnectionStatus() const;
    SCSessionStatus GetSessionStatus() const { return mSessionStatus.load(); }

    // A change away from kConnected resets every job, tells the subscribers
    // and clears the Ornal connection state.
    // A loss found on a link (lost: its generation) is dropped once that link
    // is no longer the current one.
    void ConnectionStatus(CurrentConnectionStatus status, ConnectionStatusLock lock,
                          std::optional<std::uint64_t> lost = std::nullopt);
    // Sets the session status (up: 0, else 1) and reports it to every
    // distinct subscription callback.
    void UpdateSCSessionStatus(bool up);
    // The flag of the daemon's ConnectionStateToOrnal message, read on link
    // (SubscriberCalls::Link()): dropped once that link is lost.
    void UpdateOrnalConnectionState(bool flag, std::optional<std::uint64_t> link = std::nullopt);

    // Test seam: runs on the thread that changes the connection status,
    // right after the link changed and before a loss is reported to the
    // jobs, with the status mutex (and, for a loss, the job-list mutex)
    // held, so it may take neither; a test puts another thread's taking of
    // the link there. Set before the status changes on another thread.
    void SetLinkChangedHook(std::function<void()> hook) { mLinkChanged = std::move(hook); }

protected:
    // Ends processing at once without waiting for the processing thread, so
    // that the owner can break a wait on the daemon before joining.
    void EndRunning();
    // Wakes the processing thread, e.g. when the connection came up; the
    // caller holds no lock of this object.
    void WakeProcessing();
    // Ends the wait of every blocking invocation-URL request in the list.
    void EndBlockingJobWaits();
    // Called with the job-list mutex held.
    bool JobsToProcess();
    void ProcessJobList();

private:
    using Clock = std::chrono::steady_clock;
    using JobList = std::vector<std::shared_ptr<CorvServiceControllerJob>>;

    // What one walk over the list found to do once it is unlocked.
    struct Work {
        JobList expired;  // left the list unanswered: the time-out answer
        JobList send;     // to be written to the daemon
    };
    // Callbacks owed to subscribers, collected under the job-list mutex.
    struct Deliveries {
        JobList disconnected;  // subscriptions with the loss's report put
    };
    // A session status and the subscribers it goes to: each distinct
    // callback once. The report is delivered later, on whichever thread
    // drains it, to each of them that still has a subscription then: one
    // unsubscribed meanwhile may have been freed, while one that
    // subscribed again (perhaps cancelling the subscription that was
    // collected) must hear the status its new subscription has. A
    // callback that subscribes again after it missed a change is added to
    // the pending report, or gets one of its own, with the current status.
    struct SessionReport {
        SCSessionStatus status = kSCSessionNotConnected;
        std::vector<CorvServiceControllerCallbackIf*> callbacks;
    };

    // Called with the job-list mutex held.
    Deliveries SetJobsToEntryStateAndSendCb();
    // Sets the session status and records its report (job-list mutex held).
    void CollectSessionStatus(bool up);
    // Called with no lock of this object held.
    void DeliverToSubscribers(const Deliveries& deliveries);
    // Owes callback the current session status (job-list mutex held).
    void OweSessionStatus(CorvServiceControllerCallbackIf* callback);

    // An invocation-URL job leaves the list when its answer was given
    // (refused by the sender) or its deadline passed, sent or not.
    static bool IsDue(const CorvServiceControllerJob& job);
    // The earliest deadline of a pending invocation-URL job (mJobListMutex held).
    bool NextDeadline(Clock::time_point& deadline) const;
    void WaitForJobs(std::unique_lock<ConnectorMutex>& lock);
    // Drops the due jobs and marks the ones to send as sent (job-list mutex
    // held); DoWork then answers and sends them with it released.
    Work CollectWork();
    void DoWork(const Work& work);
    JobList::iterator DropJob(JobList::iterator position);

    JobList mJobList;  // guarded by mJobListMutex
    std::atomic<SCSessionStatus> mSessionStatus{kSCSessionNotConnected};
    std::thread mProcessingThread;
    ConnectorMutex mStatusMutex{"JobManager::mStatusMutex"};   // serialises changes of the connection status
    ConnectorMutex mJobListMutex{"JobManager::mJobListMutex"};  // guards mJobList and every walk over it
    std::condition_variable_any mCondition;  // wakes the processing thread; used with mJobListMutex
    std::atomic<bool> mRunning{true};
    std::atomic<bool> mProcessingActive{false};
    std::atomic<unsigned int> mLastRequestId{0};
    utils::UniqueId<unsigned int> mRequestIds;
    std::atomic<bool> mOrnalConnectionState{false};
    ConnectorMutex mJoinMutex{"JobManager::mJoinMutex"};  // one StopProcessingJobs joins
    std::condition_variable_any mJoinDone;                // used with mJoinMutex
    bool mJoining = false;                                // guarded by mJoinMutex
    // Counts the reasons to walk the list again; changed under mJobListMutex
    // except by a connection coming up, whose wake-up may then come a walk
    // late (at most a second).
    std::atomic<std::uint64_t> mWakeUps{0};
    // Put under mJobListMutex, so in the order of the status changes.
    LatestReport<SessionReport> mSessionReports{"JobManager::mSessionReports"};
    const std::shared_ptr<SubscriberCalls> mCalls = std::make_shared<SubscriberCalls>();
    std::function<void()> mLinkChanged;  // set before the status changes on another thread
};

}  // namespace corvane

#endif
