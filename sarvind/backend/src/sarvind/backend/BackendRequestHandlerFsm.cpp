/*
 * Takes token requests from other threads, sends them to the backend one by one and puts each
 * token or error into the cache. Public calls only raise events; the queue, flags and counters
 * belong to the dispatcher thread, and a mutex guards just the refusal flag. The states lead from
 * suspended through idle and connecting to connected. The Corvane machine reports availability and
 * opens the stream, on which a protocol machine runs the exchanges. The request being worked on
 * stays at the front of the queue until settled, so a retry finds it there. A timer asks the cache
 * for expiring tokens and feeds them in as new requests.
 */
#include "sarvind/backend/BackendRequestHandlerFsm.h"

#include "sarvind/backend/BackendProtocolFsm.h"
#include "sarvind/backend/CorvaneFsm.h"
#include "sarvind/backend/EventPayload.h"
#include "sarvind/backend/FsmFactory.h"
#include "sarvind/backend/TokenRequestEventData.h"

#include "lumo_logging/LUMOLogging.h"

#include <future>
#include <limits>
#include <utility>

namespace sarvind {
namespace backend {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

namespace {

const char kUnexpectedResponse[] = "Unexpected/Wrong backend response";
const char kNoConnection[] = "No connection to Authentication Server";
const char kConnectionError[] = "Sarvind error: Connection to GP error or TLS error";
// Besides labelling errors, 500 is where the range that HandleErrorResponse retries begins, and
// 504 is the exception within it.
const int kStatusInternalError = 500;
const int kStatusUnavailable = 503;
const int kStatusTimeout = 504;

const char* Flag(bool value) {
    return value ? "true" : "false";
}

// The kind of a request follows from its empty fields: no SSO id means an access token, an SSO id
// without a scope a refresh token, and both together a user token. Code that has ruled out the
// first two may assume the third.
bool IsAccessTokenRequest(const TokenRequest& request) {
    return request.mSsoid.empty();
}

bool IsRefreshTokenRequest(const TokenRequest& request) {
    return !request.mSsoid.empty() && request.mScope.empty();
}

// The epoch of the requests handed over after it.
struct RequestEpochEventData : public fsm::FsmEventData {
    explicit RequestEpochEventData(std::uint64_t epoch) : mEpoch(epoch) {}
    std::uint64_t mEpoch;
};

// Stops at 255. Wrapping to 0 would bring the count below its limit again and restart the retries.
void CountUp(std::uint8_t& counter) {
    if (counter < std::numeric_limits<std::uint8_t>::max()) {
        ++counter;
    }
}

}  // namespace

// The factory is created at the first call and kept to the end of the program, so a handler can go
// on using it after this call returns.
std::shared_ptr<BackendRequestHandlerFsmIf> BackendRequestHandlerFsmIf::Create() {
    static const FsmFactory factory;
    return factory.CreateBackendRequestHandlerFsm();
}

// With both connection flags false the service counts as unavailable until the Corvane machine has
// reported its state.
BackendRequestHandlerFsm::BackendRequestHandlerFsm(const FsmFactory& factory)
    : BackendRequestHandlerFsmIf("BackendRequestHandlerFsm"),
      mFactory(factory),
      mCache(nullptr),
      mExpiryHorizon(0),
      mCheckPeriod(0),
      mConnectRetryDelay(0),
      mRequestRetryDelay(0),
      mConnectAttemptLimit(0),
      mRequestAttemptLimit(0),
      mIsActivated(false),
      mIsConnected(false),
      mIsPrepareForShutdown(false),
      mIsFactoryReset(false),
      mRequestEpoch(0),
      mConnectAttemptCounter(0),
      mRequestAttemptCounter(0) {}

BackendRequestHandlerFsm::~BackendRequestHandlerFsm() = default;

// --- Start and stop (dispatcher thread) -------------------------------------------

bool BackendRequestHandlerFsm::StartFsm(std::shared_ptr<fsm::EventDispatcher> dispatcher, TokenFetcherConfig config,
                                        CacheUpdateIf& cache) {
    // A second start is refused before the configuration or the cache pointer is touched.
    if (!dispatcher || mFsmState != &Fsm::FsmStateNotStarted) {
        return false;
    }
    // The retry counts are not tested. A count of 0 acts like 1, since the counter is raised
    // before the comparison: the first failure gives 1, which reaches either limit.
    if (config.socksOid.empty() || config.connectionStateTid.empty() || config.tokenRenewalHorizon < 0 ||
        config.expiryCheckPeriodMs == 0 || config.retryDelay == 0 || config.secondRetryDelay == 0) {
        LUMOLogging::LogError(mLogPrefix + "Invalid configuration");
        return false;
    }
    LUMOLogging::LogDebug(mLogPrefix + "StartFsm");
    mBackendSocksOid = std::move(config.socksOid);
    mConnectionStateTid = std::move(config.connectionStateTid);
    mExpiryHorizon = config.tokenRenewalHorizon;
    mCheckPeriod = config.expiryCheckPeriodMs;
    mConnectRetryDelay = config.retryDelay;
    mRequestRetryDelay = config.secondRetryDelay;
    mConnectAttemptLimit = config.retryCount;
    mRequestAttemptLimit = config.secondRetryCount;
    mCache = &cache;
    {
        // Lifts the refusal of an earlier stop; callers read the flag on their own threads, hence
        // the lock.
        std::lock_guard<std::mutex> lock(mHandOverMutex);
        mRefusingRequests = false;
    }
    SetupFsm(dispatcher, nullptr, 0);
    mCorvaneFsm = mFactory.CreateCorvaneFsm();
    // The connector's state updates and connection results arrive here as kConnectorEvent.
    if (!mCorvaneFsm->StartFsm(dispatcher, shared_from_this(), kConnectorEvent, mBackendSocksOid,
                               mConnectionStateTid)) {
        StopFsm();
        return false;
    }
    // Suspended is the first state because nothing is known about the connection yet. The expiry
    // check is not armed here either; it begins when the service first becomes available.
    SetFsmState(&BackendRequestHandlerFsm::FsmStateSuspended, "FsmStateSuspended");
    return true;
}

void BackendRequestHandlerFsm::OnTerminate() {
    LUMOLogging::LogDebug(mLogPrefix + "OnTerminate");
    ReleaseExchange(true);
    if (mCorvaneFsm) {
        mCorvaneFsm->StopFsm();
        mCorvaneFsm.reset();
    }
    // Each later use of the cache tests this pointer first, so an outcome after the stop is logged
    // but not stored.
    mCache = nullptr;
    // Requests still on their way to this machine will never be taken:
    // dropping them breaks their promises, so their callers learn it now.
    ClearAsyncEvents();
}

// The flag has to be set before the events are cleared. AddBackendRequest raises its event under
// the same lock, so a request either is in the queue by now and gets dropped below, or sees the
// flag. In the reverse order one could slip in between and keep its caller waiting for the full
// timeout.
void BackendRequestHandlerFsm::RefuseRequests() {
    LUMOLogging::LogDebug(mLogPrefix + "RefuseRequests");
    {
        std::lock_guard<std::mutex> lock(mHandOverMutex);
        mRefusingRequests = true;
    }
    // Dropped, their promises break: their callers are answered now. A
    // machine never set up (a start that failed before it, a stop without a
    // start) has no queue and nothing handed over.
    if (GetDispatcher()) {
        ClearAsyncEvents(kTokenRequestEvent);
    }
}

// --- TokenFetcherIf (any thread but the dispatcher's) ------------------------------

RequestResult BackendRequestHandlerFsm::HandleBackendRequestList(const std::vector<std::string>& scopes) {
    // Asks for access tokens. The empty SSO id passed on is what marks the requests as such.
    if (scopes.empty()) {
        return RequestResult{3, {}};
    }
    return AddBackendRequest(scopes, {}, {});
}

// Asks for user tokens, which need scopes, an SSO id and a refresh token; if one is missing, the
// call is refused without involving the dispatcher thread.
RequestResult BackendRequestHandlerFsm::HandleBackendRequestList(const std::vector<std::string>& scopes,
                                                                 const std::string& ssoId,
                                                                 const std::string& refreshToken) {
    if (scopes.empty() || ssoId.empty() || refreshToken.empty()) {
        return RequestResult{3, {}};
    }
    return AddBackendRequest(scopes, ssoId, refreshToken);
}

// Asks for a refresh token in exchange for an id token. The list of scopes stays empty, since an
// SSO id without a scope is what IsRefreshTokenRequest looks for.
RequestResult BackendRequestHandlerFsm::HandleBackendRequest(const std::string& ssoId, const std::string& idToken) {
    if (ssoId.empty() || idToken.empty()) {
        return RequestResult{3, {}};
    }
    return AddBackendRequest({}, ssoId, idToken);
}

void BackendRequestHandlerFsm::BeginRequestEpoch(std::uint64_t epoch) {
    // Queued behind the requests handed over before it, ahead of those after.
    RaiseAsyncEvent(kRequestEpochEvent, 0, std::make_unique<RequestEpochEventData>(epoch));
}

// Suspending and resuming share two event ids, and the info names the reason. Each reason has its
// own flag, so ending a factory reset does not end a shutdown preparation that is also in force.
void BackendRequestHandlerFsm::DisconnectForFactoryReset() {
    RaiseAsyncEvent(kSuspendEvent, kFactoryReset);
}

void BackendRequestHandlerFsm::ReconnectAfterFactoryReset() {
    RaiseAsyncEvent(kResumeEvent, kFactoryReset);
}

void BackendRequestHandlerFsm::PrepareForShutdown() {
    RaiseAsyncEvent(kSuspendEvent, kShutdownPreparation);
}

void BackendRequestHandlerFsm::ReturnToRunning() {
    RaiseAsyncEvent(kResumeEvent, kShutdownPreparation);
}

// Hands the request to the dispatcher thread and blocks until that thread has accepted or rejected
// it. The tokens themselves come later through the cache. Called on the dispatcher thread it would
// wait for itself until the timeout. Code 3 stands for a request that was refused, dropped or not
// answered in time; 0 and 4 are set on the dispatcher thread.
RequestResult BackendRequestHandlerFsm::AddBackendRequest(std::vector<std::string> scopes, std::string ssoid,
                                                          std::string token) {
    LUMOLogging::LogDebug(mLogPrefix + "adding request to the queue");
    auto data = std::make_unique<TokenRequestEventData>(std::move(scopes), std::move(ssoid), std::move(token));
    // The future has to be taken now, because the data moves into the event below.
    std::future<RequestResult> answer = data->mPromise.get_future();
    {
        std::lock_guard<std::mutex> lock(mHandOverMutex);
        if (mRefusingRequests) {
            LUMOLogging::LogInfo(mLogPrefix + "AddBackendRequest" + ": refused, the program is stopping");
            return RequestResult{3, {}};
        }
        // Raised while the lock is held, so that RefuseRequests cannot set its flag and clear the
        // events between the test and this line.
        RaiseAsyncEvent(kTokenRequestEvent, 0, std::move(data));
    }
    // Waits without the lock, so other callers and the stop are not held up. A timeout does not
    // withdraw the request: its event stays queued and may still be carried out.
    if (answer.wait_for(kHandOverTimeout) != std::future_status::ready) {
        LUMOLogging::LogError(mLogPrefix + "AddBackendRequest" + ": no answer from the dispatcher thread");
        return RequestResult{3, {}};
    }
    try {
        return answer.get();
    } catch (const std::future_error&) {
        // Dropped unanswered: an ordinary part of the stop once it refuses
        // requests, a fault otherwise.
        bool refusing;
        {
            std::lock_guard<std::mutex> lock(mHandOverMutex);
            refusing = mRefusingRequests;
        }
        if (refusing) {
            LUMOLogging::LogInfo(mLogPrefix + "AddBackendRequest" + ": dropped, the program is stopping");
        } else {
            LUMOLogging::LogError(mLogPrefix + "AddBackendRequest" + ": failed to process");
        }
        return RequestResult{3, {}};
    }
}

// The way in for the dispatcher thread itself, used by the expiry check. It raises the same event
// but does not wait for the promise, since the thread that would answer it is this one.
void BackendRequestHandlerFsm::AddBackendRequestSync(std::vector<std::string> scopes, std::string ssoid,
                                                     std::string token) {
    LUMOLogging::LogDebug(mLogPrefix + "adding request to the queue");
    RaiseEvent(kTokenRequestEvent, 0,
               std::make_unique<TokenRequestEventData>(std::move(scopes), std::move(ssoid), std::move(token)));
}

// --- States --------------------------------------------------------------------------

void BackendRequestHandlerFsm::FsmStateSuspended(int eventId, int eventInfo) {
    // Requests are answered at once with an error instead of being queued. The state is left only
    // when connection, activation and both suspension flags allow it, which either a resume or a
    // connector update can bring about.
    switch (eventId) {
        case kTokenRequestEvent:
            RejectTokenRequests();
            break;
        case kSuspendEvent:
            ProcessSuspendRequest(eventInfo);
            break;
        case kResumeEvent:
            ProcessResumeRequest(eventInfo);
            // Lifting one reason may not be enough: with both a factory reset and a shutdown
            // preparation in force, the first resume leaves the machine suspended.
            if (IsServiceAvailable()) {
                SetFsmState(&BackendRequestHandlerFsm::FsmStateIdle, "FsmStateIdle");
            }
            break;
        case kConnectorEvent:
            if (eventInfo != CorvaneFsmIf::kStateUpdate) {
                IgnoreEvent(eventId, eventInfo);
                break;
            }
            ProcessCorvStateUpdate();
            if (IsServiceAvailable()) {
                // Checks at once instead of waiting for the running timer, so that tokens which
                // ran low during the outage are asked for now.
                RestartExpiryCheck();
                SetFsmState(&BackendRequestHandlerFsm::FsmStateIdle, "FsmStateIdle");
            }
            break;
        // A late report of an exchange that was released on the way here; its request has already
        // left the queue.
        case kExchangeEvent:
            IgnoreEvent(eventId, eventInfo);
            break;
        default:
            HandleAnyStateEvent(eventId, eventInfo);
            break;
    }
}

// The service is available but no connection is open. One is made only when a request arrives.
void BackendRequestHandlerFsm::FsmStateIdle(int eventId, int eventInfo) {
    switch (eventId) {
        case kTokenRequestEvent:
            AppendTokenRequestsToQueue();
            // When the connector does not start, the machine stays idle and keeps the queue. The
            // next request event tries again and takes the waiting requests along.
            if (TryToConnect()) {
                ResetAttemptCounters();
                SetFsmState(&BackendRequestHandlerFsm::FsmStateConnecting, "FsmStateConnecting");
            }
            break;
        case kSuspendEvent:
            ProcessSuspendRequest(eventInfo);
            SetFsmState(&BackendRequestHandlerFsm::FsmStateSuspended, "FsmStateSuspended");
            break;
        case kResumeEvent:
            IgnoreEvent(eventId, eventInfo);
            break;
        case kConnectorEvent:
            if (eventInfo != CorvaneFsmIf::kStateUpdate) {
                IgnoreEvent(eventId, eventInfo);
                break;
            }
            ProcessCorvStateUpdate();
            if (!IsServiceAvailable()) {
                SetFsmState(&BackendRequestHandlerFsm::FsmStateSuspended, "FsmStateSuspended");
            }
            break;
        default:
            HandleAnyStateEvent(eventId, eventInfo);
            break;
    }
}

// Either a connection attempt is running or the timer for the next one is. New requests just join
// the queue and share the result.
void BackendRequestHandlerFsm::FsmStateConnecting(int eventId, int eventInfo) {
    switch (eventId) {
        case kTokenRequestEvent:
            AppendTokenRequestsToQueue();
            break;
        case kSuspendEvent:
            // The flag has to be set first, because GoToFsmStateSuspended puts the reason derived
            // from it into the error of each queued request.
            ProcessSuspendRequest(eventInfo);
            HandleDisconnect();
            // A retry timer left running would fire in the suspended state, which does not know
            // that event.
            GoToFsmStateSuspended(kConnectRetryEvent);
            break;
        case kConnectorEvent:
            if (eventInfo == CorvaneFsmIf::kStateUpdate) {
                ProcessCorvStateUpdate();
                if (!IsServiceAvailable()) {
                    HandleDisconnect();
                    GoToFsmStateSuspended(kConnectRetryEvent);
                }
            } else if (eventInfo == CorvaneFsmIf::kConnectSuccess) {
                HandleConnectSuccess();
            } else if (eventInfo == CorvaneFsmIf::kConnectFail) {
                HandleConnectFail();
            } else {
                IgnoreEvent(eventId, eventInfo);
            }
            break;
        case kConnectRetryEvent:
            TryToConnect();
            break;
        default:
            HandleAnyStateEvent(eventId, eventInfo);
            break;
    }
}

// A connection is open, and the front of the queue is being exchanged or waits for its retry. With
// an empty queue the connection is kept for later requests.
void BackendRequestHandlerFsm::FsmStateConnected(int eventId, int eventInfo) {
    switch (eventId) {
        case kTokenRequestEvent: {
            // An exchange is started only when the queue goes from empty to filled. If a request
            // was waiting already, it is in progress, and ProcessQueue gets to the new ones after
            // it.
            const bool wasEmpty = mQueue.IsEmpty();
            AppendTokenRequestsToQueue();
            if (wasEmpty && !mQueue.IsEmpty()) {
                mRequestAttemptCounter = 0;
                StartRequest();
            }
            break;
        }
        case kSuspendEvent:
            ProcessSuspendRequest(eventInfo);
            ReleaseExchange(true);
            GoToFsmStateSuspended(kRequestRetryEvent);
            break;
        case kConnectorEvent:
            if (eventInfo != CorvaneFsmIf::kStateUpdate) {
                IgnoreEvent(eventId, eventInfo);
                break;
            }
            ProcessCorvStateUpdate();
            if (!IsServiceAvailable()) {
                ReleaseExchange(true);
                GoToFsmStateSuspended(kRequestRetryEvent);
            }
            break;
        case kExchangeEvent:
            switch (eventInfo) {
                case BackendProtocolFsmIf::kTokenResponse:
                    // The two handlers return opposite things. True here means the front request
                    // is settled and can be removed; true from HandleErrorResponse means it stays,
                    // usually for a retry.
                    if (HandleTokenResponse()) {
                        ProcessQueue();
                    }
                    break;
                case BackendProtocolFsmIf::kErrorResponse:
                    if (!HandleErrorResponse()) {
                        ProcessQueue();
                    }
                    break;
                case BackendProtocolFsmIf::kConnectionFailed:
                    // With nothing queued, losing the connection is no failure of a request, so no
                    // attempt is counted and the next request simply opens a new one.
                    if (mQueue.IsEmpty()) {
                        ReleaseExchange(false);
                        SetFsmState(&BackendRequestHandlerFsm::FsmStateIdle, "FsmStateIdle");
                    } else {
                        HandleFailedExchange(eventInfo);
                    }
                    break;
                case BackendProtocolFsmIf::kResponseTimeout:
                    HandleFailedExchange(eventInfo);
                    break;
                case BackendProtocolFsmIf::kResponseTooLarge:
                    HandleResponseTooLarge();
                    break;
                default:
                    IgnoreEvent(eventId, eventInfo);
                    break;
            }
            break;
        case kRequestRetryEvent:
            // The retry goes over the same connection, since the protocol machine returns to its
            // idle state after an error answer.
            StartRequest();
            break;
        default:
            HandleAnyStateEvent(eventId, eventInfo);
            break;
    }
}

void BackendRequestHandlerFsm::HandleAnyStateEvent(int eventId, int eventInfo) {
    // The expiry check runs in every state, once its timer is armed.
    if (eventId == kExpiryCheckEvent) {
        CheckExpiredTokens();
    } else if (eventId == kRequestEpochEvent) {
        if (const auto data = TakePayload<RequestEpochEventData>(*this)) {
            // Applies to requests expanded from now on; those already in the queue keep the epoch
            // they were given.
            mRequestEpoch = data->mEpoch;
        }
    } else {
        UnknownEvent(eventId, eventInfo);
    }
}

void BackendRequestHandlerFsm::IgnoreEvent(int eventId, int eventInfo) const {
    LUMOLogging::LogDebug(LUMOLogEntry(mLogPrefix) << "Ignoring event: " << eventId << ", eventInfo: " << eventInfo);
}

void BackendRequestHandlerFsm::UnknownEvent(int eventId, int eventInfo) const {
    LUMOLogging::LogError(LUMOLogEntry(mLogPrefix) << "Unknown event: " << eventId << ", eventInfo: " << eventInfo);
}

// --- Requests ------------------------------------------------------------------------

void BackendRequestHandlerFsm::AppendTokenRequestsToQueue() {
    const auto data = TakePayload<TokenRequestEventData>(*this);
    if (!data) {
        return;
    }
    // The caller is released here. Code 0 only says that the request was accepted; whether a token
    // came shows in the cache.
    data->mPromise.set_value(RequestResult{0, {}});
    const std::vector<TokenRequest> requests = data->Expand(mRequestEpoch);
    // Requests already waiting for the same user and grant type take over the token just handed
    // in, so they do not go out with an older one.
    if (!requests.empty() && requests.front().mGrantType != TokenRequest::kClientCredentials) {
        const TokenRequest& first = requests.front();
        mQueue.ReplaceTokens(first.mGrantType, first.mSsoid, first.mToken);
    }
    for (const auto& request : requests) {
        // If an equal request for scope "a" is waiting, handing over "a" and "b" adds only "b".
        // The caller gets code 0 either way, as the waiting request serves it too.
        if (!mQueue.Contains(request)) {
            mQueue.Push(request);
        }
    }
    LUMOLogging::LogDebug(LUMOLogEntry(mLogPrefix)
                          << "requests queue size: " << static_cast<long>(mQueue.Size()));
}

void BackendRequestHandlerFsm::RejectTokenRequests() {
    LUMOLogging::LogInfo(mLogPrefix + "No connection to backend token authorization server");
    // The connection flags are logged only when neither suspension explains the rejection.
    if (!mIsPrepareForShutdown && !mIsFactoryReset) {
        LUMOLogging::LogInfo(mLogPrefix + "ConnectionState: " + (mIsConnected ? "Connected" : "Disconnected") +
                             ", ActivationState: " + (mIsActivated ? "Activated" : "Disabled"));
    }
    const auto data = TakePayload<TokenRequestEventData>(*this);
    if (!data) {
        return;
    }
    const std::string reason = GetSuspendReason();
    // Each single request gets its error in the cache before the caller is released below. Without
    // a suspension the caller reads "HTTP503 - No connection to Authentication Server".
    for (const auto& request : data->Expand(mRequestEpoch)) {
        RespondWithError(request, kStatusUnavailable, reason);
    }
    data->mPromise.set_value(RequestResult{4, "HTTP503 - " + reason});
}

// --- Availability and suspension ------------------------------------------------------

bool BackendRequestHandlerFsm::IsServiceAvailable() const {
    LUMOLogging::LogVerbose(mLogPrefix + "mIsActivated: " + Flag(mIsActivated) + ", mIsConnected: " +
                            Flag(mIsConnected) + ", mIsPrepareForShutdown: " + Flag(mIsPrepareForShutdown) +
                            ", mIsFactoryReset: " + Flag(mIsFactoryReset));
    // The first two flags come from the Corvane machine, the other two from suspend and resume
    // calls. One wrong flag is enough to keep requests out.
    return mIsActivated && mIsConnected && !mIsPrepareForShutdown && !mIsFactoryReset;
}

// Both flags change together. An event without its data leaves the last known values in place.
void BackendRequestHandlerFsm::ProcessCorvStateUpdate() {
    const auto data = TakePayload<CorvaneFsmIf::StateUpdateEventData>(*this);
    if (data) {
        mIsConnected = data->mIsConnected;
        mIsActivated = data->mIsActivated;
    }
}

void BackendRequestHandlerFsm::ProcessSuspendRequest(int info) {
    LUMOLogging::LogDebug(mLogPrefix + "ProcessSuspendRequest");
    if (info == kShutdownPreparation) {
        mIsPrepareForShutdown = true;
    } else if (info == kFactoryReset) {
        mIsFactoryReset = true;
        // No request of before a reset goes out after it, whatever the state
        // (Idle keeps the requests a failed connection start left behind).
        mQueue.Clear();
    }
}

void BackendRequestHandlerFsm::ProcessResumeRequest(int info) {
    LUMOLogging::LogDebug(mLogPrefix + "ProcessResumeRequest");
    if (info == kFactoryReset) {
        mIsFactoryReset = false;
        // Looks for tokens at once after a reset. A shutdown preparation needs no such restart,
        // because an armed timer keeps running through it.
        RestartExpiryCheck();
    } else if (info == kShutdownPreparation) {
        mIsPrepareForShutdown = false;
    }
}

// The order matters when several reasons hold: shutdown comes before factory reset, and the
// missing connection is named only if neither applies.
std::string BackendRequestHandlerFsm::GetSuspendReason() const {
    if (mIsPrepareForShutdown) {
        return "Sarvind preparing for shutdown";
    }
    if (mIsFactoryReset) {
        return "FactoryReset is ongoing";
    }
    return kNoConnection;
}

void BackendRequestHandlerFsm::HandleDisconnect() {
    LUMOLogging::LogVerbose(mLogPrefix + "HandleDisconnect");
    // Only a connector that really restarts forgets its states; one that had
    // nothing to abandon keeps reporting them, and clearing them here would
    // leave the backend unavailable until the daemon happens to report again.
    if (mCorvaneFsm && mCorvaneFsm->Cancel()) {
        mIsActivated = false;
        mIsConnected = false;
    }
}

// Takes the retry event of the state being left: the connection retry from connecting, the request
// retry from connected. After a factory reset the queue is dropped without a word to the cache;
// otherwise each request is reported with status 503 and the reason.
void BackendRequestHandlerFsm::GoToFsmStateSuspended(int pendingEventId) {
    ClearPendingEvent(pendingEventId);
    if (mIsFactoryReset) {
        mQueue.Clear();
    } else {
        ClearQueue(kStatusUnavailable, GetSuspendReason());
    }
    SetFsmState(&BackendRequestHandlerFsm::FsmStateSuspended, "FsmStateSuspended");
}

// Works from the oldest request on. Each is taken out as a copy before it is reported, so the loop
// ends whatever the report does.
void BackendRequestHandlerFsm::ClearQueue(int status, const std::string& reason) {
    while (!mQueue.IsEmpty()) {
        const TokenRequest request = mQueue.Pop();
        RespondWithError(request, status, reason);
    }
}

void BackendRequestHandlerFsm::ClearPendingEvent(int eventId) {
    const auto dispatcher = GetDispatcher();
    if (dispatcher) {
        dispatcher->ClearEvent(shared_from_this(), eventId, false);
    }
}

// --- Connecting ------------------------------------------------------------------------

bool BackendRequestHandlerFsm::TryToConnect() {
    // True only means that an attempt has begun. Its result comes later as kConnectSuccess or
    // kConnectFail.
    const bool started = mCorvaneFsm && mCorvaneFsm->Connect();
    if (!started) {
        LUMOLogging::LogWarning(mLogPrefix + "Failed to start making a connection");
    }
    return started;
}

// Used after a lost connection or an oversized answer: the protocol machine has stopped, so the
// remaining requests need a new stream.
void BackendRequestHandlerFsm::RetryConnection() {
    RaiseTimerEvent(kConnectRetryEvent, 0, mConnectRetryDelay);
    SetFsmState(&BackendRequestHandlerFsm::FsmStateConnecting, "FsmStateConnecting");
}

void BackendRequestHandlerFsm::RetryConnectionWithoutDelay() {
    // No delay is needed, as the response timeout has already lasted as long as a request retry
    // delay. The event is queued for the connecting state instead of calling the connector from
    // here.
    RaiseEvent(kConnectRetryEvent, 0);
    SetFsmState(&BackendRequestHandlerFsm::FsmStateConnecting, "FsmStateConnecting");
}

void BackendRequestHandlerFsm::ResetAttemptCounters() {
    mConnectAttemptCounter = 0;
    mRequestAttemptCounter = 0;
}

void BackendRequestHandlerFsm::HandleConnectFail() {
    const auto data = TakePayload<CorvaneFsmIf::ConnectFailEventData>(*this);
    if (!data) {
        return;
    }
    CountUp(mConnectAttemptCounter);
    LUMOLogging::LogInfo(LUMOLogEntry(mLogPrefix)
                         << "Attempt number: " << mConnectAttemptCounter << " of Corvane connection failed");
    // With a limit of 3, the first two failures arm the timer and the third gives up; a final
    // failure gives up at once. The whole queue then fails, since its requests all depended on
    // this connection.
    if (data->mIsFinal || mConnectAttemptCounter >= mConnectAttemptLimit) {
        ClearQueue(kStatusUnavailable, kConnectionError);
        SetFsmState(&BackendRequestHandlerFsm::FsmStateIdle, "FsmStateIdle");
        return;
    }
    RaiseTimerEvent(kConnectRetryEvent, 0, mConnectRetryDelay);
}

void BackendRequestHandlerFsm::HandleConnectSuccess() {
    const auto data = TakePayload<CorvaneFsmIf::ConnectSuccessEventData>(*this);
    if (!data) {
        return;
    }
    BackendProtocolFsmConfig config;
    config.mPath = data->mPath;
    config.mHost = data->mHost;
    config.mPort = data->mPort;
    // The request retry delay also serves as the response timeout, so changing it in the
    // configuration moves both.
    config.mResponseTimeoutMs = mRequestRetryDelay;
    config.mMaxResponseSize = kMaxResponseSize;
    // A protocol machine from an earlier connection must be stopped before its pointer is
    // replaced.
    ReleaseExchange(true);
    mBackendProtocolFsm = mFactory.CreateBackendProtocolFsm();
    if (mBackendProtocolFsm->StartFsm(GetDispatcher(), shared_from_this(), kExchangeEvent,
                                      std::move(data->mStreamCommunicator), std::move(config))) {
        // A successful start leaves the protocol machine idle, so it accepts the front request
        // right away. The request counter is deliberately left alone: a request whose exchange
        // failed keeps its count across reconnects, and a reset here would let it be retried
        // without end.
        StartRequest();
        SetFsmState(&BackendRequestHandlerFsm::FsmStateConnected, "FsmStateConnected");
        return;
    }
    // The stream could not be used, so the queue fails with status 503 and the next request starts
    // over from idle.
    mBackendProtocolFsm.reset();
    ClearQueue(kStatusUnavailable, kNoConnection);
    SetFsmState(&BackendRequestHandlerFsm::FsmStateIdle, "FsmStateIdle");
}

// --- Exchanges ---------------------------------------------------------------------------

void BackendRequestHandlerFsm::StartRequest() {
    // The front request is passed on but stays queued until its outcome is known. A call with an
    // empty queue or without a protocol machine does nothing.
    if (mQueue.IsEmpty() || !mBackendProtocolFsm) {
        return;
    }
    const TokenRequest& request = mQueue.Front();
    if (!request.mScope.empty()) {
        LUMOLogging::LogDebug(mLogPrefix + "processing token request for scope: " + request.mScope);
    } else {
        LUMOLogging::LogDebug(mLogPrefix + "processing token request for SSOID: " + request.mSsoid);
    }
    mBackendProtocolFsm->StartRequest(request);
}

// Called once the front request is settled. The next one starts with fresh counters, so earlier
// failures do not use up its attempts. If none is left, the machine stays connected.
void BackendRequestHandlerFsm::ProcessQueue() {
    if (!mQueue.IsEmpty()) {
        mQueue.Pop();
    }
    if (!mQueue.IsEmpty()) {
        ResetAttemptCounters();
        StartRequest();
    }
}

// Gives up the front request with status 504, the same for a lost connection as for a timeout. The
// rest of the queue is left untouched.
void BackendRequestHandlerFsm::ProcessQueueWithError() {
    if (mQueue.IsEmpty()) {
        return;
    }
    const TokenRequest request = mQueue.Pop();
    RespondWithError(request, kStatusTimeout, {});
}

// Pass true when this side ends the exchange. False is for the cases where the protocol machine
// has reported its own end and stops itself, so only the pointer has to go.
void BackendRequestHandlerFsm::ReleaseExchange(bool stop) {
    if (mBackendProtocolFsm) {
        if (stop) {
            mBackendProtocolFsm->StopFsm();
        }
        mBackendProtocolFsm.reset();
    }
}

bool BackendRequestHandlerFsm::IsUsableLifetime(std::int32_t lifetime) const {
    // A token that outlives the renewal horizon is renewed that long before
    // it expires; one that does not is served for half its lifetime and
    // renewed then. Either way any token with a lifetime at all is usable,
    // and a short-lived backend does not make the service useless.
    const std::int64_t horizon = lifetime > mExpiryHorizon ? mExpiryHorizon : lifetime / 2;
    return lifetime > 0 && lifetime > horizon;
}

// Checks the answer against the front request and stores what it brought. True means the request
// is settled, by a token or by an error; false means there was no data or no request to match it
// with.
bool BackendRequestHandlerFsm::HandleTokenResponse() {
    const auto data = TakePayload<TokenResponseEventData>(*this);
    if (!data || mQueue.IsEmpty()) {
        return false;
    }
    const TokenRequest& request = mQueue.Front();
    std::string rejection;
    // Scope and SSO id are compared first, since nothing else ties the answer to the request. The
    // later tests depend on the kind: a scope calls for an access token with a usable lifetime, an
    // SSO id for a refresh token with a positive one.
    if (data->mScope != request.mScope) {
        rejection = "unexpected scope: " + data->mScope;
    } else if (data->mSsoid != request.mSsoid) {
        rejection = "unexpected SSOID: " + data->mSsoid;
    } else if (!request.mScope.empty() && data->mAccessToken.empty()) {
        rejection = "missing access token";
    } else if (!request.mScope.empty() && !request.mSsoid.empty() && data->mRefreshToken.empty()) {
        rejection = "missing refresh token";
    } else if (!request.mScope.empty() && !IsUsableLifetime(data->mExpiresInSeconds)) {
        rejection = "expiresInSeconds: " + std::to_string(data->mExpiresInSeconds);
    } else if (IsRefreshTokenRequest(request) && data->mRefreshToken.empty()) {
        rejection = "missing refresh token";
    } else if (!request.mSsoid.empty() && data->mExpiresInSecondsRT <= 0) {
        rejection = "expiresInSecondsRT: " + std::to_string(data->mExpiresInSecondsRT);
    }
    if (!rejection.empty()) {
        LUMOLogging::LogInfo(mLogPrefix + "Bad token response from backend: " + rejection);
        // Unlike a 500 sent by the backend, an answer rejected here is not retried; returning true
        // lets ProcessQueue remove the request.
        RespondWithError(request, kStatusInternalError, {});
        return true;
    }
    if (IsAccessTokenRequest(request)) {
        LUMOLogging::LogInfo(LUMOLogEntry(mLogPrefix) << "Got token for scope: " << request.mScope
                                                      << " expiresInSeconds: " << data->mExpiresInSeconds);
        if (mCache) {
            mCache->SetToken(request.mScope, data->mAccessToken, data->mExpiresInSeconds, request.mEpoch);
        }
        return true;
    }
    bool newRefreshToken = true;
    if (!IsRefreshTokenRequest(request)) {
        LUMOLogging::LogInfo(LUMOLogEntry(mLogPrefix) << "Got user token for scope: " << request.mScope
                                                      << " expiresInSeconds: " << data->mExpiresInSeconds);
        LUMOLogging::LogInfo(LUMOLogEntry(mLogPrefix)
                             << "Got refresh token, expiresInSecondsRT: " << data->mExpiresInSecondsRT);
        if (mCache) {
            mCache->SetUserToken(request.mScope, request.mSsoid, data->mAccessToken, data->mExpiresInSeconds,
                                 request.mEpoch);
        }
        // A user-token answer may bring back the refresh token it was asked with. If "r1" was sent
        // and "r1" returns, the stored one stays as it is; if "r2" returns, it is stored and
        // passed to the waiting requests.
        newRefreshToken = data->mRefreshToken != request.mToken;
    } else {
        LUMOLogging::LogInfo(LUMOLogEntry(mLogPrefix)
                             << "Got refresh token, expiresInSecondsRT: " << data->mExpiresInSecondsRT);
    }
    if (newRefreshToken) {
        if (mCache) {
            // Of the request it came with, a user-token request too.
            mCache->SetRefreshToken(request.mSsoid, data->mRefreshToken, data->mExpiresInSecondsRT, request.mEpoch);
        }
        // The queued user-token requests of this user must not go out with
        // the superseded refresh token.
        const std::string ssoid = request.mSsoid;
        mQueue.ReplaceTokens(TokenRequest::kRefreshToken, ssoid, data->mRefreshToken);
    }
    return true;
}

// True leaves the front request in the queue, normally with a retry timer armed. False means its
// error has been stored and the caller must remove it.
bool BackendRequestHandlerFsm::HandleErrorResponse() {
    const auto data = TakePayload<TokenResponseErrorEventData>(*this);
    if (!data || mQueue.IsEmpty()) {
        return true;
    }
    UpdateTokenAttemptCounter(std::to_string(data->mStatus));
    // With a limit of 3, a 503 is retried after the first and second failure and reported after
    // the third. A 404 or a 504 is reported at once.
    if (data->mStatus >= kStatusInternalError && data->mStatus != kStatusTimeout &&
        mRequestAttemptCounter < mRequestAttemptLimit) {
        RaiseTimerEvent(kRequestRetryEvent, 0, mRequestRetryDelay);
        return true;
    }
    // A decoded error of code 12 without a description gives "HTTP403 - 12 Unexpected/Wrong
    // backend response"; without a decoded error the reason phrase is used, as in "HTTP404 - Not
    // Found".
    std::string text = "HTTP" + std::to_string(data->mStatus) + " - ";
    if (data->mHasGenericError) {
        text += std::to_string(data->mErrorCode) + " " +
                (data->mErrorDescription.empty() ? std::string(kUnexpectedResponse) : data->mErrorDescription);
    } else {
        text += data->mReason.empty() ? std::string(kUnexpectedResponse) : data->mReason;
    }
    UpdateCacheWithError(mQueue.Front(), data->mStatus, text);
    return false;
}

void BackendRequestHandlerFsm::UpdateTokenAttemptCounter(const std::string& statusText) {
    CountUp(mRequestAttemptCounter);
    LUMOLogging::LogInfo(LUMOLogEntry(mLogPrefix) << "Attempt number: " << mRequestAttemptCounter
                                                  << " for token request failed with status: " << statusText);
}

// Handles a timeout and a connection lost during a request. The protocol machine is gone in both
// cases, so going on means reconnecting. Below the attempt limit the front request stays and goes
// out again on the new connection; at the limit it is dropped with an error, and only the requests
// behind it justify a reconnect.
void BackendRequestHandlerFsm::HandleFailedExchange(int info) {
    ReleaseExchange(false);
    const bool timedOut = info == BackendProtocolFsmIf::kResponseTimeout;
    UpdateTokenAttemptCounter(timedOut ? "response timeout" : "communication error");
    if (mRequestAttemptCounter >= mRequestAttemptLimit) {
        ProcessQueueWithError();
        if (mQueue.IsEmpty()) {
            SetFsmState(&BackendRequestHandlerFsm::FsmStateIdle, "FsmStateIdle");
            return;
        }
    }
    if (timedOut) {
        RetryConnectionWithoutDelay();
    } else {
        RetryConnection();
    }
}

// The front request is given up at the first oversized answer, whatever attempts remain. Those
// behind it start with fresh counters on a new connection.
void BackendRequestHandlerFsm::HandleResponseTooLarge() {
    ReleaseExchange(false);
    UpdateTokenAttemptCounter("buffer exceeds limit");
    if (!mQueue.IsEmpty()) {
        const TokenRequest request = mQueue.Pop();
        RespondWithError(request, kStatusInternalError, {});
    }
    if (mQueue.IsEmpty()) {
        SetFsmState(&BackendRequestHandlerFsm::FsmStateIdle, "FsmStateIdle");
        return;
    }
    ResetAttemptCounters();
    RetryConnection();
}

// --- Reports to the cache ----------------------------------------------------------------

void BackendRequestHandlerFsm::RespondWithError(const TokenRequest& request, int status, const std::string& reason) {
    std::string text;
    // The texts for 504 and 500 are fixed and ignore the reason, which is why callers pass an
    // empty one with these codes. A request for scope "a" that timed out ends in "respond to a
    // request", a user-token one in "respond to a User token request".
    if (status == kStatusTimeout) {
        text = "HTTP504 - Authentication Server timed out, Server is taking too long to respond to ";
        if (IsAccessTokenRequest(request)) {
            text += request.mScope + " request";
        } else if (IsRefreshTokenRequest(request)) {
            text += request.mSsoid + " Refresh Token request";
        } else {
            text += request.mScope + " User token request";
        }
    } else if (status == kStatusInternalError) {
        text = std::string("HTTP500 - ") + kUnexpectedResponse;
    } else {
        text = "HTTP" + std::to_string(status) + " - " + (reason.empty() ? std::string("Unknown reason") : reason);
    }
    UpdateCacheWithError(request, status, text);
}

// Picks the cache entry by the kind of request and passes the epoch along with the error. The text
// must be complete here, as it is stored unchanged.
void BackendRequestHandlerFsm::UpdateCacheWithError(const TokenRequest& request, int status, const std::string& text) {
    if (IsAccessTokenRequest(request)) {
        LUMOLogging::LogInfo(mLogPrefix + "token request for scope: " + request.mScope + " failed with error: " + text);
        if (mCache) {
            mCache->SetTokenError(request.mScope, status, text, request.mEpoch);
        }
    } else if (IsRefreshTokenRequest(request)) {
        LUMOLogging::LogInfo(mLogPrefix + "refresh token request" + " failed with error: " + text);
        if (mCache) {
            // The entry gets this fixed code instead of the status; the HTTP status survives only
            // in the text.
            mCache->SetRefreshTokenError(request.mSsoid, kBackendStatusBackendError, text, request.mEpoch);
        }
    } else {
        LUMOLogging::LogInfo(mLogPrefix + "user token request for scope: " + request.mScope +
                             " failed with error: " + text);
        if (mCache) {
            mCache->SetUserTokenError(request.mScope, request.mSsoid, status, text, request.mEpoch);
        }
    }
}

// --- Expiry check --------------------------------------------------------------------------

void BackendRequestHandlerFsm::RestartExpiryCheck() {
    // Only one check timer may exist.
    ClearPendingEvent(kExpiryCheckEvent);
    // This call arms the next timer itself, so without the clearing above each restart would add a
    // further series of checks.
    CheckExpiredTokens();
}

// Has the cache name the scopes whose tokens need renewal and raises requests for them. The
// requests take the same path as those of outside callers, so while suspended they end as errors
// in the cache.
void BackendRequestHandlerFsm::CheckExpiredTokens() {
    LUMOLogging::LogDebug(mLogPrefix + "CheckExpiredTokens");
    if (mCache) {
        ExpiringScopes scopes = mCache->UpdateExpiredTokens();
        if (!scopes.mAccessTokenScopes.empty()) {
            AddBackendRequestSync(std::move(scopes.mAccessTokenScopes), {}, {});
        }
        // User tokens can be renewed only with an SSO id and a refresh token at hand; without
        // both, their scopes are passed over in this round.
        if (!scopes.mUserTokenScopes.empty() && !scopes.mSsoid.empty() && !scopes.mRefreshToken.empty()) {
            AddBackendRequestSync(std::move(scopes.mUserTokenScopes), std::move(scopes.mSsoid),
                                  std::move(scopes.mRefreshToken));
        }
    }
    // Armed again after each run, whether or not anything was expiring, which keeps the check
    // going in whatever state the machine is.
    RaiseTimerEvent(kExpiryCheckEvent, 0, mCheckPeriod);
}

}  // namespace backend
}  // namespace sarvind
