/*
 * Carries a program's publish, subscribe and unsubscribe requests over a connection to the
 * mqtt-zeph daemon and restores that connection after a loss. A request takes a packet id, is
 * stored, and is then handed to the client; the daemon's answer, or its removal by the storage,
 * leads to the final callback. PubSubConnect makes the first trial on the caller's thread, and a
 * transient failure or a later loss starts a thread that repeats the trial. StatusChanged links
 * the two sides: it hands the daemon's answer to the waiting trial and turns a loss into a state
 * change. Connection state is guarded by mStateMutex, the trial's answer by mHandshakeMutex.
 */
#include "corvane/CorvPubSubImpl.h"
#include "corvane/CallbackGate.h"

#include "corvane/CallbackGate.h"
#include "corvane/mqtt_client/MqttClient.h"
#include "corvane/mqtt_protocol/MqttTopic.h"
#include "corvane/pubsub_client/ClientSocket.h"
#include "corvane/pubsub_client/PubSubClientImpl.h"
#include "lumo_logging/LUMOLogging.h"

#include <exception>

namespace corvane {

using lumo_logging::ELUMOLogLevel;
using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;
using pubsub_client::PubSubClientIf;
using pubsub_client::PubSubClientWireMsgParams;

namespace {

// A topic the MQTT layer would refuse (or a broker would close the
// connection over) is refused before it takes a packet id or a place in the
// storage: stored, it would be resent and refused again and again.
bool TopicAccepted(bool valid, const char* operation, const std::string& topic) {
    if (!valid) {
        LUMOLogging::LogWarning(LUMOLogEntry(operation) << ": not a valid MQTT topic, refused: "
                                                     << mqtt_protocol::LoggableTopic(topic));
    }
    return valid;
}

// A fresh packet id; 0, logged, when every id is in use.
unsigned short NewPacketId(utils::UniqueId<unsigned short>& pool) {
    const unsigned short packetId = pool.GetNewId();
    if (packetId == 0) {
        LUMOLogging::LogError("PubSubPublish: All Packet ID's are reserved");
    }
    return packetId;
}

// The status of a stored request handed to the client. One the client
// queued stays stored for the connection; one it refused leaves the storage
// again through removeFromStorage.
template <typename Remove>
std::uint32_t SentStatus(int sent, Remove removeFromStorage) {
    switch (sent) {
    case PubSubClientIf::ePubSubOk:
        return pubsub_status::kSent;
    // Being offline is no failure: the request keeps its place in the storage and the program is
    // told it is queued.
    case PubSubClientIf::ePubSubNotConnected:
        return pubsub_status::kQueued;
    case PubSubClientIf::ePubSubRefused:
        removeFromStorage();
        return pubsub_status::kRejected;
    default:
        removeFromStorage();
        return pubsub_status::kRefused;
    }
}

}  // namespace

CorvPubSubImpl::CorvPubSubImpl(CorvPubSubCallbackIf* callback, CorvPubSubCallbackV2If* callbackV2, std::string wenk)
    : CorvPubSubImpl(callback, callbackV2, std::move(wenk), Timing()) {}

CorvPubSubImpl::CorvPubSubImpl(CorvPubSubCallbackIf* callback, CorvPubSubCallbackV2If* callbackV2, std::string wenk,
                               Timing timing)
    : mCallback(callback), mCallbackV2(callbackV2), mTiming(timing), mWenk(std::move(wenk)) {
    // The socket gets the keep-alive count times the tick, and the client gets the same tick, so a
    // shorter tick shortens both together.
    mPubSubClient = std::make_unique<pubsub_client::PubSubClientImpl>(
        "", this,
        std::make_shared<pubsub_client::ClientSocket>(mqtt_client::MqttClient::kKeepAliveSeconds *
                                                      timing.keepAliveTick),
        mWenk, timing.keepAliveTick);
    // The storage shares the pool from which new requests take their packet ids.
    mIdPool = std::make_shared<utils::UniqueId<unsigned short>>();
    mStorage = std::make_unique<MessageStorage>(this, mIdPool);
}

CorvPubSubImpl::~CorvPubSubImpl() {
    mStorage->Stop();
    {
        std::lock_guard<ConnectorMutex> reconnect(mReconnectMutex);
        // The reconnection pause tests mRunning under the first mutex, a trial's wait under the
        // second. Clearing it with both held means neither can read the old value and then fall
        // asleep after the notification below.
        std::lock_guard<ConnectorMutex> handshake(mHandshakeMutex);
        mRunning = false;
    }
    mReconnectWakeUp.notify_all();
    // A trial waiting for the daemon's answer ends as well.
    mHandshakeWakeUp.notify_all();
    std::thread reconnect;
    {
        // The thread is moved out under the lock but joined without it, as JoinDeliveringThread
        // must be called with no connector lock held. A StartReconnecting that gets this mutex
        // later sees mRunning cleared and starts nothing.
        std::lock_guard<ConnectorMutex> thread(mThreadMutex);
        reconnect = std::move(mReconnectThread);
    }
    JoinDeliveringThread(reconnect, "pub/sub reconnection thread");
    mIdPool.reset();
    // The client goes before the storage because its answers remove requests from the storage.
    mPubSubClient.reset();
    mStorage.reset();
}

// Wall-clock time, not steady time, because it is compared with the expiration time stamps that
// messages carry.
std::uint32_t CorvPubSubImpl::NowSeconds() const {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

CorvPubSubImpl::EPubSubImplConnState CorvPubSubImpl::GetConnectionState() {
    std::lock_guard<ConnectorMutex> lock(mStateMutex);
    return mState;
}

// Ends a trial's wait for the daemon without ending the object. The flag stays set, so the wait of
// a later trial ends at once too, while the reconnection loop runs on until mRunning is cleared.
void CorvPubSubImpl::EndBlockingWaits() {
    {
        std::lock_guard<ConnectorMutex> handshake(mHandshakeMutex);
        mEnding = true;
    }
    mHandshakeWakeUp.notify_all();
}

// The new value is used from the next trial on; a connection already made is not touched.
void CorvPubSubImpl::UpdateWenk(std::string wenk) {
    std::lock_guard<ConnectorMutex> lock(mTokenMutex);
    mWenk = std::move(wenk);
}

PubSubConnectResult CorvPubSubImpl::PubSubConnect() {
    // A reconnection in progress is also ignored here, so no second trial runs beside the one of
    // the reconnection thread.
    if (GetConnectionState() != eStateNotConnected) {
        LUMOLogging::LogError(
            "CorvPubSubImpl: PubSubConnect already called => return PubSubConnectResult::PubSubConnectIgnored");
        return kPubSubConnectIgnored;
    }
    std::uint32_t result = ConnectionTrial();
    // A loss right after the daemon's acceptance finds the state not yet connected, so
    // StatusChanged only records it and starts no thread. The failed check here turns it into a
    // transient failure, which starts the reconnection below. No report is put, because the
    // program learns the outcome from the return value.
    if (result == kPubSubConnected && !EnterConnectedIfStillUp(false)) {
        // Lost again before the state could say connected.
        result = kPubSubNoConnection;
    }
    if (result == kPubSubNoConnection) {
        // The state is set before the thread starts; set afterwards, it could overwrite the
        // connected state that a quick trial had already reached. A refusal or a missing token
        // skips this block and leaves the state not connected, so the program has to connect again
        // itself.
        SetConnectionState(eStateReconnecting);
        StartReconnecting();
    }
    return static_cast<PubSubConnectResult>(result);
}

// Makes one attempt and blocks until the daemon answers, the time-out passes or the object shuts
// down. It leaves the connection state alone: PubSubConnect and Reconnecting each draw their own
// conclusion from the result.
std::uint32_t CorvPubSubImpl::ConnectionTrial() {
    LUMOLogging::LogDebug("Opening connection to mqtt-zeph");
    {
        // Cleared before connecting starts, since the answer may arrive before this thread begins
        // to wait. Cleared afterwards, that answer would be lost and the trial would run into its
        // time-out.
        std::lock_guard<ConnectorMutex> handshake(mHandshakeMutex);
        mHandshakeDone = false;
    }
    std::string wenk;
    {
        // Copied so that the mutex is free while the client connects and UpdateWenk need not wait
        // for it.
        std::lock_guard<ConnectorMutex> token(mTokenMutex);
        wenk = mWenk;
    }
    std::uint32_t result = kPubSubNoConnection;
    const int started = mPubSubClient->StartConnecting(wenk);
    if (started == PubSubClientIf::eStartSocketFailed) {
        LUMOLogging::LogDebug("CorvPubSubImpl: socket connection to mqtt-zeph failed, reconnecting ");
        mConnectResult = kPubSubNoConnection;
        return kPubSubNoConnection;
    }
    if (started == PubSubClientIf::eStartNoToken) {
        LUMOLogging::LogDebug("CorvPubSubImpl: Connection to mqtt-zeph failed, no wenk");
        // Unlike a failed socket this is not retried: PubSubConnect starts no thread for this
        // result, and Reconnecting ends on it.
        mConnectResult = kPubSubNotOpen;
        return kPubSubNotOpen;
    }
    {
        std::unique_lock<ConnectorMutex> handshake(mHandshakeMutex);
        // The condition is tested before the first sleep, so an answer already there is taken at
        // once. The result is false only when the time is up with no answer and no shutdown.
        const bool answered = mHandshakeWakeUp.wait_for(handshake, mTiming.connAckTimeout,
                                                        [this] { return mHandshakeDone || !mRunning || mEnding; });
        if (!answered) {
            LUMOLogging::LogError(LUMOLogEntry("CorvPubSubImpl: no answer from mqtt-zeph within ")
                                  << static_cast<long>(mTiming.connAckTimeout.count()) << " ms");
            mHandshakeResult = kPubSubNoConnection;
            mConnectResult = kPubSubNoConnection;
        } else if (!mHandshakeDone) {
            // The field may still hold the answer of an earlier trial; without this line an old
            // acceptance could be returned for a trial that was cut short.
            mHandshakeResult = kPubSubNoConnection;  // shutting down
        }
        result = mHandshakeResult;
    }
    LUMOLogging::LogDebug(LUMOLogEntry("CorvPubSubImpl: CorvPubSubImpl::PubSubConnect returns ") << result);
    return result;
}

// Moves to the connected state only if no loss was recorded since the daemon accepted. With report
// set, the state is also put up for the program, and the caller must call DeliverConnectionStates
// once this lock is released.
bool CorvPubSubImpl::EnterConnectedIfStillUp(bool report) {
    std::lock_guard<ConnectorMutex> lock(mStateMutex);
    // StatusChanged records a loss in the connect result before it looks at
    // the state; both happen under this lock's order, so a loss between the
    // CONNACK and here is never missed.
    if (mConnectResult != kPubSubConnected) {
        return false;
    }
    SetConnectionStateLocked(eStateConnected);
    if (report) {
        PutConnectionStateLocked(eStateConnected);
    }
    return true;
}

// Sorts the client's status into connected, refused or no connection, and hands the result to a
// waiting trial. Once mRunning is cleared the result stays no connection and neither state nor
// threads are touched, but the waiter is still woken.
void CorvPubSubImpl::StatusChanged(EStatus status) {
    LUMOLogging::LogDebug(LUMOLogEntry("CorvPubSubImpl::StatusChanged to ") << static_cast<int>(status));
    std::uint32_t result = kPubSubNoConnection;
    if (mRunning) {
        if (status == PubSubClientResultIf::ePubSubConnected) {
            result = kPubSubConnected;
            // Only recorded here. The thread that made the trial enters the connected state, after
            // checking that this value still stands.
            mConnectResult = result;
        } else if (status == ePubSubNotAuthorized || status == ePubSubIdentifierRejected ||
                   static_cast<int>(status) == 3) {
            // A refusal leaves the state to the thread that made the trial, which decides what
            // follows from the trial's result.
            result = kPubSubConnectRefused;
            mConnectResult = result;
        } else {
            bool lost = false;
            {
                std::lock_guard<ConnectorMutex> lock(mStateMutex);
                mConnectResult = result;
                // Only a loss from the connected state starts a reconnection. During a trial the
                // state is something else, and the trial's caller deals with the failure, so one
                // loss does not start two threads.
                if (mState == eStateConnected) {
                    SetConnectionStateLocked(eStateReconnecting);
                    PutConnectionStateLocked(eStateReconnecting);
                    lost = true;
                }
            }
            // Done after mStateMutex is released, because delivery may run the program's callback
            // at once. The report itself was put under the lock, so reports keep the order of the
            // state changes.
            if (lost) {
                DeliverConnectionStates();
                StartReconnecting();
            }
        }
    }
    {
        // The first answer decides the trial: a daemon that refuses the
        // session closes the socket right after its CONNACK, and that close
        // must not turn the refusal into a transient failure.
        std::lock_guard<ConnectorMutex> handshake(mHandshakeMutex);
        if (!mHandshakeDone) {
            mHandshakeResult = result;
            mHandshakeDone = true;
        }
    }
    mHandshakeWakeUp.notify_one();
}

void CorvPubSubImpl::StartReconnecting() {
    // The previous reconnection thread has ended its trials, but may still
    // be in its "reconnected" callback, and that callback may wait for a
    // lock of the program that the calling thread holds: a loss is found on
    // the program's own thread too, inside its publish, subscribe,
    // unsubscribe or connect (with the connector's pub/sub lock held). So
    // the caller joins nothing: the new thread joins the previous one once
    // its own trials are over, and the destructor joins the newest, which
    // joins the chain.
    std::lock_guard<ConnectorMutex> lock(mThreadMutex);
    // The destructor clears mRunning before it takes this mutex. So either the new thread is
    // stored in time for the destructor to join it, or this test stops it from being started.
    if (!mRunning) {
        return;  // the destructor joins what is there
    }
    // The old thread is moved into the new one's capture before the assignment. Assigning over a
    // std::thread that is still joinable would end the process.
    mReconnectThread = std::thread([this, previous = std::move(mReconnectThread)]() mutable {
        Reconnecting();
        JoinDeliveringThread(previous, "previous pub/sub reconnection thread");
    });
}

// Pauses, tries, and repeats until a trial connects, is refused or finds no token, or the object
// shuts down. The pause also comes before the first trial, so a daemon that accepts and drops at
// once is not called in a tight loop.
void CorvPubSubImpl::Reconnecting() {
    while (mRunning) {
        {
            std::unique_lock<ConnectorMutex> lock(mReconnectMutex);
            // Only shutdown cuts the pause short; otherwise it lasts the full interval. The test
            // that follows tells the two apart.
            mReconnectWakeUp.wait_for(lock, mTiming.reconnectInterval, [this] { return !mRunning; });
        }
        if (!mRunning) {
            return;
        }
        const std::uint32_t result = ConnectionTrial();
        switch (result) {
        case kPubSubNoConnection:
            // Usually changes nothing, as the state is already reconnecting, and it puts no report
            // for the program.
            SetConnectionState(eStateReconnecting);
            break;
        case kPubSubConnected:
            // When this fails, the connection was lost before the state said connected.
            // StatusChanged started no thread for that loss, so this loop has to go on.
            if (EnterConnectedIfStillUp(true)) {
                // From here on a new loss finds the connected state and starts another thread,
                // even while this one is still in the callback. That thread takes this one over
                // and joins it after its own trials.
                DeliverConnectionStates();
                return;
            }
            break;
        case kPubSubNotOpen:
        case kPubSubConnectRefused: {
            {
                // These results are final, so the loop ends. State and report change under one
                // lock, so another thread's report cannot slip in between, and delivery waits
                // until the lock is released.
                std::lock_guard<ConnectorMutex> lock(mStateMutex);
                SetConnectionStateLocked(eStateNotConnected);
                PutConnectionStateLocked(eStateNotConnected);
            }
            DeliverConnectionStates();
            return;
        }
        default:
            LUMOLogging::LogError(LUMOLogEntry("CorvPubSubImpl: Reconnecting, ConnectionTrial returned ") << result);
            break;
        }
    }
}

void CorvPubSubImpl::SetConnectionState(EPubSubImplConnState state) {
    std::lock_guard<ConnectorMutex> lock(mStateMutex);
    SetConnectionStateLocked(state);
}

// The caller holds mStateMutex. Setting the same state again returns early, so the storage hears
// only of real changes, in the order they happen.
void CorvPubSubImpl::SetConnectionStateLocked(EPubSubImplConnState state) {
    if (mState == state) {
        return;
    }
    mState = state;
    LUMOLogging::LogDebug(LUMOLogEntry("PubSub connection state=") << static_cast<unsigned int>(state));
    // To the storage, reconnecting is the same as not connected. RemoveSubscribes is kept for the
    // final not-connected state, so a passing loss does not trigger it.
    mStorage->SetConnectionState(state == eStateConnected);
    if (state == eStateNotConnected) {
        mStorage->RemoveSubscribes();
    }
}

// Accepts requests while reconnecting too; only the not-connected state turns them away. The
// checks come before the packet id is taken, so a request refused by them has nothing to give
// back.
PubSubResult CorvPubSubImpl::PubSubSubscribe(const std::string& topic) {
    PubSubResult result;
    if (GetConnectionState() == eStateNotConnected) {
        result.status = pubsub_status::kNotOpen;
        return result;
    }
    // A topic filter may contain the MQTT wildcards + and #. PubSubPublish checks for a topic name
    // instead, which may not.
    if (!TopicAccepted(mqtt_protocol::IsValidTopicFilter(topic), "PubSubSubscribe", topic)) {
        result.status = pubsub_status::kRejected;
        return result;
    }
    const unsigned short packetId = NewPacketId(*mIdPool);
    if (packetId == 0) {
        result.status = pubsub_status::kRejected;
        return result;
    }
    auto message = std::make_shared<SubscribeMessage>();
    message->topic = topic;
    message->packetId = packetId;
    message->qos = true;
    // Stored before sending, as in PubSubPublish: SubscribeResponse reports only a request it can
    // remove from the storage, so an answer that came before the storing would go unreported.
    mStorage->AddSubscribe(message);
    result.status = SentStatus(mPubSubClient->Subscribe(topic, true, packetId),
                               [&] { mStorage->RemoveSubscribe(packetId); });
    // The program matches later callbacks to its request by this id. It is filled in even when the
    // client refused the request and it has left the storage.
    result.packetId = packetId;
    return result;
}

// Takes the same steps as PubSubSubscribe. The topic is checked as a filter here too, so a
// wildcard subscription can be ended with the same string.
PubSubResult CorvPubSubImpl::PubSubUnsubscribe(const std::string& topic) {
    PubSubResult result;
    if (GetConnectionState() == eStateNotConnected) {
        result.status = pubsub_status::kNotOpen;
        return result;
    }
    if (!TopicAccepted(mqtt_protocol::IsValidTopicFilter(topic), "PubSubUnsubscribe", topic)) {
        result.status = pubsub_status::kRejected;
        return result;
    }
    const unsigned short packetId = NewPacketId(*mIdPool);
    if (packetId == 0) {
        result.status = pubsub_status::kRejected;
        return result;
    }
    auto message = std::make_shared<UnsubscribeMessage>();
    message->topic = topic;
    message->packetId = packetId;
    mStorage->AddUnsubscribe(message);
    result.status = SentStatus(mPubSubClient->Unsubscribe(topic, packetId),
                               [&] { mStorage->RemoveUnsubscribe(packetId); });
    result.packetId = packetId;
    return result;
}

// Settles the time to live, the expiration and the payload format first, then the topic, and takes
// a packet id last, so each earlier refusal leaves pool and storage untouched.
PubSubResult CorvPubSubImpl::PubSubPublish(const std::string& topic, const std::vector<unsigned char>& payload,
                                           unsigned int timeToLive, unsigned int currentTime,
                                           Corvane::PublishPayloadFormat format, std::string schemaName,
                                           const std::string& messageId, bool withMessageId) {
    PubSubResult result;
    if (GetConnectionState() == eStateNotConnected) {
        result.status = pubsub_status::kNotOpen;
        return result;
    }
    // Zero is refused outright, whereas other values outside the limits are moved to the nearer
    // limit and the publish goes on.
    if (timeToLive == 0) {
        LUMOLogging::LogWarning(LUMOLogEntry("PubSubPublish: Wrong TTL value at Corv-Connector side :") << 0);
        result.status = pubsub_status::kRefused;
        return result;
    }
    if (timeToLive > kMaxTimeToLive) {
        LUMOLogging::LogInfo(LUMOLogEntry("PubSubPublish: Given timeToLive ")
                             << timeToLive << " is greater than allowed max value " << kMaxTimeToLive
                             << " => timeToLive changed to allowed max value");
        timeToLive = kMaxTimeToLive;
    } else if (timeToLive < kMinTimeToLive) {
        LUMOLogging::LogInfo(LUMOLogEntry("PubSubPublish: Given timeToLive ")
                             << timeToLive << " is smaller than allowed min value " << kMinTimeToLive
                             << " => timeToLive changed to allowed min value");
        timeToLive = kMinTimeToLive;
    }
    const std::uint32_t now = NowSeconds();
    // Zero stands for the system time. Any other value is the program's own base for the
    // expiration, even if it differs from the system clock.
    if (currentTime == 0) {
        currentTime = now;
        if (LUMOLogging::IsLoggingEnabled(ELUMOLogLevel::kDebug)) {
            LUMOLogging::LogDebug(LUMOLogEntry("PubSubPublish: Current time 0 given => system time used:") << now);
        }
    }
    // Added in 64 bits because both values are 32 bits wide: 4294967295 plus 600 gives 4294967895,
    // where a 32-bit sum would wrap to 599.
    const std::int64_t expiration = static_cast<std::int64_t>(currentTime) + timeToLive;
    // An expired message is only logged; it is still stored and sent. With now at 1000, a
    // currentTime of 900 and 60 seconds to live, the expiration is 960 and the warning appears.
    if (expiration < static_cast<std::int64_t>(now)) {
        LUMOLogging::LogWarning(LUMOLogEntry("PubSubPublish: Message is expired, expirationTimeStamp=")
                                << static_cast<long>(expiration) << ", current system time=" << now);
    }
    PubSubClientWireMsgParams params;
    switch (format) {
    case Corvane::kPayloadFormatProtobuf3:
        params.setPayloadFormat(PubSubClientWireMsgParams::ePayloadFormatProtobuf3);
        break;
    case Corvane::kPayloadFormatGalderProtobuf3:
        params.setPayloadFormat(PubSubClientWireMsgParams::ePayloadFormatGalderProtobuf3);
        break;
    default:
        LUMOLogging::LogWarning(LUMOLogEntry("PubSubPublish: Payload format ")
                                << static_cast<unsigned int>(format) << " is not supported");
        result.status = pubsub_status::kRefused;
        return result;
    }
    params.setCompressionType(PubSubClientWireMsgParams::eCompressionNone);
    params.setExpirationTimeStamp(static_cast<long>(expiration));
    params.setPayloadSchemaName(schemaName);
    params.setAcknowledgeRequired(false);
    if (withMessageId) {
        params.setMessageId(messageId);
    }
    if (LUMOLogging::IsLoggingEnabled(ELUMOLogLevel::kInfo)) {
        LUMOLogging::LogInfo(LUMOLogEntry("WireMessage/acknowledgeRequired: ") << 0);
        LUMOLogging::LogInfo(LUMOLogEntry("WireMessage/messageId: '") << params.getMessageId() << "'");
    }

    if (!TopicAccepted(mqtt_protocol::IsValidTopicName(topic), "PubSubPublish", topic)) {
        result.status = pubsub_status::kRejected;
        return result;
    }
    const unsigned short packetId = NewPacketId(*mIdPool);
    if (packetId == 0) {
        result.status = pubsub_status::kRejected;
        return result;
    }
    // The stored message holds everything SendStoredPublish needs to send the request again after
    // this call has returned.
    auto message = std::make_shared<PublishMessage>();
    message->params = params;
    message->topic = topic;
    message->payload = payload;
    message->packetId = packetId;
    message->qos = true;
    // Stored before it is written: the daemon's PUBACK can arrive before
    // the write returns, and must find the request to remove.
    mStorage->AddPublish(message);
    // The fifth argument is true for this first sending; SendStoredPublish passes false there.
    result.status = SentStatus(mPubSubClient->Publish(params, topic, payload, true, true, packetId),
                               [&] { mStorage->RemovePublish(packetId); });
    result.packetId = packetId;
    return result;
}

// The callback pointers and call are copied into the work, which may run after the caller's locals
// are gone. So whatever is passed in has to capture by value, as the lambdas below do.
template <typename Call>
void CorvPubSubImpl::Deliver(Call call) {
    // Some of these calls come on the program's own thread, inside its
    // publish, subscribe or unsubscribe: a request evicted from the full
    // storage, one cancelled by an opposite request of the same topic, the
    // loss found by a failed write. They are made once that call has
    // released the connector's locks.
    CallbackGate::WhenUnlocked([callbacks = PubSubCallbacks{mCallback, mCallbackV2}, call]() { call(callbacks); });
}

void CorvPubSubImpl::MessageReceived(const PubSubClientWireMsgParams& params, const std::string& topic,
                                     std::vector<unsigned char>& payload) {
    const std::uint32_t now = NowSeconds();
    std::string messageId = params.getMessageId();
    // A message is still delivered in the second it expires: a stamp of 1000 passes when now is
    // 1000 and is discarded at 1001.
    if (params.getExpirationTimeStamp() < static_cast<std::int64_t>(now)) {
        LUMOLogging::LogInfo(LUMOLogEntry("Expired incoming message with MessageID ")
                             << messageId << " discarded (expirationTimeStamp="
                             << static_cast<std::uint32_t>(params.getExpirationTimeStamp()) << ", time now=" << now
                             << ")");
        return;
    }
    if (LUMOLogging::IsLoggingEnabled(ELUMOLogLevel::kInfo)) {
        LUMOLogging::LogInfo(LUMOLogEntry("WireMessage/acknowledgeRequired: ")
                             << static_cast<int>(params.getAcknowledgeRequired()));
        LUMOLogging::LogInfo(LUMOLogEntry("WireMessage/messageId: '") << messageId << "'");
    }
    // A mismatch between flag and id does not stop delivery. A missing id is passed on empty, and
    // an id that came without the flag is cleared, so the program sees an id only when
    // acknowledgement is required.
    if (params.getAcknowledgeRequired() && messageId.empty()) {
        LUMOLogging::LogWarning("AcknowledgeRequired is true but MessageId is empty");
    } else if (!params.getAcknowledgeRequired() && !messageId.empty()) {
        LUMOLogging::LogWarning("AcknowledgeRequired is false but MessageId is not empty");
        messageId.clear();
    }
    NotifyPublishReceived(topic, payload, messageId);
}

void CorvPubSubImpl::PublishResponse(const std::string& topic, unsigned short packetId) {
    // Once the destructor has cleared mRunning, answers still coming from the client are dropped
    // before they reach the storage or the program.
    if (!mRunning) {
        return;
    }
    if (LUMOLogging::IsLoggingEnabled(ELUMOLogLevel::kDebug)) {
        LUMOLogging::LogDebug(LUMOLogEntry("CorvPubSubImpl::PublishResponse: Acknowledge, topic: ") << topic);
    }
    // Each publish gets one final report. One no longer stored has had it:
    // acknowledged before (a duplicate PUBACK), or reported failed when the
    // storage dropped it.
    if (!mStorage->RemovePublish(packetId)) {
        LUMOLogging::LogDebug(LUMOLogEntry("CorvPubSubImpl::PublishResponse: request ")
                              << packetId << " no longer stored, not reported again");
        return;
    }
    Deliver([=](PubSubCallbacks callbacks) { CallbackGate::PublishAcknowledged(callbacks, topic, packetId); });
}

void CorvPubSubImpl::SubscribeResponse(const std::string& topic, ESubscribeResponse response,
                                       unsigned short packetId) {
    if (!mRunning) {
        return;
    }
    if (response == eSubscribeSucceeded) {
        LUMOLogging::LogDebug(LUMOLogEntry("CorvPubSubImpl::SubscribeResponse: Successfully subscribed, topic: ")
                              << topic << " RequestID: " << packetId);
    } else {
        LUMOLogging::LogError(LUMOLogEntry("CorvPubSubImpl::SubscribeResponse: Subscription failed, topic: ")
                              << topic << " RequestID: " << packetId);
    }
    // A failed subscription leaves the storage as well. An answer whose request is no longer
    // stored, such as a repeated one, is not reported.
    if (!mStorage->RemoveSubscribe(packetId)) {
        return;
    }
    // A refusal by the daemon reaches the program as an acknowledgement with a failed status.
    // SubscribeFailed is used only for requests that the storage removed.
    const auto status = response == eSubscribeSucceeded ? CorvPubSubCallbackIf::kSubscribed
                                                        : CorvPubSubCallbackIf::kSubscriptionFailed;
    Deliver([=](PubSubCallbacks callbacks) { CallbackGate::SubscribeAcknowledged(callbacks, topic, status, packetId); });
}

void CorvPubSubImpl::UnsubscribeResponse(const std::string& topic, unsigned short packetId) {
    if (!mRunning) {
        return;
    }
    LUMOLogging::LogDebug(LUMOLogEntry("CorvPubSubImpl::UnsubscribeResponse: Acknowledge, topic: ") << topic);
    // The removal decides whether to report, so a second answer for the same packet id stays
    // silent.
    if (!mStorage->RemoveUnsubscribe(packetId)) {
        return;
    }
    Deliver([=](PubSubCallbacks callbacks) { CallbackGate::UnsubscribeAcknowledged(callbacks, topic, packetId); });
}

// The storage hands a request back here for sending. The client's result is ignored because the
// request is already stored, and the unchanged packet id lets PublishResponse find it when the
// answer comes.
void CorvPubSubImpl::SendStoredPublish(std::shared_ptr<PublishMessage> message) {
    LUMOLogging::LogDebug(LUMOLogEntry("CorvPubSubImpl: SendStoredPublish, reqId ") << message->packetId);
    (void)mPubSubClient->Publish(message->params, message->topic, message->payload, message->qos, false,
                                 message->packetId);
}

// Sent under the packet id the program was first given, so its callback still matches the original
// request.
void CorvPubSubImpl::SendStoredSubscribe(std::shared_ptr<SubscribeMessage> message) {
    LUMOLogging::LogDebug(LUMOLogEntry("CorvPubSubImpl: SendStoredSubscribe, reqId ") << message->packetId);
    (void)mPubSubClient->Subscribe(message->topic, message->qos, message->packetId);
}

// Works as SendStoredSubscribe, with UnsubscribeResponse taking the answer.
void CorvPubSubImpl::SendStoredUnsubscribe(std::shared_ptr<UnsubscribeMessage> message) {
    LUMOLogging::LogDebug(LUMOLogEntry("CorvPubSubImpl: SendStoredUnsubscribe, reqId ") << message->packetId);
    (void)mPubSubClient->Unsubscribe(message->topic, message->packetId);
}

// The final report for a publish the storage gave up. The lambda holds its own reference to the
// message, which keeps topic and packet id alive if the call is deferred.
void CorvPubSubImpl::StoredPublishRemoved(std::shared_ptr<PublishMessage> message) {
    Deliver([=](PubSubCallbacks callbacks) { CallbackGate::PublishFailed(callbacks, message->topic, message->packetId); });
}

// A subscribe given up by the storage ends here, without an answer from the daemon having been
// reported.
void CorvPubSubImpl::StoredSubscribeRemoved(std::shared_ptr<SubscribeMessage> message) {
    Deliver([=](PubSubCallbacks callbacks) { CallbackGate::SubscribeFailed(callbacks, message->topic, message->packetId); });
}

void CorvPubSubImpl::StoredUnsubscribeRemoved(std::shared_ptr<UnsubscribeMessage> message) {
    Deliver([=](PubSubCallbacks callbacks) { CallbackGate::UnsubscribeFailed(callbacks, message->topic, message->packetId); });
}

// The caller holds mStateMutex, so reports are put in the order of the state changes. The cast
// needs both enums to use the same numbers; a change to one must be made in the other.
void CorvPubSubImpl::PutConnectionStateLocked(EPubSubImplConnState state) {
    mConnectionStates->Put(static_cast<CorvPubSubCallbackIf::PubSubConnectionState>(state));
}

void CorvPubSubImpl::DeliverConnectionStates() {
    // The reader thread reports a loss, the reconnection thread its end:
    // the newest state pending is the one delivered.
    Deliver([reports = mConnectionStates](PubSubCallbacks callbacks) {
        reports->Drain([callbacks](CorvPubSubCallbackIf::PubSubConnectionState pending) {
            CallbackGate::PubSubConnectionState(callbacks, pending);
        });
    });
}

void CorvPubSubImpl::NotifyPublishReceived(const std::string& topic, const std::vector<unsigned char>& payload,
                                           const std::string& messageId) {
    // Goes straight to the gate, without the WhenUnlocked step that Deliver adds for the other
    // reports.
    CallbackGate::PublishReceived(PubSubCallbacks{mCallback, mCallbackV2}, topic, payload, messageId);
}

}  // namespace corvane
