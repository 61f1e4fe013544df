/*
 * Keeps a stream connection to the service-controller daemon and exchanges invocation URL,
 * subscribe and unsubscribe requests with it. A request becomes a job in the job manager's list.
 * The job manager's processing thread writes it through SendRequest, and the listener thread reads
 * the answer, finds the job by its request id and completes it. The connection thread makes the
 * link, again after each loss, while the client is running. The connection and listener threads
 * start with the first request that calls Start. Each loss and each answer carries the generation
 * of the link it was seen on, so that late news of an old link is not mixed up with the new one.
 * The order of mConnectionStateMutex, then mSocketMutex, then mStreamMutex must be kept.
 */
#include "corvane/CorvServiceControllerClientImpl.h"
#include "corvane/CallbackGate.h"


#include "lumo_logging/LUMOLogging.h"

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <system_error>

namespace corvane {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

namespace {

// Pause before the next connection attempt, after a failed one and after a connection that ended
// unanswered.
constexpr std::chrono::seconds kRetryInterval(1);

// The oid is filled in on failure too, with an empty url, so that the receiver can tell which
// request the status belongs to.
SCUrlResult UrlResult(std::uint8_t status, const std::string& oid, const std::string& url) {
    SCUrlResult result;
    result.status = status;
    result.operationTypeId = oid;
    result.url = url;
    return result;
}

unsigned int AsNumber(bool value) {
    return value ? 1U : 0U;
}

}  // namespace

// Opens no connection and starts neither the connection nor the listener thread. The connector
// must not be null, since CreateConnection calls it without a test.
CorvServiceControllerClientImpl::CorvServiceControllerClientImpl(
    std::shared_ptr<zoltry_socket::StreamClientConnectorIf> connector, const std::string& wenk)
    : mConnector(std::move(connector)), mWenk(wenk) {}

// The order matters: first every wait is ended, then the threads are joined, and then the stream
// is closed. Stop alone does not pass through mConnectionStateMutex, so its wake-ups are repeated
// here after taking that mutex.
CorvServiceControllerClientImpl::~CorvServiceControllerClientImpl() {
    LUMOLogging::LogDebug("CorvServiceControllerClientImpl, destructor - go to wait monitoring thread");
    Stop();
    {
        // A thread between its test of running and its wait holds this
        // mutex, so it either sees the stop or gets the wake-up.
        std::lock_guard<ConnectorMutex> lock(mConnectionStateMutex);
    }
    mListenerWake.notify_all();
    mConnectionWake.notify_all();
    mConnectionUp.notify_all();
    std::thread connection;
    std::thread listener;
    {
        // The handles are moved out under the mutex but joined without it, because a thread on its
        // way into Start would need the same mutex and the join would never end. Start tests for
        // running under this mutex too, so after Stop no new thread can take the place of those
        // moved out. A handle is empty if its thread was never started.
        std::lock_guard<ConnectorMutex> lock(mStartMutex);
        connection = std::move(mConnectionThread);
        listener = std::move(mListenerThread);
    }
    JoinDeliveringThread(connection, "service-controller connection thread");
    JoinDeliveringThread(listener, "service-controller listener thread");
    // Closed only now that no thread uses it any more.
    DisconnectStream();
    LUMOLogging::LogDebug("CorvServiceControllerClientImpl, destructor end");
}

// Only stores the token. The present connection goes on with the one it was made with, and so does
// an attempt that has already taken its copy in CreateConnection.
void CorvServiceControllerClientImpl::UpdateWenk(const std::string& wenk) {
    std::lock_guard<ConnectorMutex> lock(mTokenMutex);
    mWenk = wenk;
}

// A status outside the five listed, kNoStatus included, becomes kUnavailable. That is also the
// status of a request that timed out or could not be sent, so a caller cannot tell these cases
// apart.
std::uint8_t CorvServiceControllerClientImpl::GetResultValueFromProtocolStatusValue(
    Protocol::EStatusId status) const {
    switch (status) {
        case Protocol::kSuccess:
            return sc_status::kSuccess;
        case Protocol::kFailure5:
            return sc_status::kDaemonStatus5;
        case Protocol::kFailure6:
            return sc_status::kDaemonStatus6;
        case Protocol::kFailure7:
            return sc_status::kDaemonStatus7;
        case Protocol::kFailure8:
            return sc_status::kDaemonStatus8;
        default:
            return sc_status::kUnavailable;
    }
}

// States 2 to 4 keep their identity and anything else becomes kSCConnectionOther. This includes
// state 1, which HandleConnectionStateResp presets for answers that carry no state.
CorvServiceControllerCallbackIf::SCConnectionState CorvServiceControllerClientImpl::
    GetConnectionStateFromProtocolStateValue(Protocol::EConnectionState state) const {
    switch (state) {
        case Protocol::kConnectionState2:
            return CorvServiceControllerCallbackIf::kSCConnectionDaemonState2;
        case Protocol::kConnectionState3:
            return CorvServiceControllerCallbackIf::kSCConnectionDaemonState3;
        case Protocol::kConnectionState4:
            return CorvServiceControllerCallbackIf::kSCConnectionDaemonState4;
        default:
            return CorvServiceControllerCallbackIf::kSCConnectionOther;
    }
}

// The program's numbers start at 0, one below the number in the protocol's name: kDisabledReason2
// gives 1. A value outside the three known ones gives 3.
std::uint8_t CorvServiceControllerClientImpl::GetDisabledReasonFromProtocolStateItem(
    Protocol::EActivationState item) const {
    switch (item) {
        case Protocol::kDisabledReason1:
            return 0;
        case Protocol::kDisabledReason2:
            return 1;
        case Protocol::kDisabledReason3:
            return 2;
        default:
            return 3;
    }
}

SCSessionStatus CorvServiceControllerClientImpl::GetSCSessionStatus() {
    return GetSessionStatus();
}

// Also true in kConnecting, so a true result does not mean that a request can be sent now; the
// request paths test for kConnected instead. The status is read once, so that both comparisons see
// the same value.
bool CorvServiceControllerClientImpl::IsAuthenticated() {
    const CurrentConnectionStatus status = GetConnectionStatus();
    return status == kConnecting || status == kConnected;
}

// ---------------------------------------------------------------------------
// Requests (application threads)

SCUrlResult CorvServiceControllerClientImpl::GetInvocationUrl(const std::string& oid) {
    LUMOLogging::LogDebug("CorvServiceControllerClientImpl::GetInvocationUrl blocking");
    // The deadline counts from here: waiting for the connection uses up the
    // same 10 s as waiting for the answer.
    const auto job = std::make_shared<CorvServiceControllerJob>(nullptr);
    // Tested before any waiting, so that an oid that can never be sent fails at once instead of
    // using up the deadline.
    if (!Protocol::FitsShortString(oid)) {
        LUMOLogging::LogError(LUMOLogEntry("CorvServiceControllerClientImpl::GetInvocationUrl OID of ")
                              << static_cast<unsigned int>(oid.size()) << " bytes does not fit a request");
        return UrlResult(sc_status::kUnavailable, oid, std::string());
    }
    // A connection that is up implies running threads, so Start is needed only without one. The
    // wait ends when the connection is up, at the deadline, on Stop or on EndBlockingWaits.
    if (GetConnectionStatus() != kConnected) {
        Start();
        std::unique_lock<ConnectorMutex> lock(mBlockingWaitMutex);
        mConnectionUp.wait_until(lock, job->GetDeadline(), [this] {
            return !IsRunning() || mEnding.load() || GetConnectionStatus() == kConnected;
        });
    }
    // Tested afresh because the wait can end for any of its reasons, and because a link that was
    // up a moment ago may be lost. Nothing has been queued yet, so there is no job to remove on
    // this path.
    if (GetConnectionStatus() != kConnected || !IsRunning() || mEnding.load()) {
        return UrlResult(sc_status::kUnavailable, oid, std::string());
    }
    job->SetOperationTypeId(oid);
    job->SetRequestType(CorvServiceControllerJob::kGetInvocationUrl);
    // Inserted without a new time stamp to keep the deadline set when the job was created. If the
    // connection took 4 s to come up, 6 of the 10 s are left for the answer; InsertJob is not used
    // here for that reason.
    InsertJobWithoutTimeStampUpdate(job);
    const unsigned int requestId = job->GetRequestId();
    LUMOLogging::LogDebug(LUMOLogEntry("CorvServiceControllerClientImpl::GetInvocationUrl blocking inserted, requestId=")
                          << requestId);
    // The two sides work in opposite order: this one inserts the job and then tests the flag,
    // EndBlockingWaits sets the flag and then ends the waits of the jobs. Whichever comes second
    // therefore catches the job, and the caller cannot be left waiting for the full deadline.
    if (mEnding.load()) {
        job->EndWait();  // queued after EndBlockingWaits looked
    }
    const SCUrlResult result = job->WaitUrlResult();
    // A blocking request is removed by its own waiter, after an answer as well as after a
    // time-out. HandleGetInvocationUrlResp leaves it in the list because it has no callback.
    if (IsRunning()) {
        EraseJobByOperationtypeId(oid, requestId);
    }
    LUMOLogging::LogDebug(LUMOLogEntry("CorvServiceControllerClientImpl::GetInvocationUrl blocking resultStatus=")
                          << result.status << ", requesdId=" << requestId);
    return result;
}

bool CorvServiceControllerClientImpl::GetInvocationUrl(const std::string& oid,
                                                       CorvServiceControllerCallbackIf* callback) {
    // The oid is not tested for length here: ProcessGetInvocationUrl does that and answers through
    // the job, so the failure reaches the callback rather than the return value.
    const auto job = std::make_shared<CorvServiceControllerJob>(callback);
    job->SetOperationTypeId(oid);
    job->SetRequestType(CorvServiceControllerJob::kGetInvocationUrl);
    InsertJob(job);
    LUMOLogging::LogDebug(LUMOLogEntry("CorvServiceControllerClientImpl::GetInvocationUrl non-blocking id ")
                          << job->GetRequestId());
    Start();
    // Tells whether the client is still running, not whether the daemon can be reached. A job
    // queued while the connection is down is picked up when MakeConnections wakes the processing.
    return IsRunning();
}

unsigned int CorvServiceControllerClientImpl::SubscribeState(const std::string& transactionTypeId,
                                                             CorvServiceControllerCallbackIf* callback,
                                                             unsigned int subscriberId) {
    // A type too long for the protocol is refused with 0 before anything is queued.
    // ProcessSubscribeState relies on this test and makes none of its own.
    if (!Protocol::FitsShortString(transactionTypeId)) {
        LUMOLogging::LogError(LUMOLogEntry("CorvServiceControllerClientImpl::SubscribeState transaction type of ")
                              << static_cast<unsigned int>(transactionTypeId.size())
                              << " bytes does not fit a request");
        return 0;
    }
    // One job object goes into two lists. The job list serves sending and matching the daemon's
    // messages by request id; the subscription list lets UnsubscribeState find the job by request
    // or subscriber id. The state handlers do not erase the job after an answer, so later updates
    // with the same id still find it.
    const auto job = std::make_shared<CorvServiceControllerJob>(callback);
    job->SetRequestType(CorvServiceControllerJob::kSubscribeState);
    job->SetTransactionTypeId(transactionTypeId);
    job->SetSubscriberId(subscriberId);
    InsertJob(job);
    {
        std::lock_guard<ConnectorMutex> lock(mSubscriptionListMutex);
        mSubscriptionList.push_back(job);
    }
    Start();
    const unsigned int requestId = job->GetRequestId();
    LUMOLogging::LogDebug(LUMOLogEntry("CorvServiceControllerClientImpl::SubscribeState id ") << requestId);
    return requestId;
}

// Called with mSubscriptionListMutex held. It takes the subscription off the job list but leaves
// the subscription list to the caller, whose iterator stands on the entry.
void CorvServiceControllerClientImpl::CancelSubscription(const std::shared_ptr<CorvServiceControllerJob>& subscription,
                                                         unsigned int subscriberId, unsigned int requestId,
                                                         unsigned int& queued) {
    const unsigned int subscriptionId = subscription->GetRequestId();
    // Erased before the unsubscribe request is queued, so that a subscription not yet sent is not
    // sent after it. A state message still on its way then finds no job in DeliverAnswer and is
    // dropped.
    EraseJobById(subscriptionId);
    const auto job = std::make_shared<CorvServiceControllerJob>(nullptr);
    job->SetRequestType(CorvServiceControllerJob::kUnsubscribeState);
    // The unsubscribe request has an id of its own and names the subscription in its body. For
    // example, to end subscription 7 a job with id 12 is sent that carries 7; the daemon's answer
    // comes back with 12, and that job is then erased.
    job->SetUnsubscriberId(subscriptionId);
    InsertJob(job);
    LUMOLogging::LogDebug(LUMOLogEntry("CorvServiceControllerClientImpl::UnsubscribeState subscriberId ")
                          << subscriberId << " request " << requestId << " new id " << job->GetRequestId());
    ++queued;
}

// With subscriber id 0 the request id alone decides; with request id 0 all subscriptions of the
// subscriber end; with both given, both must match; with both 0 nothing happens. Take request 3
// and 4 of subscriber 1 and request 5 of subscriber 2: (0, 1) ends 3 and 4, (4, 0) ends 4, and (5,
// 1) ends none.
void CorvServiceControllerClientImpl::UnsubscribeState(unsigned int requestId, unsigned int subscriberId) {
    unsigned int queued = 0;
    std::vector<CorvServiceControllerJob*> ended;
    // Holds the jobs whose plain pointers are in ended, since by then they have been taken off
    // both lists and could otherwise be destroyed before Calls()->End has used the pointers.
    std::vector<std::shared_ptr<CorvServiceControllerJob>> endedJobs;
    std::function<void()> waitForRunningCalls;
    {
        std::lock_guard<ConnectorMutex> lock(mSubscriptionListMutex);
        // A request id selects a single subscription, so the walk stops at its first match. Only a
        // call with just a subscriber id goes through the whole list.
        const bool onlyOne = subscriberId == 0 || requestId != 0;
        for (auto it = mSubscriptionList.begin(); (requestId != 0 || subscriberId != 0) && it != mSubscriptionList.end();) {
            const std::shared_ptr<CorvServiceControllerJob> subscription = *it;
            const bool match = subscriberId == 0
                                   ? subscription->GetRequestId() == requestId
                                   : subscription->GetSubscriberId() == subscriberId &&
                                         (requestId == 0 || subscription->GetRequestId() == requestId);
            if (!match) {
                ++it;
                continue;
            }
            CancelSubscription(subscription, subscriberId, requestId, queued);
            ended.push_back(subscription.get());
            endedJobs.push_back(subscription);
            // erase returns the next entry, which is why the iterator is not advanced on this
            // path.
            it = mSubscriptionList.erase(it);
            if (onlyOne) {
                break;
            }
        }
        // The calls are ended while the list is still locked, but waiting for those already
        // running is only prepared here and done after the lock is released.
        if (!ended.empty()) {
            waitForRunningCalls = Calls()->End(ended);
        }
    }
    // Without a match there is nothing to send, so an unknown id does not start the threads or a
    // connection.
    if (queued > 0) {
        Start();
    }
    LUMOLogging::LogDebug(LUMOLogEntry("CorvServiceControllerClientImpl::UnsubscribeState inserted jobs ") << queued);
    // Once the caller holds no lock of the connector (the facade's read lock
    // included): a running call may wait for a thread that waits for one.
    if (waitForRunningCalls) {
        CallbackGate::WhenUnlocked(std::move(waitForRunningCalls));
    }
}

// ---------------------------------------------------------------------------
// Threads

void CorvServiceControllerClientImpl::Start() {
    {
        // Each request path comes through here, so repeated calls must be harmless. Testing for
        // running under the mutex keeps a late request from starting threads after the destructor
        // has taken the handles.
        std::lock_guard<ConnectorMutex> lock(mStartMutex);
        if (!IsRunning()) {
            return;
        }
        if (!mThreadsStarted.load()) {
            // A thread that could not be started is tried again by the next
            // request.
            try {
                // Each thread has its own test, so a retry starts only the missing one. If the
                // connection thread starts and the listener fails, mThreadsStarted stays false and
                // the next request leaves the first thread alone and tries just the listener.
                if (!mConnectionThread.joinable()) {
                    mConnectionThread = std::thread(&CorvServiceControllerClientImpl::MakeConnections, this);
                }
                if (!mListenerThread.joinable()) {
                    mListenerThread = std::thread(&CorvServiceControllerClientImpl::SocketListener, this);
                }
                mThreadsStarted.store(true);
            } catch (const std::system_error& error) {
                LUMOLogging::LogError(LUMOLogEntry("CorvServiceControllerClientImpl::Start cannot start a thread: ")
                                      << error.what());
            }
        }
    }
    if (GetConnectionStatus() != kConnected) {
        mConnectionWake.notify_all();
    }
}

void CorvServiceControllerClientImpl::EndBlockingWaits() {
    {
        // The flag is set under the mutex of the wait in the blocking GetInvocationUrl. A caller
        // there has either not tested yet and sees the flag, or is already asleep and gets the
        // wake-up. The client itself goes on running, and so do its threads.
        std::lock_guard<ConnectorMutex> lock(mBlockingWaitMutex);
        mEnding.store(true);
    }
    mConnectionUp.notify_all();
    EndBlockingJobWaits();
}

// The destructor calls this again after an explicit Stop, so each step has to bear being repeated.
// It neither joins the connection and listener threads nor closes the stream; the destructor does
// both.
void CorvServiceControllerClientImpl::Stop() {
    // Running goes false first, so that no thread acts on what the shutdown
    // below makes it see; the shutdown ends any wait on a daemon that has
    // stopped talking (connect answer, message body, a full send buffer), so
    // the processing thread can be joined at once.
    EndRunning();
    ShutdownStream();
    StopProcessingJobs();
    // These two wake-ups are sent without taking mConnectionStateMutex, which a connection attempt
    // holds until the daemon answers. The destructor takes it later and repeats them.
    mConnectionWake.notify_all();
    mListenerWake.notify_all();
    {
        // Taking and releasing the mutex is enough: a waiter that tested for running before
        // EndRunning is asleep by the time the mutex is free, so the wake-up below reaches it. The
        // same is done with mRetryMutex, where a lost wake-up would cost the rest of the pause.
        std::lock_guard<ConnectorMutex> lock(mBlockingWaitMutex);
    }
    mConnectionUp.notify_all();
    {
        std::lock_guard<ConnectorMutex> lock(mRetryMutex);
    }
    mRetryWake.notify_all();
}

// Gives out a copy so that the mutex is not held during a blocking poll, read or write.
// ShutdownStream needs this mutex to end just such a wait.
CorvServiceControllerClientImpl::Stream CorvServiceControllerClientImpl::CurrentStream() {
    std::lock_guard<ConnectorMutex> lock(mStreamMutex);
    return mDaemonStream;
}

void CorvServiceControllerClientImpl::ShutdownStream() {
    std::lock_guard<ConnectorMutex> lock(mStreamMutex);
    if (!mDaemonStream) {
        return;
    }
    // Under the stream mutex, like every close of the stream, so that the
    // descriptor cannot be closed and its number reused meanwhile.
    const int fd = mDaemonStream->GetSocketHandle();
    if (fd >= 0) {
        // A shutdown makes a blocked poll, read or write on the socket return but leaves the
        // descriptor valid. Threads still holding the stream can thus finish with it before
        // DisconnectStream closes it.
        shutdown(fd, SHUT_RDWR);
    }
}

// The caller must make sure that no thread is using the stream. In CreateConnection the socket
// mutex keeps the listener out and the connection-state mutex the senders; in the destructor the
// threads have been joined.
void CorvServiceControllerClientImpl::DisconnectStream() {
    std::lock_guard<ConnectorMutex> lock(mStreamMutex);
    if (mDaemonStream && mDaemonStream->IsOpen()) {
        mDaemonStream->Disconnect();
    }
}

// Each round makes at most one attempt. The connection-state mutex is held during the whole
// attempt, which keeps SendRequest from writing to a stream that is being replaced or is not yet
// accepted by the daemon.
void CorvServiceControllerClientImpl::MakeConnections() {
    LUMOLogging::LogDebug("CorvServiceControllerClientImpl::MakeConnections started");
    for (;;) {
        if (!IsRunning()) {
            LUMOLogging::LogDebug("CorvServiceControllerClientImpl::MakeConnections ended");
            return;
        }
        bool up = false;
        bool failed = false;
        {
            std::unique_lock<ConnectorMutex> lock(mConnectionStateMutex);
            mConnectionWake.wait(lock, [this] { return !IsRunning() || GetConnectionStatus() != kConnected; });
            if (IsRunning() && GetConnectionStatus() == kNotConnected) {
                // The exchange reads the flag and sets it, so an unanswered connection costs one
                // pause and not an endless row of them. The round after the loss finds false and
                // pauses; the next finds true and connects. A failed attempt leaves the flag true
                // and gets its pause from the last branch.
                if (!mConnectionAnswered.exchange(true)) {
                    // The last connection ended before the daemon answered a
                    // request on it: one that accepts (or answers the
                    // connect) and closes at once is not connected to again
                    // at full speed.
                    LUMOLogging::LogDebug(
                        "CorvServiceControllerClientImpl::MakeConnections: the last connection ended unanswered, "
                        "pausing");
                    failed = true;
                } else if (CreateConnection()) {
                    // Cleared before the status becomes connected. The listener may read an answer
                    // as soon as it sees that status, and clearing afterwards could wipe out the
                    // true it has set.
                    mConnectionAnswered.store(false);
                    ConnectionStatus(kConnected, kTakeJobListLock);
                    LUMOLogging::LogDebug("CorvServiceControllerClientImpl::MakeConnections: connection up now");
                    // Sent while the mutex of the listener's wait is held, so it cannot fall
                    // between the listener's test of the status and its sleep.
                    mListenerWake.notify_all();
                    up = true;
                } else {
                    LUMOLogging::LogDebug("CorvServiceControllerClientImpl::MakeConnections: connection setup FAILED");
                    failed = true;
                }
            }
        }
        if (up) {
            {
                // A blocking GetInvocationUrl tests the status under this mutex, but the status
                // was changed under another one. Passing through it closes the gap between that
                // test and the sleep.
                std::lock_guard<ConnectorMutex> lock(mBlockingWaitMutex);
            }
            mConnectionUp.notify_all();
            // Requests queued while the connection was down have had nobody to send them to; this
            // has the processing thread go through them now.
            WakeProcessing();
        }
        if (failed) {
            // The pause is taken with the connection-state mutex released, so senders and the
            // listener are not held up for its length.
            RetryWait();
        }
    }
}

void CorvServiceControllerClientImpl::RetryWait() {
    // Only the end of running cuts the pause short. A new request notifies mConnectionWake, not
    // mRetryWake, so it does not speed up the next attempt.
    std::unique_lock<ConnectorMutex> lock(mRetryMutex);
    mRetryWake.wait_until(lock, std::chrono::steady_clock::now() + kRetryInterval, [this] { return !IsRunning(); });
}

// Returns true only when the daemon has accepted the token. Called with the connection-state mutex
// held. After a failed handshake the stream stays in place, and the next attempt or the destructor
// closes it.
bool CorvServiceControllerClientImpl::CreateConnection() {
    // Shutting the old stream down ends a listener's wait on it, which then
    // releases the socket mutex; the stream is closed only after that, once
    // the listener is done with it.
    ShutdownStream();
    // Held to the end of the handshake, so that the connect answer is read here and not by the
    // listener.
    std::lock_guard<ConnectorMutex> socketLock(mSocketMutex);
    DisconnectStream();
    if (!IsRunning()) {
        return false;
    }
    const Stream stream = mConnector->EstablishConnection();
    {
        // Testing for running and storing the stream are one step under the stream mutex. Stop
        // ends running first and then shuts down the current stream, so either this test sees the
        // end or Stop finds the new stream; without that, a read of the connect answer could block
        // on after Stop.
        std::lock_guard<ConnectorMutex> lock(mStreamMutex);
        if (!IsRunning()) {
            // Stop has already shut down the stream it could see.
            if (stream) {
                stream->Disconnect();
            }
            return false;
        }
        mDaemonStream = stream;
    }
    if (!stream) {
        return false;
    }
    // The token is copied so that its mutex is free during the write, and UpdateWenk does not have
    // to wait for the daemon.
    std::string wenk;
    {
        std::lock_guard<ConnectorMutex> lock(mTokenMutex);
        wenk = mWenk;
    }
    // Such a token fails each attempt, one per retry interval, until UpdateWenk brings one that
    // fits.
    if (!Protocol::FitsShortString(wenk)) {
        LUMOLogging::LogError("CorvServiceControllerClientImpl::CreateConnection session identity token does not fit "
                              "the connect request");
        return false;
    }
    if (!mProtocol.WriteConnectReq(stream, wenk)) {
        return false;
    }
    // The connect answer has to be the first message on a new stream; any other id fails the
    // attempt.
    if (mProtocol.ReadMessageId(stream) != Protocol::kConnectResp) {
        return false;
    }
    Protocol::EStatusId status = Protocol::kNoStatus;
    return mProtocol.ReadConnectResp(stream, status) && status == Protocol::kSuccess;
}

// Must be called without the connection-state mutex, which is taken below. The value in lost is
// the generation of the link the caller was using, passed on so that the loss is counted against
// that link and not against a newer one.
void CorvServiceControllerClientImpl::ConnectionSetup(CurrentConnectionStatus status, ConnectionStatusLock lock,
                                                      std::optional<std::uint64_t> lost) {
    if (!IsRunning()) {
        // Stop shut the stream down; nobody is to be told about that.
        return;
    }
    ConnectionStatus(status, lock, lost);
    {
        // MakeConnections tests the status under this mutex before it sleeps. Passing through it
        // after the change makes sure that the wake-up is not lost.
        std::lock_guard<ConnectorMutex> stateLock(mConnectionStateMutex);
    }
    mConnectionWake.notify_all();
}

// Sleeps while there is no connection; otherwise waits for one message at a time, has it handled
// and reports a broken link. The stream and the link are read afresh in each round, so nothing is
// carried over from one connection to the next.
void CorvServiceControllerClientImpl::SocketListener() {
    LUMOLogging::LogDebug("CorvServiceControllerClientImpl::SocketListener started");
    for (;;) {
        if (!IsRunning()) {
            LUMOLogging::LogDebug("CorvServiceControllerClientImpl::SocketListener stopped");
            return;
        }
        if (GetConnectionStatus() != kConnected) {
            LUMOLogging::LogDebug("CorvServiceControllerClientImpl::SocketListener sleeping");
            std::unique_lock<ConnectorMutex> lock(mConnectionStateMutex);
            mListenerWake.wait(lock, [this] { return !IsRunning() || GetConnectionStatus() == kConnected; });
            continue;
        }
        bool broken = false;
        std::uint64_t readOn = 0;
        {
            std::unique_lock<ConnectorMutex> socketLock(mSocketMutex);
            const Stream stream = CurrentStream();
            // The poll has no time limit and runs with the socket mutex held, so a silent daemon
            // keeps the mutex taken. CreateConnection therefore shuts the stream down before it
            // asks for this mutex. A missing stream counts as a failed poll.
            const int polled = stream ? stream->Poll(-1) : -1;
            // The link taken whole, its generation and whether it is
            // connected in one read: a loss decided from here on counts the
            // generation up, and what is read here is then dropped rather
            // than told after the loss; one decided before shows as "not
            // connected", and nothing is read on the lost stream.
            const SubscriberCalls::LinkState link = Calls()->CurrentLink();
            readOn = link.generation;
            // A connection attempt replaces the stream only after the status
            // left "connected"; then this wait belonged to the old one.
            if (IsRunning() && link.connected && stream == CurrentStream()) {
                if (polled > 0) {
                    const std::uint8_t id = mProtocol.ReadMessageId(stream);
                    LUMOLogging::LogDebug(LUMOLogEntry("CorvServiceControllerClientImpl::SocketListener id ") << id);
                    // The handler releases the socket mutex before it delivers, so the lock may be
                    // open on return; the unique_lock copes with both states at the end of the
                    // block.
                    broken = !DispatchMessage(id, stream, link.generation, socketLock);
                } else {
                    LUMOLogging::LogDebug("Failed to read from socket.");
                    broken = true;
                }
            }
        }
        // Reported with no lock of the listener held: the report takes the
        // job-list mutex, and a connection attempt needs the socket mutex.
        if (broken) {
            // An optional hook, called between finding the loss and reporting it; nothing happens
            // when it is not set.
            if (mLossFound) {
                mLossFound();
            }
            ConnectionSetup(kNotConnected, kTakeJobListLock, readOn);
        }
    }
}

// Returns false when the stream can no longer be read on, which ends the connection. The socket
// mutex comes in locked. The unsubscribe handler gets no link, because it completes its job
// without comparing generations.
bool CorvServiceControllerClientImpl::DispatchMessage(std::uint8_t id, const Stream& stream, std::uint64_t link,
                                                      std::unique_lock<ConnectorMutex>& socketLock) {
    switch (id) {
        case Protocol::kGetInvocationUrlResp:
            return HandleGetInvocationUrlResp(stream, link, socketLock);
        case Protocol::kConnectionStateResp:
            return HandleConnectionStateResp(stream, link, socketLock);
        case Protocol::kActivationStateResp:
            return HandleActivationStateResp(stream, link, socketLock);
        case Protocol::kUnsubscribeStateResp:
            return HandleUnsubscribeStateResp(stream, socketLock);
        case Protocol::kConnectionStateToOrnal:
            return HandleConnectionStateToOrnal(stream, link, socketLock);
        default:
            // The length of an unknown message is not known here, so the start of the next one
            // could not be found and the connection has to go.
            LUMOLogging::LogDebug("Failed to read from socket.");
            return false;
    }
}

// ---------------------------------------------------------------------------
// Senders (processing thread, no lock of the job manager held). A write the
// daemon takes no byte of for a request's time-out fails (see the stream's
// write time-out) and ends the connection.

template <typename Write>
void CorvServiceControllerClientImpl::SendRequest(const std::shared_ptr<CorvServiceControllerJob>& job,
                                                  const char* sentText, Write write) {
    // The job manager took the job as sent already: a connection loss from
    // here on sets it back, to be sent again on the next connection.
    // A connection attempt holds the connection-state mutex for as long as
    // the daemon takes to answer the connect, which may be for good: while
    // the connection is down there is nothing to wait for, and the
    // processing thread must go on answering expired requests.
    std::unique_lock<ConnectorMutex> lock(mConnectionStateMutex, std::defer_lock);
    // Tries instead of blocking, with 1 ms between tries, so that a link lost meanwhile is
    // noticed. Returning without sending is no loss of the request, since the connection loss has
    // set the job back for a later walk.
    while (!lock.try_lock()) {
        if (GetConnectionStatus() != kConnected || !IsRunning()) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A loss meanwhile set the job back; the next walk sends it, on the
    // connection it was reset for.
    const SubscriberCalls::LinkState link = Calls()->CurrentLink();
    if (!link.connected || job->GetJobState() != CorvJob::kWaiting) {
        return;
    }
    // Written with the connection-state mutex held, so the stream cannot be replaced halfway
    // through a request.
    if (write(CurrentStream())) {
        LUMOLogging::LogDebug(LUMOLogEntry(sentText) << job->GetRequestId());
        return;
    }
    // Released first because ConnectionSetup takes the same mutex. The generation read before the
    // write tells it which link failed.
    lock.unlock();
    ConnectionSetup(kNotConnected, kTakeJobListLock, link.generation);
}

void CorvServiceControllerClientImpl::ProcessNewJob(std::shared_ptr<CorvServiceControllerJob> job) {
    LUMOLogging::LogDebug(LUMOLogEntry("CorvServiceControllerClientImpl::ProcessNewJob id ") << job->GetRequestId());
    switch (job->GetRequestType()) {
        case CorvServiceControllerJob::kSubscribeState:
            ProcessSubscribeState(job);
            break;
        case CorvServiceControllerJob::kUnsubscribeState:
            ProcessUnSubscribeState(job);
            break;
        case CorvServiceControllerJob::kGetInvocationUrl:
            ProcessGetInvocationUrl(job);
            break;
        default:
            // A job of an unknown type is only logged: nothing is sent for it and it is not
            // completed here.
            LUMOLogging::LogError("CorvServiceControllerClientImpl::ProcessNewJob, not correct job type");
            break;
    }
}

// Serves blocking and non-blocking requests alike. The blocking call has tested the length before,
// so the test below matters for the non-blocking one.
void CorvServiceControllerClientImpl::ProcessGetInvocationUrl(const std::shared_ptr<CorvServiceControllerJob>& job) {
    const unsigned int requestId = job->GetRequestId();
    const std::string oid = job->GetOperationTypeId();
    LUMOLogging::LogDebug(LUMOLogEntry("CorvServiceControllerClientImpl::ProcessGetInvocationUrl ")
                          << requestId << " " << oid);
    if (!Protocol::FitsShortString(oid)) {
        // Never sendable: answered now instead of breaking the connection.
        LUMOLogging::LogError(LUMOLogEntry("CorvServiceControllerClientImpl::ProcessGetInvocationUrl OID of ")
                              << static_cast<unsigned int>(oid.size()) << " bytes does not fit a request");
        job->CompleteJob(UrlResult(sc_status::kUnavailable, oid, std::string()));
        return;
    }
    // The lambdas given to SendRequest may capture locals by reference because they are called
    // before it returns, and at most once.
    SendRequest(job, "CorvServiceControllerClientImpl::ProcessGetInvocationUrl request sent. request id: ",
                [&](const Stream& stream) { return mProtocol.WriteGetInvocationUrlReq(stream, requestId, oid); });
}

// The job's own request id goes out with the request, and each state message that follows is
// matched to the subscription by that id.
void CorvServiceControllerClientImpl::ProcessSubscribeState(const std::shared_ptr<CorvServiceControllerJob>& job) {
    LUMOLogging::LogDebug("CorvServiceControllerClientImpl::ProcessSubscribeState");
    SendRequest(job, "subscribe state request sent. request id: ", [&](const Stream& stream) {
        return mProtocol.WriteSubscribeStateReq(stream, job->GetRequestId(), job->GetTransactionTypeId());
    });
}

void CorvServiceControllerClientImpl::ProcessUnSubscribeState(const std::shared_ptr<CorvServiceControllerJob>& job) {
    const unsigned int requestId = job->GetRequestId();
    LUMOLogging::LogDebug(LUMOLogEntry("CorvServiceControllerClientImpl::ProcessUnSubscribeState id new ")
                          << requestId << " unsubscriberId " << job->GetUnsubscriberId());
    SendRequest(job, "unsubscribe state request sent. request id: ", [&](const Stream& stream) {
        return mProtocol.WriteUnsubscribeStateReq(stream, requestId, job->GetUnsubscriberId());
    });
}

// Gives the status also used for a missing connection or an oid that does not fit. The job is
// completed without a link generation, since a time-out must be told whether or not there is a
// connection.
void CorvServiceControllerClientImpl::ProcessExpiredJob(std::shared_ptr<CorvServiceControllerJob> job) {
    LUMOLogging::LogDebug("CorvServiceControllerClientImpl::ProcessExpiredJob");
    job->CompleteJob(UrlResult(sc_status::kUnavailable, job->GetOperationTypeId(), std::string()));
}

// ---------------------------------------------------------------------------
// Readers (listener thread). Each reads its body under the socket mutex,
// releases it, and then delivers.

template <typename Deliver>
bool CorvServiceControllerClientImpl::DeliverAnswer(const char* handler, bool read, std::uint32_t requestId,
                                                    CorvServiceControllerJob::JobType answers,
                                                    std::unique_lock<ConnectorMutex>& socketLock, Deliver deliver) {
    // Released before the job is completed, because a callback may take its time and a connection
    // attempt needs this mutex.
    socketLock.unlock();
    LUMOLogging::LogDebug(LUMOLogEntry(handler) << " status " << AsNumber(read) << " id " << requestId);
    if (!read) {
        return false;
    }
    // Any answer read in full counts, even one whose job is gone. It shows that the daemon is
    // serving this connection, so the next loss is followed by an attempt without the pause.
    mConnectionAnswered.store(true);
    const auto job = GetJob(requestId);
    // Normal when a request has timed out or a subscription has ended while the answer was on its
    // way. The message was read to its end, so the stream is still usable and true is returned.
    if (!job) {
        LUMOLogging::LogDebug(LUMOLogEntry("No job found for requestId: ") << requestId);
        return true;
    }
    // The id alone does not make it the job's answer: an answer of another
    // kind would end the wrong job or reach the wrong callback. The request
    // keeps waiting for its own answer or its time-out.
    if (job->GetRequestType() != answers) {
        LUMOLogging::LogWarning(LUMOLogEntry(handler) << " answer for request id " << requestId
                                                      << " does not fit its request of type "
                                                      << static_cast<unsigned int>(job->GetRequestType())
                                                      << ", dropped");
        return true;
    }
    deliver(job);
    return true;
}

template <typename Update>
Update CorvServiceControllerClientImpl::StateUpdate(CorvServiceControllerJob& job, Protocol::EStatusId status,
                                                    std::uint32_t requestId, const std::string& transactionTypeId) {
    // Told only if it is still the session status when the call starts.
    const SCSessionStatus read = GetSCSessionStatus();
    // An optional hook between reading the session status and handing it to the job; it is skipped
    // when not set.
    if (mStateAnswerRead) {
        mStateAnswerRead();
    }
    job.InitialSCSessionStatus(read);
    Update update;
    update.status = GetResultValueFromProtocolStatusValue(status);
    update.requestId = requestId;
    // Taken from the job because the daemon's message does not carry it; the other fields come
    // from the message.
    update.subscriberId = job.GetSubscriberId();
    update.transactionTypeId = transactionTypeId;
    return update;
}

bool CorvServiceControllerClientImpl::HandleGetInvocationUrlResp(const Stream& stream, std::uint64_t link,
                                                                 std::unique_lock<ConnectorMutex>& socketLock) {
    std::uint32_t requestId = 0;
    Protocol::EStatusId status = Protocol::kNoStatus;
    std::string oid;
    std::string url;
    const bool read = mProtocol.ReadGetInvocationUrlResp(stream, requestId, status, oid, url);
    return DeliverAnswer("CorvServiceControllerClientImpl::HandleGetInvocationUrlResp", read, requestId,
                         CorvServiceControllerJob::kGetInvocationUrl, socketLock,
                         [&](const std::shared_ptr<CorvServiceControllerJob>& job) {
                             // Dropped when read on a lost link: the request
                             // stays, to be sent again or to expire.
                             if (job->CompleteJob(UrlResult(GetResultValueFromProtocolStatusValue(status), oid, url),
                                                  link) &&
                                 job->GetCallback() != nullptr && IsRunning()) {
                                 // Reached only for a completed request with a callback. One
                                 // without a callback still has a waiter in the blocking
                                 // GetInvocationUrl, which removes the job itself.
                                 EraseJobByOperationtypeId(oid, requestId);
                             }
                         });
}

// The job stays in the list after the update, so the daemon can send further states for the same
// subscription.
bool CorvServiceControllerClientImpl::HandleConnectionStateResp(const Stream& stream, std::uint64_t link,
                                                                std::unique_lock<ConnectorMutex>& socketLock) {
    std::uint32_t requestId = 0;
    Protocol::EStatusId status = Protocol::kNoStatus;
    std::string transactionTypeId;
    // An answer without success carries no state: it counts as state 1.
    Protocol::EConnectionState state = Protocol::kConnectionState1;
    const bool read = mProtocol.ReadConnectionStateResp(stream, requestId, status, transactionTypeId, state);
    return DeliverAnswer("CorvServiceControllerClientImpl::HandleConnectionStateResp", read, requestId,
                         CorvServiceControllerJob::kSubscribeState, socketLock,
                         [&](const std::shared_ptr<CorvServiceControllerJob>& job) {
                             auto update = StateUpdate<CorvServiceControllerCallbackIf::SCConnectionStateUpdate>(
                                 *job, status, requestId, transactionTypeId);
                             // For example, an answer with kFailure5 and no state reaches the
                             // program as kDaemonStatus5 together with kSCConnectionOther.
                             update.connectionState = GetConnectionStateFromProtocolStateValue(state);
                             job->CompleteJob(update, link);
                         });
}

bool CorvServiceControllerClientImpl::HandleActivationStateResp(const Stream& stream, std::uint64_t link,
                                                                std::unique_lock<ConnectorMutex>& socketLock) {
    std::uint32_t requestId = 0;
    Protocol::EStatusId status = Protocol::kNoStatus;
    std::string transactionTypeId;
    std::vector<Protocol::SActivationState> items;
    const bool read = mProtocol.ReadActivationStateResp(stream, requestId, status, transactionTypeId, items);
    return DeliverAnswer("CorvServiceControllerClientImpl::HandleActivationStateResp", read, requestId,
                         CorvServiceControllerJob::kSubscribeState, socketLock,
                         [&](const std::shared_ptr<CorvServiceControllerJob>& job) {
                             auto update = StateUpdate<CorvServiceControllerCallbackIf::SCActivationStateUpdate>(
                                 *job, status, requestId, transactionTypeId);
                             // The order of the items is kept, and an empty list gives an update
                             // without reasons. An item with kDisabledReason3 arrives as reason 2
                             // with its detail unchanged, and an unknown one as reason 3.
                             for (const Protocol::SActivationState& item : items) {
                                 CorvServiceControllerCallbackIf::SCDisabledReasonInfo info;
                                 info.reason = GetDisabledReasonFromProtocolStateItem(item.activationState);
                                 info.detail = item.detail;
                                 update.disabledReasons.push_back(info);
                             }
                             job->CompleteJob(update, link);
                         });
}

// The request has no callback, so its answer only serves to finish and remove the job. The status
// is not looked at, as the subscription itself left both lists when the request was queued.
bool CorvServiceControllerClientImpl::HandleUnsubscribeStateResp(const Stream& stream,
                                                                 std::unique_lock<ConnectorMutex>& socketLock) {
    std::uint32_t requestId = 0;
    Protocol::EStatusId status = Protocol::kNoStatus;
    const bool read = mProtocol.ReadUnsubscribeStateResp(stream, requestId, status);
    return DeliverAnswer("CorvServiceControllerClientImpl::HandleUnsubscribeStateResp", read, requestId,
                         CorvServiceControllerJob::kUnsubscribeState, socketLock,
                         [&](const std::shared_ptr<CorvServiceControllerJob>& job) {
                             job->Complete();
                             // This is the id of the unsubscribe request, not that of the
                             // subscription it ended.
                             EraseJobById(requestId);
                         });
}

// This message carries no request id and belongs to no job, so it does not go through
// DeliverAnswer and does not mark the connection as answered. The socket mutex is released here
// for the same reason as there.
bool CorvServiceControllerClientImpl::HandleConnectionStateToOrnal(const Stream& stream, std::uint64_t link,
                                                                   std::unique_lock<ConnectorMutex>& socketLock) {
    bool flag = false;
    const bool read = mProtocol.ReadConnectionStateToOrnal(stream, flag);
    socketLock.unlock();
    if (!read) {
        return false;
    }
    // The generation goes along so that the state can be tied to the connection it was read on.
    UpdateOrnalConnectionState(flag, link);
    return true;
}

}  // namespace corvane
