#ifndef CORVANE_PUBSUB_CLIENT_PUBSUBCLIENTIMPL_H
#define CORVANE_PUBSUB_CLIENT_PUBSUBCLIENTIMPL_H

// Joins the pieces below the pub/sub front: a TCP connection to the local
// MQTT proxy daemon (ClientSocket), the MQTT session on it and the wire
// envelope around every payload. Opens the connection with the session
// identity token as MQTT password and reports connection states,
// acknowledgements and received messages to the front. It does not
// reconnect by itself: after a loss it stops the session and reports it.
//
// Threads: the front's threads (StartConnecting, commands, destruction), the
// socket reader (everything received, and the loss after a failed read) and
// the MQTT keep-alive thread (PINGREQ through Send). The send lock is held
// for the whole of one write, so packets never interleave; a failed write
// reports the loss on the writing thread once the send lock is released, so
// that a callback run by that report can wait for a write of another
// thread. A write
// fails once it has moved nothing for the keep-alive period (the socket's
// send time-out), so a daemon that stops reading holds the lock, and the
// threads waiting for it, no longer than that.

#include "corvane/mqtt_client/MqttClient.h"
#include "corvane/CallbackGate.h"
#include "corvane/pubsub_client/ClientSocketIf.h"
#include "corvane/pubsub_client/PubSubClientIf.h"
#include "corvane/pubsub_client/PubSubClientResultIf.h"
#include "corvane/pubsub_client/WireMessageHandler.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace corvane {
namespace pubsub_client {

class PubSubClientImpl : public PubSubClientIf,
                         public mqtt_client::MqttClientResponseIf,
                         public mqtt_client::SocketProviderIf,
                         public ClientSocketDataReceivedIf {
public:
    // The daemon listens on TCP at the IPv6 loopback address; its UNIX
    // socket path is known but not used.
    static const std::string MQTT_ZEPH_ADDRESS;
    static const std::string MQTT_ZEPH_SOCKET;

    // keepAliveTick is the MQTT session's keep-alive second; tests shorten it.
    PubSubClientImpl(const std::string& clientId, PubSubClientResultIf* resultIf, std::shared_ptr<ClientSocketIf> socket,
                     const std::string& token, std::chrono::milliseconds keepAliveTick = std::chrono::seconds(1));
    ~PubSubClientImpl() override;
    PubSubClientImpl(const PubSubClientImpl&) = delete;
    PubSubClientImpl& operator=(const PubSubClientImpl&) = delete;

    int StartConnecting() override;
    int StartConnecting(const std::string& token) override;
    int Publish(const PubSubClientWireMsgParams& params, const std::string& topic,
                const std::vector<unsigned char>& payload, bool qos, unsigned short packetId) override;
    int Publish(const PubSubClientWireMsgParams& params, const std::string& topic,
                const std::vector<unsigned char>& payload, bool qos, bool firstTransmission,
                unsigned short packetId) override;
    int Subscribe(const std::string& topic, bool qos, unsigned short packetId) override;
    int Unsubscribe(const std::string& topic, unsigned short packetId) override;

    void ConnectStatus(EConnectStatus status) override;
    void PublishResponse(const std::string& topic, unsigned short packetId) override;
    void SubscribeResponse(const std::string& topic, mqtt_client::MqttClientResponseIf::ESubscribeResponse response,
                           unsigned short packetId) override;
    void UnsubscribeResponse(const std::string& topic, unsigned short packetId) override;
    void MessageReceived(const std::string& topic, std::vector<unsigned char>& payload) override;

    std::int64_t Send(const std::vector<unsigned char>& data) override;
    // The reader then meets the closed stream and reports the loss.
    void CloseConnection() override;

    void DataReceived(std::vector<unsigned char>& data) override;
    void SocketError(ESocketErrorCode code, bool seenByReader) override;

private:
    static int MapMqttClientResult(mqtt_client::MqttClient::ECommandResult result);
    void ReportLoss();

    PubSubClientResultIf* const mResultIf;
    std::unique_ptr<mqtt_client::MqttClient> mMqttClient;
    std::shared_ptr<ClientSocketIf> mClientSocket;  // guarded by mSendLock
    WireMessageHandler mWireMessageHandler;
    ConnectorMutex mSendLock{"PubSubClientImpl::mSendLock"};
    // Kept between publishes, unless an unusually large one grew it.
    static constexpr std::size_t kRetainedPublishBuffer = 256 * 1024;
    ConnectorMutex mBufferLock{"PubSubClientImpl::mBufferLock"};  // guards mSpareBuffer, taken with no other lock
    std::vector<unsigned char> mSpareBuffer;
    std::string mDefaultToken;
    const std::string mClientId;
    std::atomic<bool> mStopping{false};
    std::atomic<bool> mReplacingConnection{false};  // set while StartConnecting swaps the connection
    // The daemon refused the session on the current connection: the close
    // that follows is no news to the front, and reported late (after the
    // front started its next attempt) it would pass for that attempt's end.
    // Nothing else of that session reaches the front either (the MQTT
    // session drops what follows the refusal), so the socket's reader is
    // marked quiet for the join that replaces the connection.
    std::atomic<bool> mSessionRefused{false};
};

}  // namespace pubsub_client
}  // namespace corvane

#endif
