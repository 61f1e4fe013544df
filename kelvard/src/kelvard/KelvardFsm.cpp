/*
 * Runs the renewal of the FALK certificate as one state machine: a clamp-15 or TLS-alert trigger
 * leads through connector session, URL, immobilizer service, VIN comparison and certificate check
 * to a signed request, its download and the storing of the answer. Callbacks from other threads
 * hand their news over as events. A state handles its own events and lets AsyncEventHandler record
 * the rest in shared members such as mSessionStatus and mConnectionState. A finished run goes back
 * through StartWaitingForTriggers, which clears its data, while a retry re-enters at the VIN query
 * and keeps the URL and the activation reason.
 */
#include "kelvard/KelvardFsm.h"

#include "kelvard/CertificateDecisions.h"
#include "kelvard/CorvaneFsm.h"
#include "lumo_logging/LUMOLogging.h"

#include <chrono>

namespace kelvard {

using lumo_logging::LUMOLogging;

namespace {

// Ids of immediate events, timers and queued callbacks alike. kDecideUpdateEvent and
// kBuildRequestEvent are raised both at once and as delayed repeats, so their handlers must be
// able to run again from the start.
enum Event {
    kCheckServicesEvent = 0,
    kDecideUpdateEvent = 1,
    kStartDownloadEvent = 2,
    kBackendResponseEvent = 3,
    kRetryEvent = 4,
    kStartCorvaneEvent = 5,
    kValidateFalkEvent = 6,
    kBuildRequestEvent = 7,
    kCorvaneEvent = 8,
    kClampEvent = 9,
    kImmobilizerConnectionEvent = 10,
    kVinEvent = 11,
    kTlsAlertEvent = 12,
    kTerminateEvent = 13,
    kVinTimeoutEvent = 14,
};

const char* const kUseCase = "Pyrm-GenerateFALKCert-C003";
const char* const kDiagnosticAddress = "C003";
// The one oid whose TLS alerts count; TlsAlertNotifyCb drops an alert for another oid before it
// reaches the queue.
const char* const kTokenRequestUseCase = "Pyrm-TokenManagement.COTokenRequest";
const char* const kComponentName = "kelvard";
constexpr int kSystemTimeRetryMs = 10000;
constexpr int kEcuRetryMs = 10000;
constexpr int kFalkValidationDelayMs = 3000;
constexpr int kMaxRetries = 9;

std::string Bool(bool value) {
    return value ? "1" : "0";
}

// Text for the log only. Of these states, FsmStateDownloadCertificate lets a download start in 2
// and 3.
std::string ConnectionStateText(std::uint8_t state) {
    switch (state) {
        case 0:
            return "NotAvailable";
        case 1:
            return "Disconnected";
        case 2:
            return "Ondemand";
        case 3:
            return "Connected";
        default:
            return "Unknown";
    }
}

}  // namespace

KelvardFsm::KelvardFsm(const FsmFactory& factory, bool factoryReset)
    : KelvardFsmIf("KelvardFsm"), mFactoryReset(factoryReset), mFactory(factory) {
    SetName("KelvardFsm");
    mLifecycleAdapter = mFactory.NewProcessLifecycleAdapter(this);
    mSystemTime = mFactory.NewSystemTime();
    // Throws when the crypto service cannot be reached. The exception leaves this constructor, and
    // RunKelvard turns it into a failed start.
    mHsm = mFactory.NewHsm();
    mGalderGenerator = GalderGeneratorIf::Create();
    mCorvaneFsm = mFactory.NewCorvaneFsm(kUseCase);
    mRequestParams.diagnosticAddress = kDiagnosticAddress;
    // A default that holds until the certificate check or the forced path sets the reason for a
    // run.
    mRequestParams.activationReason = kReasonOther;
    mTlsAlerts = TlsAlertsIf::Create();
    if (mTlsAlerts) {
        mTlsAlerts->Start(this);
    }
    mClampControl = mFactory.NewClampControl(*this);
    mImmobilizer = mFactory.NewImmobilizer(*this);
    mEcuCapabilities = EcuCapabilitiesIf::Create();
}

KelvardFsm::~KelvardFsm() {
    // The adapters' threads call this object: they end before anything
    // they could reach goes.
    mClampControl.reset();
    mImmobilizer.reset();
    // OnTerminate may have stopped and dropped the alerts already, so a null here is normal.
    if (mTlsAlerts) {
        mTlsAlerts->Stop();
        mTlsAlerts.reset();
    }
    mLifecycleAdapter.reset();
}

// Moves the current event's data out of the dispatcher, so it can be taken once per event and a
// second call finds nothing. Null also stands for an event without data or a dispatcher that is
// gone, which is why callers test the result of their dynamic_cast before using it.
std::unique_ptr<fsm::FsmEventData> KelvardFsm::TakeEventData() {
    if (const auto dispatcher = GetDispatcher()) {
        return std::move(dispatcher->mCurrentEventData);
    }
    return nullptr;
}

// Delays pass through the factory's TimerDuration, so what reaches RaiseTimerEvent is the value it
// returns and need not equal the constant given here. The data travels with the timer and is
// fetched with TakeEventData when it fires.
void KelvardFsm::StartTimer(int eventId, int milliseconds, std::unique_ptr<fsm::FsmEventData> data) {
    const auto duration = mFactory.TimerDuration(std::chrono::milliseconds(milliseconds));
    RaiseTimerEvent(eventId, 0, static_cast<int>(duration.count()), std::move(data));
}

void KelvardFsm::StopTimer(int eventId) {
    if (const auto dispatcher = GetDispatcher()) {
        dispatcher->ClearEvent(shared_from_this(), eventId, true);
    }
}

// ---- Start and stop ----

bool KelvardFsm::InitializePLA() {
    if (!mLifecycleAdapter) {
        LUMOLogging::LogError(mLogPrefix + "Not able initialize ProcessLifecycleAdapter!");
        return false;
    }
    mLifecycleAdapter->Initialize(kComponentName, this);
    return true;
}

// The object must already be owned by a shared_ptr, because shared_from_this is handed on below.
// The dispatcher is set up first, as events need it; then come the lifecycle adapter and the
// connector machine, which must both start, and only after them the adapters, each skipped when
// null.
bool KelvardFsm::StartFsm(std::shared_ptr<fsm::EventDispatcher> dispatcher) {
    if (!SetupFsm(dispatcher, nullptr, 0)) {
        // The dispatcher has logged why; nothing of the machine was started.
        return false;
    }
    const bool lifecycleStarted = InitializePLA();
    // The && chain stops at the first failure, so the connector machine is not started without the
    // lifecycle adapter.
    const bool corvaneStarted = lifecycleStarted && mCorvaneFsm &&
                                mCorvaneFsm->StartFsm(dispatcher, shared_from_this(), kCorvaneEvent);
    if (!lifecycleStarted || !corvaneStarted) {
        if (lifecycleStarted && !mCorvaneFsm) {
            LUMOLogging::LogError(mLogPrefix + "No connector state machine!");
        }
        // mStarted is still false here, so OnTerminate cleans up without ending the dispatcher;
        // the false returned below tells the caller instead.
        StopFsm();
        return false;
    }
    if (mFactoryReset) {
        LUMOLogging::LogInfo(mLogPrefix + "Kelvard Factory Reset");
        // True means failure here. A failed delete does not stop the start, and mFactoryReset
        // stays set either way until FalkCheckStatusToActivationReason has used it for a request's
        // reason.
        if (DeleteFalkCertificateFromTrustStore()) {
            LUMOLogging::LogError(mLogPrefix + "Factory Reset failed!");
        }
    }
    if (mClampControl) {
        mClampControl->Subscribe();
    }
    if (mImmobilizer) {
        mImmobilizer->ImmobilizerInit();
    }
    if (mEcuCapabilities) {
        mEcuCapabilities->Initialize();
    }
    if (mSystemTime) {
        mSystemTime->Initialize();
    }
    // From here on, a stop that was not requested ends the whole program, see OnTerminate.
    mStarted = true;
    StartWaitingForTriggers();
    return true;
}

void KelvardFsm::OnTerminate() {
    LUMOLogging::LogInfo(mLogPrefix + "OnTerminate");
    // State functions read this after AsyncEventHandler: the stop can happen inside that call, for
    // instance on a rejected session, and they must not raise events or enter another state after
    // it.
    mStopped = true;
    mHealthy = false;
    if (mCorvaneFsm) {
        mCorvaneFsm->StopFsm();
    }
    // Its socket goes with the connector that made it.
    if (mBackendRequestHandlerFsm) {
        mBackendRequestHandlerFsm->StopFsm();
        mBackendRequestHandlerFsm.reset();
    }
    if (mTlsAlerts) {
        mTlsAlerts->Stop();
        mTlsAlerts.reset();
    }
    mLifecycleAdapter.reset();
    LUMOLogging::LogInfo(mLogPrefix + "Kelvard Terminated.");
    // Stopped for any other reason than a termination request (session
    // rejected): a process left idling would look healthy and do nothing.
    // It ends with a failure instead, for execution management to see.
    if (mStarted && !mTerminationRequested) {
        LUMOLogging::LogError(mLogPrefix + "Kelvard stopped itself, ending the program");
        if (const auto dispatcher = GetDispatcher()) {
            dispatcher->ExitDispatching(false);
        }
    }
}

bool KelvardFsm::DeleteFalkCertificateFromTrustStore() const {
    // The result is inverted, as in the Hsm call behind it: true stands for failure, and a missing
    // Hsm counts as one.
    if (!mHsm || mHsm->DeleteFalkCertificateFromTrustStore()) {
        LUMOLogging::LogError(mLogPrefix + "Deleting the FALK certificate failed!");
        return true;
    }
    LUMOLogging::LogInfo(mLogPrefix + "The FALK Certificate was deleted successfully");
    return false;
}

// A verdict deletes nothing: the pair it judged is set aside until a new
// one replaces it, and the next check puts it back and judges it again, so
// a verdict that an error of the machine produced costs a registration,
// never the vehicle's working pair.
bool KelvardFsm::SetFalkCertificateAside() const {
    // True is failure here too. The callers go on regardless, so the log is the only trace of it.
    if (!mHsm || mHsm->SetFalkCertificateAside()) {
        LUMOLogging::LogError(mLogPrefix + "Setting the FALK certificate aside failed!");
        return true;
    }
    LUMOLogging::LogInfo(mLogPrefix + "The FALK Certificate was set aside");
    return false;
}

// ---- Callbacks (any thread) ----

void KelvardFsm::ClampStateChangeCb(bool isOn) {
    LUMOLogging::LogInfo(mLogPrefix + "ClampStateChangeCb" + ": state changed to " + Bool(isOn));
    // The callback changes no member. The new state travels as eventInfo, 1 or 0, and
    // HandleClampControlEvent stores it on the dispatcher's side, where the state functions read
    // it.
    RaiseAsyncEvent(kClampEvent, isOn ? 1 : 0);
}

void KelvardFsm::ImmobilizerConnectionStateChangeCb(bool connected) {
    LUMOLogging::LogInfo(mLogPrefix + "ImmobilizerConnectionStateChangeCb" + ": state changed to " + Bool(connected));
    RaiseAsyncEvent(kImmobilizerConnectionEvent, connected ? 1 : 0);
}

void KelvardFsm::ImmobilizerVinReceivedCb(std::string vin) {
    // An empty VIN is queued like any other: FsmStateWaitVin takes it as a failed answer and ends
    // the wait at once instead of at the time limit.
    RaiseAsyncEvent(kVinEvent, 0, std::make_unique<StringEventData>(std::move(vin)));
}

void KelvardFsm::TlsAlertNotifyCb(std::string oid, tls_alert_if::ETlsAlertCode code) {
    LUMOLogging::LogInfo(mLogPrefix + "TLS alert received for oid: " + oid);
    if (oid != kTokenRequestUseCase) {
        LUMOLogging::LogDebug(mLogPrefix + "Received TLS alert IGNORED for oid " + oid + ", code " +
                              std::to_string(static_cast<unsigned>(code)));
        return;
    }
    RaiseAsyncEvent(kTlsAlertEvent, 0, std::make_unique<TlsAlertData>(std::move(oid), code));
}

void KelvardFsm::ProcessLifecycleAdapterTerminate() {
    LUMOLogging::LogDebug(mLogPrefix + "Termination signal received");
    // Only queued, because stopping from inside this callback would have OnTerminate release the
    // very adapter that is making the call.
    RaiseAsyncEvent(kTerminateEvent, 0);
}

int KelvardFsm::ProcessLifecycleAdapterGetHealthStatus() {
    LUMOLogging::LogDebug(mLogPrefix + "Get Health Status called.");
    return mHealthy ? 0 : 1;
}

// ---- Common handling ----

bool KelvardFsm::AsyncEventHandler(int eventId, int eventInfo) {
    // Takes the events that can come in any state. True means handled, yet the handler may have
    // stopped the machine, so callers that go on test mStopped first. Timers, VIN answers and
    // other events of a single state get false and end in DefaultEventHandler unless that state
    // took them beforehand.
    switch (eventId) {
        case kCorvaneEvent:
            HandleCorvaneEvent(eventInfo);
            return true;
        case kClampEvent:
            HandleClampControlEvent(eventId, eventInfo);
            return true;
        case kImmobilizerConnectionEvent:
            HandleImmobilizerConnectionEvent(eventInfo);
            return true;
        case kTlsAlertEvent:
            HandleTlsAlert();
            return true;
        case kTerminateEvent:
            HandleShutdownEvent();
            return true;
        default:
            return false;
    }
}

void KelvardFsm::DefaultEventHandler(int eventId, int eventInfo) {
    // A late answer or a timer of an abandoned step: nothing waits for it
    // here, and it must not end the program's work.
    LUMOLogging::LogError(mLogPrefix + "Unknown event " + std::to_string(eventId) +
                          ", eventInfo: " + std::to_string(eventInfo) + " dropped");
}

// eventInfo names the kind of report and the event data carries its value. Session and connection
// are stored whatever the current state, so a state entered later can read them without waiting
// for another report.
void KelvardFsm::HandleCorvaneEvent(int eventInfo) {
    switch (eventInfo) {
        case CorvaneFsmIf::kSessionStatusReport: {
            auto data = TakeEventData();
            if (auto* update = dynamic_cast<CorvaneFsmIf::StateUpdateEventData*>(data.get())) {
                HandleCorvaneSessionStatus(update->mSessionStatus);
            }
            break;
        }
        // The data is not taken here: FsmStateWaitCorvane reads the URL from the same event after
        // this handler returns, and a TakeEventData at this point would leave it nothing.
        case CorvaneFsmIf::kActivationStateReport:
        case CorvaneFsmIf::kInvocationUrlReport:
            break;
        case CorvaneFsmIf::kConnectionStateReport: {
            auto data = TakeEventData();
            if (auto* update = dynamic_cast<CorvaneFsmIf::StateUpdateEventData*>(data.get())) {
                mConnectionState = update->mConnectionState;
                LUMOLogging::LogInfo(mLogPrefix + "Connection State changed to " +
                                     ConnectionStateText(mConnectionState));
            }
            break;
        }
        default:
            LUMOLogging::LogError(mLogPrefix + "HandleCorvaneEvent" + ": Unknown eventInfo: " +
                                  std::to_string(eventInfo));
            break;
    }
}

// Status 2 is the one CheckCorvaneStatus accepts, and 3 stops the machine. An unknown value
// returns early and leaves mSessionStatus at the last known one.
void KelvardFsm::HandleCorvaneSessionStatus(std::int32_t status) {
    switch (status) {
        case 0:
            LUMOLogging::LogInfo(mLogPrefix + "Corv-Connector: Idle");
            break;
        case 1:
            LUMOLogging::LogInfo(mLogPrefix + "Corv-Connector: Starting");
            break;
        case 2:
            LUMOLogging::LogInfo(mLogPrefix + "Corv-Connector was started successfully");
            break;
        case 3:
            LUMOLogging::LogInfo(mLogPrefix + "Corv-Connector: Rejected");
            StopFsm();
            break;
        default:
            return;
    }
    mSessionStatus = status;
}

void KelvardFsm::HandleClampControlEvent(int eventId, int eventInfo) {
    if (eventId != kClampEvent) {
        LUMOLogging::LogError(mLogPrefix + "HandleClampControlEvent" + ": Unknown event: " + std::to_string(eventId) +
                              ", eventInfo: " + std::to_string(eventInfo));
        return;
    }
    // During a running update a clamp report only changes this flag; FsmStateWaitTrigger is the
    // one state that starts a run from it.
    mClamp15On = eventInfo == 1;
    LUMOLogging::LogInfo(mLogPrefix + "HandleClampControlEvent" + ": Clamp 15 has changed state to " +
                         Bool(mClamp15On));
    // The mark falls with the clamp, so alerts can start one run per clamp-on period. While the
    // machine waits for triggers, a first alert starts a run and a second is ignored; after clamp
    // off and on, an alert can start one again.
    if (!mClamp15On) {
        mTlsAlertHandled = false;
    }
}

void KelvardFsm::HandleImmobilizerConnectionEvent(int eventInfo) {
    mImmobilizerConnected = eventInfo == 1;
    LUMOLogging::LogInfo(mLogPrefix + "Immobilizer Service connection state has changed to " +
                         Bool(mImmobilizerConnected));
}

void KelvardFsm::HandleTlsAlert() {
    auto data = TakeEventData();
    auto* alert = dynamic_cast<TlsAlertData*>(data.get());
    if (alert == nullptr) {
        return;
    }
    LUMOLogging::LogInfo(mLogPrefix + "Received TLS alert for oid " + alert->mOid + ", code " +
                         std::to_string(static_cast<unsigned>(alert->mCode)));
    // Kept in every state, also when the trigger state then ignores the
    // alert: the backend refused the certificate, so the next clamp-15
    // trigger renews it by force, and a running update sends the alert's
    // operation along.
    mRequestParams.operationTypeId = alert->mOid;
    // Sends FsmStateWaitVin down the forced path instead of the regular check. It stays 1 until
    // StartWaitingForTriggers puts it back to 0 at the end of a run.
    mUpdateType = 1;
}

void KelvardFsm::HandleShutdownEvent() {
    LUMOLogging::LogInfo(mLogPrefix + "Handling Kelvard termination request.");
    // Set before StopFsm, because OnTerminate reads it and would otherwise end the dispatcher a
    // second time, as a failure.
    mTerminationRequested = true;
    if (const auto dispatcher = GetDispatcher()) {
        dispatcher->ExitDispatching(true);
    }
    StopFsm();
}

// The common end of a run, successful or not, and the last step of the start. mTlsAlertHandled is
// left alone, since it belongs to the clamp period and not to the run. A clamp 15 that is already
// on does not trigger again by itself: the next run needs a new clamp report or a TLS alert.
void KelvardFsm::StartWaitingForTriggers() {
    mRequestPayload.clear();
    mRetryOngoing = false;
    mRetryCount = 0;
    mRequestParams.operationTypeId.clear();
    mUpdateType = 0;
    mInvocationUrl.clear();
    mUrlData = UrlData();
    mVinAwaited = false;
    // A limit left running could fire into the next query and end it early, since mVinAwaited
    // would be true again by then.
    StopTimer(kVinTimeoutEvent);
    LUMOLogging::LogInfo(mLogPrefix + "Kelvard waiting for a trigger");
    Enter(&KelvardFsm::FsmStateWaitTrigger, "FsmStateWaitTrigger");
}

// ---- Waiting for a trigger, connector, services, VIN ----

void KelvardFsm::FsmStateWaitTrigger(int eventId, int eventInfo) {
    // The event is recorded first, so mClamp15On already has its new value in the tests below.
    if (!AsyncEventHandler(eventId, eventInfo)) {
        DefaultEventHandler(eventId, eventInfo);
        return;
    }
    if (mStopped) {
        return;
    }
    if (eventId == kClampEvent && mClamp15On) {
        LUMOLogging::LogInfo(mLogPrefix + "Kelvard triggered by Clamp 15");
        // The session may have come up long before the trigger, and then no further report would
        // follow. This event makes the new state look at mSessionStatus once on its own.
        RaiseEvent(kStartCorvaneEvent, 0);
        Enter(&KelvardFsm::FsmStateWaitCorvane, "FsmStateWaitCorvane");
    } else if (eventId == kTlsAlertEvent) {
        if (!mClamp15On) {
            LUMOLogging::LogInfo(mLogPrefix + "TLS Alert ignored, because CLAMP15 is OFF");
        } else if (!mTlsAlertHandled) {
            LUMOLogging::LogInfo(mLogPrefix + "Kelvard triggered by TLS Alert");
            mTlsAlertHandled = true;
            RaiseEvent(kStartCorvaneEvent, 0);
            Enter(&KelvardFsm::FsmStateWaitCorvane, "FsmStateWaitCorvane");
        } else {
            LUMOLogging::LogInfo(mLogPrefix + "TLS Alert ignored, already handled once");
        }
    }
}

bool KelvardFsm::CheckCorvaneStatus() const {
    if (mSessionStatus == 2) {
        return true;
    }
    LUMOLogging::LogInfo(mLogPrefix + "CheckCorvaneStatus" + ": Wrong Corvane session status: " +
                         std::to_string(mSessionStatus));
    return false;
}

std::string KelvardFsm::HandleInvocationUrlEvent() {
    auto data = TakeEventData();
    auto* result = dynamic_cast<CorvaneFsmIf::InvocationUrlEventData*>(data.get());
    std::string url;
    // The empty string stands for missing data as well as for a report marked invalid, and the
    // caller ends the run on it.
    if (result != nullptr && result->mValid) {
        url = result->mUrl;
    } else {
        LUMOLogging::LogError(mLogPrefix + "Error received for the URL!");
    }
    LUMOLogging::LogInfo("ZORP URL: '" + url + "'");
    return url;
}

// Works in steps: the session must have status 2, then the URL is requested, then its report is
// split into mUrlData. A session that is not up yet only returns, and the next session report
// leads back here.
void KelvardFsm::FsmStateWaitCorvane(int eventId, int eventInfo) {
    if (eventId != kStartCorvaneEvent) {
        if (!AsyncEventHandler(eventId, eventInfo)) {
            DefaultEventHandler(eventId, eventInfo);
            return;
        }
        if (mStopped || eventId != kCorvaneEvent) {
            return;
        }
    }
    if (eventId == kStartCorvaneEvent || eventInfo == CorvaneFsmIf::kSessionStatusReport) {
        if (!CheckCorvaneStatus()) {
            return;
        }
        if (mInvocationUrl.empty()) {
            LUMOLogging::LogInfo("Get ZORP URL");
            mCorvaneFsm->GetUrl();
            // The state stays the same, as the URL arrives later as a kInvocationUrlReport and is
            // handled further down.
            return;
        }
        LUMOLogging::LogInfo("Already have a URL, continue");
        RaiseEvent(kCheckServicesEvent, 0);
        Enter(&KelvardFsm::FsmStateCheckServices, "FsmStateCheckServices");
        return;
    }
    if (eventInfo == CorvaneFsmIf::kInvocationUrlReport) {
        mInvocationUrl = HandleInvocationUrlEvent();
        if (mInvocationUrl.empty()) {
            LUMOLogging::LogError(mLogPrefix + "No URL available");
            StartWaitingForTriggers();
            return;
        }
        // Split once and kept for the whole run: a retry starts again at the VIN query, so its
        // download uses the same mUrlData.
        if (!GetUrlData(mInvocationUrl, mUrlData)) {
            LUMOLogging::LogError(mLogPrefix + "Invalid ZORP URL: '" + mInvocationUrl + "'");
            StartWaitingForTriggers();
            return;
        }
        RaiseEvent(kCheckServicesEvent, 0);
        Enter(&KelvardFsm::FsmStateCheckServices, "FsmStateCheckServices");
    }
}

bool KelvardFsm::ServiceStatusCheck() {
    if (mImmobilizerConnected) {
        return true;
    }
    LUMOLogging::LogInfo(mLogPrefix + "ServiceStatusCheck" + ": Immobilizer service is not available");
    return false;
}

void KelvardFsm::FsmStateCheckServices(int eventId, int eventInfo) {
    if (eventId != kCheckServicesEvent) {
        if (!AsyncEventHandler(eventId, eventInfo)) {
            DefaultEventHandler(eventId, eventInfo);
            return;
        }
        if (mStopped || eventId != kImmobilizerConnectionEvent) {
            return;
        }
    }
    // A connection report that came first must not lead to a second check.
    if (const auto dispatcher = GetDispatcher()) {
        dispatcher->ClearEvent(shared_from_this(), kCheckServicesEvent, false);
    }
    // While the service is away nothing is scheduled. The next connection report repeats the
    // check, and one that says disconnected leaves the machine waiting here.
    if (ServiceStatusCheck()) {
        LUMOLogging::LogInfo(mLogPrefix + "Service check OK, continue.");
        StartImmobilizerVinQuery();
    }
}

void KelvardFsm::StartImmobilizerVinQuery() {
    // Retries come through here as well, so both VINs are emptied and then read and compared again
    // for each attempt.
    mImmobilizerVin.clear();
    mQuarnVin.clear();
    LUMOLogging::LogInfo(mLogPrefix + "Requesting VIN from the Immobilizer Service.");
    mVinAwaited = true;
    // The limit is set before the question is asked. The result of GetVin is not looked at: a
    // disconnected adapter sends nothing, no answer follows, and the limit then ends the wait.
    StartTimer(kVinTimeoutEvent, kVinAnswerLimitMs);
    if (mImmobilizer) {
        mImmobilizer->GetVin();
    }
    Enter(&KelvardFsm::FsmStateWaitVin, "FsmStateWaitVin");
}

bool KelvardFsm::PreCheck() const {
    // Two empty strings would match as well, so FsmStateWaitVin rules out an empty VIN on either
    // side before it calls this.
    if (mImmobilizerVin == mQuarnVin) {
        LUMOLogging::LogInfo(mLogPrefix + "Precheck was completed successfully");
        return true;
    }
    // The VINs themselves at debug level only, like every VIN.
    LUMOLogging::LogDebug(mLogPrefix + "Immobilizer VIN (" + mImmobilizerVin + ") and QUARN VIN (" + mQuarnVin +
                          ") do not match!");
    LUMOLogging::LogError(mLogPrefix + "Precheck Failed!");
    return false;
}

// Holds two phases. While mVinAwaited is true it waits for the answer or the time limit; after a
// match it waits for kDecideUpdateEvent, the only case that breaks out of the switch to the
// decision below. The other cases return inside it.
void KelvardFsm::FsmStateWaitVin(int eventId, int eventInfo) {
    switch (eventId) {
        case kVinEvent: {
            // A second answer can come while the state waits for the system time, for example.
            // Accepting it would raise the decision twice.
            if (!mVinAwaited) {
                LUMOLogging::LogError(mLogPrefix + "VIN answer without a query dropped");
                return;
            }
            mVinAwaited = false;
            StopTimer(kVinTimeoutEvent);
            auto data = TakeEventData();
            auto* vin = dynamic_cast<StringEventData*>(data.get());
            if (vin == nullptr || vin->mValue.empty()) {
                LUMOLogging::LogError(mLogPrefix + "Received an empty VIN from the Immobilizer Service.");
                StartWaitingForTriggers();
                return;
            }
            mImmobilizerVin = std::move(vin->mValue);
            LUMOLogging::LogDebug(mLogPrefix + "Received VIN from the Immobilizer Service: " + mImmobilizerVin);
            mQuarnVin = mHsm->GetQuarnVin();
            if (mQuarnVin.empty()) {
                LUMOLogging::LogError(mLogPrefix + "No VIN received from the QUARN.");
                StartWaitingForTriggers();
                return;
            }
            LUMOLogging::LogDebug(mLogPrefix + "Received VIN from the QUARN: " + mQuarnVin);
            if (!PreCheck()) {
                // A mismatch sets the installed pair aside but starts no update: the run ends, and
                // the VINs are compared anew after the next trigger.
                SetFalkCertificateAside();
                StartWaitingForTriggers();
                return;
            }
            LUMOLogging::LogInfo(mLogPrefix + "Immobilizer VIN and QUARN VIN match");
            // The decision goes through an event rather than a direct call, so the first pass and
            // the system-time repeat enter it the same way.
            RaiseEvent(kDecideUpdateEvent, 0);
            return;
        }
        case kVinTimeoutEvent:
            // A limit already queued when the answer came finds the flag false and does nothing.
            if (mVinAwaited) {
                LUMOLogging::LogError(mLogPrefix + "No VIN answer from the Immobilizer Service.");
                StartWaitingForTriggers();
            }
            return;
        case kDecideUpdateEvent:
            break;
        default:
            if (!AsyncEventHandler(eventId, eventInfo)) {
                DefaultEventHandler(eventId, eventInfo);
                return;
            }
            // GetVin while the service is gone is never answered.
            if (!mStopped && eventId == kImmobilizerConnectionEvent && !mImmobilizerConnected && mVinAwaited) {
                LUMOLogging::LogError(mLogPrefix + "Immobilizer Service lost while waiting for the VIN.");
                StartWaitingForTriggers();
            }
            return;
    }
    // The certificate check compares dates with the system clock, so it has to wait until that is
    // set. The VINs stay as they are and only the decision is repeated, every 10 seconds and
    // without counting as a retry. Without a time source the wait is skipped.
    if (mSystemTime && !mSystemTime->IsSystemTimeSet()) {
        LUMOLogging::LogInfo(mLogPrefix + "FsmStateWaitVin" + ": System time is not set. Retrying in 10 seconds...");
        StartTimer(kDecideUpdateEvent, kSystemTimeRetryMs);
        return;
    }
    // In a regular run the check decides whether an update is needed. Past this block the update
    // takes place whatever the check finds.
    if (mUpdateType == 0) {
        TruststoreFalkValidityCheck();
        return;
    }
    if (mRetryOngoing) {
        LUMOLogging::LogInfo(mLogPrefix + "Retry ongoing. Keep currect ActivationReason: " +
                             StatusToString(mRequestParams.activationReason));
    } else {
        // The forced path uses the status only to choose the reason: kStatusNotStored gives
        // kReasonClamp30Detected, and any other, even kStatusValid or kStatusCheckNotMade, gives
        // kReasonForceReactivation. A regular run would end on kStatusCheckNotMade instead.
        mRequestParams.activationReason = mHsm->CheckTrustStoreFalkValidity(mQuarnVin) == kStatusNotStored
                                              ? kReasonClamp30Detected
                                              : kReasonForceReactivation;
    }
    RaiseEvent(kBuildRequestEvent, 0);
    Enter(&KelvardFsm::StartCertificateUpdate, "StartCertificateUpdate");
}

// ---- The certificate update ----

int KelvardFsm::FalkCheckStatusToActivationReason(StatusCode status) {
    bool known = true;
    const int reason = ActivationReasonForStatus(status, mFactoryReset, known);
    if (!known) {
        LUMOLogging::LogError(mLogPrefix + "Unknown status code!");
    }
    // The factory-reset reason is used once. With the flag down, later statuses are mapped as if
    // the program had been started without a reset.
    if (reason == kReasonFactoryReset) {
        mFactoryReset = false;
    }
    return reason;
}

void KelvardFsm::TruststoreFalkValidityCheck() {
    const StatusCode status = mHsm->CheckTrustStoreFalkValidity(mQuarnVin);
    // No verdict: what is installed stays, and the next trigger checks again.
    if (status == kStatusCheckNotMade) {
        LUMOLogging::LogInfo(mLogPrefix + "The FALK certificate could not be checked, it is kept.");
        StartWaitingForTriggers();
        return;
    }
    // A retry repeats the check above but keeps the reason of the first attempt, so the request
    // still names what started the update.
    if (!mRetryOngoing) {
        mRequestParams.activationReason = FalkCheckStatusToActivationReason(status);
    }
    switch (mRequestParams.activationReason) {
        case kReasonClamp30Detected:
        case kReasonFactoryReset:
            LUMOLogging::LogInfo(mLogPrefix + "No FALK certificate available.");
            break;
        case kReasonClientCertificateInvalid:
        case kReasonQuarnCertificateUpdate:
            LUMOLogging::LogInfo(mLogPrefix + "Invalid FALK certificate.");
            break;
        default:
            break;
    }
    // Comes before the request, so that a pair judged bad is out of use while its replacement is
    // fetched. If setting it aside fails, the update goes on all the same.
    if (IsFalkDeleteRequired(status)) {
        SetFalkCertificateAside();
    }
    // This holds for retries too: one ends here when the fresh check no longer asks for an update.
    if (!IsFalkUpdateRequired(status)) {
        LUMOLogging::LogInfo(mLogPrefix + "No FALK certificate update needed.");
        StartWaitingForTriggers();
        return;
    }
    LUMOLogging::LogInfo(mLogPrefix + "FALK certificate update needed.");
    RaiseEvent(kBuildRequestEvent, 0);
    Enter(&KelvardFsm::StartCertificateUpdate, "StartCertificateUpdate");
}

// The state function shares its name with the worker it calls, the overload without arguments.
// kBuildRequestEvent comes directly after the decision, and again from a timer when the ECU data
// was missing.
void KelvardFsm::StartCertificateUpdate(int eventId, int eventInfo) {
    if (eventId == kBuildRequestEvent) {
        StartCertificateUpdate();
        return;
    }
    if (!AsyncEventHandler(eventId, eventInfo)) {
        DefaultEventHandler(eventId, eventInfo);
    }
}

bool KelvardFsm::RequestEcuCapabilities() {
    const EcuCapabilities values = mEcuCapabilities ? mEcuCapabilities->GetEcuCapabilities() : EcuCapabilities();
    mEcuHardwareVersion = values.hardwareVersion;
    mEcuSoftwareVersion = values.softwareVersion;
    mEcuPartNumber = values.partNumber;
    // One empty value is enough to fail the call, so a request does not go out with a gap in its
    // ECU data.
    if (mEcuHardwareVersion.empty() || mEcuSoftwareVersion.empty() || mEcuPartNumber.empty()) {
        LUMOLogging::LogError(mLogPrefix + "ECU capabilities not available, hardwareVersion: '" + mEcuHardwareVersion +
                              "', softwareVersion: '" + mEcuSoftwareVersion + "', partNumber: '" + mEcuPartNumber +
                              "'. Retrying in " + std::to_string(kEcuRetryMs) + " milliseconds...");
        return false;
    }
    return true;
}

// Builds the request from the inside out: ECU data, then key and CSR, the container around the
// CSR, and the protobuf around the container. Missing ECU data repeats this method after 10
// seconds without touching mRetryCount; the failures after that go to StartRetryProcedure, which
// counts them.
void KelvardFsm::StartCertificateUpdate() {
    LUMOLogging::LogInfo(mLogPrefix + "Updating the FALK Certificate");
    LUMOLogging::LogInfo(mLogPrefix + "Activation reason: " + StatusToString(mRequestParams.activationReason));
    if (!RequestEcuCapabilities()) {
        StartTimer(kBuildRequestEvent, kEcuRetryMs);
        return;
    }
    mRequestParams.hwVersion = std::move(mEcuHardwareVersion);
    mRequestParams.swVersion = std::move(mEcuSoftwareVersion);
    mRequestParams.partNumber = std::move(mEcuPartNumber);
    // A moved-from string has an unspecified value, so the members are emptied explicitly.
    mEcuHardwareVersion.clear();
    mEcuSoftwareVersion.clear();
    mEcuPartNumber.clear();
    LUMOLogging::LogInfo(mLogPrefix + "EcuHardwareVersion: " + mRequestParams.hwVersion);
    LUMOLogging::LogInfo(mLogPrefix + "EcuSoftwareVersion: " + mRequestParams.swVersion);
    LUMOLogging::LogInfo(mLogPrefix + "EcuPartNumber: " + mRequestParams.partNumber);
    // Each call makes a new key under the CSR key's name, while the installed pair has another
    // name and stays in place. An answer to an earlier request would no longer fit, as
    // CheckFalkCertificate compares the certificate with this latest key.
    const auto csr = mHsm->GenerateCsr(mQuarnVin);
    if (csr.empty()) {
        LUMOLogging::LogError("Failed to generate the CSR!");
        StartRetryProcedure();
        return;
    }
    LUMOLogging::LogInfo(mLogPrefix + "The CSR was generated successfully");
    std::string container = mGalderGenerator ? mGalderGenerator->ConstructContainer(csr) : std::string();
    if (container.empty()) {
        LUMOLogging::LogError("Failed to create GALDER container!");
        StartRetryProcedure();
        return;
    }
    // The container's text (request, signatures, signer chain) stays out
    // of the log.
    LUMOLogging::LogInfo(mLogPrefix + "The GALDER Container was created successfully: " +
                         std::to_string(container.size()) + " bytes");
    mRequestPayload = protobuf::CreateProtobuffer(mRequestParams, std::move(container));
    if (mRequestPayload.empty()) {
        LUMOLogging::LogError("Failed to create protobuffer!");
        StartRetryProcedure();
        return;
    }
    LUMOLogging::LogInfo(mLogPrefix + "Protobuf was created successfully");
    StartCertificateDownload();
}

void KelvardFsm::StartCertificateDownload() {
    RaiseEvent(kStartDownloadEvent, 0);
    Enter(&KelvardFsm::FsmStateDownloadCertificate, "FsmStateDownloadCertificate");
}

// A connection report or a TLS alert leads back to the connection test, so a link that comes up
// later still starts the waiting download. Clamp and immobilizer events are only recorded.
void KelvardFsm::FsmStateDownloadCertificate(int eventId, int eventInfo) {
    if (eventId == kBackendResponseEvent) {
        HandleBackendResponse();
        return;
    }
    if (eventId != kStartDownloadEvent) {
        if (!AsyncEventHandler(eventId, eventInfo)) {
            DefaultEventHandler(eventId, eventInfo);
            return;
        }
        if (mStopped || (eventId != kCorvaneEvent && eventId != kTlsAlertEvent)) {
            return;
        }
    }
    // Ondemand (2) is accepted as well as Connected (3); in the other states the request stays in
    // mRequestPayload until a report changes the connection.
    if (mConnectionState == 2 || mConnectionState == 3) {
        // The pointer doubles as the mark of a running download. It is set from the start until
        // the response, and keeps a further connection report from sending the request twice.
        if (!mBackendRequestHandlerFsm) {
            DownloadCertificate();
        } else {
            LUMOLogging::LogInfo(mLogPrefix + "Certificate Download is already ongoing");
        }
        return;
    }
    LUMOLogging::LogInfo(mLogPrefix + "Certificate Download is waiting for correct Connection state...");
}

void KelvardFsm::DownloadCertificate() {
    LUMOLogging::LogInfo(mLogPrefix + "Certificate Update started, type = " + std::to_string(mUpdateType));
    mBackendRequestHandlerFsm = mFactory.NewBackendRequestHandlerFsm();
    // A handler that cannot start ends the update without a retry, unlike a connection that fails
    // later and comes back through HandleBackendResponse.
    if (!mBackendRequestHandlerFsm ||
        !mBackendRequestHandlerFsm->StartFsm(GetDispatcher(), shared_from_this(), kBackendResponseEvent,
                                             mRequestPayload, mCorvaneFsm, mUrlData)) {
        mBackendRequestHandlerFsm.reset();
        LUMOLogging::LogError(mLogPrefix + "BackendRequestHandlerFsm start failed!");
        EndCertificateUpdate(false);
    }
}

void KelvardFsm::HandleBackendResponse() {
    auto data = TakeEventData();
    auto* response = dynamic_cast<BackendResponseEventData*>(data.get());
    // A response without usable data counts as kReturnInternalError and goes to the retry at the
    // end. That value must stay different from kReturnOk and kReturnHttpError, whose branches
    // dereference response.
    const int result = response != nullptr ? response->mResult : kReturnInternalError;
    LUMOLogging::LogInfo(mLogPrefix + "Backend response received, status: " + std::to_string(result));
    // Released before the result is looked at: a retry that found the old handler still here would
    // take its download for ongoing and not send the new request.
    mBackendRequestHandlerFsm.reset();
    if (result == kReturnOk) {
        protobuf::CertificateResponse certificate;
        if (!protobuf::ParseResponse(response->mPayload, certificate)) {
            LUMOLogging::LogError(mLogPrefix + "Unable to parse the Response!");
            EndCertificateUpdate(false);
            return;
        }
        // The certificate's text stays out of the log.
        LUMOLogging::LogInfo(mLogPrefix + "Received a FALK Certificate: " + std::to_string(certificate.certificate.size()) +
                             " bytes");
        auto falk = std::make_unique<FalkCertEventData>();
        falk->mCertificate = std::move(certificate.certificate);
        falk->mSignedVehicleTransactionTypeList = std::move(certificate.signedVehicleTransactionTypeList);
        falk->mSignedVehicleTransactionActivationTypeList =
            std::move(certificate.signedVehicleTransactionActivationTypeList);
        LUMOLogging::LogInfo(mLogPrefix + "Delay FALK validation by " + std::to_string(kFalkValidationDelayMs / 1000) +
                             " seconds...");
        // The certificate travels in the timer's data and is held in no member meanwhile;
        // FsmStateCheckAndStoreFalk takes it out when the 3000 ms are over.
        StartTimer(kValidateFalkEvent, kFalkValidationDelayMs, std::move(falk));
        Enter(&KelvardFsm::FsmStateCheckAndStoreFalk, "FsmStateCheckAndStoreFalk");
        return;
    }
    if (result == kReturnHttpError) {
        std::string text;
        if (protobuf::ParseErrorResponse(response->mPayload, text)) {
            LUMOLogging::LogInfo(mLogPrefix + "GenericError received!\n" + text);
        } else {
            LUMOLogging::LogError(mLogPrefix + "Failed to parse error response");
        }
        // An HTTP error is an answer from the backend, so the same request is not tried again.
        // Results other than this one and kReturnOk count as a failed connection and get a retry.
        EndCertificateUpdate(false);
        return;
    }
    LUMOLogging::LogInfo(mLogPrefix + "Backend connection failed, retrying...");
    StartRetryProcedure();
}

void KelvardFsm::FsmStateCheckAndStoreFalk(int eventId, int eventInfo) {
    if (eventId != kValidateFalkEvent) {
        if (!AsyncEventHandler(eventId, eventInfo)) {
            DefaultEventHandler(eventId, eventInfo);
        }
        return;
    }
    auto data = TakeEventData();
    auto* falk = dynamic_cast<FalkCertEventData*>(data.get());
    // True means refuse, and it is also returned when the check could not be made, so a doubtful
    // certificate is not stored. mQuarnVin is still the VIN the CSR was made with, since only a
    // new VIN query changes it.
    if (falk == nullptr || mHsm->CheckFalkCertificate(falk->mCertificate, mQuarnVin)) {
        LUMOLogging::LogError(mLogPrefix + "Checking the FALK Certificate failed!");
        EndCertificateUpdate(false);
        return;
    }
    LUMOLogging::LogInfo(mLogPrefix + "The FALK Certificate is valid");
    // Failure is true again. The Hsm hands over the certificate with the names of the CSR key and
    // the client key, so the new key is moved in the same call.
    if (mHsm->StoreFalkCertificateToTrustStore(falk->mCertificate)) {
        LUMOLogging::LogError(mLogPrefix + "Storing the FALK Certificate failed!");
        EndCertificateUpdate(false);
        return;
    }
    LUMOLogging::LogInfo(mLogPrefix + "The FALK Certificate and the Key were stored successfully");
    EndCertificateUpdate(true);
}

void KelvardFsm::EndCertificateUpdate(bool success) {
    mRetryCount = 0;
    if (success) {
        LUMOLogging::LogInfo(mLogPrefix + "EndCertificateUpdate" + " The FALK Certificate was successfully updated");
    } else {
        LUMOLogging::LogError(mLogPrefix + "EndCertificateUpdate" + " The FALK Certificate update failed!");
    }
    StartWaitingForTriggers();
}

void KelvardFsm::StartRetryProcedure() {
    mRequestPayload.clear();
    // Stays set until StartWaitingForTriggers, so the later attempts of this run keep the
    // activation reason.
    mRetryOngoing = true;
    ++mRetryCount;
    // The counter was raised just before, so with a limit of 9 the ninth failure still schedules a
    // retry, and the tenth brings it to 10 and ends the update. That makes ten attempts at most,
    // the first one included.
    if (mRetryCount > kMaxRetries) {
        LUMOLogging::LogInfo(mLogPrefix + "Retry limit exceeded. Stopping...");
        EndCertificateUpdate(false);
        return;
    }
    const int delay = GetCertificateUpdateTimeout(mRetryCount);
    LUMOLogging::LogInfo(mLogPrefix + "Retrying in " + std::to_string(delay) + " seconds...");
    // GetCertificateUpdateTimeout gives seconds and StartTimer takes milliseconds: a delay of 60
    // becomes 60000.
    StartTimer(kRetryEvent, delay * 1000);
    Enter(&KelvardFsm::FsmRetryProcedure, "FsmRetryProcedure");
}

void KelvardFsm::FsmRetryProcedure(int eventId, int eventInfo) {
    if (eventId == kRetryEvent) {
        // Goes back to the VIN query and not to the step that failed, so VINs, system time and, in
        // a regular run, the installed certificate are checked again before a new key and request
        // are made.
        StartImmobilizerVinQuery();
        return;
    }
    if (!AsyncEventHandler(eventId, eventInfo)) {
        DefaultEventHandler(eventId, eventInfo);
    }
}

}  // namespace kelvard
