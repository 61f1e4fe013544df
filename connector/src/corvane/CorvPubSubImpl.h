#ifndef CORVANE_CORVPUBSUBIMPL_H
#define CORVANE_CORVPUBSUBIMPL_H

// The connector's publish/subscribe part. Created by the session core on the
// program's first PubSubConnect; connects to the local MQTT proxy daemon
// through the pub/sub client with the session identity token as password,
// reconnects every 2 s after a loss, hands out packet ids, wraps payloads in
// the wire envelope, keeps every unacknowledged request in the message
// storage for resending and reports everything through the program's
// CorvPubSubCallbackIf (or CorvPubSubCallbackV2If).
//
// Threads: program threads (connect, subscribe, unsubscribe, publish; the
// session core serialises them and refuses connector callback threads), the
// session start thread (UpdateWenk), the socket reader (everything the
// daemon sends), the storage's thread (resends and drops) and the reconnect
// thread this object owns. The destructor ends the reconnect thread, also
// one waiting for the daemon's answer, and the storage's thread.

#include "corvane/Corvane.h"
#include "corvane/CallbackGate.h"
#include "corvane/CorvCallbacks.h"
#include "corvane/CorvaneTypes.h"
#include "corvane/MessageStorage.h"
#include "corvane/pubsub_client/PubSubClientIf.h"
#include "corvane/pubsub_client/PubSubClientResultIf.h"
#include "utils/UniqueId.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane {

class CorvPubSubImpl : public pubsub_client::PubSubClientResultIf, public MessageStorageCallbackIf {
public:
    enum EPubSubImplConnState : std::uint32_t {
        eStateConnected = 0,
        eStateReconnecting = 1,  // lost, or not yet made after a transient failure
        eStateNotConnected = 2,  // before the first PubSubConnect, or after a permanent failure
    };

    static constexpr std::uint32_t kMinTimeToLive = 5;
    static constexpr std::uint32_t kMaxTimeToLive = 3600;

    // Timings that tests shorten; the defaults are the real ones.
    struct Timing {
        std::chrono::milliseconds reconnectInterval{std::chrono::seconds(2)};
        // How long a connection trial waits for the daemon's CONNACK. A
        // daemon that accepts the socket and never answers would otherwise
        // hold PubSubConnect, and with it the connector's pub/sub lock, for
        // good; the trial then counts as failed and reconnecting goes on.
        std::chrono::milliseconds connAckTimeout{std::chrono::seconds(30)};
        // One second of the MQTT keep-alive. A write to the daemon that
        // moves nothing for the keep-alive period ends the connection.
        std::chrono::milliseconds keepAliveTick{std::chrono::seconds(1)};
    };

    CorvPubSubImpl(CorvPubSubCallbackIf* callback, CorvPubSubCallbackV2If* callbackV2, std::string wenk);
    CorvPubSubImpl(CorvPubSubCallbackIf* callback, CorvPubSubCallbackV2If* callbackV2, std::string wenk,
                   Timing timing);
    ~CorvPubSubImpl() override;
    CorvPubSubImpl(const CorvPubSubImpl&) = delete;
    CorvPubSubImpl& operator=(const CorvPubSubImpl&) = delete;

    // Blocks until the daemon answered the CONNECT (or the trial failed).
    PubSubConnectResult PubSubConnect();
    PubSubResult PubSubSubscribe(const std::string& topic);
    PubSubResult PubSubUnsubscribe(const std::string& topic);
    PubSubResult PubSubPublish(const std::string& topic, const std::vector<unsigned char>& payload,
                               unsigned int timeToLive, unsigned int currentTime, Corvane::PublishPayloadFormat format,
                               std::string schemaName, const std::string& messageId, bool withMessageId);
    // A connection trial in progress, and each one from now on, ends at
    // once as failed (the connector is stopping).
    void EndBlockingWaits();
    // The next connection trial uses the new token.
    void UpdateWenk(std::string wenk);
    EPubSubImplConnState GetConnectionState();

    // From the pub/sub client.
    void StatusChanged(EStatus status) override;
    void MessageReceived(const pubsub_client::PubSubClientWireMsgParams& params, const std::string& topic,
                         std::vector<unsigned char>& payload) override;
    void PublishResponse(const std::string& topic, unsigned short packetId) override;
    void SubscribeResponse(const std::string& topic, ESubscribeResponse response, unsigned short packetId) override;
    void UnsubscribeResponse(const std::string& topic, unsigned short packetId) override;

    // From the message storage.
    void SendStoredPublish(std::shared_ptr<PublishMessage> message) override;
    void SendStoredSubscribe(std::shared_ptr<SubscribeMessage> message) override;
    void SendStoredUnsubscribe(std::shared_ptr<UnsubscribeMessage> message) override;
    void StoredPublishRemoved(std::shared_ptr<PublishMessage> message) override;
    void StoredSubscribeRemoved(std::shared_ptr<SubscribeMessage> message) override;
    void StoredUnsubscribeRemoved(std::shared_ptr<UnsubscribeMessage> message) override;

private:
    std::uint32_t ConnectionTrial();
    void StartReconnecting();
    void Reconnecting();
    void SetConnectionState(EPubSubImplConnState state);
    void SetConnectionStateLocked(EPubSubImplConnState state);
    // Moves to connected only if no loss was reported since the CONNACK;
    // report: the change is to be told to the program.
    bool EnterConnectedIfStillUp(bool report);
    std::uint32_t NowSeconds() const;

    // Calls the program's callback through the gate; on a program's thread
    // inside a pub/sub call, once that call has released its locks. The
    // call gets copies.
    template <typename Call>
    void Deliver(Call call);
    // A connection state to tell, put under the state lock in the step that
    // makes the change: a loss found on another thread right after a
    // reconnection is then never overtaken by the reconnection's report.
    void PutConnectionStateLocked(EPubSubImplConnState state);
    // Delivers the newest connection state put; no lock held.
    void DeliverConnectionStates();
    void NotifyPublishReceived(const std::string& topic, const std::vector<unsigned char>& payload,
                               const std::string& messageId);

    std::unique_ptr<MessageStorage> mStorage;
    std::unique_ptr<pubsub_client::PubSubClientIf> mPubSubClient;
    CorvPubSubCallbackIf* const mCallback;
    CorvPubSubCallbackV2If* const mCallbackV2;
    const Timing mTiming;

    // Locks are never nested, except that the state lock is held while the
    // storage is told of a state change and while a connection state report
    // is put. None is held while calling the
    // pub/sub client.
    ConnectorMutex mHandshakeMutex{"CorvPubSubImpl::mHandshakeMutex"};
    ConnectorMutex mStateMutex{"CorvPubSubImpl::mStateMutex"};
    ConnectorMutex mTokenMutex{"CorvPubSubImpl::mTokenMutex"};
    std::condition_variable_any mHandshakeWakeUp;
    std::condition_variable_any mReconnectWakeUp;
    ConnectorMutex mReconnectMutex{"CorvPubSubImpl::mReconnectMutex"};

    // The latest outcome of the connection, also after the trial: a loss
    // reported after the CONNACK shows here.
    std::atomic<std::uint32_t> mConnectResult{kPubSubNotOpen};
    bool mHandshakeDone = false;                       // guarded by mHandshakeMutex
    bool mEnding = false;                              // guarded by mHandshakeMutex
    std::uint32_t mHandshakeResult = kPubSubNoConnection;  // guarded by mHandshakeMutex; the trial's answer
    EPubSubImplConnState mState = eStateNotConnected;  // guarded by mStateMutex
    std::atomic<bool> mRunning{true};                  // cleared under mReconnectMutex and mHandshakeMutex

    std::thread mReconnectThread;
    ConnectorMutex mThreadMutex{"CorvPubSubImpl::mThreadMutex"};  // starting and joining mReconnectThread
    std::string mWenk;        // guarded by mTokenMutex
    std::shared_ptr<utils::UniqueId<unsigned short>> mIdPool;
    const std::shared_ptr<LatestReport<CorvPubSubCallbackIf::PubSubConnectionState>> mConnectionStates =
        std::make_shared<LatestReport<CorvPubSubCallbackIf::PubSubConnectionState>>(
            "CorvPubSubImpl::mConnectionStates");
};

}  // namespace corvane

#endif
