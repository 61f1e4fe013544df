/*
 * Runs the DLC update program: one loop, Main, turns events into work while callbacks only record
 * state in members and wake it through SendTrigger. An update becomes pending through an MQTT
 * message or through clamp 15 switching on while the base certificate is not valid. It then runs
 * in the loop as challenge, request parameters, container download and hand-over to the key
 * manager, followed by status feedback. Construction has to succeed, as Created reports, before
 * Init and then Main are called. A termination request or a rejected session ends the loop, and
 * Shutdown releases the components.
 */
#include "mirrowd/Mirrowd.h"

#include "base64_utils/Base64Utils.h"
#include "corvane/Corvane.h"
#include "lumo_logging/LUMOLogging.h"
#include "lumo_logging/ProtobufLogHandler.h"
#include "mirrowd/BackendConnection.h"
#include "mirrowd/StopDeadline.h"
#include "mirrowd/X509Validator.h"
#include "process_lifecycle_adapter/ProcessLifecycleAdapter.h"
#include "yelvo_common/MqttConnection.h"

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <thread>

namespace mirrowd {

using lumo_logging::LUMOLogging;
using Steady = std::chrono::steady_clock;

namespace {

constexpr const char* kVersion = "2.5.1-support-0.1.11";
// Session updates carrying another transaction type are dropped by comparing against this value,
// so it must match what SubscribeToConnectionState subscribes to.
constexpr const char* kTransactionType = "Pyrm-OnlineDLC-C003";
constexpr const char* kInitiationTopic = "Pyrm-OnlineDLC-C003.CTquarnDlcInitiation";
// GetTokenAndUrl accepts just this ID and the next two; a new backend operation has to be added to
// its check as well.
constexpr const char* kChallengeOid = "Pyrm-OnlineDLC-C003.COquarnDlcChallenge";
constexpr const char* kDownloadOid = "Pyrm-OnlineDLC-C003.COquarnDlcDownload";
constexpr const char* kFeedbackOid = "Pyrm-OnlineDLC-C003.COquarnDlcStatusFeedback";
// A marker rather than a duration: WaitForTrigger compares for equality and then waits without a
// deadline. CalculateTimeout keeps real MQTT waits at 99999 or below so that they cannot be
// mistaken for it.
constexpr int kInfinite = 100000;
// The log texts in GetEcuCapabilities spell this out as 10000 milliseconds and have to change with
// it.
constexpr std::chrono::seconds kEcuRetry{10};

std::int64_t Nanos(std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

// Sleeps the time, or less when the program's stop deadline passes first;
// false then.
bool SleepUnlessStopping(std::chrono::milliseconds time) {
    // The wait is cut into slices of at most 200 ms, so a 10 s sleep takes about 50 of them and a
    // passed stop deadline is noticed within roughly one slice. The steady clock keeps changes of
    // the system time from stretching or shortening it.
    const auto end = Steady::now() + time;
    while (Steady::now() < end) {
        if (StopDeadline::Passed()) {
            return false;
        }
        std::this_thread::sleep_for(std::min<Steady::duration>(std::chrono::milliseconds(200), end - Steady::now()));
    }
    // Checked once more because the deadline may pass during the last slice.
    return !StopDeadline::Passed();
}

}  // namespace

// The factories let the other constructor receive different components. Each may return null,
// which the constructor treats as a failed creation. They run in a fixed order there, since the
// MQTT and backend connections are built on the already started connector.
MirrowdComponents MirrowdComponents::Real() {
    MirrowdComponents components;
    components.lifecycleAdapter = [] { return std::make_shared<process_lifecycle_adapter::ProcessLifecycleAdapter>(); };
    components.keyManager = [] { return trelk::tee::QUARNOnlineUpdateAPI::get_instance(); };
    components.mqttConnection = [](std::shared_ptr<corvane::Corvane> corvane, yelvo_common::MqttConnectionCbIf* cb) {
        return std::make_shared<yelvo_common::MqttConnection>(std::move(corvane), cb);
    };
    components.backendConnection = [](std::shared_ptr<corvane::Corvane> corvane) {
        return std::make_shared<BackendConnection>(std::move(corvane));
    };
    components.clampControl = [](ClampControlCbIf& callback) { return ClampControlIf::Create(callback); };
    return components;
}

Mirrowd::Mirrowd() : Mirrowd(MirrowdComponents::Real()) {}

// Builds the components in order of dependence and returns at the first one that is missing,
// leaving mCreated unset. It blocks in CorvaneInit until something triggers, normally the first
// session status. Callbacks can arrive from the moment `this` is handed out, so they may meet
// members that are still null.
Mirrowd::Mirrowd(const MirrowdComponents& components) {
    LUMOLogging::LogInfo("Mirrowd Started");
    LUMOLogging::LogInfo(std::string("Mirrowd version: ") + kVersion);
    x509_validator::VersionCheck();
    mLifecycleAdapter = components.lifecycleAdapter();
    if (!mLifecycleAdapter) {
        LUMOLogging::LogError("Cannot create ProcessLifecycleAdapter!");
        return;
    }
    mLifecycleAdapter->Initialize("mirrowd", this);
    // The adapter's handler is in place: a SIGTERM held back since the
    // start (ClientMain) now reaches it, and one during the connector's
    // start wakes the wait below.
    sigset_t termination;
    // Only the calling thread's mask changes here; threads created from now on inherit the
    // unblocked signal, while those started earlier keep the mask they were given.
    sigemptyset(&termination);
    sigaddset(&termination, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &termination, nullptr);

    mCorvane = std::make_shared<corvane::Corvane>(static_cast<corvane::CorvSessionCallbackIf*>(this),
                                                  static_cast<corvane::CorvPubSubCallbackIf*>(nullptr));
    CorvaneInit();
    mKeyManager = components.keyManager();
    if (!mKeyManager) {
        LUMOLogging::LogError("Cannot create Tee!");
        return;
    }
    // Stored atomically because MQTT callbacks load the same pointer with atomic_load, possibly
    // while it is being set here or cleared during release.
    std::atomic_store(&mMqttConnection, components.mqttConnection(mCorvane, this));
    if (!mMqttConnection) {
        LUMOLogging::LogError("Cannot create MqttConnection!");
        return;
    }
    mBackendConnection = components.backendConnection(mCorvane);
    if (!mBackendConnection) {
        LUMOLogging::LogError("Cannot create BackendConnection!");
        return;
    }
    mClampControl = components.clampControl(*this);
    if (!mClampControl) {
        LUMOLogging::LogError("Cannot create ClampControlHandler!");
        return;
    }
    // Reached only when every component exists, which is what allows Init and Main to use them
    // without null checks.
    mCreated = true;
}

// After Shutdown the pointers are already null and these steps do nothing. Otherwise the users of
// the connector are released before the connector is stopped, and the lifecycle adapter goes last.
Mirrowd::~Mirrowd() {
    // Main has released everything after an orderly run; after a failed
    // construction the connector may still run.
    mClampControl.reset();
    mBackendConnection.reset();
    std::atomic_store(&mMqttConnection, std::shared_ptr<yelvo_common::MqttConnectionIf>());
    if (mCorvane) {
        mCorvane->Stop();
        mCorvane.reset();
    }
    mLifecycleAdapter.reset();
}

bool Mirrowd::Created() const {
    return mCreated;
}

// The wait ends on any trigger, not just on a session status: a termination request ends it too.
// That is why the status is read from the connector afterwards instead of being assumed. A failed
// start is only logged here; a rejected session is acted on later, in Main.
void Mirrowd::CorvaneInit() {
    mCorvane->Start();
    LUMOLogging::LogInfo("Waiting for Corv-Connector to start");
    WaitForTrigger(kInfinite);
    mSessionStatus = static_cast<int>(mCorvane->GetSessionStatus());
    if (mSessionStatus == corvane::kSessionStarted) {
        LUMOLogging::LogInfo("Corv-Connector was started successfully.");
    } else {
        LUMOLogging::LogError("Corv-Connector failed to start!");
    }
}

// Connection state is subscribed first, as nothing is requested from the backend until a usable
// state has arrived. The result is that of the MQTT connect; ClientMain enters Main whatever it
// is.
int Mirrowd::Init() {
    SubscribeToConnectionState();
    mClampControl->ClampControlInit();
    return MqttInit();
}

// The flag outlives the notification, so a trigger sent while the loop is busy makes its next wait
// return at once. Several triggers before that wait merge into one wake-up, so callbacks must
// record what happened in their own members before calling this.
void Mirrowd::SendTrigger() {
    std::lock_guard<std::mutex> lock(mMutex);
    mTriggered = true;
    mTriggerCondition.notify_one();
}

// Returns on a trigger or when the time is up, without telling which; the caller has to look at
// the state itself. The predicate absorbs spurious wake-ups, and clearing the flag under the lock
// uses up the triggers seen so far.
void Mirrowd::WaitForTrigger(int seconds) {
    std::unique_lock<std::mutex> lock(mMutex);
    if (seconds == kInfinite) {
        LUMOLogging::LogDebug("Process timeout set to inf");
        mTriggerCondition.wait(lock, [this] { return mTriggered; });
    } else {
        LUMOLogging::LogDebug("Process timeout set to: " + std::to_string(seconds) + "s");
        const auto deadline = Steady::now() + std::chrono::seconds(seconds);
        mTriggerCondition.wait_until(lock, deadline, [this] { return mTriggered; });
    }
    mTriggered = false;
}

// Note the sense: true means that the transaction type is not activated, so work must wait.
bool Mirrowd::CheckActivationState() const {
    return !mActivated;
}

// True means not usable, as in CheckActivationState. Only the states 2 and 3 let requests through.
// The value is loaded once so that both comparisons see the same state even if a callback changes
// it in between.
bool Mirrowd::CheckConnectionState() const {
    const auto state = mConnectionState.load();
    return state != 2 && state != 3;
}

std::string Mirrowd::StatesText() const {
    return std::to_string(mConnectionState.load()) + ". ActivationState: " + (mActivated ? "1" : "0");
}

// Gives the seconds Main may sleep: 1 when work can be done now, otherwise the nearest retry time,
// or kInfinite when only a trigger can bring work. An update or MQTT subscription that lacks
// activation or connection sets no time, because the callbacks reporting those states wake the
// loop; counting it would make the loop spin every second.
int Mirrowd::CalculateTimeout() const {
    const bool ready = !CheckActivationState() && !CheckConnectionState();
    if (mClampStateChanged && ready) {
        return 1;
    }
    if (mUpdateState == kPending && ready) {
        return 1;
    }
    long long timeout = kInfinite;
    const auto now = Nanos(SystemClock::now());
    if (mMqttSubscribePending && ready) {
        // Division truncates and one second is added, so the wait ends at or after the due time:
        // 9.4 s ahead gives 9 + 1 = 10. A time 2.5 s in the past gives -2 + 1 = -1, which the
        // final line raises to 1. A value above 99999, possible after the system clock is set
        // back, is left out.
        const long long remaining = (mMqttRetryTime.load() - now) / 1000000000LL + 1;
        if (remaining < 0) {
            LUMOLogging::LogWarning("MQTT Resubscribe has negative timeout.");
            timeout = remaining;
        } else if (remaining <= 99999) {
            timeout = remaining;
        }
    }
    // Unlike MQTT, this retry does not depend on activation or connection state.
    if (mClampSubscribePending) {
        const long long remaining = (mClampRetryTime.load() - now) / 1000000000LL + 1;
        if (remaining < 0) {
            LUMOLogging::LogWarning("Clamp Control Subscribe has negative timeout.");
        }
        timeout = std::min(timeout, remaining);
    }
    // The lower bound of 1 keeps overdue times from turning the loop into a busy one.
    return static_cast<int>(std::max(timeout, 1LL));
}

int Mirrowd::MqttInit() const {
    const int result = mMqttConnection->Connect();
    if (result != 0) {
        LUMOLogging::LogError("MQTT Connection FAILED! Result: " + std::to_string(result));
        return 1;
    }
    LUMOLogging::LogInfo("MQTT Initialized");
    return 0;
}

// Returns 0 on success; Main marks the subscription as present only then.
int Mirrowd::MqttSubscribe() const {
    if (mMqttConnection->Subscribe(kInitiationTopic) != 0) {
        LUMOLogging::LogError("MQTT Subscription FAILED!");
        return 1;
    }
    LUMOLogging::LogInfo("MQTT Subscribed successfully");
    return 0;
}

// The message is fetched and dropped: its arrival alone asks for an update, its content is not
// used.
void Mirrowd::MqttFlushMessage() const {
    if (auto connection = std::atomic_load(&mMqttConnection)) {
        connection->GetReceivedMessage();
    }
}

void Mirrowd::SubscribeToConnectionState() {
    // Here 0 means failure, the opposite of the MQTT calls above.
    if (mCorvane->SubscribeTransactionTypeState(kTransactionType, this, 0) == 0) {
        LUMOLogging::LogError("Subscribe to connection state failed!");
    }
}

// Each pass checks for a stop, runs a pending update, retries due subscriptions, evaluates a clamp
// change and then sleeps. Updates and feedback run on this thread, so no two overlap, and a stop
// request is seen only after the current one has returned.
void Mirrowd::Main() {
    LUMOLogging::LogInfo("Mirrowd Ready");
    while (mRunning) {
        if (mTerminateRequested) {
            LUMOLogging::LogInfo("Handling Mirrowd Termination Request");
            mRunning = false;
            break;
        }
        if (mCorvaneRejected) {
            LUMOLogging::LogInfo("Mirrowd stopped, Corvane Status=" + std::to_string(mSessionStatus.load()));
            mRunning = false;
            break;
        }
        // A pending update without activation or connection stays pending and is tried again when
        // a state callback wakes the loop.
        if (mUpdateState == kPending) {
            if (CheckActivationState() || CheckConnectionState()) {
                LUMOLogging::LogInfo("DLC Update pending! Connection state: " + StatesText());
            } else {
                std::string result = HandleDlcUpdate();
                SendStatusFeedBack(std::move(result));
                // kStarted shows that a challenge was received, so an MQTT update that got this
                // far makes the next two MQTT messages be ignored. One that failed earlier is
                // still kPending here and leaves the count alone, so the next message can start
                // another attempt.
                if (mUpdateState == kStarted && mMqttUpdateRequested) {
                    mIgnoredJobCount = 2;
                }
                // Cleared before the state becomes idle: from then on an MQTT callback may set the
                // flag for a new update, and clearing it afterwards would wipe that request.
                mMqttUpdateRequested = false;
                mUpdateState = kIdle;
            }
        }
        auto now = SystemClock::now();
        // Due means that less than a second is left, or that the time has passed.
        if (mClampSubscribePending && mClampRetryTime.load() - Nanos(now) <= 999999999LL) {
            // Cleared before the call, so that a request raised by a callback during the
            // subscription is kept for the next pass.
            mClampSubscribePending = false;
            LUMOLogging::LogInfo("Subscribing to Clamp Control Service");
            if (mClampControl->Subscribe()) {
                mClampSubscribed = true;
            } else {
                mClampRetryTime = Nanos(now + std::chrono::seconds(10));
                LUMOLogging::LogInfo("Retrying after " + std::to_string(10) + " seconds...");
                mClampSubscribePending = true;
                mClampSubscribed = false;
            }
            mReadyLogged = false;
        }
        now = SystemClock::now();
        if (mMqttSubscribePending && mMqttRetryTime.load() - Nanos(now) <= 999999999LL) {
            mMqttSubscribed = false;
            mReadyLogged = false;
            // The request stays pending here, since the flag is cleared only in the other branch;
            // the arrival of activation or connection brings the loop back to it.
            if (CheckActivationState() || CheckConnectionState()) {
                LUMOLogging::LogInfo("MQTT subscribe handling ignored! Connection state: " + StatesText());
            } else {
                mMqttSubscribePending = false;
                LUMOLogging::LogInfo("Handling MQTT subscription request.");
                if (MqttSubscribe() == 0) {
                    mMqttSubscribed = true;
                    mReadyLogged = false;
                }
            }
        }
        // Reset before the certificate check, so a clamp 15 report arriving meanwhile is handled
        // in a later pass. An update this sets pending runs in the next pass, which
        // HandleClampStateChange starts through its trigger.
        if (mClampStateChanged) {
            mClampStateChanged = false;
            HandleClampStateChange();
        }
        if (mMqttSubscribed && mClampSubscribed && !mReadyLogged) {
            LUMOLogging::LogInfo("All subscriptions and connections ready");
            mReadyLogged = true;
        }
        if (mRunning) {
            WaitForTrigger(CalculateTimeout());
        }
    }
    Shutdown();
}

// The sources of callbacks and the backend go first, then MQTT is disconnected while the connector
// it was built on still runs, and the connector is stopped last. Callbacks that come late find the
// MQTT pointer null and skip it.
void Mirrowd::Shutdown() {
    mBackendConnection.reset();
    mClampControl.reset();
    mLifecycleAdapter.reset();
    if (auto connection = std::atomic_load(&mMqttConnection)) {
        connection->Disconnect();
    }
    std::atomic_store(&mMqttConnection, std::shared_ptr<yelvo_common::MqttConnectionIf>());
    if (mCorvane) {
        mCorvane->Stop();
        mCorvane.reset();
    }
    LUMOLogging::LogInfo(std::string("Mirrowd:") + "Main" + ": Corv-Connector stopped and reseted");
    LUMOLogging::LogInfo("Mirrowd Terminated.");
}

// Every status triggers, because CorvaneInit waits for the first one whatever it is. Only a
// rejection ends the program; other failures are logged and the loop goes on.
void Mirrowd::CorvaneStatus(corvane::SessionStatus status) {
    mSessionStatus = static_cast<int>(status);
    if (status == corvane::kSessionStarted) {
        LUMOLogging::LogInfo("Corvane Status OK");
    } else if (status == corvane::kSessionRejected) {
        mCorvaneRejected = true;
        LUMOLogging::LogError("Corvane Status Rejected=" + std::to_string(status));
    } else {
        LUMOLogging::LogError("Corvane Status Failed=" + std::to_string(status));
    }
    SendTrigger();
}

void Mirrowd::CorvSCSessionStatus(corvane::SCSessionStatus /*status*/) {}

void Mirrowd::CorvSCInvocationURL(corvane::SCUrlResult /*result*/) {}

// Activation needs both a success status and an empty list of disabled reasons. Only gaining it
// wakes the loop, as losing it creates no work; the checks before each request read the flag
// themselves.
void Mirrowd::CorvSCActivationState(SCActivationStateUpdate update) {
    if (update.transactionTypeId != kTransactionType) {
        return;
    }
    if (update.status == corvane::sc_status::kSuccess && update.disabledReasons.empty()) {
        LUMOLogging::LogInfo("Successful Activation state received.");
        mActivated = true;
        SendTrigger();
    } else {
        LUMOLogging::LogInfo("Unsuccessful Activation state received!");
        mActivated = false;
    }
}

void Mirrowd::CorvSCConnectionState(SCConnectionStateUpdate update) {
    if (update.transactionTypeId != kTransactionType) {
        return;
    }
    LUMOLogging::LogDebug("Connection state notification, new state: " +
                          std::to_string(static_cast<int>(update.connectionState)));
    mConnectionState = static_cast<std::uint8_t>(update.connectionState);
    SendTrigger();
}

void Mirrowd::ProcessLifecycleAdapterTerminate() {
    LUMOLogging::LogDebug("Termination signal received");
    // Set before the trigger, so that the woken loop finds it at the top of its next pass.
    mTerminateRequested = true;
    // The running update and its feedback may finish, but within a bound:
    // key-manager answers that never come, ECU data that never arrives and
    // backends that stall give up when it has passed.
    StopDeadline::Begin(kStopGrace);
    SendTrigger();
}

int Mirrowd::ProcessLifecycleAdapterGetHealthStatus() {
    LUMOLogging::LogDebug("Get Health Status called.");
    return 0;
}

// Records a request, unless the message falls under the ignore count or an update is already
// pending or running. Messages dropped for either reason are not queued for later.
void Mirrowd::MQTTMessageReceivedCb() {
    LUMOLogging::LogInfo("MQTT Message was received");
    auto connection = std::atomic_load(&mMqttConnection);
    if (connection && connection->CheckReceivedUpdate()) {
        MqttFlushMessage();
    }
    // Decremented only while not 0, in one step: a reset to 0 by the clamp
    // path in between is not overwritten.
    std::uint8_t ignored = mIgnoredJobCount.load();
    // A failed exchange reloads the current count and a successful one leaves the old value in
    // `ignored`. With a count of 2 the log shows 2 - (2 - 1) = #1, and with 1 it shows 2 - (1 - 1)
    // = #2; 0 means that nothing is to be ignored.
    while (ignored != 0 &&
           !mIgnoredJobCount.compare_exchange_weak(ignored, static_cast<std::uint8_t>(ignored - 1))) {
    }
    if (ignored != 0) {
        LUMOLogging::LogInfo("Update job #" + std::to_string(2 - (ignored - 1)) + " Ignored!");
        return;
    }
    const auto state = mUpdateState.load();
    if (state == kIdle) {
        // Set before the state turns pending, so that the loop cannot pick up the update without
        // knowing that MQTT asked for it.
        mMqttUpdateRequested = true;
        mUpdateState = kPending;
        SendTrigger();
    } else {
        LUMOLogging::LogInfo(std::string("DLC update is already ") + (state == kPending ? "pending" : "started") +
                             ", ignore MQTT message");
    }
}

void Mirrowd::MQTTResubscribeCb() {
    LUMOLogging::LogInfo("MQTT Re-Subscription request was received");
    mMqttSubscribePending = true;
    mMqttRetryTime = Nanos(SystemClock::now() + std::chrono::seconds(10));
    mMqttSubscribed = false;
    mReadyLogged = false;
    SendTrigger();
}

// Works like the resubscribe request but waits 60 s instead of 10 before the next attempt.
void Mirrowd::MQTTSubscribeFailedCb() {
    LUMOLogging::LogInfo("MQTT Subscribtion failed");
    mMqttSubscribePending = true;
    mMqttRetryTime = Nanos(SystemClock::now() + std::chrono::seconds(60));
    mMqttSubscribed = false;
    mReadyLogged = false;
    SendTrigger();
}

void Mirrowd::ClampControlConnectionStateChangeCb(bool connected) {
    LUMOLogging::LogDebug(std::string("Clamp Control Service connection state has changed to ") +
                          (connected ? "1" : "0"));
    // Only the change from disconnected to connected asks for a subscription; repeated reports of
    // a connection do not. The retry time is left untouched, so the loop subscribes as soon as
    // that time is due.
    if (!mClampServiceConnected && connected) {
        mClampSubscribePending = true;
    }
    if (!connected) {
        mClampSubscribed = false;
        mReadyLogged = false;
    }
    mClampServiceConnected = connected;
    SendTrigger();
}

// Switching off is of no interest. Switching on only sets a flag, which leaves the certificate
// check to the main loop rather than the thread that delivers the callback.
void Mirrowd::Clamp15StateChangeCb(bool on) {
    LUMOLogging::LogInfo(std::string("Clamp15 has changed state to ") + (on ? "1" : "0"));
    if (!on) {
        return;
    }
    const auto state = mUpdateState.load();
    if (state == kIdle) {
        mClampStateChanged = true;
        SendTrigger();
    } else {
        LUMOLogging::LogInfo(std::string("DLC update is already ") + (state == kPending ? "pending" : "started") +
                             ", ignore clamp15");
    }
}

void Mirrowd::HandleClampStateChange() {
    // Only 2, a certificate that was read and found not valid, starts an update; a failed read (1)
    // or a valid certificate (0) does not. Resetting the ignore count lets MQTT messages count
    // again after this update.
    if (Clamp15Check(SystemClock::now()) == 2) {
        mIgnoredJobCount = 0;
        mUpdateState = kPending;
        SendTrigger();
    }
}

int Mirrowd::Clamp15Check(std::chrono::system_clock::time_point now) const {
    std::string certificate;
    if (mKeyManager->quarn_get_certificate("BASE", certificate) != 0) {
        LUMOLogging::LogError("Error getting the Base certificate!");
        return 1;
    }
    return x509_validator::IsCertificateValid(certificate, now) ? 0 : 2;
}

// The token is written only on success.
bool Mirrowd::GetToken(const std::string& oid, std::string& token) {
    const corvane::CorvTokenResult result = mCorvane->GetToken(oid);
    if (result.status == corvane::token_status::kIssued) {
        token = result.token;
        LUMOLogging::LogInfo("Got Token for '" + oid + "'");
        return true;
    }
    LUMOLogging::LogError("Failed to get the Token for '" + oid + "', status=" + std::to_string(result.status));
    return false;
}

// Both outputs may be used only when this returns true: if the URL cannot be had, the token has
// already been filled in.
bool Mirrowd::GetTokenAndUrl(const std::string& oid, std::string& token, std::string& url) {
    if (oid != kChallengeOid && oid != kDownloadOid && oid != kFeedbackOid) {
        LUMOLogging::LogError("Uknown operation type ID " + oid);
        return false;
    }
    if (!GetToken(oid, token)) {
        return false;
    }
    const corvane::SCUrlResult result = mCorvane->GetInvocationUrl(oid);
    if (result.status != corvane::sc_status::kSuccess) {
        LUMOLogging::LogError("Failed to get the URL for '" + oid + "', status=" + std::to_string(result.status));
        return false;
    }
    url = result.url;
    LUMOLogging::LogInfo("Got URL for '" + oid + "'");
    return true;
}

std::vector<std::uint8_t> Mirrowd::ChallengeToByteBufferVector(const std::string& challenge) const {
    // The namespace qualifier is needed: without it the name finds this member again and the call
    // recurses without end.
    return mirrowd::ChallengeToByteBufferVector(challenge);
}

// Turns exactly 32 hexadecimal digits into 16 bytes, two digits per byte, so a challenge starting
// with 0aff yields 10 and 255 first. An empty vector means failure, as a valid challenge never
// gives one.
std::vector<std::uint8_t> ChallengeToByteBufferVector(const std::string& challenge) {
    if (challenge.size() != 32) {
        LUMOLogging::LogError(std::string("ChallengeToByteBufferVector") + " Wrong challenge length: '" +
                              std::to_string(challenge.size()) + "'" + ", challengeStr: '" + challenge + "'");
        return {};
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(16);
    for (std::size_t at = 0; at < challenge.size(); at += 2) {
        const std::string pair = challenge.substr(at, 2);
        // The digits are checked first because stoul alone would accept a leading space or sign,
        // so that "+5" would pass as 5. The cast to unsigned char is required, since isxdigit is
        // undefined for negative char values.
        if (!std::isxdigit(static_cast<unsigned char>(pair[0])) || !std::isxdigit(static_cast<unsigned char>(pair[1]))) {
            LUMOLogging::LogError(std::string("ChallengeToByteBufferVector") +
                                  "Challenge parsing failed! Not hexadecimal digit: '" + pair + "'");
            return {};
        }
        try {
            bytes.push_back(static_cast<std::uint8_t>(std::stoul(pair, nullptr, 16)));
        } catch (const std::exception& e) {
            LUMOLogging::LogError("Challenge parsing failed! Not able to parse: '" + pair + "'");
            LUMOLogging::LogError(std::string("ChallengeToByteBufferVector") + ": exception:" + e.what());
            return {};
        }
    }
    return bytes;
}

// On false the output is empty, never half filled, because it is cleared first and assigned only
// after all checks.
bool DecodeContainer(const std::string& text, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    // The connector's decoder skips the white space of line breaks and stops
    // at the padding or at the first character outside both alphabets; what
    // it leaves unread must be white space only, or the text decodes in part.
    if (text.find_first_of("-_") != std::string::npos) {
        // The decoder would take these characters of the URL-safe alphabet, so they are refused
        // beforehand.
        return false;
    }
    std::string decoded;
    const std::int64_t end = base64_utils::Base64Utils::Base64Decode(text, decoded, 0);
    if (end < 0 || text.find_first_not_of(" \t\r\n", static_cast<std::size_t>(end)) != std::string::npos) {
        return false;
    }
    bytes.assign(decoded.begin(), decoded.end());
    return true;
}

// Can block for a long time, as each failed read is followed by a 10 s pause without a limit on
// attempts. If the first loop gives up because of a stop, the part number is not tried at all.
void Mirrowd::GetEcuCapabilities(RequestParams& params) {
    // Retried until the data is there, or until a stop has been asked for
    // and its grace time has passed (the fields then stay empty).
    while (mKeyManager->ecu_get_diagnostic_id(params.diagnosticId) != 0) {
        LUMOLogging::LogError(std::string("GetEcuCapabilities(): ecu_get_diagnostic_id failed, retrying in ") +
                              "10000" + " milliseconds...");
        if (!SleepUnlessStopping(kEcuRetry)) {
            return;
        }
    }
    while (mKeyManager->ecu_get_part_number(params.partNumber) != 0) {
        LUMOLogging::LogError(std::string("GetEcuCapabilities(): ecu_get_part_number failed, retrying in ") + "10000" +
                              " milliseconds...");
        if (!SleepUnlessStopping(kEcuRetry)) {
            return;
        }
    }
}

// Returns true on failure. The chain stops at the first value that cannot be read, so one cause is
// logged and later key manager calls are skipped. The identity hash comes from the challenge
// bytes, which is why those are checked before anything else in the chain.
bool Mirrowd::SetRequestParameters(RequestParams& params) {
    GetEcuCapabilities(params);
    const auto bytes = ChallengeToByteBufferVector(params.morrikChallenge);
    bool failed = true;
    if (bytes.empty()) {
        LUMOLogging::LogError("SetRequestParameters(): Incorrect Morrik Challenge!");
    } else if (params.diagnosticId.empty() || params.partNumber.empty()) {
        LUMOLogging::LogError("SetRequestParameters(): ECU identification data missing!");
    } else if (mKeyManager->ecu_get_morrik_id_string(params.morrikIdString) != 0) {
        LUMOLogging::LogError("SetRequestParameters(): ecu_get_morrik_id_string Failed!");
    } else if (mKeyManager->quarn_get_quarn_vin(params.quarnVin) != 0) {
        LUMOLogging::LogError("SetRequestParameters(): quarn_get_quarn_vin Failed!");
    } else if (mKeyManager->quarn_get_training_counter(params.trainingCounter) != 0) {
        LUMOLogging::LogError("SetRequestParameters(): quarn_get_training_counter Failed!");
    } else if (mKeyManager->quarn_get_pss_hash(params.pssHash) != 0) {
        LUMOLogging::LogError("SetRequestParameters(): quarn_get_pss_hash Failed!");
    } else if (mKeyManager->quarn_get_identity_hash(params.identityHash, bytes) != 0) {
        LUMOLogging::LogError("SetRequestParameters(): quarn_get_identity_hash Failed!");
    } else {
        failed = false;
    }
    if (failed) {
        LUMOLogging::LogError("SetRequestParameters(): Setting the request parameters Failed!");
    }
    return failed;
}

// Unlike SetRequestParameters, a failed read only gives a warning and the rest is still gathered,
// so feedback can go out with gaps. An update that ended before its challenge arrives here with an
// empty one and gets an empty identity hash.
void Mirrowd::SetFeedbackParameters(RequestParams& params) {
    GetEcuCapabilities(params);
    if (mKeyManager->ecu_get_morrik_id_string(params.morrikIdString) != 0) {
        LUMOLogging::LogWarning("SetFeedbackParameters(): ecu_get_morrik_id_string Failed!");
    }
    if (mKeyManager->quarn_get_quarn_vin(params.quarnVin) != 0) {
        LUMOLogging::LogWarning("SetFeedbackParameters(): quarn_get_quarn_vin Failed!");
    }
    if (mKeyManager->quarn_get_training_counter(params.trainingCounter) != 0) {
        LUMOLogging::LogWarning("SetFeedbackParameters(): quarn_get_training_counter Failed!");
    }
    if (mKeyManager->quarn_get_pss_hash(params.pssHash) != 0) {
        LUMOLogging::LogWarning("SetFeedbackParameters(): quarn_get_pss_hash Failed!");
    }
    const auto bytes = ChallengeToByteBufferVector(params.morrikChallenge);
    if (bytes.empty()) {
        LUMOLogging::LogWarning("SetFeedbackParameters(): Empty challenge, identityHash set to empty!");
        params.identityHash.clear();
    } else if (mKeyManager->quarn_get_identity_hash(params.identityHash, bytes) != 0) {
        LUMOLogging::LogWarning("SetFeedbackParameters(): quarn_get_identity_hash Failed!");
    }
}

// Returns the challenge, or an empty string if none was received; the result does not tell whether
// the update succeeded. Main passes it on to the feedback in either case.
std::string Mirrowd::HandleDlcUpdate() {
    LUMOLogging::LogInfo("DLC Update Started");
    std::string token;
    std::string url;
    if (!GetTokenAndUrl(kChallengeOid, token, url)) {
        return "";
    }
    // Checked again because activation or connection may have changed while the token and URL were
    // fetched; the same holds before the download and the feedback.
    if (CheckConnectionState() || CheckActivationState()) {
        LUMOLogging::LogError("Challenge request cancelled! Connection state: " + StatesText());
        return "";
    }
    const std::string challenge = mBackendConnection->ChallengeRequest(token, url);
    if (challenge.empty()) {
        LUMOLogging::LogError("Error downloading the challenge!");
        return "";
    }
    LUMOLogging::LogInfo("Challenge received successfully");
    // From here the update counts as started, which Main uses to decide about ignoring later MQTT
    // messages.
    mUpdateState = kStarted;
    RequestParams params;
    params.morrikChallenge = challenge;
    if (SetRequestParameters(params)) {
        return challenge;
    }
    std::string downloadToken;
    std::string downloadUrl;
    if (!GetTokenAndUrl(kDownloadOid, downloadToken, downloadUrl)) {
        return challenge;
    }
    if (CheckConnectionState() || CheckActivationState()) {
        LUMOLogging::LogError("DLC download request cancelled! Connection state: " + StatesText());
        return challenge;
    }
    const std::string container = mBackendConnection->DownloadRequest(downloadToken, params, downloadUrl);
    if (container.empty()) {
        LUMOLogging::LogError("Error downloading the container!");
        return challenge;
    }
    // No part of a container that is not whole standard Base64 goes to the
    // key manager.
    std::vector<std::uint8_t> dlc;
    if (!DecodeContainer(container, dlc)) {
        LUMOLogging::LogError("DLC-container is not valid Base64");
        LUMOLogging::LogError("Error downloading the container!");
        return challenge;
    }
    LUMOLogging::LogInfo("DLC-container received successfully");
    if (mKeyManager->quarn_handle_dlc(dlc) != 0) {
        LUMOLogging::LogError("Error handling the DLC-container, bad DLC!");
    } else {
        LUMOLogging::LogInfo("DLC Update finished successfully.");
    }
    return challenge;
}

// Gathers its values from the key manager anew, after the update attempt, instead of reusing those
// of the request. Nothing is retried: if the token, URL, connection or sending fails, this
// feedback is dropped.
void Mirrowd::SendStatusFeedBack(std::string challenge) {
    LUMOLogging::LogInfo("Sending status feedback.");
    RequestParams params;
    params.morrikChallenge = std::move(challenge);
    SetFeedbackParameters(params);
    std::string token;
    std::string url;
    if (!GetTokenAndUrl(kFeedbackOid, token, url)) {
        return;
    }
    if (CheckConnectionState() || CheckActivationState()) {
        LUMOLogging::LogError("Status feedback sending cancelled! Connection state: " + StatesText());
        return;
    }
    // True means an error here.
    if (mBackendConnection->SendStatusFeedback(params, token, url)) {
        LUMOLogging::LogError("Error sending status feedback!");
    } else {
        LUMOLogging::LogInfo("Status feedback sent successfully");
    }
}

int ClientMain(int /*argc*/, char** /*argv*/) {
    // A SIGTERM before the lifecycle adapter has installed its handler would
    // kill the process by the signal's default action; it stays pending
    // until the constructor has the adapter in place.
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGTERM);
    // Done before logging is set up, since threads inherit the mask of the thread that creates
    // them; one started earlier could still take the signal with its default action.
    pthread_sigmask(SIG_BLOCK, &termination, nullptr);
    LUMOLogging::InitLogging("MRWD");
    lumo_logging::InstallProtobufLogHandler();
    int exitCode = 0;
    try {
        // Living inside the try block, the object is destroyed on an early return and before an
        // exception is logged, so a connector still running is stopped on those paths too.
        Mirrowd program;
        if (!program.Created()) {
            // Init and the loop need every component.
            LUMOLogging::LogError("Mirrowd: a component could not be created, stopping");
            return 1;
        }
        program.Init();
        program.Main();
    } catch (const std::exception& e) {
        LUMOLogging::LogError(std::string("Mirrowd: exception: ") + e.what());
        exitCode = 1;
    }
    return exitCode;
}

}  // namespace mirrowd
