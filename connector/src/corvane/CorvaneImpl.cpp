#include "corvane/CorvaneImpl.h"
#include "corvane/CallbackGate.h"

#include "corvane/CorvPubSubImpl.h"
#include "corvane/CorvServiceControllerImpl.h"
#include "corvane/CorvSocketImpl.h"
#include "corvane/CorvTokenImpl.h"
#include "corvane/CallbackGate.h"
#include "corvane/CorvaneCallbackChecker.h"
#include "lumo_logging/LUMOLogging.h"
#include "socks_client/SocksProtocolClient.h"

#include <chrono>

namespace corvane {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

namespace {

// Publishes without a time to live live this long.
constexpr std::uint32_t kDefaultTimeToLiveSeconds = 300;
constexpr auto kStartRetryInterval = std::chrono::seconds(1);

// The process's session test seam (SetSessionTestHook); empty in shipped
// code, where a step costs one atomic load.
std::atomic<bool> gSessionHookSet{false};
std::mutex gSessionHookMutex;
std::function<void(CorvaneImpl::SessionStep)> gSessionHook;  // guarded by gSessionHookMutex

}  // namespace

void CorvaneImpl::SetSessionTestHook(std::function<void(SessionStep)> hook) {
    std::lock_guard<std::mutex> lock(gSessionHookMutex);
    gSessionHookSet.store(static_cast<bool>(hook));
    gSessionHook = std::move(hook);
}

void CorvaneImpl::RunSessionTestHook(SessionStep step) {
    if (!gSessionHookSet.load()) {
        return;
    }
    std::function<void(SessionStep)> hook;
    {
        std::lock_guard<std::mutex> lock(gSessionHookMutex);
        hook = gSessionHook;
    }
    if (hook) {
        hook(step);
    }
}

CorvaneImpl::CorvaneImpl(CorvSessionCallbackIf* session, CorvPubSubCallbackIf* pubSub,
                         CorvPubSubCallbackV2If* pubSubV2)
    : mSessionCallback(session),
      mPubSubCallback(pubSub),
      mPubSubCallbackV2(pubSubV2),
      mSessionReports(std::make_shared<LatestReport<SessionStatus>>("CorvaneImpl::mSessionReports")),
      mToldSession(std::make_shared<std::optional<SessionStatus>>()) {}

CorvaneImpl::~CorvaneImpl() {
    // Errors of the identity-token client are ignored from here on, so its
    // monitoring thread cannot start a new session while this object goes.
    mEnabled.store(false);
    if (mServiceController) {
        mServiceController->Stop();
    }
    EndStartThread();
    ReleaseWenraClient();
    mToken.reset();
    mServiceController.reset();
    mSocket.reset();
    std::unique_ptr<CorvPubSubImpl> pubSub;
    {
        std::lock_guard<ConnectorMutex> lock(mPubSubMutex);
        pubSub = std::move(mPubSub);
        std::lock_guard<ConnectorMutex> part(mPubSubPartMutex);
        mPubSubPart = nullptr;
    }
}

bool CorvaneImpl::RefusedOnCallbackThread(const char* operation) {
    if (CorvaneCallbackChecker::IsAllowedToCallCorvaneMethod()) {
        return false;
    }
    LUMOLogging::LogFatal(std::string(operation) + " called from the callback function, which is not allowed");
    return true;
}

// --- Session -------------------------------------------------------------

SessionStatus CorvaneImpl::GetSessionStatus() const {
    std::lock_guard<ConnectorMutex> lock(mStatusMutex);
    return mSession.status;
}

CorvaneImpl::Session CorvaneImpl::ReadSession() const {
    std::lock_guard<ConnectorMutex> lock(mStatusMutex);
    return mSession;
}

void CorvaneImpl::WriteSession(SessionStatus status, std::string token, bool notify) {
    if (status != kSessionStarted) {
        token.clear();  // only a started session holds a token
    } else if (token.empty()) {
        LUMOLogging::LogError("Corvane: a session without identity token is not started");
        status = kSessionStarting;
    }
    {
        std::lock_guard<ConnectorMutex> lock(mStatusMutex);
        mSession.token = std::move(token);
        if (status == mSession.status) {
            return;
        }
        mSession.status = status;
        LUMOLogging::LogDebug(LUMOLogEntry("Corvane session status changed to ") << static_cast<unsigned>(status));
        if (notify) {
            mSessionReports->Put(status);
        }
    }
    if (notify) {
        // On the start thread, the identity-token client's monitoring thread
        // or, once the facade has released its locks, the thread of a
        // StartFor that changed the identity. The newest status pending is
        // delivered by whichever of them is delivering, unless it is the one
        // told last (a change and its undoing both made meanwhile).
        CallbackGate::WhenUnlocked([reports = mSessionReports, told = mToldSession, callback = mSessionCallback] {
            reports->Drain([&told, callback](SessionStatus pending) {
                // Drain delivers one report at a time: told needs no lock.
                if (*told == pending) {
                    return;
                }
                *told = pending;
                CallbackGate::SessionStatus(callback, pending);
            });
        });
    }
}

SessionStatus CorvaneImpl::Start() {
    {
        std::lock_guard<ConnectorMutex> lock(mStartMutex);
        mStartParameters.reset();
    }
    return StartSession();
}

SessionStatus CorvaneImpl::StartFor(const std::string& name, const Alias& alias) {
    ChangeIdentity(name, alias);
    {
        std::lock_guard<ConnectorMutex> lock(mStartMutex);
        mStartParameters = std::make_shared<StartParameters>(StartParameters{name, alias});
    }
    return StartSession();
}

void CorvaneImpl::ChangeIdentity(const std::string& name, const Alias& alias) {
    bool changed = false;
    {
        std::lock_guard<ConnectorMutex> lock(mStartMutex);
        changed = mStartParameters &&
                  (mStartParameters->name != name || mStartParameters->alias != alias);
        // From here until the new parameters are in place, nothing starts a
        // session: a loss of the old identity's link (one waiting for a
        // hand-over this change ends included) would start it again with
        // the old parameters.
        mChangingIdentity += changed ? 1 : 0;
    }
    if (!changed) {
        return;
    }
    LUMOLogging::LogDebug("Corvane: session parameters changed, session invalidated");
    {
        // Takes the mark back on every way out, with the new parameters
        // once the old session has ended.
        struct Unmark {
            CorvaneImpl& self;
            std::shared_ptr<StartParameters> next;
            ~Unmark() {
                std::lock_guard<ConnectorMutex> lock(self.mStartMutex);
                if (next) {
                    self.mStartParameters = std::move(next);
                }
                --self.mChangingIdentity;
            }
        } unmark{*this, nullptr};
        // A running start loop would go on with the old identity: end it first.
        EndStartThread();
        ReleaseWenraClient();
        unmark.next = std::make_shared<StartParameters>(StartParameters{name, alias});
    }
    WriteSession(kSessionIdle, "", true);
}

SessionStatus CorvaneImpl::StartSession() {
    const SessionStatus status = GetSessionStatus();
    if (status != kSessionIdle) {
        return status;
    }
    WriteSession(kSessionStarting, "", false);
    LaunchStartThread();
    return GetSessionStatus();
}

void CorvaneImpl::LaunchStartThread() {
    std::unique_lock<ConnectorMutex> lock(mStartMutex);
    while (mStartThread.joinable()) {
        if (mStartFlag) {
            return;  // a start loop runs already and reads the current parameters
        }
        std::thread finished = std::move(mStartThread);
        mWakeUp.notify_all();
        lock.unlock();
        JoinDeliveringThread(finished, "start thread");
        lock.lock();
    }
    if (!mEnabled.load() || mChangingIdentity > 0) {
        return;  // stopped, or a change of identity starts the session once done
    }
    mStartFlag = true;
    mStartThread = std::thread(&CorvaneImpl::HandleStart, this);
}

void CorvaneImpl::EndStartThread() {
    std::thread running;
    std::shared_ptr<wenra::WenraClient> client;
    {
        std::lock_guard<ConnectorMutex> lock(mStartMutex);
        mStartFlag = false;
        mWakeUp.notify_all();
        running = std::move(mStartThread);
        client = mWenraClient;
    }
    if (running.joinable()) {
        // An identity daemon that accepted but stays silent would hold the
        // start thread for the client's whole read time-out. An aborted
        // client reports no loss.
        if (client) {
            client->Abort();
        }
        RunSessionTestHook(SessionStep::kStartThreadEnding);
        JoinDeliveringThread(running, "start thread");
    }
}

void CorvaneImpl::ReleaseWenraClient() {
    std::shared_ptr<wenra::WenraClient> client;
    {
        std::lock_guard<ConnectorMutex> lock(mStartMutex);
        client = std::move(mWenraClient);
    }
    DestroyWenraClient(std::move(client));
}

void CorvaneImpl::DestroyWenraClient(std::shared_ptr<wenra::WenraClient> client) {
    if (!client) {
        return;
    }
    {
        std::lock_guard<ConnectorMutex> lock(mStartMutex);
        ++mIgnoredWenraClients;
    }
    // A loss that its monitoring thread saw just before is ignored too.
    // Destroying the client joins that thread, which may be waiting for
    // mStartMutex in WenraClientError: no lock is held here.
    client->Abort();
    client.reset();
    std::lock_guard<ConnectorMutex> lock(mStartMutex);
    --mIgnoredWenraClients;
}

void CorvaneImpl::HandleStart() {
    auto client = std::make_shared<wenra::WenraClient>(this);
    std::shared_ptr<wenra::WenraClient> previous;
    {
        std::lock_guard<ConnectorMutex> lock(mStartMutex);
        previous = std::move(mWenraClient);
        mWenraClient = client;
    }
    DestroyWenraClient(std::move(previous));

    std::unique_lock<ConnectorMutex> lock(mStartMutex);
    while (mStartFlag) {
        const std::shared_ptr<StartParameters> parameters = mStartParameters;
        mLostDuringStart = false;
        lock.unlock();

        std::string token;
        const wenra::WenraClientStatus result =
            parameters ? client->IssueToken(parameters->name,
                                            wenra::ZoltryIdAlias{parameters->alias.first, parameters->alias.second,
                                                                 parameters->alias.third},
                                            token)
                       : client->IssueToken(token);

        lock.lock();
        if (!mStartFlag) {
            break;  // stopped meanwhile: whatever came back no longer counts
        }
        if (result == wenra::kWenraTokenIssued && mLostDuringStart) {
            // The daemon closed the connection that holds the token before
            // the session could take it: the token is void, ask again.
            LUMOLogging::LogDebug("Corvane: identity token lost while the session started, asking again");
            continue;
        }
        if (result == wenra::kWenraTokenIssued) {
            // The hand-over: a loss reported from here on waits until
            // "started" is written, and is written (and told) after it.
            mStartFlag = false;
            mHandingOver = true;
            lock.unlock();
            // The parts take the new token before the session shows as
            // started: a request made as soon as the program sees it started
            // must not carry the token of a session that was lost, which the
            // daemons no longer take.
            {
                // Not the pub/sub mutex: a connect holds it while it waits
                // for the broker, which must not hold the session back.
                std::lock_guard<ConnectorMutex> partLock(mPubSubPartMutex);
                if (mPubSubPart != nullptr) {
                    mPubSubPart->UpdateWenk(token);
                }
            }
            {
                std::lock_guard<ConnectorMutex> tokenPartLock(mTokenMutex);
                if (mToken) {
                    mToken->UpdateWenk(token);
                }
            }
            {
                std::lock_guard<ConnectorMutex> scLock(mServiceControllerMutex);
                if (mServiceController) {
                    mServiceController->UpdateWenk(token);
                }
            }
            RunSessionTestHook(SessionStep::kTokenHandedOver);
            // The report is delivered once mStartMutex is released.
            const CallbackGate::Deferred told;
            lock.lock();
            WriteSession(kSessionStarted, token, true);
            mHandingOver = false;
            mWakeUp.notify_all();
            lock.unlock();
            return;
        }
        if (result == wenra::kWenraRefusedStatus1 || result == wenra::kWenraRefusedStatus2) {
            mStartFlag = false;
            lock.unlock();
            LUMOLogging::LogError("Corvane: WENRA_AUTHORIZATION_FAILED");
            WriteSession(kSessionRejected, "", true);
            return;
        }
        // Unreachable daemon, a bad answer or a held connection: try again in
        // a second unless stopped meanwhile.
        const auto until = std::chrono::steady_clock::now() + kStartRetryInterval;
        mWakeUp.wait_until(lock, until, [this] { return !mStartFlag; });
    }
}

SessionStatus CorvaneImpl::Stop() {
    mEnabled.store(false);
    {
        std::lock_guard<ConnectorMutex> lock(mStartMutex);
        mStartFlag = false;
    }
    CorvServiceControllerImpl* serviceController = nullptr;
    {
        std::lock_guard<ConnectorMutex> lock(mServiceControllerMutex);
        serviceController = mServiceController.get();
    }
    // Joins its threads: with no lock held. Only the destructor removes the
    // part, and no call reaches this object any more (the facade took it out).
    if (serviceController != nullptr) {
        serviceController->Stop();
    }
    EndStartThread();
    WriteSession(kSessionIdle, "", false);
    return kSessionIdle;
}

void CorvaneImpl::WenraClientError(EWenraClientErrorCode code) {
    LUMOLogging::LogDebug(LUMOLogEntry("Corvane connection to wenra broken, error ") << static_cast<int>(code));
    {
        // The report is delivered once mStartMutex is released.
        const CallbackGate::Deferred told;
        std::unique_lock<ConnectorMutex> lock(mStartMutex);
        // After Stop, during destruction, while the client is released on
        // purpose or the identity changes, a closed connection is expected
        // and changes nothing.
        const auto expected = [this] {
            return !mEnabled.load() || mIgnoredWenraClients > 0 || mChangingIdentity > 0;
        };
        if (expected()) {
            return;
        }
        if (mStartFlag) {
            // The start loop has not yet taken the token this connection
            // held: it asks again instead.
            mLostDuringStart = true;
            return;
        }
        if (mHandingOver) {
            // A token being handed over shows as started first; the loss is
            // written after it. The hand-over waits for no lock this
            // thread holds, nor for this thread.
            RunSessionTestHook(SessionStep::kLossAwaitsHandOver);
            mWakeUp.wait(lock, [this] { return !mHandingOver; });
            if (expected()) {
                return;
            }
        }
        // Status and token leave "started" in one step, and in the step that
        // found the loss still counts (a Stop or a change of identity writes
        // after it): no reader sees the session started without its token.
        WriteSession(kSessionStarting, "", true);
    }
    RunSessionTestHook(SessionStep::kLossWritten);
    LaunchStartThread();
}

void CorvaneImpl::EndBlockingWaits() {
    mEnding.store(true);
    {
        std::lock_guard<ConnectorMutex> lock(mTokenMutex);
        if (mToken) {
            mToken->EndBlockingWaits();
        }
    }
    {
        std::lock_guard<ConnectorMutex> lock(mServiceControllerMutex);
        if (mServiceController) {
            mServiceController->EndBlockingWaits();
        }
    }
    // PubSubConnect holds the pub/sub mutex while it waits for the daemon.
    std::lock_guard<ConnectorMutex> lock(mPubSubPartMutex);
    if (mPubSubPart != nullptr) {
        mPubSubPart->EndBlockingWaits();
    }
}

// --- Part creation ----------------------------------------------------------

// A part is made only from a session read "started" in one step, so with
// its token, never an empty one; the next token reaches it by UpdateWenk.
bool CorvaneImpl::CheckServiceControllerImpl() {
    std::lock_guard<ConnectorMutex> lock(mServiceControllerMutex);
    const Session session = ReadSession();
    const bool allowed = session.status == kSessionStarted ||
                         (session.status == kSessionStarting && mServiceController &&
                          mServiceController->IsAuthenticated());
    if (allowed && !mServiceController) {
        mServiceController = std::make_unique<CorvServiceControllerImpl>(session.token);
        if (mEnding.load()) {
            mServiceController->EndBlockingWaits();
        }
    }
    return allowed;
}

bool CorvaneImpl::CheckTokenImpl() {
    std::lock_guard<ConnectorMutex> lock(mTokenMutex);
    const Session session = ReadSession();
    RunSessionTestHook(SessionStep::kTokenSessionRead);
    const bool allowed = session.status == kSessionStarted ||
                         (session.status == kSessionStarting && mToken && mToken->IsAuthenticated());
    if (allowed && !mToken) {
        mToken = std::make_unique<CorvTokenImpl>(session.token);
        if (mEnding.load()) {
            mToken->EndBlockingWaits();
        }
    }
    return allowed;
}

CorvSocketImpl& CorvaneImpl::SocketPart() {
    std::lock_guard<ConnectorMutex> lock(mSocketMutex);
    if (!mSocket) {
        mSocket = std::make_unique<CorvSocketImpl>();
    }
    return *mSocket;
}

// --- Service controller -----------------------------------------------------

SCSessionStatus CorvaneImpl::GetSCSessionStatus() {
    if (RefusedOnCallbackThread("GetSCSessionStatus")) {
        return kSCSessionRefused;
    }
    std::lock_guard<ConnectorMutex> lock(mServiceControllerMutex);
    return mServiceController ? mServiceController->GetSCSessionStatus() : kSCSessionNotConnected;
}

SCUrlResult CorvaneImpl::GetInvocationUrl(std::string oid) {
    if (RefusedOnCallbackThread("GetInvocationUrl")) {
        return SCUrlResult{sc_status::kRefusedOnCallbackThread, oid, ""};
    }
    if (!CheckServiceControllerImpl()) {
        return SCUrlResult{sc_status::kNotStarted, oid, ""};
    }
    SCUrlResult result = mServiceController->GetInvocationUrl(oid);
    result.operationTypeId = oid;
    return result;
}

bool CorvaneImpl::GetInvocationUrl(std::string oid, CorvServiceControllerCallbackIf* callback) {
    if (RefusedOnCallbackThread("GetInvocationUrl")) {
        return false;
    }
    if (!CheckServiceControllerImpl()) {
        return false;
    }
    mServiceController->GetInvocationUrl(oid, callback);
    return true;
}

std::uint32_t CorvaneImpl::SubscribeState(std::string transactionTypeId, CorvServiceControllerCallbackIf* callback,
                                          std::uint32_t subscriberId) {
    if (RefusedOnCallbackThread("SubscribeState")) {
        return 0;
    }
    if (!CheckServiceControllerImpl()) {
        return 0;
    }
    return mServiceController->SubscribeState(transactionTypeId, callback, subscriberId);
}

void CorvaneImpl::UnsubscribeState(std::uint32_t requestId, std::uint32_t subscriberId) {
    // Also served inside a callback: a subscriber may end its subscription
    // from its own callback (the end then waits for no call of it on this
    // thread), and nothing here waits for a thread that delivers callbacks
    // while a lock is held.
    // Ending a subscription needs no session: while the session is being
    // started again its subscriptions still exist and still report, and the
    // program, told that the unsubscribe went through, may free the
    // callback. Without the part there is nothing to end.
    CorvServiceControllerImpl* serviceController = nullptr;
    {
        std::lock_guard<ConnectorMutex> lock(mServiceControllerMutex);
        serviceController = mServiceController.get();
    }
    if (serviceController != nullptr) {
        serviceController->UnsubscribeState(requestId, subscriberId);
    }
}

// --- Tokens -------------------------------------------------------------------

CorvTokenResult CorvaneImpl::GetToken(const std::string& oid) {
    if (RefusedOnCallbackThread("GetToken")) {
        return CorvTokenResult{token_status::kRefusedOnCallbackThread, oid, ""};
    }
    if (!CheckTokenImpl()) {
        return CorvTokenResult{token_status::kNotStarted, oid, ""};
    }
    return mToken->GetToken(oid);
}

bool CorvaneImpl::GetToken(const std::string& oid, CorvTokenCallbackIf* callback) {
    if (RefusedOnCallbackThread("GetToken")) {
        return false;
    }
    return CheckTokenImpl() && mToken->GetToken(oid, callback);
}

bool CorvaneImpl::RejectToken(const std::string& oid, std::string& token) {
    if (RefusedOnCallbackThread("RejectToken")) {
        return false;
    }
    return CheckTokenImpl() && mToken->RejectToken(oid, token);
}

PersonalizedTokenResult CorvaneImpl::GetPersonalizedToken(const std::string& oid, const std::string& ssoId) {
    PersonalizedTokenResult result;
    result.operationTypeId = oid;
    if (RefusedOnCallbackThread("GetPersonalizedToken")) {
        result.status = personalized_token_status::kRefusedOnCallbackThread;
        return result;
    }
    if (!CheckTokenImpl()) {
        result.status = personalized_token_status::kNotStarted;
        return result;
    }
    return mToken->GetPersonalizedToken(oid, ssoId);
}

bool CorvaneImpl::GetPersonalizedToken(const std::string& oid, const std::string& ssoId,
                                       CorvPersonalizedTokenCallbackIf* callback) {
    if (RefusedOnCallbackThread("GetPersonalizedToken")) {
        return false;
    }
    return CheckTokenImpl() && mToken->GetPersonalizedToken(oid, ssoId, callback);
}

bool CorvaneImpl::RejectPersonalizedToken(const std::string& oid, const std::string& ssoId, std::string& token) {
    if (RefusedOnCallbackThread("RejectPersonalizedToken")) {
        return false;
    }
    return CheckTokenImpl() && mToken->RejectPersonalizedToken(oid, ssoId, token);
}

// --- Sockets -------------------------------------------------------------------

SocketResult CorvaneImpl::SocketConnect(std::string oid, std::string host, std::uint16_t port) {
    return BlockingSocketConnect(oid, {}, host, port, false);
}

bool CorvaneImpl::SocketConnect(std::string oid, std::string host, std::uint16_t port,
                                CorvSocketCallbackIf* callback) {
    return SocketConnectWithCallback(oid, {}, host, port, callback, false);
}

SocketResult CorvaneImpl::SocketConnect(std::string oid, std::list<std::string> alpnProtocols, std::string host,
                                        std::uint16_t port) {
    return BlockingSocketConnect(oid, alpnProtocols, host, port, true);
}

bool CorvaneImpl::SocketConnect(std::string oid, std::list<std::string> alpnProtocols, std::string host,
                                std::uint16_t port, CorvSocketCallbackIf* callback) {
    return SocketConnectWithCallback(oid, alpnProtocols, host, port, callback, true);
}

// Every request gets a SOCKS client of its own, shared with its job.
SocketResult CorvaneImpl::BlockingSocketConnect(const std::string& oid, const std::list<std::string>& alpnProtocols,
                                                const std::string& host, std::uint16_t port, bool useAlpn) {
    if (RefusedOnCallbackThread("SocketConnect")) {
        return SocketResult{socket_status::kRefusedOnCallbackThread, -1, "", ""};
    }
    const Session session = ReadSession();
    if (session.status != kSessionStarted) {
        return SocketResult{};
    }
    return SocketPart().SocketConnect(oid, alpnProtocols, host, port, session.token,
                                      std::make_shared<socks_client::SocksProtocolClient>(), useAlpn);
}

bool CorvaneImpl::SocketConnectWithCallback(const std::string& oid, const std::list<std::string>& alpnProtocols,
                                            const std::string& host, std::uint16_t port,
                                            CorvSocketCallbackIf* callback, bool useAlpn) {
    if (RefusedOnCallbackThread("SocketConnect")) {
        return false;
    }
    const Session session = ReadSession();
    if (session.status != kSessionStarted) {
        return false;
    }
    return SocketPart().SocketConnect(oid, alpnProtocols, host, port, session.token,
                                      std::make_shared<socks_client::SocksProtocolClient>(), callback, useAlpn);
}

// --- Publish/subscribe ------------------------------------------------------------

PubSubResult CorvaneImpl::NotOpenResult() const {
    return PubSubResult{pubsub_status::kNotOpen, 0, 0};
}

PubSubConnectResult CorvaneImpl::PubSubConnect() {
    bool callbackSet = false;
    {
        std::lock_guard<ConnectorMutex> lock(mPubSubMutex);
        callbackSet = mPubSubCallback != nullptr || mPubSubCallbackV2 != nullptr;
    }
    if (!callbackSet) {
        LUMOLogging::LogError("PubSubConnect aborted, no callback is set");
        return kPubSubNotOpen;
    }
    if (RefusedOnCallbackThread("PubSubConnect")) {
        return kPubSubConnectRefusedOnCallbackThread;
    }
    const CallbackGate::Deferred held;
    PubSubConnectResult result = kPubSubNotOpen;
    {
        std::lock_guard<ConnectorMutex> lock(mPubSubMutex);
        {
            // The session is read, and the part made with its token and
            // published, in one step against a session started again, which
            // hands its new token through mPubSubPart: the part has it
            // either way.
            std::lock_guard<ConnectorMutex> part(mPubSubPartMutex);
            const Session session = ReadSession();
            if (session.status != kSessionStarted) {
                return kPubSubNotOpen;
            }
            if (!mPubSub) {
                mPubSub = std::make_unique<CorvPubSubImpl>(mPubSubCallback, mPubSubCallbackV2, session.token);
                mPubSubPart = mPubSub.get();
                if (mEnding.load()) {
                    mPubSubPart->EndBlockingWaits();
                }
            }
        }
        result = mPubSub->PubSubConnect();
    }
    return result;
}

PubSubConnectResult CorvaneImpl::PubSubConnect(CorvPubSubCallbackIf* callback) {
    if (callback == nullptr) {
        LUMOLogging::LogError("PubSubConnect callback parameter is null");
    }
    {
        // Two threads may connect at once: the pair changes as one.
        std::lock_guard<ConnectorMutex> lock(mPubSubMutex);
        mPubSubCallback = callback;
        mPubSubCallbackV2 = nullptr;
    }
    return PubSubConnect();
}

PubSubConnectResult CorvaneImpl::PubSubConnect(CorvPubSubCallbackV2If* callback) {
    if (callback == nullptr) {
        LUMOLogging::LogError("PubSubConnect callback parameter is null");
    }
    {
        // Two threads may connect at once: the pair changes as one.
        std::lock_guard<ConnectorMutex> lock(mPubSubMutex);
        mPubSubCallbackV2 = callback;
        mPubSubCallback = nullptr;
    }
    return PubSubConnect();
}

void CorvaneImpl::PubSubDisconnect() {
    if (RefusedOnCallbackThread("PubSubDisconnect")) {
        return;
    }
    // Taken out under the mutex, so that a pub/sub call in progress finishes
    // first; destroyed after it, as that joins the threads that deliver the
    // pub/sub callbacks, and one of them may wait for a thread of the
    // program that waits for the mutex.
    std::shared_ptr<CorvPubSubImpl> pubSub;
    {
        std::lock_guard<ConnectorMutex> lock(mPubSubMutex);
        pubSub = std::move(mPubSub);
        std::lock_guard<ConnectorMutex> part(mPubSubPartMutex);
        mPubSubPart = nullptr;
    }
    if (pubSub) {
        CallbackGate::WhenUnlocked([pubSub]() mutable { pubSub.reset(); });
    }
}

PubSubResult CorvaneImpl::PubSubSubscribe(const std::string& topic) {
    if (RefusedOnCallbackThread("PubSubSubscribe")) {
        return PubSubResult{pubsub_status::kRefusedOnCallbackThread, 0, 0};
    }
    const CallbackGate::Deferred held;
    PubSubResult result;
    {
        std::lock_guard<ConnectorMutex> lock(mPubSubMutex);
        result = mPubSub ? mPubSub->PubSubSubscribe(topic) : NotOpenResult();
    }
    return result;
}

PubSubResult CorvaneImpl::PubSubUnsubscribe(const std::string& topic) {
    if (RefusedOnCallbackThread("PubSubUnsubscribe")) {
        return PubSubResult{pubsub_status::kRefusedOnCallbackThread, 0, 0};
    }
    const CallbackGate::Deferred held;
    PubSubResult result;
    {
        std::lock_guard<ConnectorMutex> lock(mPubSubMutex);
        result = mPubSub ? mPubSub->PubSubUnsubscribe(topic) : NotOpenResult();
    }
    return result;
}

PubSubResult CorvaneImpl::PublishLocked(const std::string& topic, const std::vector<std::uint8_t>& payload,
                                        std::uint32_t timeToLive, std::uint32_t currentTime,
                                        Corvane::PublishPayloadFormat format, const std::string& schemaName,
                                        const std::string& messageId, bool withMessageId) {
    if (RefusedOnCallbackThread("PubSubPublish")) {
        return PubSubResult{pubsub_status::kRefusedOnCallbackThread, 0, 0};
    }
    const CallbackGate::Deferred held;
    PubSubResult result;
    {
        std::lock_guard<ConnectorMutex> lock(mPubSubMutex);
        if (!mPubSub) {
            return NotOpenResult();
        }
        result = mPubSub->PubSubPublish(topic, payload, timeToLive, currentTime, format, schemaName, messageId,
                                        withMessageId);
    }
    // The failure reports of this call (an evicted or cancelled request, a
    // loss found by the write) come once the caller's locks are released
    // (held), so that a callback that waits for another thread of the
    // program that is in a pub/sub call itself does not wait for good.
    return result;
}

PubSubResult CorvaneImpl::PubSubPublish(const std::string& topic, const std::vector<std::uint8_t>& payload,
                                        std::uint32_t timeToLive, std::uint32_t currentTime,
                                        Corvane::PublishPayloadFormat format, const std::string& schemaName) {
    return PublishLocked(topic, payload, timeToLive, currentTime, format, schemaName, "", false);
}

PubSubResult CorvaneImpl::PubSubPublish(const std::string& topic, const std::vector<std::uint8_t>& payload,
                                        std::uint32_t currentTime, Corvane::PublishPayloadFormat format,
                                        const std::string& schemaName) {
    return PublishLocked(topic, payload, kDefaultTimeToLiveSeconds, currentTime, format, schemaName, "", false);
}

PubSubResult CorvaneImpl::PubSubPublish(const std::string& topic, const std::vector<std::uint8_t>& payload,
                                        std::uint32_t timeToLive, std::uint32_t currentTime,
                                        Corvane::PublishPayloadFormat format, const std::string& schemaName,
                                        const std::string& messageId) {
    return PublishLocked(topic, payload, timeToLive, currentTime, format, schemaName, messageId, true);
}

}  // namespace corvane
