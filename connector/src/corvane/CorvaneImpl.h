#ifndef CORVANE_CORVANEIMPL_H
#define CORVANE_CORVANEIMPL_H

#include "corvane/Corvane.h"
#include "corvane/CallbackGate.h"
#include "wenra/WenraClient.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane {

class CorvPubSubImpl;
class CorvServiceControllerImpl;
class CorvSocketImpl;
class CorvTokenImpl;

// The connector session behind the Corvane facade. Obtains the session
// identity token on a start thread of its own, reports the session status,
// creates the service parts on first use and routes every call to them.
// Calls made on the connector's own callback threads are refused.
//
// Threads: program threads (through the facade), the start thread
// (HandleStart) and the identity-token client's monitoring thread
// (WenraClientError). The start and monitoring threads are marked as
// connector callback threads; the session callback runs with no lock held.
//
// Lock order: mStartMutex before mStatusMutex; a part mutex
// (mServiceControllerMutex, mTokenMutex, mPubSubMutex, then
// mPubSubPartMutex) before mStatusMutex; the part mutexes are never held
// together with mStartMutex: HandleStart hands the token to the parts
// between its two mStartMutex steps. No lock is held while a thread is
// joined or the identity-token client is destroyed.
class CorvaneImpl : public wenra::WenraClientCallbackIf {
public:
    CorvaneImpl(CorvSessionCallbackIf* session, CorvPubSubCallbackIf* pubSub, CorvPubSubCallbackV2If* pubSubV2);
    ~CorvaneImpl() override;
    CorvaneImpl(const CorvaneImpl&) = delete;
    CorvaneImpl& operator=(const CorvaneImpl&) = delete;

    SessionStatus Start();
    SessionStatus StartFor(const std::string& name, const Alias& alias);
    // When the identity differs from the one started last: ends the start
    // loop, drops the session and reports it idle. StartFor does this first.
    void ChangeIdentity(const std::string& name, const Alias& alias);
    SessionStatus Stop();
    SessionStatus GetSessionStatus() const;

    SCSessionStatus GetSCSessionStatus();
    SCUrlResult GetInvocationUrl(std::string oid);
    bool GetInvocationUrl(std::string oid, CorvServiceControllerCallbackIf* callback);
    std::uint32_t SubscribeState(std::string transactionTypeId, CorvServiceControllerCallbackIf* callback,
                                 std::uint32_t subscriberId);
    void UnsubscribeState(std::uint32_t requestId, std::uint32_t subscriberId);

    CorvTokenResult GetToken(const std::string& oid);
    bool GetToken(const std::string& oid, CorvTokenCallbackIf* callback);
    bool RejectToken(const std::string& oid, std::string& token);
    PersonalizedTokenResult GetPersonalizedToken(const std::string& oid, const std::string& ssoId);
    bool GetPersonalizedToken(const std::string& oid, const std::string& ssoId,
                              CorvPersonalizedTokenCallbackIf* callback);
    bool RejectPersonalizedToken(const std::string& oid, const std::string& ssoId, std::string& token);

    SocketResult SocketConnect(std::string oid, std::string host, std::uint16_t port);
    bool SocketConnect(std::string oid, std::string host, std::uint16_t port, CorvSocketCallbackIf* callback);
    SocketResult SocketConnect(std::string oid, std::list<std::string> alpnProtocols, std::string host,
                               std::uint16_t port);
    bool SocketConnect(std::string oid, std::list<std::string> alpnProtocols, std::string host,
                       std::uint16_t port, CorvSocketCallbackIf* callback);

    PubSubConnectResult PubSubConnect();
    PubSubConnectResult PubSubConnect(CorvPubSubCallbackIf* callback);
    PubSubConnectResult PubSubConnect(CorvPubSubCallbackV2If* callback);
    // The pub/sub part leaves at once; it is destroyed (its threads joined)
    // once the caller has released its locks.
    void PubSubDisconnect();
    PubSubResult PubSubSubscribe(const std::string& topic);
    PubSubResult PubSubUnsubscribe(const std::string& topic);
    PubSubResult PubSubPublish(const std::string& topic, const std::vector<std::uint8_t>& payload,
                               std::uint32_t timeToLive, std::uint32_t currentTime,
                               Corvane::PublishPayloadFormat format, const std::string& schemaName);
    PubSubResult PubSubPublish(const std::string& topic, const std::vector<std::uint8_t>& payload,
                               std::uint32_t currentTime, Corvane::PublishPayloadFormat format,
                               const std::string& schemaName);
    PubSubResult PubSubPublish(const std::string& topic, const std::vector<std::uint8_t>& payload,
                               std::uint32_t timeToLive, std::uint32_t currentTime,
                               Corvane::PublishPayloadFormat format, const std::string& schemaName,
                               const std::string& messageId);
    PubSubResult NotOpenResult() const;

    void WenraClientError(EWenraClientErrorCode code) override;

    // First step of a stop: blocking requests in progress, and those made
    // from now on, return their time-out or no-connection status at once.
    void EndBlockingWaits();

    // Steps of a session change at which a test may hold or watch the thread.
    enum class SessionStep {
        kTokenHandedOver,    // start thread: the parts hold the new token, "started" not yet written
        kLossAwaitsHandOver, // a loss's thread waits for the hand-over (mStartMutex held)
        kLossWritten,        // a loss's thread: "starting" written, the next start not yet launched
        kStartThreadEnding,  // Stop or a change of identity: the start thread told to end, not yet joined
        kTokenSessionRead,   // a token request: the session read, the token part not yet made (mTokenMutex held)
    };
    // Test seam of the whole process: hook runs on the thread of each step
    // above (empty in shipped code). At kLossAwaitsHandOver it runs with
    // mStartMutex held and may take no lock nor wait; at kTokenSessionRead
    // it runs with mTokenMutex held and may wait (a start's hand-over waits
    // for it meanwhile); at the others no lock is held and it may wait.
    static void SetSessionTestHook(std::function<void(SessionStep)> hook);

private:
    // The session status and its identity token, one state: the token is
    // held exactly while the status is "started".
    struct Session {
        SessionStatus status = kSessionIdle;
        std::string token;
    };
    struct StartParameters {
        std::string name;
        Alias alias;
    };

    SessionStatus StartSession();
    void HandleStart();
    // Starts a start thread unless a start loop runs already; joins a
    // finished one first. The caller holds no lock.
    void LaunchStartThread();
    // Ends the start loop and joins the start thread. The caller holds no lock.
    void EndStartThread();
    // Drops the identity-token client without letting its monitoring thread
    // restart the session meanwhile. The caller holds no lock.
    void ReleaseWenraClient();
    void DestroyWenraClient(std::shared_ptr<wenra::WenraClient> client);
    // The one write of the session: status with token (kept only for
    // "started", which needs one), in one step; reports a change when
    // notify. The caller holds no lock, or holds mStartMutex and a
    // CallbackGate::Deferred.
    void WriteSession(SessionStatus status, std::string token, bool notify);
    Session ReadSession() const;
    static void RunSessionTestHook(SessionStep step);
    bool CheckServiceControllerImpl();
    bool CheckTokenImpl();
    CorvSocketImpl& SocketPart();
    SocketResult BlockingSocketConnect(const std::string& oid, const std::list<std::string>& alpnProtocols,
                                       const std::string& host, std::uint16_t port, bool useAlpn);
    bool SocketConnectWithCallback(const std::string& oid, const std::list<std::string>& alpnProtocols,
                                   const std::string& host, std::uint16_t port, CorvSocketCallbackIf* callback,
                                   bool useAlpn);
    // Logs the refusal of a call made on a connector callback thread.
    static bool RefusedOnCallbackThread(const char* operation);
    PubSubResult PublishLocked(const std::string& topic, const std::vector<std::uint8_t>& payload,
                               std::uint32_t timeToLive, std::uint32_t currentTime,
                               Corvane::PublishPayloadFormat format, const std::string& schemaName,
                               const std::string& messageId, bool withMessageId);

    CorvSessionCallbackIf* mSessionCallback;
    CorvPubSubCallbackIf* mPubSubCallback;  // guarded by mPubSubMutex
    CorvPubSubCallbackV2If* mPubSubCallbackV2;  // guarded by mPubSubMutex

    // Guarded by mStartMutex: the start parameters, the identity-token client,
    // the start thread, the start flag.
    ConnectorMutex mStartMutex{"CorvaneImpl::mStartMutex"};
    std::shared_ptr<StartParameters> mStartParameters;
    std::shared_ptr<wenra::WenraClient> mWenraClient;
    std::thread mStartThread;
    bool mStartFlag = false;
    int mIgnoredWenraClients = 0;  // clients being released on purpose
    bool mLostDuringStart = false;  // the current attempt's token connection closed
    // The start thread hands a token to the parts and has not yet written
    // "started": a loss waits for it (mWakeUp).
    bool mHandingOver = false;
    // A change of identity (ChangeIdentity) ends the old session and has
    // not yet put the new parameters in place: nothing starts a session.
    int mChangingIdentity = 0;
    std::condition_variable_any mWakeUp;
    std::atomic<bool> mEnabled{true};

    mutable ConnectorMutex mStatusMutex{"CorvaneImpl::mStatusMutex"};  // guards mSession
    Session mSession;
    // Put under mStatusMutex; shared with a delivery kept until the facade
    // has released its locks.
    const std::shared_ptr<LatestReport<SessionStatus>> mSessionReports;
    // The status told last; read and written only by the delivery of
    // mSessionReports, one at a time.
    const std::shared_ptr<std::optional<SessionStatus>> mToldSession;

    ConnectorMutex mPubSubMutex{"CorvaneImpl::mPubSubMutex"};  // guards mPubSub and every call into it
    std::unique_ptr<CorvPubSubImpl> mPubSub;
    // mPubSub for EndBlockingWaits and a new session's UpdateWenk, which
    // must not wait for mPubSubMutex (a connect holds it while the broker
    // answers); taken after it.
    ConnectorMutex mPubSubPartMutex{"CorvaneImpl::mPubSubPartMutex"};
    CorvPubSubImpl* mPubSubPart = nullptr;  // guarded by mPubSubPartMutex
    std::atomic<bool> mEnding{false};
    ConnectorMutex mSocketMutex{"CorvaneImpl::mSocketMutex"};  // guards the creation of mSocket
    std::unique_ptr<CorvSocketImpl> mSocket;
    ConnectorMutex mServiceControllerMutex{"CorvaneImpl::mServiceControllerMutex"};  // guards the creation of mServiceController
    std::unique_ptr<CorvServiceControllerImpl> mServiceController;
    ConnectorMutex mTokenMutex{"CorvaneImpl::mTokenMutex"};  // guards the creation of mToken
    std::unique_ptr<CorvTokenImpl> mToken;
};

}  // namespace corvane

#endif
