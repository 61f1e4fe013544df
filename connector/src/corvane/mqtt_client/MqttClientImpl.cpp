#include "corvane/mqtt_client/MqttClientImpl.h"
#include "corvane/CallbackGate.h"

#include "corvane/mqtt_protocol/MqttTopic.h"
#include "lumo_logging/LUMOLogging.h"

#include <algorithm>
#include <utility>

namespace corvane {
namespace mqtt_client {

using lumo_logging::ELUMOLogLevel;
using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;
using namespace mqtt_protocol;

namespace {

// For lines written once per packet: a disabled level costs no string.
void Trace(const char* text) {
    if (LUMOLogging::IsLoggingEnabled(ELUMOLogLevel::kVerbose)) {
        LUMOLogging::LogVerbose(text);
    }
}

}  // namespace

MqttClientImpl::MqttClientImpl(const std::string& clientId, MqttClientResponseIf* response,
                               SocketProviderIf* provider, std::chrono::milliseconds keepAliveTick)
    : mClientId(clientId),
      mCodec(std::make_unique<MqttClientProtocol>()),
      mResponse(response),
      mProvider(provider),
      mKeepAliveTick(keepAliveTick) {}

MqttClientImpl::~MqttClientImpl() {
    Stop();
    JoinKeepAliveThread();
}

void MqttClientImpl::Start(const std::string& password) {
    {
        std::lock_guard<ConnectorMutex> control(mControlLock);
        mPassword = password;
        if (mRunning) {
            return;
        }
    }
    // The previous timer was told to end by Stop; wait for it before the
    // states are reset so that it cannot act on the new session. It may be
    // in a callback: joined with no lock held.
    JoinKeepAliveThread();
    std::lock_guard<ConnectorMutex> control(mControlLock);
    if (mRunning) {
        return;
    }
    mSessionState = kSessionClosed;
    mSocketState = eSocketDisconnected;
    mRefused = false;
    mKeepAliveCounter = 0;
    mPingUnanswered = -1;
    {
        std::lock_guard<ConnectorMutex> receive(mReceiveLock);
        std::vector<unsigned char>().swap(mHeldOver);
        mSkipRemaining = 0;
    }
    {
        std::lock_guard<ConnectorMutex> topics(mTopicLock);
        mTopics.clear();
    }
    mRunning = true;
    mKeepAliveThread = std::thread(&MqttClientImpl::KeepAliveTimer, this);
}

void MqttClientImpl::Stop() {
    // Takes no lock that a writer or the timer may hold: Stop runs inside
    // failed writes, on the timer itself and under the owner's send lock.
    {
        // Cleared under the wait lock so that the timer cannot miss it
        // between its test and its wait.
        std::lock_guard<ConnectorMutex> wait(mWaitLock);
        mRunning = false;
    }
    mWakeUp.notify_all();
}

void MqttClientImpl::JoinKeepAliveThread() {
    std::thread timer;
    {
        std::lock_guard<ConnectorMutex> control(mControlLock);
        timer = std::move(mKeepAliveThread);
    }
    // On the timer itself (the owner destroys the session from it) the
    // thread is detached and ends by itself. Told to stop and not in a tick,
    // it reports nothing more and ends at once. In a refused session it
    // writes nothing (the session is closed), so a tick cannot find a loss
    // to report either.
    if (mRefused.load()) {
        JoinQuietThread(timer);
    } else {
        JoinStoppedThread(timer, mTicking, "MQTT keep-alive thread");
    }
}

void MqttClientImpl::ConnectionStatus(EConnectionStatus status) {
    LUMOLogging::LogVerbose(LUMOLogEntry("MqttClientImpl::ConnectionStatus Status: ") << static_cast<int>(status));
    if (mSocketState.exchange(status) == status) {
        return;
    }
    if (status == eSocketConnected && mSessionState == kSessionClosed) {
        Connect(mClientId.empty());
    } else {
        mSessionState = kSessionClosed;
    }
}

void MqttClientImpl::Connect(bool cleanSession) {
    auto request = std::make_shared<ConnectReq>();
    request->mCleanSession = cleanSession;
    request->mKeepAlive = kKeepAliveSeconds;
    request->mClientId = mClientId;
    {
        std::lock_guard<ConnectorMutex> control(mControlLock);
        request->mPassword = mPassword;
    }
    // The CONNACK decides; a failed write is reported by the owner.
    (void)SendMessage(request);
}

MqttClientImpl::ECommandResult MqttClientImpl::Publish(const std::string& topic,
                                                       const std::vector<unsigned char>& payload, unsigned char qos,
                                                       bool firstTransmission, unsigned short packetId) {
    return Publish(topic, std::vector<unsigned char>(payload), qos, firstTransmission, packetId);
}

MqttClientImpl::ECommandResult MqttClientImpl::Publish(const std::string& topic, std::vector<unsigned char>&& payload,
                                                       unsigned char qos, bool firstTransmission,
                                                       unsigned short packetId) {
    return PublishBuffer(topic, payload, qos, firstTransmission, packetId);
}

MqttClientImpl::ECommandResult MqttClientImpl::PublishBuffer(const std::string& topic,
                                                             std::vector<unsigned char>& buffer, unsigned char qos,
                                                             bool firstTransmission, unsigned short packetId) {
    if (!mRunning) {
        return MqttClient::eMqttNotSent;
    }
    if (qos > 1 || !IsValidTopicName(topic)) {
        return MqttClient::eMqttProtocolError;
    }
    if (LUMOLogging::IsLoggingEnabled(ELUMOLogLevel::kVerbose)) {
        LUMOLogging::LogVerbose(LUMOLogEntry("mqtt_client::Publish QoS=") << qos);
    }
    StorePacketId(topic, packetId);
    PublishReq request;
    request.mPacketId = packetId;
    request.mTopic = topic;
    request.mPayload = std::move(buffer);
    request.mQos = qos;
    request.mDup = !firstTransmission;
    request.mRetain = false;
    std::vector<unsigned char> packet = mCodec->PublishMessage(std::move(request));
    const ECommandResult result = SendPacket(MQTT_PUBLISH, packet);
    packet.clear();
    buffer.swap(packet);
    return result;
}

MqttClientImpl::ECommandResult MqttClientImpl::Subscribe(const std::string& topic, unsigned char qos,
                                                         unsigned short packetId) {
    if (!mRunning) {
        return MqttClient::eMqttNotSent;
    }
    if (!IsValidTopicFilter(topic)) {
        return MqttClient::eMqttProtocolError;
    }
    LUMOLogging::LogVerbose(LUMOLogEntry("mqtt_client::Subscribe QoS=") << qos);
    StorePacketId(topic, packetId);
    auto request = std::make_shared<SubscribeReq>();
    request->mPacketId = packetId;
    request->mTopics.push_back(topic);
    request->mQosList.push_back(qos);
    return SendMessage(request);
}

MqttClientImpl::ECommandResult MqttClientImpl::Unsubscribe(const std::string& topic, unsigned short packetId) {
    if (!mRunning) {
        return MqttClient::eMqttNotSent;
    }
    if (topic.empty()) {
        LUMOLogging::LogVerbose("mqtt_client::Unsubscribe: Error: No topic");
        return MqttClient::eMqttProtocolError;
    }
    if (!IsValidTopicFilter(topic)) {
        return MqttClient::eMqttProtocolError;
    }
    StorePacketId(topic, packetId);
    auto request = std::make_shared<UnsubscribeReq>();
    request->mPacketId = packetId;
    request->mTopics.push_back(topic);
    return SendMessage(request);
}

void MqttClientImpl::Disconnect() {
    if (!mRunning) {
        return;
    }
    (void)SendMessage(std::make_shared<DisconnectReq>());
    mSessionState = kSessionClosed;
}

MqttClientImpl::ECommandResult MqttClientImpl::SendMessage(std::shared_ptr<MqttMessage> message) {
    const MqttMessageType type = message->mMessageType;
    return SendPacket(type, mCodec->CreateMessage(std::move(message)));
}

MqttClientImpl::ECommandResult MqttClientImpl::SendPacket(MqttMessageType type,
                                                          const std::vector<unsigned char>& bytes) {
    if (bytes.empty()) {
        LUMOLogging::LogError("mqtt_client::SendMessage: eMqttProtocolError");
        return MqttClient::eMqttProtocolError;
    }
    if (mSocketState != eSocketConnected) {
        return MqttClient::eMqttNotSent;
    }
    if (type == MQTT_CONNECT) {
        // Marked before the write: the CONNACK can arrive on the reader
        // thread before Send returns here, and must find the state at 1.
        int expected = kSessionClosed;
        if (!mSessionState.compare_exchange_strong(expected, kSessionConnecting)) {
            return MqttClient::eMqttOk;
        }
        if (!Send(bytes)) {
            expected = kSessionConnecting;
            mSessionState.compare_exchange_strong(expected, kSessionClosed);
            return MqttClient::eMqttNotSent;
        }
        return MqttClient::eMqttOk;
    }
    if (mSessionState == kSessionClosed) {
        return MqttClient::eMqttNotSent;
    }
    return Send(bytes) ? MqttClient::eMqttOk : MqttClient::eMqttNotSent;
}

bool MqttClientImpl::Send(const std::vector<unsigned char>& bytes) {
    if (mProvider->Send(bytes) >= 1) {
        mKeepAliveCounter = 0;
        return true;
    }
    return false;
}

void MqttClientImpl::SendPingReq() {
    if (SendMessage(std::make_shared<PingReq>()) == MqttClient::eMqttOk) {
        // An unanswered earlier one keeps its age.
        int none = -1;
        mPingUnanswered.compare_exchange_strong(none, 0);
    }
}

void MqttClientImpl::KeepAliveTimer() {
    std::unique_lock<ConnectorMutex> wait(mWaitLock);
    while (mRunning) {
        mWakeUp.wait_for(wait, mKeepAliveTick, [this] { return !mRunning; });
        if (!mRunning) {
            break;
        }
        wait.unlock();
        // Marked before the flag is tested again: a joiner clears the flag
        // before it looks at the mark.
        const Delivering ticking(mTicking);
        if (!mRunning) {
            break;
        }
        int waited = mPingUnanswered.load();
        // Anything received meanwhile has set it back to -1.
        while (waited >= 0 && !mPingUnanswered.compare_exchange_weak(waited, waited + 1)) {
        }
        if (waited + 1 >= kKeepAliveSeconds) {
            // A half-open link writes without error and delivers nothing.
            mPingUnanswered = -1;
            LUMOLogging::LogError(LUMOLogEntry("mqtt_client::KeepAliveTimer: nothing received within ")
                                  << static_cast<int>(kKeepAliveSeconds)
                                  << " s after PINGREQ, closing the connection");
            mProvider->CloseConnection();
        } else {
            // Wraps from 255 to 0 like the 8-bit counter it is.
            const std::uint8_t seconds = static_cast<std::uint8_t>(mKeepAliveCounter.fetch_add(1) + 1);
            if (seconds >= kKeepAliveSeconds) {
                SendPingReq();
            }
        }
        wait.lock();
    }
}

MqttClientImpl::SizeVerdict MqttClientImpl::CheckPacketSize(const std::vector<unsigned char>& data, long& position,
                                                             std::vector<unsigned short>& acks) {
    unsigned char lengthBytes = 0;
    const long length = mCodec->GetRemainingLength(data, position + 1, lengthBytes);
    if (lengthBytes == 0 || length < 0) {
        // Not yet known (at most four bytes held), or malformed, which the
        // codec reports itself.
        return SizeVerdict::kWithinLimit;
    }
    const std::size_t at = static_cast<std::size_t>(position);
    const std::size_t total = 1u + lengthBytes + static_cast<std::size_t>(length);
    if (total <= kMaxIncomingPacketSize) {
        return SizeVerdict::kWithinLimit;
    }
    const unsigned char first = data[at];
    const unsigned char qos = (first >> 1) & 0x03;
    if ((first & 0xF0) != 0x30 || qos == 3) {
        LUMOLogging::LogError(LUMOLogEntry("mqtt_client::Receive: packet of ")
                              << static_cast<long>(total) << " bytes exceeds the limit of "
                              << static_cast<long>(kMaxIncomingPacketSize));
        return SizeVerdict::kRefused;
    }
    // Topic and packet id lie within the first 65 KiB: they are waited for,
    // the payload is not.
    const std::size_t header = at + 1u + lengthBytes;
    if (data.size() < header + 2) {
        return SizeVerdict::kIncomplete;
    }
    // Topic length and packet id always fit in a packet this large.
    const std::size_t topicLength = mCodec->Get16BitValue(data[header], data[header + 1]);
    const std::size_t idLength = qos != 0 ? 2 : 0;
    if (data.size() < header + 2 + topicLength + idLength) {
        return SizeVerdict::kIncomplete;
    }
    const std::string topic(data.begin() + static_cast<long>(header + 2),
                            data.begin() + static_cast<long>(header + 2 + topicLength));
    LUMOLogging::LogError(LUMOLogEntry("mqtt_client::Receive: PUBLISH of ")
                          << static_cast<long>(total) << " bytes on topic " << topic << " exceeds the limit of "
                          << static_cast<long>(kMaxIncomingPacketSize) << ", dropped");
    if (qos != 0) {
        const std::size_t id = header + 2 + topicLength;
        acks.push_back(mCodec->Get16BitValue(data[id], data[id + 1]));
    }
    const std::size_t arrived = data.size() - at;
    if (arrived >= total) {
        position += static_cast<long>(total);
    } else {
        mSkipRemaining = total - arrived;
        position = static_cast<long>(data.size());
    }
    return SizeVerdict::kSkipped;
}

bool MqttClientImpl::Receive(std::vector<unsigned char>& data) {
    // Packets are taken apart under the receive lock and handled after it is
    // released: handling calls the program back, and a callback that waits
    // for a lock of the program's own, held by a thread that is just
    // starting this client, would otherwise deadlock both. Receive has one
    // caller, the socket reader, so the order of packets stays.
    if (!data.empty()) {
        mPingUnanswered = -1;  // the link is alive
    }
    std::vector<std::shared_ptr<MqttMessage>> messages;
    std::vector<unsigned short> acks;
    const bool ok = ReceiveLocked(data, messages, acks);
    for (const auto& message : messages) {
        // Also what came in the same block as the refusing CONNACK.
        if (mRefused.load()) {
            LUMOLogging::LogDebug(LUMOLogEntry("mqtt_client::Receive: packet of type ")
                                  << static_cast<int>(message->mMessageType) << " after a refused CONNACK, dropped");
            continue;
        }
        // A broker answers the one CONNECT of a connection once. A second
        // CONNACK on an open session breaks the protocol, whatever its code:
        // taken as a refusal it would leave the connection open, reporting
        // and sending nothing, for good. The owner closes the connection,
        // which is then a loss like any other, reported and made again;
        // nothing after it is handed on.
        if (message->mMessageType == MQTT_CONNACK && mSessionState.load() == kSessionOpen) {
            LUMOLogging::LogError("mqtt_client::Receive: CONNACK on an open session, connection closed");
            return false;
        }
        HandleMessage(message);
    }
    for (const unsigned short packetId : acks) {
        SendPubAck(packetId);
    }
    return ok;
}

bool MqttClientImpl::ReceiveLocked(std::vector<unsigned char>& data,
                                   std::vector<std::shared_ptr<MqttMessage>>& messages,
                                   std::vector<unsigned short>& acks) {
    std::lock_guard<ConnectorMutex> receive(mReceiveLock);
    long position = 0;
    if (mSkipRemaining > 0) {
        // The rest of a skipped PUBLISH. Nothing is held meanwhile, so the
        // position counts in data.
        const std::size_t skipped = std::min(mSkipRemaining, data.size());
        mSkipRemaining -= skipped;
        position = static_cast<long>(skipped);
    }
    // The start of an unfinished packet is kept and the new bytes are
    // appended to it, so each byte is copied a bounded number of times and
    // an unfinished packet is looked at only through its header.
    const std::vector<unsigned char>* buffer = &data;
    if (!mHeldOver.empty()) {
        mHeldOver.insert(mHeldOver.end(), data.begin(), data.end());
        buffer = &mHeldOver;
    }
    const long size = static_cast<long>(buffer->size());
    bool refused = false;
    while (position < size) {
        const SizeVerdict verdict = CheckPacketSize(*buffer, position, acks);
        if (verdict == SizeVerdict::kSkipped) {
            continue;
        }
        if (verdict == SizeVerdict::kRefused) {
            refused = true;
            break;
        }
        if (verdict == SizeVerdict::kIncomplete) {
            break;
        }
        const long before = position;
        std::shared_ptr<MqttMessage> message = mCodec->ParseData(*buffer, position);
        if (!message) {
            if (position == before) {
                break;  // incomplete
            }
            break;  // malformed: position is -1
        }
        messages.push_back(std::move(message));
    }
    if (position < 0 || refused) {
        std::vector<unsigned char>().swap(mHeldOver);
        mSkipRemaining = 0;
        return false;
    }
    if (position >= size) {
        // Kept for the next unfinished packet, unless an unusually large
        // one grew it.
        mHeldOver.clear();
        if (mHeldOver.capacity() > kRetainedReceiveBuffer) {
            std::vector<unsigned char>().swap(mHeldOver);
        }
        return true;
    }
    if (buffer == &mHeldOver) {
        if (position > 0) {
            mHeldOver.erase(mHeldOver.begin(), mHeldOver.begin() + position);
        }
    } else {
        unsigned char lengthBytes = 0;
        const long length = mCodec->GetRemainingLength(data, position + 1, lengthBytes);
        const std::size_t total = 1u + lengthBytes + static_cast<std::size_t>(length);
        // A packet whose size is known and within the limit: room for all of
        // it. Of a skipped one only the header is ever held.
        mHeldOver.reserve(lengthBytes != 0 && total <= kMaxIncomingPacketSize
                              ? total
                              : static_cast<std::size_t>(size - position));
        mHeldOver.assign(data.begin() + position, data.end());
    }
    return true;
}

void MqttClientImpl::HandleMessage(const std::shared_ptr<MqttMessage>& message) {
    switch (message->mMessageType) {
    case MQTT_CONNACK:
        Trace("mqtt_client::HandleMessage: got MQTT_CONNACK");
        HandleConnAck(message);
        break;
    case MQTT_PUBLISH:
        Trace("mqtt_client::HandleMessage: got MQTT_PUBLISH");
        HandlePublish(message);
        break;
    case MQTT_PUBACK:
        Trace("mqtt_client::HandleMessage: got MQTT_PUBACK");
        HandlePubAck(message);
        break;
    case MQTT_SUBACK:
        Trace("mqtt_client::HandleMessage: got MQTT_SUBACK");
        HandleSubAck(message);
        break;
    case MQTT_UNSUBACK:
        Trace("mqtt_client::HandleMessage: got MQTT_UNSUBACK");
        HandleUnSubAck(message);
        break;
    case MQTT_PINGRESP:
        Trace("mqtt_client::HandleMessage: got MQTT_PINGRESP");
        break;
    default:
        break;
    }
}

void MqttClientImpl::HandleConnAck(const std::shared_ptr<MqttMessage>& message) {
    auto connAck = std::dynamic_pointer_cast<ConnectResp>(message);
    if (!connAck) {
        LUMOLogging::LogWarning("mqtt_client::HandleConnAck invalid message, connect failed");
        mRefused = true;
        mResponse->ConnectStatus(MqttClientResponseIf::eConnectFailed);
        return;
    }
    if (connAck->mReturnCode == 0) {
        mSessionState = kSessionOpen;
        mResponse->ConnectStatus(MqttClientResponseIf::eConnected);
        return;
    }
    mSessionState = kSessionClosed;
    // Before the report: once the owner hears of the refusal, it may replace
    // the connection and join this session's threads under a lock.
    mRefused = true;
    switch (connAck->mReturnCode) {
    case 2:
        mResponse->ConnectStatus(MqttClientResponseIf::eIdentifierRejected);
        break;
    case 5:
        mResponse->ConnectStatus(MqttClientResponseIf::eNotAuthorized);
        break;
    default:
        mResponse->ConnectStatus(MqttClientResponseIf::eConnectFailed);
        break;
    }
}

void MqttClientImpl::HandlePublish(const std::shared_ptr<MqttMessage>& message) {
    auto publish = std::dynamic_pointer_cast<PublishReq>(message);
    if (!publish) {
        LUMOLogging::LogWarning("mqtt_client::HandlePublish invalid message, can not handle");
        return;
    }
    mResponse->MessageReceived(publish->mTopic, publish->mPayload);
    if (publish->mQos != 0) {
        // QoS 2 is answered with PUBACK too: the client has no PUBREC.
        SendPubAck(publish->mPacketId);
    }
}

void MqttClientImpl::SendPubAck(unsigned short packetId) {
    auto ack = std::make_shared<PublishResp>();
    ack->mPacketId = packetId;
    (void)Send(mCodec->PubAckMessage(ack));  // a failed write is the owner's to report
}

void MqttClientImpl::HandlePubAck(const std::shared_ptr<MqttMessage>& message) {
    auto ack = std::dynamic_pointer_cast<PublishResp>(message);
    if (!ack) {
        LUMOLogging::LogWarning("mqtt_client::HandlePubAck invalid message, can not handle");
        return;
    }
    mResponse->PublishResponse(GetPacketTopic(ack->mPacketId), ack->mPacketId);
}

void MqttClientImpl::HandleUnSubAck(const std::shared_ptr<MqttMessage>& message) {
    auto ack = std::dynamic_pointer_cast<UnsubscribeResp>(message);
    if (!ack) {
        LUMOLogging::LogWarning("mqtt_client::HandleUnSubAck invalid message, can not handle");
        return;
    }
    mResponse->UnsubscribeResponse(GetPacketTopic(ack->mPacketId), ack->mPacketId);
}

void MqttClientImpl::HandleSubAck(const std::shared_ptr<MqttMessage>& message) {
    auto ack = std::dynamic_pointer_cast<SubscribeResp>(message);
    if (!ack) {
        LUMOLogging::LogWarning("mqtt_client::HandleSubAck invalid message, can not handle");
        return;
    }
    const std::string topic = GetPacketTopic(ack->mPacketId);
    if (topic.empty()) {
        return;
    }
    // A SUBACK without a return code grants nothing: the subscription failed.
    const int code = ack->mReturnCodes.empty() ? MqttClientResponseIf::eSubscribeFailed
                                               : std::min<int>(ack->mReturnCodes.front(), 3);
    mResponse->SubscribeResponse(topic, static_cast<MqttClientResponseIf::ESubscribeResponse>(code),
                                 ack->mPacketId);
}

void MqttClientImpl::StorePacketId(const std::string& topic, unsigned short packetId) {
    std::lock_guard<ConnectorMutex> lock(mTopicLock);
    mTopics[packetId] = topic;
}

std::string MqttClientImpl::GetPacketTopic(unsigned short packetId) {
    std::lock_guard<ConnectorMutex> lock(mTopicLock);
    const auto found = mTopics.find(packetId);
    return found == mTopics.end() ? std::string() : found->second;
}

}  // namespace mqtt_client
}  // namespace corvane
