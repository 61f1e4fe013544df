/*
 * Adapts the Corvane connector to the event-driven state machines: session, activation and
 * connection state, URL and token queries, sockets and the MQTT subscription. Connector callbacks
 * arrive on the connector's threads; they pack their arguments into event data and raise an event
 * to this machine, so that the handlers change its state on the dispatcher. The handlers then
 * report to the target machine, or, for a socket, to the machine that asked for it. StartFsm has
 * to come first, because it creates the connector. At the end the connector is stopped before the
 * pending socket records go, since it holds plain pointers to their callbacks.
 */
#include "gorlan/CorvaneFsm.h"

#include "gorlan/FsmFactory.h"
#include "lumo_logging/LUMOLogging.h"

#include <unistd.h>

namespace gorlan {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

namespace {

// Events this machine raises to itself. The event info carries the session status for
// kSessionEvent, the request id for kSocketEndEvent and the kind of message for kPubSubEvent; the
// others pass 0 and rely on their data.
enum OwnEvent {
    kSessionEvent = 0,
    kUrlEvent = 1,
    kActivationEvent = 2,
    kConnectionEvent = 3,
    kSocketEndEvent = 4,
    kTokenEvent = 5,
    kResubscribeEvent = 6,
    kPubSubEvent = 7,
};

// Pause before a failed subscription is tried again, so that a broker that keeps refusing is asked
// about once a minute.
constexpr int kResubscribeDelayMs = 60000;

// For log lines only. The numbers are the same ones HandleSessionStatus switches on.
std::string SessionText(std::int32_t status) {
    switch (status) {
        case 0:
            return "Idle";
        case 1:
            return "Starting";
        case 2:
            return "Started";
        case 3:
            return "Rejected";
        default:
            return "Unknown";
    }
}

// This and the following structs own copies of the callback arguments, because the connector's
// objects need not outlive the callback while the event is still queued.
struct CorvScInvocationUrlResultData : fsm::FsmEventData {
    // 0 marks a usable URL.
    std::uint8_t status = 0;
    std::string serviceId;
    std::string url;
};
struct CorvScActivationStateData : fsm::FsmEventData {
    std::uint8_t result = 0;
    std::uint32_t requestId = 0;
    std::uint32_t subscriberId = 0;
    std::string transactionTypeId;
    // Empty also when the query itself failed, so it has to be read together with result.
    std::list<corvane::CorvServiceControllerCallbackIf::SCDisabledReasonInfo> disabledReasons;
};
struct CorvScConnectionStateData : fsm::FsmEventData {
    std::uint8_t result = 0;
    std::uint32_t requestId = 0;
    std::uint32_t subscriberId = 0;
    std::string transactionTypeId;
    // 0 to 3 index the texts in HandleConnectionState; larger values are logged as unknown.
    std::uint8_t connectionState = 0;
};
struct CorvTokenResultData : fsm::FsmEventData {
    // 1 marks a usable token, unlike the URL result, where 0 does.
    std::uint32_t status = 0;
    std::string serviceId;
    std::string token;
};
struct PubSubConnectionStateData : fsm::FsmEventData {
    // 0 is open, 1 connecting, 2 rejected; the change to 0 is what triggers a new subscription.
    std::int32_t state = 0;
};
struct PubMessageReceivedData : fsm::FsmEventData {
    std::string topic;
    std::vector<std::uint8_t> payload;
    std::uint32_t messageId = 0;
};
struct SubscriptionAckData : fsm::FsmEventData {
    std::string topic;
    // 1 means that the subscription was refused; other values need no action.
    std::int32_t status = 0;
    std::uint16_t requestId = 0;
};
struct SubscriptionFailEventData : fsm::FsmEventData {
    std::string topic;
    std::uint16_t requestId = 0;
};

// Null both for missing data and for data of another type, so one check in the handler covers
// both. The pointer is borrowed and ends with the unique_ptr it came from.
template <typename T>
T* As(const std::unique_ptr<fsm::FsmEventData>& data) {
    return dynamic_cast<T*>(data.get());
}

}  // namespace

// The owner is held as a plain pointer; it holds the record this callback is part of and so
// outlives it. The request id in the trace name tells parallel connections apart in the log.
SocketConnectCb::SocketConnectCb(CorvaneFsm* owner, int requestId)
    : mOwner(owner), mTraceName("SocketConnectCb_" + std::to_string(requestId) + "_"), mRequestId(requestId) {}

// Closes a descriptor that was not handed on. HandleSocketEnd sets it to -1 when a stream takes it
// over, which prevents a second close.
SocketConnectCb::~SocketConnectCb() {
    if (mSocketFd >= 0 && close(mSocketFd) != 0) {
        LUMOLogging::LogError(mTraceName + ": Failed to close the SocketFileDescriptor!");
    }
}

// Called by the connector with the outcome of one SocketConnect. Descriptor and status are stored
// before the event is raised, because HandleSocketEnd reads them as soon as the event is
// dispatched.
void SocketConnectCb::CorvSocketResult(corvane::SocketResult result) {
    if (result.status == 0) {
        LUMOLogging::LogInfo(mTraceName + ": Connection established");
    } else {
        LUMOLogging::LogError(mTraceName + ": Connection failed: " + std::to_string(result.status));
    }
    mSocketFd = result.fd;
    mSocketStatus = static_cast<std::int32_t>(result.status);
    mOwner->RaiseOwn(mEventId, mRequestId, nullptr);
}

CorvaneFsm::CorvaneFsm(const FsmFactory& factory, std::string transactionType)
    : CorvaneFsmIf("CorvaneFsm"), mFactory(factory), mTransactionType(std::move(transactionType)) {}

CorvaneFsm::~CorvaneFsm() {
    // The connector calls back into this object and the pending records:
    // it ends before they do.
    if (mCorvane) {
        mCorvane->Stop();
        mCorvane.reset();
    }
}

// The way from a connector thread to the dispatcher. The connector callbacks, SocketConnectCb
// included, come through here instead of touching the machine's state themselves.
void CorvaneFsm::RaiseOwn(int eventId, int eventInfo, std::unique_ptr<fsm::FsmEventData> data) {
    RaiseAsyncEvent(eventId, eventInfo, std::move(data));
}

// Moves the data out of the dispatcher, so a handler can take it only once per event; a second
// call would return null.
std::unique_ptr<fsm::FsmEventData> CorvaneFsm::TakeEventData() {
    if (const auto dispatcher = GetDispatcher()) {
        return std::move(dispatcher->mCurrentEventData);
    }
    return nullptr;
}

// Without a target the report is dropped silently. The info tells the target what it gets: 0
// session, 1 activation, 2 connection state, 3 URL, 4 token, 5 MQTT message.
void CorvaneFsm::Report(int info, std::unique_ptr<fsm::FsmEventData> data) {
    if (mTargetFsm) {
        RaiseEvent(mTargetFsm, mTargetEventId, info, std::move(data));
    }
}

// Sends all three states whichever of them changed; the info names the one that caused the report.
// The members must therefore be updated before the call.
void CorvaneFsm::ReportState(int info) {
    auto data = std::make_unique<StateUpdateEventData>();
    data->mSessionStatus = mSessionStatus;
    data->mConnectionState = mConnectionState;
    data->mActivated = mActivated;
    Report(info, std::move(data));
}

// The status that Start returns is handled like a later session event, so a connector that is
// already started gets its subscriptions at once. A rejected start returns false and sends no
// report.
bool CorvaneFsm::StartFsm(std::shared_ptr<fsm::EventDispatcher> dispatcher, std::shared_ptr<fsm::Fsm> target,
                          int reportEventId) {
    SetupFsm(std::move(dispatcher), std::move(target), reportEventId);
    mCorvane = mFactory.NewCorvane(this, this);
    const auto status = mCorvane->Start();
    if (status == corvane::kSessionRejected) {
        LUMOLogging::LogError(mLogPrefix + "Corvane failed to start");
        StopFsm();
        return false;
    }
    LUMOLogging::LogInfo(mLogPrefix + "Corv-Connector was started successfully");
    // Needs mCorvane to be set, because entering the starting or started state calls the
    // connector.
    HandleSessionStatus(static_cast<std::int32_t>(status));
    return true;
}

// The two flags let repeated statuses do the entry work just once: for 1, 1, 2, 2 the machine
// disconnects once, subscribes and connects once, and reports four times. Each of the two states
// clears the other's flag, so after 2, 1, 2 the connect steps are done again for the new session.
void CorvaneFsm::HandleSessionStatus(std::int32_t status) {
    LUMOLogging::LogInfo(mLogPrefix + "Corv Connector status: " + SessionText(status));
    switch (status) {
        case 0:
        case 3:
            break;
        case 1:
            if (!mInStarting) {
                // A session that starts anew must not keep the publish/subscribe link of the one
                // before; the link is set up again on status 2.
                mCorvane->PubSubDisconnect();
                mInStarting = true;
                mInStarted = false;
                SetFsmState(&CorvaneFsm::FsmStateConnectorStarting, "FsmStateConnectorStarting");
            }
            break;
        case 2:
            if (!mInStarted) {
                // Activation and connection updates for the transaction type come through this
                // subscription, and Connect refuses sockets until an activation has arrived.
                mCorvane->SubscribeTransactionTypeState(mTransactionType, this, 0);
                const auto result = mCorvane->PubSubConnect();
                LUMOLogging::LogError(mLogPrefix + "PubSubConnect returned: " + std::to_string(result));
                mInStarted = true;
                mInStarting = false;
                SetFsmState(&CorvaneFsm::FsmStateConnectorStarted, "FsmStateConnectorStarted");
            }
            break;
        default:
            LUMOLogging::LogError(mLogPrefix + "Invalid connector status: " + std::to_string(status));
            // Leaves before the status is stored, so an unknown value neither replaces the last
            // known one nor reaches the target.
            return;
    }
    // Stored before the report, which copies it, and before any later Connect, which requires the
    // value 2.
    mSessionStatus = status;
    ReportState(0);
    // Stopping waits until the report has been raised, so that the target still learns of the
    // rejection.
    if (status == 3) {
        StopFsm();
    }
}

// Both connector states handle the same events in the same way; they differ in the state name,
// while the flags in HandleSessionStatus decide what entering them does.
void CorvaneFsm::FsmStateConnectorStarting(int eventId, int eventInfo) {
    DefaultEventHandler(eventId, eventInfo);
}

void CorvaneFsm::FsmStateConnectorStarted(int eventId, int eventInfo) {
    DefaultEventHandler(eventId, eventInfo);
}

// Passes each own event to its handler. An id outside OwnEvent stops the whole machine, so a new
// event needs a case here as well as an entry in the enum.
void CorvaneFsm::DefaultEventHandler(int eventId, int eventInfo) {
    switch (eventId) {
        case kSessionEvent:
            HandleSessionStatus(eventInfo);
            break;
        case kUrlEvent:
            HandleUrlResult();
            break;
        case kActivationEvent:
            HandleActivationState();
            break;
        case kConnectionEvent:
            HandleConnectionState();
            break;
        case kSocketEndEvent:
            HandleSocketEnd(eventInfo);
            break;
        case kTokenEvent:
            HandleTokenResult();
            break;
        case kResubscribeEvent:
            HandleResubscribe();
            break;
        case kPubSubEvent:
            HandlePubSubEvent(eventInfo);
            break;
        default:
            LUMOLogging::LogError(mLogPrefix + "Unknown event " + std::to_string(eventId) + "!");
            StopFsm();
            break;
    }
}


// Goes to the base class only while there is no connector, that is before StartFsm has created it
// or after it was torn down.
void CorvaneFsm::FsmStateNotStarted(int eventId, int eventInfo) {
    // A start that answered Idle sets no state; the session's later
    // reports must still be handled, not dropped.
    if (mCorvane) {
        DefaultEventHandler(eventId, eventInfo);
        return;
    }
    CorvaneFsmIf::FsmStateNotStarted(eventId, eventInfo);
}

// Answers the one pending GetInvocationUrl call. A result that nobody asked for, or an event
// without usable data, stops the machine, whereas HandleTokenResult only logs it.
void CorvaneFsm::HandleUrlResult() {
    auto data = TakeEventData();
    auto* result = As<CorvScInvocationUrlResultData>(data);
    if (!mUrlQueryPending || result == nullptr) {
        StopFsm();
        return;
    }
    // Cleared for failed results too, and before the report, so that the target can ask again as
    // soon as it hears the outcome.
    mUrlQueryPending = false;
    auto report = std::make_unique<InvocationUrlEventData>();
    report->mValid = result->status == 0;
    if (!report->mValid) {
        LUMOLogging::LogError(mLogPrefix + "Error received for the URL!");
    } else {
        LUMOLogging::LogInfo(mLogPrefix + "Received URL: " + result->url);
    }
    // URL and service id are passed on even when the result is invalid; the receiver has to check
    // mValid first.
    report->mUrl = std::move(result->url);
    report->mServiceId = std::move(result->serviceId);
    Report(3, std::move(report));
}

// The counterpart for GetToken. An unexpected result is logged and dropped, and the pending flag
// stays as it was. The token text itself is not written to the log.
void CorvaneFsm::HandleTokenResult() {
    auto data = TakeEventData();
    auto* result = As<CorvTokenResultData>(data);
    if (!mTokenQueryPending || result == nullptr) {
        LUMOLogging::LogError(mLogPrefix + "Unexpected Token result!");
        return;
    }
    mTokenQueryPending = false;
    auto report = std::make_unique<TokenEventData>();
    // The token service signals success with 1, not with 0 as the URL query does.
    report->mValid = result->status == 1;
    if (!report->mValid) {
        LUMOLogging::LogError(mLogPrefix + "Error received for the Token!");
    }
    report->mToken = std::move(result->token);
    report->mServiceId = std::move(result->serviceId);
    Report(4, std::move(report));
}

// Sets the flag that Connect checks before it opens a socket. An event without data leaves the
// last known activation in place.
void CorvaneFsm::HandleActivationState() {
    auto data = TakeEventData();
    auto* update = As<CorvScActivationStateData>(data);
    if (update == nullptr) {
        return;
    }
    // A failed query also comes with an empty list: only a successful one
    // with no reason for being disabled activates.
    mActivated = update->result == 0 && update->disabledReasons.empty();
    LUMOLogging::LogInfo(mLogPrefix + "'" + update->transactionTypeId + "' Activation State changed to " +
                         (mActivated ? "Activated" : "Disabled"));
    ReportState(1);
}

// The connection state is only passed on in the state reports; Connect does not depend on it.
void CorvaneFsm::HandleConnectionState() {
    auto data = TakeEventData();
    auto* update = As<CorvScConnectionStateData>(data);
    if (update == nullptr) {
        return;
    }
    mConnectionState = update->connectionState;
    static const char* const kTexts[] = {"NotAvailable", "Disconnected", "OnDemand", "Connected"};
    // The bound is checked before the table is read: 3 gives "Connected", while 4 and above give
    // "Unknown".
    LUMOLogging::LogInfo(mLogPrefix + "'" + update->transactionTypeId + "' Connection State changed to " +
                         (mConnectionState < 4 ? kTexts[mConnectionState] : "Unknown"));
    ReportState(2);
}

// Finishes one request of Connect: the outcome goes to the machine that asked, under the event id
// it chose, and not to the general target.
void CorvaneFsm::HandleSocketEnd(int requestId) {
    const auto found = mSocketRequests.find(requestId);
    if (found == mSocketRequests.end()) {
        LUMOLogging::LogError(mLogPrefix + "Socket end without request " + std::to_string(requestId));
        return;
    }
    // The record leaves the map but lives until the end of this method, since callback refers into
    // it. When it is destroyed, a descriptor that is still set is closed.
    auto record = std::move(found->second);
    mSocketRequests.erase(found);
    auto& callback = record->mCallback;
    LUMOLogging::LogInfo(mLogPrefix + callback.GetTraceName() + " ended.");
    auto report = std::make_unique<SocketConnectEventData>();
    report->mSocketStatus = callback.GetSocketStatus();
    // Only a connected descriptor becomes a stream; a failed one stays
    // with the callback, which closes it.
    if (report->mSocketStatus == 0 && callback.GetSocketFileDescriptor() >= 0) {
        report->mStream =
            fsm::FsmStreamCommunicatorIf::Create(callback.GetSocketFileDescriptor(), "FsmStreamCommunicator");
        // The stream has taken over the descriptor; without this the callback's destructor would
        // close it under the running stream.
        callback.SetSocketFileDescriptor(-1);
    } else if (report->mSocketStatus == 0) {
        // A reported success without a descriptor becomes a failure, so a requester that sees
        // status 0 can count on a connected descriptor behind it.
        report->mSocketStatus = -1;
    }
    RaiseEvent(record->mRequester, record->mEventId, 0, std::move(report));
}

// A refused acknowledgement and a failed subscription can each have armed the timer. Withdrawing
// what is left makes one attempt out of several.
void CorvaneFsm::HandleResubscribe() {
    if (const auto dispatcher = GetDispatcher()) {
        dispatcher->ClearEvent(shared_from_this(), kResubscribeEvent, true);
    }
    LUMOLogging::LogInfo(mLogPrefix + "Resubscribing");
    Subscribe(mTopic);
}

// Handles what the connector reports about the MQTT link, told apart by info. The data is taken
// once at the top, since its type depends on the kind.
void CorvaneFsm::HandlePubSubEvent(int info) {
    auto data = TakeEventData();
    switch (info) {
        case kConnectionState: {
            auto* state = As<PubSubConnectionStateData>(data);
            if (state == nullptr) {
                return;
            }
            static const char* const kTexts[] = {"Open", "Connecting", "Rejected"};
            LUMOLogging::LogInfo(mLogPrefix + "PubSub connection state changed to " +
                                 (state->state >= 0 && state->state < 3 ? kTexts[state->state] : "Unknown"));
            // Only a change from another state to open subscribes again: 0, 2, 0 does so once, at
            // the last step, while 0, 0 does nothing. Without a remembered topic there is nothing
            // to renew.
            if (mPubSubConnectionState != 0 && state->state == 0 && !mTopic.empty()) {
                LUMOLogging::LogInfo(mLogPrefix + "PubSub reconnected, resubscribe");
                Subscribe(mTopic);
            }
            // Stored after the comparison above, which needs the previous state.
            mPubSubConnectionState = state->state;
            break;
        }
        case kMessageReceived: {
            LUMOLogging::LogInfo(mLogPrefix + "MQTT Message was received");
            auto* message = As<PubMessageReceivedData>(data);
            // A message without data is still reported, with an empty payload. Topic and message
            // id are not passed on.
            auto report = std::make_unique<MqttMessageEventData>();
            if (message != nullptr) {
                report->mPayload = std::move(message->payload);
            }
            Report(5, std::move(report));
            break;
        }
        case kSubscribeAck: {
            auto* ack = As<SubscriptionAckData>(data);
            if (ack != nullptr && ack->status == 1) {
                LUMOLogging::LogInfo(mLogPrefix + "SubscribeAck with failure, resubscribe in " +
                                     std::to_string(kResubscribeDelayMs) + "ms");
                // The retry runs as an event of this machine, so the dispatcher is not blocked
                // during the wait and Unsubscribe can still withdraw it.
                RaiseTimerEvent(kResubscribeEvent, 0, kResubscribeDelayMs);
            }
            break;
        }
        case kSubscribeFailed:
            LUMOLogging::LogInfo(mLogPrefix + "Subscribe failed, resubscribe in " +
                                 std::to_string(kResubscribeDelayMs) + "ms");
            RaiseTimerEvent(kResubscribeEvent, 0, kResubscribeDelayMs);
            break;
        // The acknowledgement or failure of an unsubscription ends here; the topic was already
        // forgotten in Unsubscribe.
        default:
            break;
    }
}

// Returns whether the connector took the request. A refusal by the broker comes later, as an
// acknowledgement or failure event, and starts the delayed retry; a false result here starts none.
bool CorvaneFsm::Subscribe(std::string topic) {
    if (topic.empty()) {
        LUMOLogging::LogError(mLogPrefix + "Subscribe failed due to empty topic");
        return false;
    }
    // Remembered before the attempt, so that a reconnect subscribes to it even when this attempt
    // fails or the connector does not exist yet. An empty topic does not replace the one kept.
    mTopic = topic;
    if (!mCorvane) {
        return false;
    }
    const auto result = mCorvane->PubSubSubscribe(topic, true);
    if (result.status == 0) {
        LUMOLogging::LogInfo(mLogPrefix + "Subscribed to topic='" + topic + "'");
        return true;
    }
    LUMOLogging::LogError(mLogPrefix + "Failed to subscribe to topic='" + topic + "', status=" +
                          std::to_string(result.status) + ", requestId=" + std::to_string(result.packetId));
    return false;
}

// The waiting retry is withdrawn first, even when no topic is set, because it could otherwise fire
// after the caller has given up the subscription.
void CorvaneFsm::Unsubscribe() {
    if (const auto dispatcher = GetDispatcher()) {
        dispatcher->ClearEvent(shared_from_this(), kResubscribeEvent, true);
    }
    if (mTopic.empty()) {
        LUMOLogging::LogError(mLogPrefix + "Not subscribed, unsubscribe request ignored");
        return;
    }
    if (mCorvane) {
        mCorvane->PubSubUnsubscribe(mTopic);
    }
    // Cleared after the call that still needs it. From here on a reconnect no longer renews the
    // subscription.
    mTopic.clear();
}

// One URL query at a time; the pending flag also tells HandleUrlResult that the answer was asked
// for. False means that no report with info 3 will follow from this call. A token query may be
// pending at the same time, as it has its own flag.
bool CorvaneFsm::GetInvocationUrl(const std::string& oid) {
    if (mUrlQueryPending) {
        LUMOLogging::LogError(mLogPrefix + "URL query already pending.");
        return false;
    }
    if (mCorvane && mCorvane->GetInvocationUrl(oid, this)) {
        // Set only once the connector has accepted, so a refused query does not block the next
        // one. The answer comes back as an event, so a caller on the dispatcher thread has set the
        // flag before it is handled.
        mUrlQueryPending = true;
        return true;
    }
    LUMOLogging::LogError(mLogPrefix + "GetInvocationUrl failed.");
    return false;
}

// Works like GetInvocationUrl with a flag of its own; the answer is reported with info 4.
bool CorvaneFsm::GetToken(const std::string& oid) {
    if (mTokenQueryPending) {
        LUMOLogging::LogError(mLogPrefix + "Token query already pending.");
        return false;
    }
    if (mCorvane && mCorvane->GetToken(oid, this)) {
        mTokenQueryPending = true;
        return true;
    }
    LUMOLogging::LogError(mLogPrefix + "GetToken failed.");
    return false;
}

// Needs a started session and an activated transaction type. On true the result comes later as
// eventId to the requester; on false no event follows, and the requester must end its exchange
// itself.
bool CorvaneFsm::Connect(const std::string& host, unsigned short port, const std::string& oid,
                         std::shared_ptr<fsm::Fsm> requester, int eventId) {
    if (mSessionStatus != 2) {
        LUMOLogging::LogError(mLogPrefix + "Connection refused because of the Corv Connector status: " +
                              SessionText(mSessionStatus));
        return false;
    }
    if (!mActivated) {
        LUMOLogging::LogError(mLogPrefix + "Activation State is Disabled!");
        return false;
    }
    const int requestId = mNextSocketRequestId;
    auto record = std::make_unique<SocketConnectCbData>(std::move(requester), eventId, this, requestId);
    auto* callback = &record->mCallback;
    // Entered before the connector is called, because the result event looks the record up by its
    // id. The record is held by pointer, so the callback's address stays the same while the map
    // grows.
    mSocketRequests[requestId] = std::move(record);
    if (mCorvane->SocketConnect(oid, host, port, callback)) {
        LUMOLogging::LogInfo(mLogPrefix + callback->GetTraceName() + " started.");
        // The id is used up only by a request that was started. After a failure the record is
        // removed and the same id serves the next one.
        ++mNextSocketRequestId;
        return true;
    }
    LUMOLogging::LogError(mLogPrefix + "SocketConnect() failed!");
    mSocketRequests.erase(requestId);
    return false;
}

// Stopping the connector comes before clearing the records, whose callbacks it still points to.
// Requests that are pending at this moment get no result event.
void CorvaneFsm::OnTerminate() {
    LUMOLogging::LogInfo(mLogPrefix + "OnTerminate");
    if (mCorvane) {
        mCorvane->Stop();
        mCorvane.reset();
    }
    // Descriptors that were delivered but not yet turned into streams are closed by the callbacks'
    // destructors.
    mSocketRequests.clear();
}

// Connector threads: copy, hand over, return.

void CorvaneFsm::CorvaneStatus(corvane::SessionStatus status) {
    // The status travels in the event info, so no data object is needed. It reaches
    // HandleSessionStatus in the same way as the answer of Start.
    RaiseOwn(kSessionEvent, static_cast<int>(status), nullptr);
}

// Only logged: this status does not touch mSessionStatus, which follows CorvaneStatus alone.
void CorvaneFsm::CorvSCSessionStatus(corvane::SCSessionStatus status) {
    LUMOLogging::LogInfo(mLogPrefix + "CorvSCSessionStatus, sessionStatus=" + std::to_string(status));
}

// The result was passed by value, so its strings can be moved into the event data instead of being
// copied.
void CorvaneFsm::CorvSCInvocationURL(corvane::SCUrlResult result) {
    auto data = std::make_unique<CorvScInvocationUrlResultData>();
    data->status = result.status;
    data->serviceId = std::move(result.operationTypeId);
    data->url = std::move(result.url);
    RaiseOwn(kUrlEvent, 0, std::move(data));
}

void CorvaneFsm::CorvSCActivationState(SCActivationStateUpdate update) {
    auto data = std::make_unique<CorvScActivationStateData>();
    data->result = update.status;
    data->requestId = update.requestId;
    data->subscriberId = update.subscriberId;
    data->transactionTypeId = std::move(update.transactionTypeId);
    // Copied element by element into the list of the event data, which then no longer depends on
    // the update.
    data->disabledReasons.assign(update.disabledReasons.begin(), update.disabledReasons.end());
    RaiseOwn(kActivationEvent, 0, std::move(data));
}

void CorvaneFsm::CorvSCConnectionState(SCConnectionStateUpdate update) {
    auto data = std::make_unique<CorvScConnectionStateData>();
    data->result = update.status;
    data->requestId = update.requestId;
    data->subscriberId = update.subscriberId;
    data->transactionTypeId = std::move(update.transactionTypeId);
    data->connectionState = update.connectionState;
    RaiseOwn(kConnectionEvent, 0, std::move(data));
}

// The result is a reference to an object of the connector, so its strings are copied and not moved
// out of it.
void CorvaneFsm::CorvToken(corvane::CorvTokenResult& result) {
    auto data = std::make_unique<CorvTokenResultData>();
    data->status = result.status;
    data->serviceId = result.operationTypeId;
    data->token = result.token;
    RaiseOwn(kTokenEvent, 0, std::move(data));
}

void CorvaneFsm::CorvPubSubConnectionState(PubSubConnectionState state) {
    LUMOLogging::LogDebug(mLogPrefix + "CorvPubSubConnectionState, state=" + std::to_string(state));
    auto data = std::make_unique<PubSubConnectionStateData>();
    data->state = static_cast<std::int32_t>(state);
    RaiseOwn(kPubSubEvent, kConnectionState, std::move(data));
}

// Topic and payload belong to the connector, so both are copied before the event is queued. The
// log line gives the length and not the content.
void CorvaneFsm::CorvPublishReceived(const std::string& topic, const std::vector<std::uint8_t>& payload,
                                     std::uint32_t value) {
    LUMOLogging::LogDebug(mLogPrefix + "CorvPublishReceived, topic=" + topic + " length=" +
                          std::to_string(payload.size()) + " messageId=" + std::to_string(value));
    auto data = std::make_unique<PubMessageReceivedData>();
    data->topic = topic;
    data->payload = payload;
    data->messageId = value;
    RaiseOwn(kPubSubEvent, kMessageReceived, std::move(data));
}

// Carries successful and refused subscriptions alike; HandlePubSubEvent acts on the refused ones.
void CorvaneFsm::CorvSubscribeAcknowledgeReceived(const std::string& topic, SubscriptionStatus status,
                                                  std::uint16_t packetId) {
    LUMOLogging::LogDebug(mLogPrefix + "CorvSubscribeAcknowledgeReceived, operationTypeId=" + topic + " status=" +
                          std::to_string(status) + " reqId=" + std::to_string(packetId));
    auto data = std::make_unique<SubscriptionAckData>();
    data->topic = topic;
    data->status = static_cast<std::int32_t>(status);
    data->requestId = packetId;
    RaiseOwn(kPubSubEvent, kSubscribeAck, std::move(data));
}

// The retry uses the remembered topic, so the topic and packet id carried here do not influence
// it.
void CorvaneFsm::CorvSubscribeFailed(const std::string& topic, std::uint16_t packetId) {
    LUMOLogging::LogDebug(mLogPrefix + "CorvSubscribeFailed, operationTypeId=" + topic + " reqId=" +
                          std::to_string(packetId));
    auto data = std::make_unique<SubscriptionFailEventData>();
    data->topic = topic;
    data->requestId = packetId;
    RaiseOwn(kPubSubEvent, kSubscribeFailed, std::move(data));
}

// Shares the data type of the failure events, since it has the same two values. HandlePubSubEvent
// takes no action on it.
void CorvaneFsm::CorvUnsubscribeAcknowledgeReceived(const std::string& topic, std::uint16_t packetId) {
    LUMOLogging::LogDebug(mLogPrefix + "CorvUnsubscribeAcknowledgeReceived, operationTypeId=" + topic + " reqId=" +
                          std::to_string(packetId));
    auto data = std::make_unique<SubscriptionFailEventData>();
    data->topic = topic;
    data->requestId = packetId;
    RaiseOwn(kPubSubEvent, kUnsubscribeAck, std::move(data));
}

// Not retried: Unsubscribe has already cleared the topic, so the machine has nothing left to
// repeat.
void CorvaneFsm::CorvUnsubscribeFailed(const std::string& topic, std::uint16_t packetId) {
    LUMOLogging::LogDebug(mLogPrefix + "CorvUnsubscribeFailed, operationTypeId=" + topic + " reqId=" +
                          std::to_string(packetId));
    auto data = std::make_unique<SubscriptionFailEventData>();
    data->topic = topic;
    data->requestId = packetId;
    RaiseOwn(kPubSubEvent, kUnsubscribeFailed, std::move(data));
}

// Nothing in this machine publishes, so the two publish callbacks have no state to update.
void CorvaneFsm::CorvPublishAcknowledgeReceived(const std::string&, std::uint16_t) {}

void CorvaneFsm::CorvPublishFailed(const std::string&, std::uint16_t) {}

}  // namespace gorlan
