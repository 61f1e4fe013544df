/*
 * Runs the connector session and turns what the connector reports into events for one target state
 * machine. Callbacks on connector threads pack their arguments into event data and queue an event;
 * the dispatcher thread then takes the data out, updates the cached session, activation and
 * connection state, and raises a report. Socket requests take a separate path: each is kept under
 * its id until its result arrives, which goes to the target named in that request. StartFsm has to
 * come first, and Connect is refused until the session is started and the transaction type is
 * activated.
 */
#include "kelvard/CorvaneFsm.h"

#include "kelvard/FsmFactory.h"
#include "lumo_logging/LUMOLogging.h"

#include <unistd.h>

#include <list>

namespace kelvard {

using lumo_logging::LUMOLogging;

namespace {

// The use case of the invocation URL and of every socket.
const char* const kSendCsrUseCase = "Pyrm-GenerateFALKCert-C003.COSendCSR";

// SocketConnectCbData in the header passes a literal 4 as its event id, so kSocketEndEvent must
// keep that value.
enum OwnEvent {
    kSessionEvent = 0,
    kUrlEvent = 1,
    kActivationEvent = 2,
    kConnectionEvent = 3,
    kSocketEndEvent = 4,
};

// Carries a URL answer through the event queue; the handler gets the concrete type back with As.
class CorvScInvocationUrlResultData : public fsm::FsmEventData {
public:
    void SetUrlResult(corvane::SCUrlResult result) { mResult = std::move(result); }
    corvane::SCUrlResult& GetUrlResult() { return mResult; }

private:
    corvane::SCUrlResult mResult;
};

class CorvScActivationStateData : public fsm::FsmEventData {
public:
    void SetActivationStateUpdate(corvane::CorvServiceControllerCallbackIf::SCActivationStateUpdate update) {
        mUpdate = std::move(update);
    }
    corvane::CorvServiceControllerCallbackIf::SCActivationStateUpdate& GetActivationStateUpdate() { return mUpdate; }

private:
    corvane::CorvServiceControllerCallbackIf::SCActivationStateUpdate mUpdate;
};

class CorvScConnectionStateData : public fsm::FsmEventData {
public:
    void SetConnectionStateUpdate(corvane::CorvServiceControllerCallbackIf::SCConnectionStateUpdate update) {
        mUpdate = std::move(update);
    }
    corvane::CorvServiceControllerCallbackIf::SCConnectionStateUpdate& GetConnectionStateUpdate() { return mUpdate; }

private:
    corvane::CorvServiceControllerCallbackIf::SCConnectionStateUpdate mUpdate;
};

// Gives null both for missing data and for data of another type, so one null check in the handler
// covers both. Ownership stays with the unique_ptr, which must outlive the returned pointer.
template <typename T>
T* As(const std::unique_ptr<fsm::FsmEventData>& data) {
    return dynamic_cast<T*>(data.get());
}

}  // namespace

SocketConnectCb::SocketConnectCb(CorvaneFsm* owner, int eventId, int callbackId)
    : mOwner(owner),
      mTraceName("SocketConnectCb_" + std::to_string(callbackId) + "_"),
      mEventId(eventId),
      mCallbackId(callbackId) {}

// The descriptor is still 0 or above here only if no stream took it over.
// SocketConnectCbEndEventHandler sets it to -1 on handover, since closing it here as well would
// cut off the stream's connection.
SocketConnectCb::~SocketConnectCb() {
    if (mSocketFd >= 0 && close(mSocketFd) != 0) {
        LUMOLogging::LogError(mTraceName + ": Failed to close the SocketFileDescriptor!");
    }
}

void SocketConnectCb::CorvSocketResult(corvane::SocketResult result) {
    if (result.status == 0) {
        LUMOLogging::LogInfo(mTraceName + ": Connection established");
    } else {
        LUMOLogging::LogError(mTraceName + ": Connection failed: " + std::to_string(result.status));
    }
    mSocketStatus = static_cast<std::int32_t>(result.status);
    mSocketFd = result.fd;
    // Only the id travels with the event; the handler uses it to find this object in
    // mSocketRequests and reads status and descriptor from there.
    mOwner->RaiseCallbackEvent(mEventId, mCallbackId);
}

// Only the address of the factory is kept, and StartFsm uses it later, so the factory must still
// exist at that point.
CorvaneFsm::CorvaneFsm(const FsmFactory& factory, std::string transactionType)
    : CorvaneFsmIf("CorvaneFsm"), mFactory(&factory), mTransactionType(std::move(transactionType)) {}

CorvaneFsm::~CorvaneFsm() {
    // The connector calls back into this object and into the pending
    // records: it ends before they do.
    if (mCorvane) {
        mCorvane->Stop();
        mCorvane.reset();
    }
}

// The argument type alone selects the table: the value 2 as int32 gives "Started", but as uint8 it
// gives "OnDemand". Inside this class these overloads hide the standard function, which is why
// numbers are converted with an explicit std::to_string.
std::string CorvaneFsm::to_string(std::int32_t sessionStatus) {
    switch (sessionStatus) {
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

std::string CorvaneFsm::to_string(std::uint8_t connectionState) {
    switch (connectionState) {
        case 0:
            return "NotAvailable";
        case 1:
            return "Disconnected";
        case 2:
            return "OnDemand";
        case 3:
            return "Connected";
        default:
            return "Unknown";
    }
}

void CorvaneFsm::RaiseCallbackEvent(int eventId, int eventInfo, std::unique_ptr<fsm::FsmEventData> data) {
    RaiseAsyncEvent(eventId, eventInfo, std::move(data));
}

// Moves the data of the event being delivered out of the dispatcher, so a handler can take it only
// once per event; a second call would find it empty. Gives null without a dispatcher.
std::unique_ptr<fsm::FsmEventData> CorvaneFsm::TakeEventData() {
    if (const auto dispatcher = GetDispatcher()) {
        return std::move(dispatcher->mCurrentEventData);
    }
    return nullptr;
}

// Each state report carries all three cached values, whichever of them changed, so the target
// needs no memory of earlier reports.
std::unique_ptr<CorvaneFsmIf::StateUpdateEventData> CorvaneFsm::CreateStateUpdateEventData() const {
    auto data = std::make_unique<StateUpdateEventData>();
    data->mSessionStatus = mSessionStatus;
    data->mConnectionState = mConnectionState;
    data->mActivated = mActivated;
    return data;
}

bool CorvaneFsm::StartFsm(std::shared_ptr<fsm::EventDispatcher> dispatcher, std::shared_ptr<fsm::Fsm> target,
                          int targetEventId) {
    // The target must be set before anything below can report to it.
    SetupFsm(std::move(dispatcher), std::move(target), targetEventId);
    mCorvane = mFactory->NewCorvane(this, nullptr);
    if (!mCorvane) {
        LUMOLogging::LogError(mLogPrefix + "No connector");
        StopFsm();
        return false;
    }
    const auto status = mCorvane->Start();
    if (status == corvane::kSessionRejected) {
        StopFsm();
        return false;
    }
    // The status returned by Start takes the same path as later callbacks, so the first state and
    // the first report do not depend on a callback arriving.
    CorvaneStatusChange(static_cast<std::int32_t>(status));
    return true;
}

// Applies a session status, then reports it. Statuses 0 and 3 leave the current state function in
// place, while 1 and 2 select a new one. A value outside 0 to 3 is logged and changes nothing: the
// cached status stays and no report is raised.
void CorvaneFsm::CorvaneStatusChange(std::int32_t status) {
    switch (status) {
        case 0:
        case 3:
            break;
        case 1:
            SetFsmState(&CorvaneFsm::FsmStateConnectorStarting, "FsmStateConnectorStarting");
            break;
        case 2:
            mCorvane->SubscribeTransactionTypeState(mTransactionType, this, 0);
            SetFsmState(&CorvaneFsm::FsmStateConnectorStarted, "FsmStateConnectorStarted");
            break;
        default:
            LUMOLogging::LogError(mLogPrefix + "Invalid connector status: " + std::to_string(status));
            return;
    }
    mSessionStatus = status;
    LUMOLogging::LogInfo(mLogPrefix + "Corv-Connector status: " + to_string(status));
    if (mTargetFsm) {
        RaiseEvent(mTargetFsm, mTargetEventId, kSessionStatusReport, CreateStateUpdateEventData());
    }
    // A rejected session ends this machine, but only after the report of it has been raised.
    if (status == 3) {
        StopFsm();
    }
}

// Both states handle events alike through DefaultEventHandler. What differs is the cached
// mSessionStatus, and that is what Connect checks, not the state function.
void CorvaneFsm::FsmStateConnectorStarting(int eventId, int eventInfo) {
    DefaultEventHandler(eventId, eventInfo);
}

void CorvaneFsm::FsmStateConnectorStarted(int eventId, int eventInfo) {
    DefaultEventHandler(eventId, eventInfo);
}

// For a session event eventInfo is the status itself, and for a socket end it is the callback id.
// The other three events carry their content in the event data, which their handlers take from the
// dispatcher. An unknown event id stops the machine.
void CorvaneFsm::DefaultEventHandler(int eventId, int eventInfo) {
    switch (eventId) {
        case kSessionEvent:
            CorvaneStatusChange(eventInfo);
            break;
        case kUrlEvent:
            UrlQueryResultEventHandler();
            break;
        case kActivationEvent:
            ActivationStateChange();
            break;
        case kConnectionEvent:
            ConnectionStateChange();
            break;
        case kSocketEndEvent:
            SocketConnectCbEndEventHandler(eventInfo);
            break;
        default:
            LUMOLogging::LogError(mLogPrefix + "Unknown event " + std::to_string(eventId) + "!");
            StopFsm();
            break;
    }
}

void CorvaneFsm::UrlQueryResultEventHandler() {
    auto data = TakeEventData();
    auto* record = As<CorvScInvocationUrlResultData>(data);
    if (record == nullptr) {
        return;
    }
    // An answer nobody asked for (a daemon's stray or repeated message)
    // must not end the connector for good: it is dropped.
    if (!mUrlQueryPending) {
        LUMOLogging::LogError(mLogPrefix + "URL answer without a pending query dropped");
        return;
    }
    // Cleared before the answer is judged, so that GetUrl can ask again after an invalid answer
    // too.
    mUrlQueryPending = false;
    auto& result = record->GetUrlResult();
    auto report = std::make_unique<InvocationUrlEventData>();
    report->mValid = true;
    if (result.status != 0) {
        LUMOLogging::LogError(mLogPrefix + "Error received for the URL!");
        report->mValid = false;
    } else {
        LUMOLogging::LogInfo(mLogPrefix + "Received URL: " + result.url);
    }
    // Checked apart from the status: an answer with status 0 but for another use case is also
    // marked invalid.
    if (result.operationTypeId != kSendCsrUseCase) {
        LUMOLogging::LogError(mLogPrefix + "Received URL for incorrect OperationTypeId: '" + result.operationTypeId +
                              "'!");
        report->mValid = false;
    }
    // The URL is passed on even when the answer is invalid, so the target has to check mValid
    // before using it.
    report->mUrl = std::move(result.url);
    if (mTargetFsm) {
        RaiseEvent(mTargetFsm, mTargetEventId, kInvocationUrlReport, std::move(report));
    }
}

// Caches the activation that Connect tests. Status 0 with an empty list activates; status 0 with
// one reason, or another status with an empty list, disables. Socket requests already started are
// not touched.
void CorvaneFsm::ActivationStateChange() {
    auto data = TakeEventData();
    auto* record = As<CorvScActivationStateData>(data);
    if (record == nullptr) {
        return;
    }
    const auto& update = record->GetActivationStateUpdate();
    // A failed query also comes with an empty list: only a successful one
    // without a reason for being disabled activates.
    mActivated = update.status == 0 && update.disabledReasons.empty();
    LUMOLogging::LogInfo(mLogPrefix + "'" + update.transactionTypeId + "' Activation State changed to " +
                         (mActivated ? "Activated" : "Disabled"));
    if (mTargetFsm) {
        RaiseEvent(mTargetFsm, mTargetEventId, kActivationStateReport, CreateStateUpdateEventData());
    }
}

// Caches and reports the connection state. Connect does not look at it, so a "Disconnected" here
// does not by itself block a new socket request.
void CorvaneFsm::ConnectionStateChange() {
    auto data = TakeEventData();
    auto* record = As<CorvScConnectionStateData>(data);
    if (record == nullptr) {
        return;
    }
    const auto& update = record->GetConnectionStateUpdate();
    mConnectionState = static_cast<std::uint8_t>(update.connectionState);
    LUMOLogging::LogInfo(mLogPrefix + "'" + update.transactionTypeId + "' Connection State changed to " +
                         to_string(mConnectionState));
    if (mTargetFsm) {
        RaiseEvent(mTargetFsm, mTargetEventId, kConnectionStateReport, CreateStateUpdateEventData());
    }
}

// Completes one socket request. The entry is removed on the first result, so a second result with
// the same id finds nothing and is dropped.
void CorvaneFsm::SocketConnectCbEndEventHandler(int callbackId) {
    const auto found = mSocketRequests.find(callbackId);
    if (found == mSocketRequests.end()) {
        LUMOLogging::LogError(mLogPrefix + "Socket result without a request: " + std::to_string(callbackId));
        return;
    }
    // Taken out of the map before the erase, which would otherwise destroy the callback and close
    // its descriptor. The record now lives until the end of this method, and its destructor then
    // closes any descriptor that was not handed over.
    auto record = std::move(found->second);
    mSocketRequests.erase(found);
    auto& callback = record->mCallback;
    LUMOLogging::LogInfo(mLogPrefix + callback.GetTraceName() + " ended.");
    auto report = std::make_unique<SocketConnectEventData>();
    report->mSocketStatus = callback.GetSocketStatus();
    // Only a connected descriptor becomes a stream. Whatever a failed
    // connect left stays with the callback, which closes it when it is one.
    if (report->mSocketStatus == 0 && callback.GetSocketFileDescriptor() >= 0) {
        report->mStream =
            fsm::FsmStreamCommunicatorIf::Create(callback.GetSocketFileDescriptor(), "FsmStreamCommunicator");
        callback.SetSocketFileDescriptor(-1);
    } else if (report->mSocketStatus == 0) {
        // Success without a usable descriptor is turned into a failure, so that status 0 in a
        // report means a stream was created from a descriptor.
        report->mSocketStatus = -1;
    }
    // Goes to the requester's own target and event id, not to mTargetFsm. The event info is a
    // plain 0; the outcome is in the report.
    RaiseEvent(record->mTarget, record->mEventId, 0, std::move(report));
}

// Allows one query at a time; the answer reaches the target later as kInvocationUrlReport. If the
// connector refuses the query, this is only logged and the flag stays clear, so a later call can
// try again.
void CorvaneFsm::GetUrl() {
    if (mUrlQueryPending) {
        LUMOLogging::LogError(mLogPrefix + "URL query already pending.");
        return;
    }
    if (mCorvane && mCorvane->GetInvocationUrl(kSendCsrUseCase, this)) {
        mUrlQueryPending = true;
        return;
    }
    LUMOLogging::LogError(mLogPrefix + "GetInvocationUrl failed.");
}

// True means only that the request was started; the outcome follows as the given event to the
// given target. After false no event comes.
bool CorvaneFsm::Connect(const std::string& host, std::uint16_t port, std::shared_ptr<fsm::Fsm> target,
                         int eventId) {
    if (mSessionStatus != 2 || !mCorvane) {
        LUMOLogging::LogError(mLogPrefix + "Connection refused because of the Corv-Connector status: " +
                              to_string(mSessionStatus));
        return false;
    }
    if (!mActivated) {
        LUMOLogging::LogError(mLogPrefix + "Activation State is Disabled!");
        return false;
    }
    const int callbackId = mNextCallbackId;
    auto record = std::make_unique<SocketConnectCbData>(std::move(target), eventId, this, callbackId);
    auto* callback = &record->mCallback;
    // Stored before SocketConnect is called, because the connector may deliver the result from its
    // own thread at once and needs the callback to exist. The map holds pointers, so the
    // callback's address stays the same when the map grows.
    mSocketRequests[callbackId] = std::move(record);
    if (mCorvane->SocketConnect(kSendCsrUseCase, host, port, callback)) {
        LUMOLogging::LogInfo(mLogPrefix + callback->GetTraceName() + " started.");
        // Advances only for a started request. If id 1 is refused, its entry is erased and the
        // next attempt uses 1 again.
        ++mNextCallbackId;
        return true;
    }
    LUMOLogging::LogError(mLogPrefix + "SocketConnect() failed!");
    mSocketRequests.erase(callbackId);
    return false;
}

// The connector stops first because it holds raw pointers to the callbacks in mSocketRequests.
// Clearing the map then closes descriptors that no stream has taken.
void CorvaneFsm::OnTerminate() {
    LUMOLogging::LogInfo(mLogPrefix + "OnTerminate");
    if (mCorvane) {
        mCorvane->Stop();
        mCorvane.reset();
    }
    mSocketRequests.clear();
}

// Connector threads: copy, hand over, return.

void CorvaneFsm::CorvaneStatus(corvane::SessionStatus status) {
    // The status fits into the event info, so this event needs no data record.
    RaiseCallbackEvent(kSessionEvent, static_cast<int>(status));
}

// Not used: the session state followed here comes from CorvaneStatus.
void CorvaneFsm::CorvSCSessionStatus(corvane::SCSessionStatus /*status*/) {}

// The result moves into a record of its own, so the dispatcher thread never reads memory belonging
// to the connector's call.
void CorvaneFsm::CorvSCInvocationURL(corvane::SCUrlResult result) {
    auto data = std::make_unique<CorvScInvocationUrlResultData>();
    data->SetUrlResult(std::move(result));
    RaiseCallbackEvent(kUrlEvent, 0, std::move(data));
}

void CorvaneFsm::CorvSCActivationState(SCActivationStateUpdate update) {
    auto data = std::make_unique<CorvScActivationStateData>();
    data->SetActivationStateUpdate(std::move(update));
    RaiseCallbackEvent(kActivationEvent, 0, std::move(data));
}

void CorvaneFsm::CorvSCConnectionState(SCConnectionStateUpdate update) {
    auto data = std::make_unique<CorvScConnectionStateData>();
    data->SetConnectionStateUpdate(std::move(update));
    RaiseCallbackEvent(kConnectionEvent, 0, std::move(data));
}

}  // namespace kelvard
