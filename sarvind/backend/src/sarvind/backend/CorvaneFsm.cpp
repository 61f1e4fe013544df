/*
 * Drives one connector session and, on request, obtains an open socket to the backend through it.
 * The owner starts the machine and calls Connect(), which looks up an invocation URL, parses it
 * and opens the socket. Connector callbacks run on the connector's threads, so they only pack
 * their result into an event; the state methods do the work later. Results, and changes of the
 * activation and connection flags, go to the target machine as one event id whose info tells the
 * kind. A session restart during an attempt replaces the connector, and unexpected events stop the
 * machine.
 */
#include "sarvind/backend/CorvaneFsm.h"

#include "sarvind/backend/EventPayload.h"

#include "lumo_logging/LUMOLogging.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <utility>

namespace sarvind {
namespace backend {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

namespace {

// The service controller's connection states that count as connected.
bool CountsAsConnected(std::uint8_t state) {
    // Two of the controller's states count; with any other value the machine is treated as
    // disconnected and Connect() won't go ahead.
    return state == corvane::CorvServiceControllerCallbackIf::kSCConnectionDaemonState3 ||
           state == corvane::CorvServiceControllerCallbackIf::kSCConnectionDaemonState4;
}

}  // namespace

std::shared_ptr<corvane::Corvane> CorvaneFactory::CreateCorvane(corvane::CorvSessionCallbackIf* session,
                                                                corvane::CorvPubSubCallbackIf* pubSub) const {
    return std::make_shared<corvane::Corvane>(session, pubSub);
}

std::shared_ptr<CorvaneFsm> MakeCorvaneFsm() {
    // Static, so the factory lives until the program ends and the machine can use it again
    // whenever Cancel() needs a new connector.
    static const CorvaneFactory factory;
    return std::make_shared<CorvaneFsm>(factory);
}

CorvaneFsm::CorvaneFsm(const CorvaneFactory& factory)
    : CorvaneFsmIf("CorvaneFsm"), mFactory(factory), mPort(0), mIsActivated(false), mIsConnected(false) {}

// The current state is held as an FsmStateMethod, so the CorvaneFsm member pointer is cast to that
// type before the two are compared.
bool CorvaneFsm::InState(void (CorvaneFsm::*state)(int, int)) const {
    return mFsmState == static_cast<FsmStateMethod>(state);
}

// --- Operations of the owner --------------------------------------------------

bool CorvaneFsm::StartFsm(std::shared_ptr<fsm::EventDispatcher> dispatcher, std::shared_ptr<fsm::Fsm> target,
                          int targetEvent, std::string oid, std::string tid) {
    // Checked before anything is set up, so a refused call leaves the machine as it was. The two
    // ids must not be empty because later notifications are matched against them.
    if (!dispatcher || !target || oid.empty() || tid.empty()) {
        LUMOLogging::LogError(mLogPrefix + "Invalid parameters");
        return false;
    }
    if (mFsmState != &Fsm::FsmStateNotStarted) {
        LUMOLogging::LogError(mLogPrefix + "not allowed");
        return false;
    }
    LUMOLogging::LogDebug(mLogPrefix + "StartFsm");
    // Dispatcher and target have to be set before the connector starts, since its callbacks can
    // raise events from another thread as soon as it runs.
    SetupFsm(std::move(dispatcher), std::move(target), targetEvent);
    const corvane::SessionStatus status = StartConnector();
    // A rejected first start is reported to the caller as false; the same status on a later
    // restart goes through HandleCorvaneStatus(), which stops the machine instead.
    if (status == corvane::kSessionRejected) {
        LUMOLogging::LogError(mLogPrefix + "failed to start Corvane");
        return false;
    }
    // Must be stored before HandleCorvaneStatus() runs: if the session is already started, that
    // call subscribes with mConnectionStateTid straight away.
    mConnectionStateTid = std::move(tid);
    mBackendSocksOid = std::move(oid);
    HandleCorvaneStatus(static_cast<int>(status));
    return true;
}

// True only means that the URL lookup has begun; the outcome reaches the target later as
// kConnectSuccess or kConnectFail. Calling it in the wrong state or without an activated,
// connected session stops the machine, while a refused lookup returns false and leaves the machine
// in FsmStateStarted.
bool CorvaneFsm::Connect() {
    if (!InState(&CorvaneFsm::FsmStateStarted)) {
        LUMOLogging::LogError(mLogPrefix + "Connect() is not allowed");
        StopFsm();
        return false;
    }
    // Both flags are false after each connector start and become true only through notifications,
    // so a started session alone is not enough.
    if (!mIsActivated || !mIsConnected) {
        LUMOLogging::LogError(mLogPrefix + "Connect() is not possible");
        StopFsm();
        return false;
    }
    if (!mConnector->GetInvocationUrl(mBackendSocksOid, this)) {
        LUMOLogging::LogError(mLogPrefix + "GetInvocationUrl() failed");
        return false;
    }
    SetFsmState(&CorvaneFsm::FsmStateWaitUrl, "FsmStateWaitUrl");
    return true;
}

// Abandons a pending lookup or socket attempt by replacing the whole connector. False means there
// was nothing to abandon. True means the old connector is gone, not that the new one runs: if its
// start is rejected, the machine is stopped and the result is still true.
bool CorvaneFsm::Cancel() {
    const bool waitUrl = InState(&CorvaneFsm::FsmStateWaitUrl);
    if (!waitUrl && !InState(&CorvaneFsm::FsmStateWaitConnected)) {
        LUMOLogging::LogDebug(mLogPrefix + "Cancel" + ": nothing to process");
        return false;
    }
    LUMOLogging::LogDebug(mLogPrefix + "Cancel");
    // Once stopped, the old connector calls back no more; what it raised
    // before is still queued and belongs to the abandoned attempt.
    StopConnector();
    ClearAsyncEvents(waitUrl ? kInvocationUrlEvent : kSocketResultEvent);
    // A session status of the old connector read after the new one started
    // would move the machine on before the new session is there.
    ClearAsyncEvents(kSessionStatusEvent);
    // Activation and connection updates of the old connector would otherwise set the flags that
    // StartConnector() resets, making the new session look usable before it has reported anything.
    ClearAsyncEvents(kActivationStateEvent);
    ClearAsyncEvents(kConnectionStateEvent);
    HandleCorvaneStatus(static_cast<int>(StartConnector()));
    return true;
}

void CorvaneFsm::OnTerminate() {
    LUMOLogging::LogDebug(mLogPrefix + "OnTerminate");
    // The connector goes first, so that no callback can queue another event after the queue has
    // been cleared.
    StopConnector();
    ClearAsyncEvents();
}

// --- Connector ----------------------------------------------------------------

corvane::SessionStatus CorvaneFsm::StartConnector() {
    mConnector = mFactory.CreateCorvane(this, nullptr);
    // What the previous session reported doesn't hold for a new connector; the flags stay false
    // until its own notifications are handled.
    mIsActivated = false;
    mIsConnected = false;
    return mConnector->Start();
}

void CorvaneFsm::StopConnector() {
    if (mConnector) {
        mConnector->Stop();
        mConnector.reset();
    }
}

// Takes both the direct result of Start() and the statuses delivered later by callback, so a
// session that starts at once and one that starts after a delay follow the same path.
void CorvaneFsm::HandleCorvaneStatus(int status) {
    LUMOLogging::LogInfo(LUMOLogEntry(mLogPrefix) << "Corvane status: " << status);
    switch (status) {
        case corvane::kSessionStarted:
            // Subscribed anew each time a session starts; the resulting notifications are what
            // fill mIsActivated and mIsConnected.
            mConnector->SubscribeTransactionTypeState(mConnectionStateTid, this, 0);
            SetFsmState(&CorvaneFsm::FsmStateStarted, "FsmStateStarted");
            break;
        case corvane::kSessionStarting:
            SetFsmState(&CorvaneFsm::FsmStateStarting, "FsmStateStarting");
            break;
        case corvane::kSessionRejected:
            LUMOLogging::LogError(mLogPrefix + "failed to restart Corvane");
            StopFsm();
            break;
        default:
            StopFsm();
            break;
    }
}

// Called when an established session falls back to starting. With an attempt pending, Cancel()
// replaces the connector; otherwise the connector is kept and the machine waits in
// FsmStateStarting.
void CorvaneFsm::HandleSessionRestart() {
    LUMOLogging::LogInfo(LUMOLogEntry(mLogPrefix) << "Corvane status: " << static_cast<int>(corvane::kSessionStarting));
    if (!Cancel()) {
        // The connector re-establishes its session by itself; until it has,
        // nothing can be reached through it.
        mIsActivated = false;
        mIsConnected = false;
        SetFsmState(&CorvaneFsm::FsmStateStarting, "FsmStateStarting");
    }
    // An attempt abandoned here sends no kConnectFail; the target learns of it from this update,
    // which carries both flags as false.
    ReportStateUpdate();
}

// --- Connector callbacks (connector threads) ------------------------------------

void CorvaneFsm::CorvaneStatus(corvane::SessionStatus status) {
    LUMOLogging::LogDebug(mLogPrefix + "CorvaneStatus");
    // The status fits into the event info, so this event needs no payload, unlike the other
    // callbacks.
    RaiseAsyncEvent(kSessionStatusEvent, static_cast<int>(status));
}

void CorvaneFsm::CorvSCActivationState(SCActivationStateUpdate update) {
    LUMOLogging::LogDebug(mLogPrefix + "CorvSCActivationState");
    auto data = std::make_unique<ActivationStateEventData>();
    data->mTransactionTypeId = std::move(update.transactionTypeId);
    data->mDisabledReasons = std::move(update.disabledReasons);
    RaiseAsyncEvent(kActivationStateEvent, 0, std::move(data));
}

void CorvaneFsm::CorvSCConnectionState(SCConnectionStateUpdate update) {
    LUMOLogging::LogDebug(mLogPrefix + "CorvSCConnectionState");
    auto data = std::make_unique<ConnectionStateEventData>();
    data->mTransactionTypeId = std::move(update.transactionTypeId);
    data->mConnectionState = update.connectionState;
    RaiseAsyncEvent(kConnectionStateEvent, 0, std::move(data));
}

void CorvaneFsm::CorvSCInvocationURL(corvane::SCUrlResult result) {
    LUMOLogging::LogDebug(mLogPrefix + "CorvSCInvocationURL");
    auto data = std::make_unique<UrlResultEventData>();
    data->mStatus = result.status;
    data->mOid = std::move(result.operationTypeId);
    data->mUrl = std::move(result.url);
    RaiseAsyncEvent(kInvocationUrlEvent, 0, std::move(data));
}

void CorvaneFsm::CorvSCSessionStatus(corvane::SCSessionStatus) {}

void CorvaneFsm::CorvSocketResult(corvane::SocketResult result) {
    LUMOLogging::LogDebug(mLogPrefix + "CorvSocketResult");
    auto data = std::make_unique<SocketResultEventData>();
    data->mStatus = static_cast<std::int32_t>(result.status);
    data->mOid = std::move(result.operationTypeId);
    // A negative descriptor leaves the communicator null, and HandleCorvSocketResult() then treats
    // the result as failed whatever its status says.
    if (result.fd >= 0) {
        // From here on the wrapper owns the descriptor: whoever drops it
        // closes the socket.
        data->mStreamCommunicator = fsm::FsmStreamCommunicatorIf::Create(result.fd, "FsmStreamCommunicator");
    }
    RaiseAsyncEvent(kSocketResultEvent, 0, std::move(data));
}

// --- States ---------------------------------------------------------------------

void CorvaneFsm::FsmStateStarting(int eventId, int eventInfo) {
    switch (eventId) {
        case kSessionStatusEvent:
            HandleCorvaneStatus(eventInfo);
            break;
        case kActivationStateEvent:
        case kConnectionStateEvent:
            // A session that is being re-established may still carry the old
            // subscription; its state counts again once the session is back
            // and subscribed afresh.
            LUMOLogging::LogDebug(LUMOLogEntry(mLogPrefix)
                                  << "Ignoring event: " << eventId << ", eventInfo: " << eventInfo);
            break;
        // A left-over URL or socket result would land here and stop the machine, which is why
        // Cancel() clears the one that may be pending before it restarts the connector.
        default:
            DefaultEventHandler(eventId, eventInfo);
            break;
    }
}

// Shared by the states that follow a started session. True means the event was consumed, even if
// handling it changed the state or stopped the machine, so the caller must do nothing more with
// it.
bool CorvaneFsm::HandleSessionAndStateEvents(int eventId, int eventInfo) {
    switch (eventId) {
        case kSessionStatusEvent:
            // The repeated status is tolerated only in FsmStateStarted; in the two waiting states
            // it goes to DefaultEventHandler().
            if (eventInfo == corvane::kSessionStarted && InState(&CorvaneFsm::FsmStateStarted)) {
                // Start already gave 2 and the callback tells it again.
                LUMOLogging::LogDebug(LUMOLogEntry(mLogPrefix)
                                      << "Ignoring event: " << eventId << ", eventInfo: " << eventInfo);
            } else if (eventInfo == corvane::kSessionStarting) {
                HandleSessionRestart();
            } else {
                DefaultEventHandler(eventId, eventInfo);
            }
            return true;
        case kActivationStateEvent:
            HandleCorvSCActivationState();
            return true;
        case kConnectionStateEvent:
            HandleCorvSCConnectionState();
            return true;
        default:
            return false;
    }
}

void CorvaneFsm::FsmStateStarted(int eventId, int eventInfo) {
    if (!HandleSessionAndStateEvents(eventId, eventInfo)) {
        DefaultEventHandler(eventId, eventInfo);
    }
}

void CorvaneFsm::FsmStateWaitUrl(int eventId, int eventInfo) {
    if (HandleSessionAndStateEvents(eventId, eventInfo)) {
        return;
    }
    if (eventId == kInvocationUrlEvent) {
        HandleCorvSCInvocationURL();
    } else {
        DefaultEventHandler(eventId, eventInfo);
    }
}

void CorvaneFsm::FsmStateWaitConnected(int eventId, int eventInfo) {
    if (HandleSessionAndStateEvents(eventId, eventInfo)) {
        return;
    }
    if (eventId == kSocketResultEvent) {
        HandleCorvSocketResult();
    } else {
        DefaultEventHandler(eventId, eventInfo);
    }
}

// An event that a state doesn't expect is fatal: the machine stops rather than carrying on out of
// step with the connector.
void CorvaneFsm::DefaultEventHandler(int eventId, int eventInfo) {
    LUMOLogging::LogError(LUMOLogEntry(mLogPrefix) << "Unknown event: " << eventId << ", eventInfo: " << eventInfo);
    StopFsm();
}

// --- Results and updates ----------------------------------------------------------

void CorvaneFsm::HandleCorvSCInvocationURL() {
    const auto data = TakePayload<UrlResultEventData>(*this);
    // A result for another id is dropped without a state change, so the machine goes on waiting
    // for its own.
    if (!data || data->mOid != mBackendSocksOid) {
        LUMOLogging::LogError(mLogPrefix + "ignoring CorvSCInvocationURL callback");
        return;
    }
    LUMOLogging::LogDebug(LUMOLogEntry(mLogPrefix) << "GetInvocationUrl status: " << data->mStatus);
    // ParseUrl() runs only after a successful status; it also fills the mHost and mPort that
    // SocketConnect() uses below.
    if (data->mStatus != corvane::sc_status::kSuccess || !ParseUrl(data->mUrl)) {
        ReportConnectFail(true);
        SetFsmState(&CorvaneFsm::FsmStateStarted, "FsmStateStarted");
        return;
    }
    if (!mConnector->SocketConnect(mBackendSocksOid, mHost, mPort, this)) {
        LUMOLogging::LogError(mLogPrefix + "SocketConnect() failed");
        ReportConnectFail(true);
        SetFsmState(&CorvaneFsm::FsmStateStarted, "FsmStateStarted");
        return;
    }
    LUMOLogging::LogDebug(mLogPrefix + "SocketConnect() started");
    SetFsmState(&CorvaneFsm::FsmStateWaitConnected, "FsmStateWaitConnected");
}

void CorvaneFsm::HandleCorvSocketResult() {
    auto data = TakePayload<SocketResultEventData>(*this);
    if (!data || data->mOid != mBackendSocksOid) {
        LUMOLogging::LogError(mLogPrefix + "ignoring CorvSocketResult callback");
        return;
    }
    // Success takes both the connected status and a communicator, as the target is handed the open
    // stream.
    if (data->mStatus != static_cast<std::int32_t>(corvane::socket_status::kConnected) || !data->mStreamCommunicator) {
        LUMOLogging::LogInfo(LUMOLogEntry(mLogPrefix) << "Connection failed: " << data->mStatus);
        // Only a proxy failure is flagged as final here. A connected status without a
        // communicator, for example, is reported as a failure that is not final.
        ReportConnectFail(data->mStatus == static_cast<std::int32_t>(corvane::socket_status::kProxyFailure));
    } else {
        LUMOLogging::LogInfo(mLogPrefix + "Connection established");
        auto success = std::make_unique<ConnectSuccessEventData>();
        // Ownership of the socket passes to the target with the event; this machine keeps no hold
        // on the stream.
        success->mStreamCommunicator = std::move(data->mStreamCommunicator);
        success->mHost = std::move(mHost);
        success->mPath = std::move(mPath);
        success->mPort = mPort;
        // A moved-from string has an unspecified value, so both are emptied explicitly; the next
        // ParseUrl() fills them again.
        mHost.clear();
        mPath.clear();
        RaiseEvent(mTargetFsm, mTargetEventId, kConnectSuccess, std::move(success));
    }
    // Reached after success and failure alike, so the owner can call Connect() again without
    // restarting the session.
    SetFsmState(&CorvaneFsm::FsmStateStarted, "FsmStateStarted");
}

void CorvaneFsm::HandleCorvSCActivationState() {
    const auto data = TakePayload<ActivationStateEventData>(*this);
    if (!data || data->mTransactionTypeId != mConnectionStateTid) {
        LUMOLogging::LogError(mLogPrefix + "ignoring CorvSCActivationState callback");
        return;
    }
    for (const auto& reason : data->mDisabledReasons) {
        LUMOLogging::LogVerbose(LUMOLogEntry(mLogPrefix) << "ActivationState notification, disabledReason: "
                                                         << reason.reason << " detailedInformation: " << reason.detail);
    }
    // A single disabled reason is enough to count as disabled; only an empty list means activated.
    mIsActivated = data->mDisabledReasons.empty();
    LUMOLogging::LogInfo(mLogPrefix + "ActivationState changed to " + (mIsActivated ? "Activated" : "Disabled"));
    ReportStateUpdate();
}

void CorvaneFsm::HandleCorvSCConnectionState() {
    const auto data = TakePayload<ConnectionStateEventData>(*this);
    if (!data || data->mTransactionTypeId != mConnectionStateTid) {
        LUMOLogging::LogError(mLogPrefix + "ignoring CorvSCConnectionState callback");
        return;
    }
    LUMOLogging::LogInfo(LUMOLogEntry(mLogPrefix) << "ConnectionState notification, new state: "
                                                  << data->mConnectionState);
    mIsConnected = CountsAsConnected(data->mConnectionState);
    LUMOLogging::LogDebug(mLogPrefix + "ConnectionState changed to " + (mIsConnected ? "Connected" : "Disconnected"));
    ReportStateUpdate();
}

// Does nothing once the machine has lost its target. The flag is passed on for the target to act
// on; every failure in the URL phase is reported as final.
void CorvaneFsm::ReportConnectFail(bool isFinal) {
    if (!mTargetFsm) {
        return;
    }
    RaiseEvent(mTargetFsm, mTargetEventId, kConnectFail, std::make_unique<ConnectFailEventData>(isFinal));
}

void CorvaneFsm::ReportStateUpdate() {
    // A machine that ended on the way here has no target any more.
    if (!mTargetFsm) {
        return;
    }
    // Both flags are sent even if just one changed, so the target needn't combine several updates.
    RaiseEvent(mTargetFsm, mTargetEventId, kStateUpdate,
               std::make_unique<StateUpdateEventData>(mIsConnected, mIsActivated));
}

// Sets mHost, mPort and mPath only when the URL is accepted; on false they keep their earlier
// values.
bool CorvaneFsm::ParseUrl(const std::string& url) {
    Poco::URI uri;
    try {
        uri = Poco::URI(url);
    } catch (const Poco::Exception& e) {
        LUMOLogging::LogError(mLogPrefix + "Poco exception: " + e.displayText());
        return false;
    } catch (...) {
        LUMOLogging::LogError(mLogPrefix + "Unknown exception parsing url");
        return false;
    }
    const std::size_t first = url.find(':');
    const bool twoColons = first != std::string::npos && url.find(':', first + 1) != std::string::npos;
    if (!twoColons || uri.getPort() == 0) {
        LUMOLogging::LogError(mLogPrefix + "Inconsistency in ZORP");
        return false;
    }
    mPort = uri.getPort();
    mHost = uri.getHost();
    // An absent path becomes "/", so the target always gets a non-empty path; a query string is
    // not part of it.
    mPath = uri.getPath().empty() ? "/" : uri.getPath();
    LUMOLogging::LogInfo(LUMOLogEntry(mLogPrefix) << "Invocation url parsed, host: " << mHost << ", path: " << mPath
                                                  << ", port: " << mPort);
    return true;
}

}  // namespace backend
}  // namespace sarvind
