// The pub/sub client's receiving side over a real socket, against a raw MQTT
// peer on [::1]:1883 (so each case runs alone in the sandbox) that cuts its
// bytes where the case needs them: the reader takes them in 1024-byte blocks
// until the socket is drained, and the session joins what belongs together.

#include "corvane/pubsub_client/ClientSocket.h"
#include "corvane/pubsub_client/PubSubClientImpl.h"

#include "PubSubTestSupport.h"
#include "PubSubWireMessage.pb.h"
#include "lumo_test/SimProcess.h"
#include "zoltry_socket/SocketTestSupport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace pubsub_client {
namespace {

using namespace std::chrono_literals;
using lumo_test::WaitFor;
using pubsub_testing::LogRecorder;
using pubsub_testing::ToHex;
using zoltry_socket::testing_support::TcpListener;

using Bytes = std::vector<unsigned char>;

void AppendLength(Bytes& packet, std::size_t value) {
    do {
        unsigned char byte = value % 128;
        value /= 128;
        packet.push_back(value > 0 ? (byte | 0x80) : byte);
    } while (value > 0);
}

// A QoS 1 PUBLISH whose payload is whatever bytes are given.
Bytes RawPublish(const std::string& topic, unsigned short id, const std::string& payload) {
    Bytes packet{0x32};
    AppendLength(packet, 2 + topic.size() + 2 + payload.size());
    packet.push_back(static_cast<unsigned char>(topic.size() >> 8));
    packet.push_back(static_cast<unsigned char>(topic.size() & 0xFF));
    packet.insert(packet.end(), topic.begin(), topic.end());
    packet.push_back(static_cast<unsigned char>(id >> 8));
    packet.push_back(static_cast<unsigned char>(id & 0xFF));
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

std::string Payload(std::size_t size, unsigned char seed) {
    std::string payload(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        payload[i] = static_cast<char>(seed + i * 13);
    }
    return payload;
}

// A QoS 1 PUBLISH of the payload in its wire envelope.
Bytes Publish(const std::string& topic, unsigned short id, const std::string& payload) {
    domain::backend::proto::WireMessageV3 envelope;
    envelope.set_payload(payload);
    envelope.set_expiration_timestamp(4000000000);
    return RawPublish(topic, id, envelope.SerializeAsString());
}

// A PUBLISH of exactly `total` bytes.
Bytes PublishOfSize(std::size_t total, unsigned short id) {
    for (std::size_t size = total; size > 0; --size) {
        Bytes packet = Publish("edge", id, Payload(size, 7));
        if (packet.size() == total) {
            return packet;
        }
    }
    return {};
}

Bytes Join(const std::vector<Bytes>& parts) {
    Bytes joined;
    for (const auto& part : parts) {
        joined.insert(joined.end(), part.begin(), part.end());
    }
    return joined;
}

// The daemon's side of the connection: answers the CONNECT, writes what a
// case gives it and collects the packets the client writes.
class RawPeer {
public:
    ~RawPeer() {
        Close();
        if (mReader.joinable()) {
            mReader.join();
        }
        if (mFd >= 0) {
            ::close(mFd);
        }
    }
    void Accept() {
        mFd = mListener.Accept();
        ASSERT_GE(mFd, 0);
        mReader = std::thread([this] {
            unsigned char buffer[4096];
            ssize_t count;
            while ((count = ::recv(mFd, buffer, sizeof(buffer), 0)) > 0) {
                std::lock_guard<std::mutex> lock(mMutex);
                mReceived.insert(mReceived.end(), buffer, buffer + count);
            }
        });
    }
    void Write(const Bytes& bytes) const { zoltry_socket::testing_support::WriteAll(mFd, bytes); }
    void Close() {
        if (mFd >= 0) {
            ::shutdown(mFd, SHUT_RDWR);
        }
    }
    // The client's packets so far, each as hex.
    std::vector<std::string> Packets() {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<std::string> packets;
        std::size_t at = 0;
        while (at + 2 <= mReceived.size()) {
            std::size_t length = 0;
            std::size_t multiplier = 1;
            std::size_t index = at + 1;
            while (index < mReceived.size() && (mReceived[index] & 0x80) != 0) {
                length += (mReceived[index++] & 0x7F) * multiplier;
                multiplier *= 128;
            }
            if (index >= mReceived.size()) {
                break;
            }
            length += mReceived[index++] * multiplier;
            if (index + length > mReceived.size()) {
                break;
            }
            packets.push_back(ToHex(Bytes(mReceived.begin() + static_cast<long>(at),
                                          mReceived.begin() + static_cast<long>(index + length))));
            at = index + length;
        }
        return packets;
    }
    // The PUBACKs so far, as their packet ids.
    std::vector<int> PubAcks() {
        std::vector<int> ids;
        for (const auto& packet : Packets()) {
            if (packet.rfind("40 02 ", 0) == 0) {
                ids.push_back(std::stoi(packet.substr(6, 2) + packet.substr(9, 2), nullptr, 16));
            }
        }
        return ids;
    }

private:
    TcpListener mListener{"::1", 1883};
    int mFd = -1;
    std::thread mReader;
    std::mutex mMutex;
    Bytes mReceived;
};

// What the client reports to its front.
class Front : public PubSubClientResultIf {
public:
    void StatusChanged(EStatus status) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mStatuses.push_back(status);
    }
    void MessageReceived(const PubSubClientWireMsgParams&, const std::string& topic,
                         std::vector<unsigned char>& payload) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mMessages.push_back(topic + " " + std::string(payload.begin(), payload.end()));
    }
    void PublishResponse(const std::string&, unsigned short) override {}
    void SubscribeResponse(const std::string&, ESubscribeResponse, unsigned short) override {}
    void UnsubscribeResponse(const std::string&, unsigned short) override {}

    std::vector<int> Statuses() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mStatuses;
    }
    std::vector<std::string> Messages() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mMessages;
    }

private:
    std::mutex mMutex;
    std::vector<int> mStatuses;
    std::vector<std::string> mMessages;
};

class PubSubClientImplE2ETest : public ::testing::Test {
protected:
    // Connected: CONNECT answered with CONNACK 0.
    void SetUp() override {
        ASSERT_EQ(client.StartConnecting(), PubSubClientIf::eStartConnecting);
        peer.Accept();
        ASSERT_TRUE(WaitFor([&] { return peer.Packets().size() == 1; }, 10s));
        peer.Write({0x20, 0x02, 0x00, 0x00});
        ASSERT_TRUE(WaitFor([&] { return front.Statuses() == std::vector<int>{PubSubClientResultIf::ePubSubConnected}; },
                            10s));
    }
    bool Delivered(std::size_t count) {
        return WaitFor([&] { return front.Messages().size() >= count; }, 10s) && front.Messages().size() == count;
    }

    LogRecorder log;
    RawPeer peer;
    Front front;
    PubSubClientImpl client{"", &front, std::make_shared<ClientSocket>(), pubsub_testing::kToken};
};

TEST_F(PubSubClientImplE2ETest, AMessageTricklingInOverManyReadsIsDeliveredOnceAndWhole) {
    const std::string payload = Payload(64 * 1024, 3);
    const Bytes packet = Publish("trickle", 9, payload);
    for (std::size_t at = 0; at < packet.size(); at += 100) {
        peer.Write(Bytes(packet.begin() + static_cast<long>(at),
                         packet.begin() + static_cast<long>(std::min(at + 100, packet.size()))));
        // Keeps the pieces apart, so that most reads find one piece only.
        std::this_thread::sleep_for(100us);
    }
    ASSERT_TRUE(Delivered(1));
    EXPECT_EQ(front.Messages().front(), "trickle " + payload);
    EXPECT_TRUE(WaitFor([&] { return peer.PubAcks() == std::vector<int>{9}; }));
}

TEST_F(PubSubClientImplE2ETest, SeveralPacketsInOneWriteAreDeliveredInOrder) {
    std::vector<Bytes> parts;
    std::vector<std::string> expected;
    std::vector<int> ids;
    for (unsigned short id = 1; id <= 30; ++id) {
        const std::string payload = Payload(10 + id * 37, static_cast<unsigned char>(id));
        parts.push_back(Publish("many", id, payload));
        expected.push_back("many " + payload);
        ids.push_back(id);
    }
    parts.push_back({0xD0, 0x00});  // a PINGRESP among them changes nothing
    peer.Write(Join(parts));
    ASSERT_TRUE(Delivered(30));
    EXPECT_EQ(front.Messages(), expected);
    EXPECT_TRUE(WaitFor([&] { return peer.PubAcks() == ids; }));
    EXPECT_EQ(front.Statuses().size(), 1u);
}

TEST_F(PubSubClientImplE2ETest, PacketsEndingAtA1024ByteBoundaryAreDeliveredWithoutMoreBytes) {
    // Alone: nothing follows to push the reader on.
    for (const std::size_t total : {std::size_t(1024), std::size_t(2048)}) {
        const Bytes packet = PublishOfSize(total, static_cast<unsigned short>(total / 1024));
        ASSERT_EQ(packet.size(), total);
        peer.Write(packet);
        ASSERT_TRUE(Delivered(total / 1024)) << total;
    }
    // A packet that ends where the first block ends, and the next one in the
    // same write behind it.
    peer.Write(Join({PublishOfSize(1024, 3), Publish("after", 4, "next")}));
    ASSERT_TRUE(Delivered(4));
    EXPECT_EQ(front.Messages().back(), "after next");
    EXPECT_TRUE(WaitFor([&] { return peer.PubAcks() == std::vector<int>{1, 2, 3, 4}; }));
}

TEST_F(PubSubClientImplE2ETest, APeerClosingMidPacketIsALossAndDeliversNothing) {
    const Bytes packet = Publish("cut", 5, Payload(4096, 1));
    peer.Write(Bytes(packet.begin(), packet.begin() + static_cast<long>(packet.size() / 2)));
    peer.Close();
    ASSERT_TRUE(WaitFor([&] { return front.Statuses().size() == 2; }, 10s));
    EXPECT_EQ(front.Statuses().back(), PubSubClientResultIf::ePubSubSocketClosed);
    EXPECT_TRUE(front.Messages().empty());
    EXPECT_TRUE(peer.PubAcks().empty());
    EXPECT_EQ(log.Count("ClientSocket::SocketReader: Read failed, Socket closed"), 1);
}

TEST_F(PubSubClientImplE2ETest, TheIncomingLimitHoldsAcrossReads) {
    // One byte over the limit, streamed through the reader, and a small
    // delivery right behind it in the same stream: the large one is
    // acknowledged and dropped, the small one arrives, the connection stays.
    const Bytes large = RawPublish("large", 77, std::string(1024 * 1024 - 1 - 3 - 2 - 5 - 2 + 1, 'L'));
    ASSERT_EQ(large.size(), 1024u * 1024u + 1u);
    peer.Write(Join({large, Publish("small", 78, "fits")}));
    ASSERT_TRUE(Delivered(1));
    EXPECT_EQ(front.Messages().front(), "small fits");
    EXPECT_TRUE(WaitFor([&] { return peer.PubAcks() == std::vector<int>{77, 78}; }));
    EXPECT_EQ(log.Count("mqtt_client::Receive: PUBLISH of 1048577 bytes on topic large exceeds the limit of 1048576, "
                        "dropped"),
              1);
    EXPECT_EQ(front.Statuses().size(), 1u);

    // Any other packet that large ends the connection.
    Bytes subAck{0x90};
    AppendLength(subAck, 2 * 1024 * 1024);
    subAck.insert(subAck.end(), {0x00, 0x01, 0x00});
    peer.Write(subAck);
    ASSERT_TRUE(WaitFor([&] { return front.Statuses().size() == 2; }, 10s));
    EXPECT_EQ(front.Statuses().back(), PubSubClientResultIf::ePubSubSocketClosed);
    EXPECT_EQ(log.Count("pubsub_client::DataReceived, invalid data received => close socket"), 1);
}

}  // namespace
}  // namespace pubsub_client
}  // namespace corvane
