#ifndef CORVANE_CORVTOKENIMPL_H
#define CORVANE_CORVTOKENIMPL_H

#include "corvane/CorvTokenClientIf.h"
#include "corvane/CallbackGate.h"
#include "corvane/CorvTokenSocketJob.h"
#include "svnd_zeph/SvndProtocol.h"
#include "utils/UniqueId.h"
#include "zoltry_socket/StreamCommunicatorIf.h"
#include "zoltry_socket/UnixStreamClientConnector.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane {

// The token part of a connector session. Every request becomes a job with a
// 25 s deadline; three threads, owned here and started with the first
// request, send the jobs (sender), read the answers and deliver them
// (listener) and expire jobs that got none (state checker). Jobs cut off by
// a broken connection are sent again, with their numbers, after the client
// has reconnected.
//
// Any thread except the connector's callback threads may call it; the
// blocking forms block their caller for up to 25 s. Callbacks run on the
// listener and state-checker threads with no lock of the client held. A
// write to the daemon that moves no byte for 25 s fails and ends the
// connection; no write is made with the job-list mutex held. The
// destructor joins all threads and returns promptly also while the daemon
// stalls in the middle of a message.
//
// Lock order: session-token mutex and job-list mutex are never nested;
// socket mutex before job-list mutex (listener's failure path), socket mutex
// before poll mutex (connecting); the sender takes the job-list mutex to
// pick a job and the socket mutex, alone, to send it. mStreamMutex is
// innermost and held briefly.
class CorvTokenImpl : public CorvTokenClientIf {
public:
    static constexpr int kOpenAttempts = 15;
    static constexpr std::size_t kMaxOidSize = svnd_zeph::SvndProtocol::kMaxShortText;

    // An empty session identity token leaves the client disabled for good.
    explicit CorvTokenImpl(std::string wenk);
    ~CorvTokenImpl() override;
    CorvTokenImpl(const CorvTokenImpl&) = delete;
    CorvTokenImpl& operator=(const CorvTokenImpl&) = delete;

    void UpdateWenk(std::string wenk) override;
    CorvTokenResult GetToken(const std::string& oid) override;
    bool GetToken(const std::string& oid, CorvTokenCallbackIf* callback) override;
    bool RejectToken(const std::string& oid, std::string& token) override;
    PersonalizedTokenResult GetPersonalizedToken(const std::string& oid, const std::string& ssoId) override;
    bool GetPersonalizedToken(const std::string& oid, const std::string& ssoId,
                              CorvPersonalizedTokenCallbackIf* callback) override;
    bool RejectPersonalizedToken(const std::string& oid, const std::string& ssoId, std::string& token) override;
    bool IsAuthenticated() override;
    // Blocking requests in progress, and those made from now on, return
    // their time-out status at once (the connector is stopping).
    void EndBlockingWaits();

private:
    using Job = std::shared_ptr<CorvTokenSocketJob>;
    using Message = svnd_zeph::SvndProtocol::SvndProtocolMessage;

    enum ConnectionState : int {
        kIdle = 0,       // no request yet, or stopped
        kConnecting = 1, // started, or the last send or read failed
        kSent = 2,       // the last send succeeded
    };

    bool Accepts(const std::string& oid) const;
    // Completes the job's message and queues it; false (nothing queued) when
    // a text does not fit the protocol or no message number is free.
    bool PrepareJob(const std::string& oid, svnd_zeph::SvndProtocol::EMsgId messageId, const Job& job);
    void StartThreads();
    void SocketSender();
    void SocketListener();
    void SocketStateChecker();
    bool JobAvailableOrProcessingHasToEnd();
    // Sends the job's message (a copy taken under the job-list mutex);
    // false when the connection is to be taken as broken. Called with no
    // lock held.
    bool SendJobMessage(const Job& job, const Message& message);
    bool SocketIsOpen(bool force);
    bool SocketOpenRetry();
    // The pause between connection attempts; ends early at stop.
    void RetryPause();
    bool OpenConnection();
    void CloseConnection();
    void ShutdownCurrentStream();
    bool HandleResponse(svnd_zeph::SvndProtocol::EMessageStatus messageStatus, const Message& message);
    bool HandleResponseLocked(svnd_zeph::SvndProtocol::EMessageStatus messageStatus, const Message& message,
                              std::function<void()>& delivery);
    // The callback call that reports a finished job, or nothing for a job
    // without callback. Job list locked.
    static std::function<void()> ResultDelivery(const Job& job);
    void SetJobReady(const Job& job);
    void RequeueUnfinishedJobs();
    void RemoveJob(const Job& job);
    void WaitForJobTobeReady(const Job& job, CorvTokenResult& result);
    void WaitForPATokenReady(const Job& job, PersonalizedTokenResult& result);
    std::shared_ptr<zoltry_socket::StreamCommunicatorIf> CurrentStream();
    std::shared_ptr<svnd_zeph::SvndProtocol> CurrentProtocol();

    std::atomic<int> mConnectionState{kIdle};
    std::atomic<bool> mRunning{false};
    std::atomic<bool> mEnding{false};  // blocking requests return their time-out at once
    std::atomic<bool> mStopping{false};
    // Whether the daemon answered anything on the current connection; one
    // that ends unanswered is made again only after the retry pause.
    std::atomic<bool> mConnectionAnswered{true};
    utils::UniqueId<unsigned short> mRequestIds;
    std::string mWenk;  // guarded by mSessionTokenMutex
    bool mEnabled;      // fixed at construction
    bool mJobAvailable = false;  // guarded by mJobListMutex
    std::thread mSender;
    std::thread mListener;
    std::thread mStateChecker;
    ConnectorMutex mSocketMutex{"CorvTokenImpl::mSocketMutex"};       // sending, receiving one message, reconnecting
    ConnectorMutex mPollMutex{"CorvTokenImpl::mPollMutex"};         // the listener's wait for data, and the connect
    ConnectorMutex mJobListMutex{"CorvTokenImpl::mJobListMutex"};      // mJobs, mCurrentJob, mJobAvailable, starting the threads
    ConnectorMutex mSessionTokenMutex{"CorvTokenImpl::mSessionTokenMutex"}; // mWenk
    ConnectorMutex mRetryMutex{"CorvTokenImpl::mRetryMutex"};        // the pause between reconnect attempts
    std::condition_variable_any mJobsCondition;
    std::condition_variable_any mCheckerCondition;
    std::condition_variable_any mRetryCondition;
    Job mCurrentJob;
    std::vector<Job> mJobs;  // in order of creation
    std::shared_ptr<zoltry_socket::UnixStreamClientConnector> mConnector;
    // Replaced only with the socket and poll mutexes held; mStreamMutex makes
    // the pointers themselves safe to copy from any thread (the destructor
    // shuts the stream down without waiting for the socket mutex) and keeps a
    // stream from being closed while it is being shut down.
    std::shared_ptr<zoltry_socket::StreamCommunicatorIf> mStream;
    std::shared_ptr<svnd_zeph::SvndProtocol> mProtocol;
    ConnectorMutex mStreamMutex{"CorvTokenImpl::mStreamMutex"};
};

}  // namespace corvane

#endif
