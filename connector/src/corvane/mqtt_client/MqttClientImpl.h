#ifndef CORVANE_MQTT_CLIENT_MQTTCLIENTIMPL_H
#define CORVANE_MQTT_CLIENT_MQTTCLIENTIMPL_H

// The MQTT session behind MqttClient: sends CONNECT when the socket is
// reported connected, publishes, subscribes and unsubscribes with the
// caller's packet ids, remembers each id's topic for the acknowledgements,
// answers QoS 1 deliveries with PUBACK and sends PINGREQ after 60 s without
// a write. When nothing at all arrives within 60 s after a PINGREQ, the link
// is taken for dead and the owner is asked to drop the connection. A session
// the daemon refused is over: nothing that arrives after the refusing
// CONNACK is handed on, so neither of its threads can still reach a program.
//
// Threads: owner threads (Start, Stop, commands, Disconnect,
// ConnectionStatus), the socket reader (Receive, ConnectionStatus) and the
// keep-alive thread this object owns. Stop only tells the keep-alive thread
// to end and never waits for it, so it can be called from any thread,
// including the keep-alive thread itself and a thread that holds the owner's
// send lock; the thread is joined by the next Start and by the destructor
// (as it is after a refused session, else with the lock check while it is
// in a tick).
// Writes from several threads are serialised by the owner's Send.

#include "corvane/mqtt_client/MqttClient.h"
#include "corvane/CallbackGate.h"
#include "corvane/mqtt_protocol/MqttClientProtocol.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace corvane {
namespace mqtt_client {

class MqttClientImpl : public SocketConsumerIf {
public:
    using ECommandResult = MqttClient::ECommandResult;

    // The largest packet accepted from the daemon, and so the most that is
    // ever held for one packet whose rest has not arrived. Well above the
    // largest message the programs receive (job and initiation messages of a
    // few kilobytes) and the 64 KiB the benchmark sends to itself. A PUBLISH
    // that announces more is skipped as it streams in, logged and, at QoS 1,
    // acknowledged, so that the daemon does not deliver it again and again;
    // any other packet that announces more is a protocol error and closes
    // the connection.
    static constexpr std::size_t kMaxIncomingPacketSize = 1024 * 1024;
    // The buffer that collects an unfinished packet is kept for the next one
    // up to this size, so that a stream of large messages does not allocate
    // (and fault in) a fresh one each time.
    static constexpr std::size_t kRetainedReceiveBuffer = 256 * 1024;

    // Session states.
    static constexpr int kSessionClosed = 0;
    static constexpr int kSessionConnecting = 1;  // CONNECT written, CONNACK awaited
    static constexpr int kSessionOpen = 2;

    static constexpr unsigned char kKeepAliveSeconds = MqttClient::kKeepAliveSeconds;

    // keepAliveTick is the length of one keep-alive second; tests shorten it.
    MqttClientImpl(const std::string& clientId, MqttClientResponseIf* response, SocketProviderIf* provider,
                   std::chrono::milliseconds keepAliveTick = std::chrono::seconds(1));
    ~MqttClientImpl() override;
    MqttClientImpl(const MqttClientImpl&) = delete;
    MqttClientImpl& operator=(const MqttClientImpl&) = delete;

    bool Receive(std::vector<unsigned char>& data) override;
    void ConnectionStatus(EConnectionStatus status) override;

    void Start(const std::string& password);
    void Stop();
    ECommandResult Publish(const std::string& topic, const std::vector<unsigned char>& payload, unsigned char qos,
                           bool firstTransmission, unsigned short packetId);
    // The same, taking the payload over instead of copying it.
    ECommandResult Publish(const std::string& topic, std::vector<unsigned char>&& payload, unsigned char qos,
                           bool firstTransmission, unsigned short packetId);
    // The same for a payload in a buffer the caller keeps between messages:
    // the packet is built in the buffer (in place, given the spare capacity
    // of PublishHeaderRoom), and once it is written the buffer comes back
    // empty, its capacity kept. A publish refused before the packet is built
    // leaves the payload in the buffer.
    ECommandResult PublishBuffer(const std::string& topic, std::vector<unsigned char>& buffer, unsigned char qos,
                                 bool firstTransmission, unsigned short packetId);
    ECommandResult Subscribe(const std::string& topic, unsigned char qos, unsigned short packetId);
    ECommandResult Unsubscribe(const std::string& topic, unsigned short packetId);
    void Disconnect();

    int GetSessionState() const { return mSessionState.load(); }

private:
    void Connect(bool cleanSession);
    ECommandResult SendMessage(std::shared_ptr<mqtt_protocol::MqttMessage> message);
    // The packet of a message of that type, built: sent as the session's
    // state allows.
    ECommandResult SendPacket(mqtt_protocol::MqttMessageType type, const std::vector<unsigned char>& bytes);
    bool Send(const std::vector<unsigned char>& bytes);
    void SendPingReq();
    void KeepAliveTimer();
    void JoinKeepAliveThread();

    enum class SizeVerdict {
        kWithinLimit,  // or not known yet
        kSkipped,      // an over-large PUBLISH: position moved past what has arrived of it
        kIncomplete,   // an over-large PUBLISH whose header has not all arrived
        kRefused,      // an over-large packet of another kind, or malformed
    };
    // Judges the size of the packet at position; skips an over-large
    // PUBLISH, noting its packet id in acks when it asks for one.
    SizeVerdict CheckPacketSize(const std::vector<unsigned char>& data, long& position,
                                std::vector<unsigned short>& acks);
    bool ReceiveLocked(std::vector<unsigned char>& data, std::vector<std::shared_ptr<mqtt_protocol::MqttMessage>>& messages,
                       std::vector<unsigned short>& acks);
    void SendPubAck(unsigned short packetId);
    void HandleMessage(const std::shared_ptr<mqtt_protocol::MqttMessage>& message);
    void HandleConnAck(const std::shared_ptr<mqtt_protocol::MqttMessage>& message);
    void HandlePublish(const std::shared_ptr<mqtt_protocol::MqttMessage>& message);
    void HandlePubAck(const std::shared_ptr<mqtt_protocol::MqttMessage>& message);
    void HandleSubAck(const std::shared_ptr<mqtt_protocol::MqttMessage>& message);
    void HandleUnSubAck(const std::shared_ptr<mqtt_protocol::MqttMessage>& message);

    void StorePacketId(const std::string& topic, unsigned short packetId);
    std::string GetPacketTopic(unsigned short packetId);

    std::string mPassword;  // guarded by mControlLock
    const std::string mClientId;
    std::atomic<int> mSessionState{kSessionClosed};
    std::atomic<int> mSocketState{eSocketDisconnected};
    const std::unique_ptr<mqtt_protocol::MqttClientProtocol> mCodec;
    MqttClientResponseIf* const mResponse;
    SocketProviderIf* const mProvider;
    std::vector<unsigned char> mHeldOver;  // guarded by mReceiveLock; empty between packets
    std::size_t mSkipRemaining = 0;        // guarded by mReceiveLock; bytes of a skipped PUBLISH still to come
    std::unordered_map<unsigned short, std::string> mTopics;  // guarded by mTopicLock; an id's last topic
    std::atomic<std::uint8_t> mKeepAliveCounter{0};
    // Keep-alive seconds since a PINGREQ went out with nothing received
    // since; -1 while none is outstanding.
    std::atomic<int> mPingUnanswered{-1};
    std::atomic<bool> mRunning{false};
    std::atomic<bool> mTicking{false};  // the keep-alive thread is in a tick (may report a loss)
    // The daemon refused the session; set on the reader thread before the
    // refusal is reported, cleared by the next Start once the keep-alive
    // thread is joined.
    std::atomic<bool> mRefused{false};
    std::thread mKeepAliveThread;  // started and joined under mControlLock
    const std::chrono::milliseconds mKeepAliveTick;

    // No two of these are ever held together, except that Start takes the
    // receive and topic locks one after the other under the control lock.
    ConnectorMutex mControlLock{"MqttClientImpl::mControlLock"};  // Start, the destructor's join, the password, the thread object
    ConnectorMutex mWaitLock{"MqttClientImpl::mWaitLock"};     // the keep-alive wait; Stop takes it to notify
    std::condition_variable_any mWakeUp;
    ConnectorMutex mTopicLock{"MqttClientImpl::mTopicLock"};
    ConnectorMutex mReceiveLock{"MqttClientImpl::mReceiveLock"};  // taking packets apart in ReceiveLocked
};

}  // namespace mqtt_client
}  // namespace corvane

#endif
