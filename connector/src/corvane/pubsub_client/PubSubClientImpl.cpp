#include "corvane/pubsub_client/PubSubClientImpl.h"
#include "corvane/CallbackGate.h"

#include "lumo_logging/LUMOLogging.h"
#include "zoltry_socket/DaemonEndpoints.h"

#include <utility>

namespace corvane {
namespace pubsub_client {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;
using mqtt_client::MqttClient;

const std::string PubSubClientImpl::MQTT_ZEPH_ADDRESS = zoltry_socket::endpoints::kMqttProxyAddress;
const std::string PubSubClientImpl::MQTT_ZEPH_SOCKET =
    std::string(zoltry_socket::endpoints::kDaemonDirectory) + "/mqtt-zeph/mqttzephsocket";

PubSubClientImpl::PubSubClientImpl(const std::string& clientId, PubSubClientResultIf* resultIf,
                                   std::shared_ptr<ClientSocketIf> socket, const std::string& token,
                                   std::chrono::milliseconds keepAliveTick)
    : mResultIf(resultIf),
      mMqttClient(std::make_unique<MqttClient>(clientId, this, this, keepAliveTick)),
      mClientSocket(std::move(socket)),
      mDefaultToken(token),
      mClientId(clientId) {}

PubSubClientImpl::~PubSubClientImpl() {
    mStopping = true;
    mMqttClient->Disconnect();
    mMqttClient->Stop();
    // Taken out under the send lock, released outside it: releasing the
    // socket joins its reader, which may be waiting for the send lock to
    // acknowledge a delivery.
    std::shared_ptr<ClientSocketIf> socket;
    {
        std::lock_guard<ConnectorMutex> lock(mSendLock);
        socket.swap(mClientSocket);
    }
    socket.reset();
    mDefaultToken.clear();
    mMqttClient.reset();
}

int PubSubClientImpl::StartConnecting() {
    return StartConnecting(mDefaultToken);
}

int PubSubClientImpl::StartConnecting(const std::string& token) {
    if (token.empty()) {
        return eStartNoToken;
    }
    std::shared_ptr<ClientSocketIf> socket;
    {
        std::lock_guard<ConnectorMutex> lock(mSendLock);
        socket = mClientSocket;
    }
    if (!socket) {
        return eStartSocketFailed;
    }
    // The previous connection, if any, ends here without a report of its
    // own; whatever it still says about its session is no answer to this
    // attempt.
    mReplacingConnection = true;
    const ClientSocketIf::EConnectionStatus connected =
        socket->Connect(MQTT_ZEPH_ADDRESS, zoltry_socket::endpoints::kMqttProxyPort);
    mMqttClient->ConnectionStatus(mqtt_client::SocketConsumerIf::eSocketDisconnected);
    mMqttClient->Stop();
    if (connected == ClientSocketIf::eFail) {
        mReplacingConnection = false;
        LUMOLogging::LogError("pubsub_client::PubSubClientImpl: Connection to MQTT-ZEPH failed");
        return eStartSocketFailed;
    }
    mSessionRefused = false;  // the old connection's reader has ended
    mMqttClient->Start(token);
    socket->StartReceiver(this);
    mReplacingConnection = false;
    mMqttClient->ConnectionStatus(mqtt_client::SocketConsumerIf::eSocketConnected);
    return eStartConnecting;
}

int PubSubClientImpl::MapMqttClientResult(MqttClient::ECommandResult result) {
    switch (result) {
    case MqttClient::eMqttOk:
        return ePubSubOk;
    case MqttClient::eMqttProtocolError:
        return ePubSubRefused;
    default:
        return ePubSubNotConnected;
    }
}

int PubSubClientImpl::Publish(const PubSubClientWireMsgParams& params, const std::string& topic,
                              const std::vector<unsigned char>& payload, bool qos, unsigned short packetId) {
    return Publish(params, topic, payload, qos, true, packetId);
}

int PubSubClientImpl::Publish(const PubSubClientWireMsgParams& params, const std::string& topic,
                              const std::vector<unsigned char>& payload, bool qos, bool firstTransmission,
                              unsigned short packetId) {
    if (!mMqttClient) {
        return ePubSubNotConnected;
    }
    // The envelope, and then the packet, are built in the buffer the
    // previous publish left behind: a fresh one per message of some size
    // costs more than copying the payload into it.
    std::vector<unsigned char> buffer;
    {
        std::lock_guard<ConnectorMutex> lock(mBufferLock);
        buffer.swap(mSpareBuffer);
    }
    if (!mWireMessageHandler.CreateWireMessage(params, payload, buffer, MqttClient::PublishHeaderRoom(topic))) {
        return ePubSubEnvelopeError;
    }
    const MqttClient::ECommandResult result =
        mMqttClient->PublishBuffer(topic, buffer, qos ? 1 : 0, firstTransmission, packetId);
    if (buffer.capacity() <= kRetainedPublishBuffer) {
        buffer.clear();
        std::lock_guard<ConnectorMutex> lock(mBufferLock);
        // Publishes on several threads at once: the larger buffer stays.
        if (buffer.capacity() > mSpareBuffer.capacity()) {
            buffer.swap(mSpareBuffer);
        }
    }
    return MapMqttClientResult(result);
}

int PubSubClientImpl::Subscribe(const std::string& topic, bool qos, unsigned short packetId) {
    if (!mMqttClient) {
        return ePubSubNotConnected;
    }
    return MapMqttClientResult(mMqttClient->Subscribe(topic, qos ? 1 : 0, packetId));
}

int PubSubClientImpl::Unsubscribe(const std::string& topic, unsigned short packetId) {
    if (!mMqttClient) {
        return ePubSubNotConnected;
    }
    return MapMqttClientResult(mMqttClient->Unsubscribe(topic, packetId));
}

namespace {
// The client whose send lock this thread holds while it writes, and whether
// that write found the connection lost.
thread_local const PubSubClientImpl* tWritingClient = nullptr;
thread_local bool tWriteLost = false;

class WritingScope {
public:
    explicit WritingScope(const PubSubClientImpl* client) {
        tWritingClient = client;
        tWriteLost = false;
    }
    ~WritingScope() { tWritingClient = nullptr; }
    WritingScope(const WritingScope&) = delete;
    WritingScope& operator=(const WritingScope&) = delete;
};
}  // namespace

std::int64_t PubSubClientImpl::Send(const std::vector<unsigned char>& data) {
    std::int64_t result = -1;
    bool lost = false;
    {
        std::lock_guard<ConnectorMutex> lock(mSendLock);
        if (!mClientSocket) {
            return -1;
        }
        const WritingScope writing(this);
        result = mClientSocket->Send(data);
        lost = tWriteLost;
    }
    // The loss a failed write found is reported only now: the front's
    // report runs the program's callback, which may publish on another
    // thread and wait for it, and that publish needs the send lock.
    if (lost) {
        ReportLoss();
    }
    return result;
}

void PubSubClientImpl::DataReceived(std::vector<unsigned char>& data) {
    if (!mMqttClient) {
        return;
    }
    if (!mMqttClient->Receive(data)) {
        LUMOLogging::LogWarning("pubsub_client::DataReceived, invalid data received => close socket");
        CloseConnection();
    }
}

void PubSubClientImpl::CloseConnection() {
    std::shared_ptr<ClientSocketIf> socket;
    {
        std::lock_guard<ConnectorMutex> lock(mSendLock);
        socket = mClientSocket;
    }
    if (socket) {
        socket->CloseConnection();
    }
}

void PubSubClientImpl::SocketError(ESocketErrorCode, bool) {
    LUMOLogging::LogWarning("pubsub_client::SocketError: Socket to MQTT-ZEPH closed");
    if (tWritingClient == this) {
        tWriteLost = true;  // reported by Send once the send lock is released
        return;
    }
    ReportLoss();
}

void PubSubClientImpl::ReportLoss() {
    // The reader of a connection being replaced may still report its end
    // while StartConnecting waits for it; that end is no answer to the new
    // attempt.
    if (mStopping || mReplacingConnection) {
        return;
    }
    mMqttClient->ConnectionStatus(mqtt_client::SocketConsumerIf::eSocketDisconnected);
    mMqttClient->Stop();
    if (mSessionRefused) {
        LUMOLogging::LogDebug("pubsub_client: end of a refused session, not reported");
        return;
    }
    mResultIf->StatusChanged(PubSubClientResultIf::ePubSubSocketClosed);
}

void PubSubClientImpl::ConnectStatus(EConnectStatus status) {
    if (status != eConnected) {
        // The MQTT session hands on nothing after a refusal, and its end is
        // not reported: the reader can reach no program any more. Marked
        // before the front hears of the refusal, as the front's next
        // attempt (under a lock of the connector) replaces this connection.
        std::shared_ptr<ClientSocketIf> socket;
        {
            std::lock_guard<ConnectorMutex> lock(mSendLock);
            socket = mClientSocket;
        }
        if (socket) {
            socket->MarkReaderQuiet();
        }
    }
    if (mReplacingConnection) {
        LUMOLogging::LogDebug("pubsub_client: session answer of a replaced connection ignored");
        return;
    }
    mSessionRefused = status != eConnected;
    switch (status) {
    case eConnected:
        mResultIf->StatusChanged(PubSubClientResultIf::ePubSubConnected);
        break;
    case eNotAuthorized:
        mResultIf->StatusChanged(PubSubClientResultIf::ePubSubNotAuthorized);
        break;
    case eIdentifierRejected:
        mResultIf->StatusChanged(PubSubClientResultIf::ePubSubIdentifierRejected);
        break;
    case eConnectFailed:
        mResultIf->StatusChanged(PubSubClientResultIf::ePubSubConnectFailed);
        break;
    default:
        LUMOLogging::LogWarning(LUMOLogEntry("PubSubClientImpl::ConnectStatus: Unexpected status ")
                                << static_cast<int>(status));
        mResultIf->StatusChanged(PubSubClientResultIf::ePubSubConnectFailed);
        break;
    }
}

void PubSubClientImpl::PublishResponse(const std::string& topic, unsigned short packetId) {
    mResultIf->PublishResponse(topic, packetId);
}

void PubSubClientImpl::SubscribeResponse(const std::string& topic,
                                         mqtt_client::MqttClientResponseIf::ESubscribeResponse response,
                                         unsigned short packetId) {
    mResultIf->SubscribeResponse(topic,
                                 response == mqtt_client::MqttClientResponseIf::eSubscribeFailed
                                     ? PubSubClientResultIf::eSubscribeRejected
                                     : PubSubClientResultIf::eSubscribeSucceeded,
                                 packetId);
}

void PubSubClientImpl::UnsubscribeResponse(const std::string& topic, unsigned short packetId) {
    mResultIf->UnsubscribeResponse(topic, packetId);
}

void PubSubClientImpl::MessageReceived(const std::string& topic, std::vector<unsigned char>& payload) {
    PubSubClientWireMsgParams params;
    std::vector<unsigned char> body;
    // Nothing reads the received bytes after this call: their buffer is
    // reused for the payload.
    if (!mWireMessageHandler.GetPayloadAndParams(std::move(payload), params, body)) {
        LUMOLogging::LogWarning(LUMOLogEntry("pubsub_client: Invalid wiremessage received, message ignored, topic=")
                                << topic);
        return;
    }
    mResultIf->MessageReceived(params, topic, body);
}

}  // namespace pubsub_client
}  // namespace corvane
