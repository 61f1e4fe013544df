#ifndef CORVANE_CORVSERVICECONTROLLERJOB_H
#define CORVANE_CORVSERVICECONTROLLERJOB_H

#include "corvane/CorvCallbacks.h"
#include "corvane/CallbackGate.h"
#include "corvane/CorvJob.h"
#include "corvane/CorvaneTypes.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace corvane {

class SubscriberCalls;

// One request to the service-controller daemon: an invocation URL, a
// subscription to the state of a transaction type, or the end of one. The
// client creates it, the job manager numbers and queues it, and the thread
// that handles the daemon's answer completes it, which calls the caller's
// callback or wakes a blocking caller. Held through shared pointers by the
// job list, the subscription list and the threads working on it.
//
// The typed fields are set before the job is queued (the request id while it
// is queued) and only read afterwards.
class CorvServiceControllerJob : public CorvJob {
public:
    enum JobType : std::uint32_t {
        kSubscribeState = 0,
        kUnsubscribeState = 1,
        kGetInvocationUrl = 2,
    };

    static constexpr unsigned int kTimeoutMs = 10000;

    // callback: null for a blocking invocation-URL request and for an
    // unsubscribe job; not owned.
    explicit CorvServiceControllerJob(CorvServiceControllerCallbackIf* callback);
    ~CorvServiceControllerJob() override;

    void SetRequestType(JobType type) { mRequestType = type; }
    JobType GetRequestType() const { return mRequestType; }
    void SetRequestId(unsigned int requestId) { mRequestId = requestId; }
    unsigned int GetRequestId() const { return mRequestId; }
    void SetSubscriberId(unsigned int subscriberId) { mSubscriberId = subscriberId; }
    unsigned int GetSubscriberId() const { return mSubscriberId; }
    void SetUnsubscriberId(unsigned int unsubscriberId) { mUnsubscriberId = unsubscriberId; }
    unsigned int GetUnsubscriberId() const { return mUnsubscriberId; }
    void SetOperationTypeId(std::string operationTypeId) { mOperationTypeId = std::move(operationTypeId); }
    std::string GetOperationTypeId() const { return mOperationTypeId; }
    void SetTransactionTypeId(std::string transactionTypeId) { mTransactionTypeId = std::move(transactionTypeId); }
    std::string GetTransactionTypeId() const { return mTransactionTypeId; }
    CorvServiceControllerCallbackIf* GetCallback() const { return mCallback; }

    // Restarts the time-out from now (when the job is queued).
    void RestartDeadline();
    // Not earlier than the moment HasTheJobExpired turns true.
    Clock::time_point GetDeadline() const { return Clock::time_point(Clock::duration(mDeadline.load())); }

    // An invocation-URL request has exactly one answer: the first of the
    // daemon's answer, the expiry and the blocking caller's own time-out
    // wins, and a later one is dropped (false).
    // The answer is a running call of the callback for SubscriberCalls: an
    // unsubscribe of the same callback object waits for it. A daemon's
    // answer read on link (SubscriberCalls::Link()) is, for a request with a
    // callback, dropped (false) once that link is lost: the request stays,
    // to be sent again on the next link or answered at its deadline.
    bool CompleteJob(SCUrlResult result, std::optional<std::uint64_t> link = std::nullopt);
    // A state update read on the daemon link link (SubscriberCalls::Link()):
    // not delivered once that link is lost. Without one, not checked.
    void CompleteJob(CorvServiceControllerCallbackIf::SCConnectionStateUpdate update,
                     std::optional<std::uint64_t> link = std::nullopt);
    void CompleteJob(CorvServiceControllerCallbackIf::SCActivationStateUpdate update,
                     std::optional<std::uint64_t> link = std::nullopt);
    // Whether an invocation-URL request has had its answer.
    bool IsAnswered() const { return mAnswered.load(); }

    // Blocks until the answer or the deadline; at the deadline the result is
    // the time-out status with the OID asked for and an empty URL.
    SCUrlResult WaitUrlResult();

    void ConnectionState(SCSessionStatus status);
    // Gives session status "up" to the callback once, before the first state
    // answer of a subscription made while the session was up. status is the
    // session status the caller read; it is told only if it is still the
    // current one when the call starts, and not when the callback has been
    // told "up" since the job subscribed.
    void InitialSCSessionStatus(SCSessionStatus status);
    // Reports a lost daemon connection to a subscription that was connected:
    // PutLoss, then DeliverConnectionStates.
    void SetSCSessionToDisconnected();
    // Puts the report of the loss, in the step that makes the loss (the job
    // manager's job-list and status mutexes held, the link generation of the
    // loss already set, the next link not up yet), so that it is never
    // dropped for a later link and a state read on the next link, put
    // later, takes its place.
    void PutLoss();
    // Delivers the connection state pending, with no lock held.
    void DeliverConnectionStates();

    // Ends a subscription: no call of its callback for it starts once this
    // has returned, and a call running on another thread has ended (see
    // SubscriberCalls for the calls not waited for). The caller holds no
    // lock of the connector.
    void Cancel();
    bool IsCancelled() const { return mCancelled.load(); }

    // The calls of subscription callbacks this job's calls take part in: the
    // job manager's, set before the job is queued; until then one of its own.
    void SetCalls(std::shared_ptr<SubscriberCalls> calls) { mCalls = std::move(calls); }
    const std::shared_ptr<SubscriberCalls>& Calls() const { return mCalls; }

private:
    friend class SubscriberCalls;

    CorvServiceControllerCallbackIf* const mCallback;
    std::shared_ptr<SubscriberCalls> mCalls;
    // Set by SubscriberCalls under its mutex: whether the subscription counts
    // for its callback (queued as a subscription and not ended).
    bool mLive = false;
    // Set by SubscriberCalls under its mutex when the job subscribed.
    std::uint64_t mSubscribedAt = 0;
    // A copy of the base's deadline, taken after it, for the job manager's
    // wake-up time; steady-clock ticks.
    std::atomic<Clock::rep> mDeadline;

    // Guards mUrlResult and the claim of mAnswered of a request without a
    // callback; one with a callback claims it in SubscriberCalls' step.
    ConnectorMutex mResultMutex{"CorvServiceControllerJob::mResultMutex"};
    SCUrlResult mUrlResult;
    std::atomic<bool> mAnswered{false};

    JobType mRequestType = kGetInvocationUrl;
    unsigned int mRequestId = 0;
    unsigned int mSubscriberId = 0;
    unsigned int mUnsubscriberId = 0;
    std::string mOperationTypeId;
    std::string mTransactionTypeId;
    // Written by the listener and, on a connection loss, by the thread that
    // noticed it.
    std::atomic<CorvServiceControllerCallbackIf::SCConnectionState> mLastConnectionState{
        CorvServiceControllerCallbackIf::kSCConnectionDaemonState2};
    std::atomic<bool> mSessionStatusReported{false};

    // Records a connection state of the daemon, unless it was read on a link
    // lost since, and delivers the newest one pending: a report overtaken
    // meanwhile is not delivered.
    void ReportConnectionState(CorvServiceControllerCallbackIf::SCConnectionStateUpdate update,
                               std::optional<std::uint64_t> link);

    // A state update and the link it was read on.
    template <typename Update>
    struct Report {
        Update update;
        std::optional<std::uint64_t> link;
    };

    // Orders the connection states of the listener and of a loss.
    ConnectorMutex mStateOrderMutex{"CorvServiceControllerJob::mStateOrderMutex"};
    LatestReport<Report<CorvServiceControllerCallbackIf::SCConnectionStateUpdate>> mConnectionStates{
        "CorvServiceControllerJob::mConnectionStates"};
    LatestReport<Report<CorvServiceControllerCallbackIf::SCActivationStateUpdate>> mActivationStates{
        "CorvServiceControllerJob::mActivationStates"};
    std::atomic<bool> mCancelled{false};
};

}  // namespace corvane

#endif
