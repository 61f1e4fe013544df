#ifndef CORVANE_CORVSERVICECONTROLLERCLIENTIMPL_H
#define CORVANE_CORVSERVICECONTROLLERCLIENTIMPL_H

#include "corvane/CorvServiceControllerClientIf.h"
#include "corvane/CallbackGate.h"
#include "corvane/CorvServiceControllerJob.h"
#include "corvane/JobManager.h"
#include "sc_zeph/ServiceControllerProtocol.h"
#include "zoltry_socket/StreamClientConnectorIf.h"
#include "zoltry_socket/StreamCommunicatorIf.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane {

// Client of the service-controller daemon. It connects lazily at the first
// request, authenticates the connection with the session identity token,
// keeps it up (at once after a loss, after a second when the daemon had
// answered no request on the lost connection, then once a second), sends requests only from the job
// manager's processing thread with no job-list lock held (a write that
// moves no byte for 10 s ends the connection), reads every answer and
// state push on its listener thread, and sends open subscriptions again
// after each reconnect.
//
// Owns the connection and listener threads (started by the first request)
// and, through its base, the processing thread; all three deliver callbacks
// and are marked as connector callback threads. Stop (from any thread that
// is not one of them) ends all of it for good and returns promptly, also
// while the daemon stalls; the destructor joins the threads.
//
// Lock order: subscription-list mutex, job-list mutex, connection-state
// mutex, socket mutex, stream mutex, protocol write mutex; the job manager's
// status mutex comes after the job-list and connection-state mutexes; a
// job's own mutexes after the subscription-list and job-list mutexes; the
// SubscriberCalls mutex last of all; the token, start, blocking-wait and
// retry mutexes hold no other. UnsubscribeState waits for a running call of
// an ended subscription's callback only once the caller holds no lock. The listener
// holds the socket mutex only while it waits for and reads one message; it
// delivers the message and reports a broken connection after releasing it.
class CorvServiceControllerClientImpl : public CorvServiceControllerClientIf, public JobManager {
public:
    CorvServiceControllerClientImpl(std::shared_ptr<zoltry_socket::StreamClientConnectorIf> connector,
                                    const std::string& wenk);
    ~CorvServiceControllerClientImpl() override;

    void UpdateWenk(const std::string& wenk) override;
    SCUrlResult GetInvocationUrl(const std::string& oid) override;
    bool GetInvocationUrl(const std::string& oid, CorvServiceControllerCallbackIf* callback) override;
    unsigned int SubscribeState(const std::string& transactionTypeId, CorvServiceControllerCallbackIf* callback,
                                unsigned int subscriberId) override;
    void UnsubscribeState(unsigned int requestId, unsigned int subscriberId) override;
    SCSessionStatus GetSCSessionStatus() override;
    bool IsAuthenticated() override;
    void Stop() override;
    void EndBlockingWaits() override;

    // Test seam: runs on the listener once it has read a subscription's state
    // answer, with the session status and the link, and before it makes the
    // calls; a test holds the listener there to put a change in between. Set
    // before the first request.
    void SetStateAnswerReadHook(std::function<void()> hook) { mStateAnswerRead = std::move(hook); }
    // Test seam: runs on the listener once it found its link broken, with no
    // lock held, before it reports the loss; a test decides the loss and
    // brings the next link up there, to show the late report is dropped. Set
    // before the first request.
    void SetLossFoundHook(std::function<void()> hook) { mLossFound = std::move(hook); }

    void ProcessNewJob(std::shared_ptr<CorvServiceControllerJob> job) override;
    void ProcessExpiredJob(std::shared_ptr<CorvServiceControllerJob> job) override;

    std::uint8_t GetResultValueFromProtocolStatusValue(sc_zeph::ServiceControllerProtocol::EStatusId status) const;
    CorvServiceControllerCallbackIf::SCConnectionState GetConnectionStateFromProtocolStateValue(
        sc_zeph::ServiceControllerProtocol::EConnectionState state) const;
    std::uint8_t GetDisabledReasonFromProtocolStateItem(
        sc_zeph::ServiceControllerProtocol::EActivationState item) const;

private:
    using Protocol = sc_zeph::ServiceControllerProtocol;
    using Stream = std::shared_ptr<zoltry_socket::StreamCommunicatorIf>;

    void Start();
    void MakeConnections();
    void RetryWait();
    void SocketListener();
    // Called with the connection-state mutex held.
    bool CreateConnection();
    void ConnectionSetup(CurrentConnectionStatus status, ConnectionStatusLock lock,
                         std::optional<std::uint64_t> lost = std::nullopt);

    void ProcessGetInvocationUrl(const std::shared_ptr<CorvServiceControllerJob>& job);
    void ProcessSubscribeState(const std::shared_ptr<CorvServiceControllerJob>& job);
    void ProcessUnSubscribeState(const std::shared_ptr<CorvServiceControllerJob>& job);
    // Sends a job's request through write(stream) while connected; a sent
    // request waits for its answer (sentText and the request id are logged),
    // a failed send takes the connection as broken.
    template <typename Write>
    void SendRequest(const std::shared_ptr<CorvServiceControllerJob>& job, const char* sentText, Write write);

    // Reads and delivers the message whose id was read; false when the
    // connection is to be taken as broken.
    // link is the generation of the link it was read on (SubscriberCalls::Link()).
    bool DispatchMessage(std::uint8_t id, const Stream& stream, std::uint64_t link,
                         std::unique_lock<ConnectorMutex>& socketLock);
    // Each reads its message body under the socket mutex, releases it and
    // delivers; false when the body was not read whole. A state read is not
    // delivered once its link is lost.
    bool HandleGetInvocationUrlResp(const Stream& stream, std::uint64_t link,
                                    std::unique_lock<ConnectorMutex>& socketLock);
    bool HandleConnectionStateResp(const Stream& stream, std::uint64_t link,
                                   std::unique_lock<ConnectorMutex>& socketLock);
    bool HandleActivationStateResp(const Stream& stream, std::uint64_t link,
                                   std::unique_lock<ConnectorMutex>& socketLock);
    bool HandleUnsubscribeStateResp(const Stream& stream, std::unique_lock<ConnectorMutex>& socketLock);
    bool HandleConnectionStateToOrnal(const Stream& stream, std::uint64_t link,
                                      std::unique_lock<ConnectorMutex>& socketLock);
    // The common end of the handlers of answers to requests: releases the
    // socket mutex, logs the read, and hands the job the answer belongs to,
    // if it is still there, to deliver; false when the body was not read.
    // An answer whose kind does not fit the request of the job with its id
    // (answers: the request type it belongs to) is dropped with a log line.
    template <typename Deliver>
    bool DeliverAnswer(const char* handler, bool read, std::uint32_t requestId,
                       CorvServiceControllerJob::JobType answers, std::unique_lock<ConnectorMutex>& socketLock,
                       Deliver deliver);
    // The fields every state update of a subscription carries; the job
    // first learns the session status, so that it can report it before the
    // update.
    template <typename Update>
    Update StateUpdate(CorvServiceControllerJob& job, Protocol::EStatusId status, std::uint32_t requestId,
                       const std::string& transactionTypeId);

    Stream CurrentStream();
    // Wakes every thread waiting on the current stream (reads, the poll, a
    // blocked send) without closing it: a close is only safe once those
    // threads are done with it.
    void ShutdownStream();
    void DisconnectStream();
    void CancelSubscription(const std::shared_ptr<CorvServiceControllerJob>& subscription,
                            unsigned int subscriberId, unsigned int requestId, unsigned int& queued);

    std::shared_ptr<zoltry_socket::StreamClientConnectorIf> mConnector;
    std::string mWenk;  // guarded by mTokenMutex
    Stream mDaemonStream;  // guarded by mStreamMutex; replaced at each attempt
    Protocol mProtocol;
    std::thread mListenerThread;
    std::thread mConnectionThread;
    std::atomic<bool> mThreadsStarted{false};
    // Whether the daemon answered a request on the current connection (the
    // connect answer and pushed states do not count); one that ends without
    // is made again only after the retry pause.
    std::atomic<bool> mConnectionAnswered{true};

    ConnectorMutex mConnectionStateMutex{"CorvServiceControllerClientImpl::mConnectionStateMutex"};  // connection attempts, sends, and the two threads' sleeps
    ConnectorMutex mSocketMutex{"CorvServiceControllerClientImpl::mSocketMutex"};           // the listener's read of one message; a connection attempt
    ConnectorMutex mSubscriptionListMutex{"CorvServiceControllerClientImpl::mSubscriptionListMutex"};
    ConnectorMutex mStartMutex{"CorvServiceControllerClientImpl::mStartMutex"};
    ConnectorMutex mBlockingWaitMutex{"CorvServiceControllerClientImpl::mBlockingWaitMutex"};
    std::atomic<bool> mEnding{false};  // set under mBlockingWaitMutex: blocking requests end at once
    ConnectorMutex mTokenMutex{"CorvServiceControllerClientImpl::mTokenMutex"};
    ConnectorMutex mRetryMutex{"CorvServiceControllerClientImpl::mRetryMutex"};
    // Innermost: the pointer to the current stream, and every shutdown and
    // close of it, so that Stop can reach a stream on which another thread
    // is blocked.
    ConnectorMutex mStreamMutex{"CorvServiceControllerClientImpl::mStreamMutex"};
    std::condition_variable_any mListenerWake;    // with mConnectionStateMutex
    std::condition_variable_any mConnectionWake;  // with mConnectionStateMutex
    std::condition_variable_any mConnectionUp;    // with mBlockingWaitMutex
    std::condition_variable_any mRetryWake;       // with mRetryMutex

    std::vector<std::shared_ptr<CorvServiceControllerJob>> mSubscriptionList;  // guarded by mSubscriptionListMutex
    std::function<void()> mStateAnswerRead;  // set before the listener starts
    std::function<void()> mLossFound;        // set before the listener starts
};

}  // namespace corvane

#endif
