#include "corvane/pubsub_client/PubSubClientImpl.h"

#include "PubSubTestSupport.h"
#include "corvane/mqtt_protocol/MqttClientProtocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace pubsub_client {
namespace {

using pubsub_testing::Hex;
using pubsub_testing::LogRecorder;

// A connection that always opens and takes (and keeps) every block; the
// test plays the reader thread through the receiver it is handed.
class FakeConnection : public ClientSocketIf {
public:
    EConnectionStatus Connect(const std::string&, int) override { return eOk; }
    EConnectionStatus Connect(const std::string&) override { return eOk; }
    void StartReceiver(ClientSocketDataReceivedIf* receiver) override { mReceiver = receiver; }
    std::int64_t Send(const std::vector<unsigned char>& data) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mSent.push_back(data);
        return static_cast<std::int64_t>(data.size());
    }
    void CloseConnection() override {}
    void MarkReaderQuiet() override { mQuiet = true; }
    std::vector<std::vector<unsigned char>> Sent() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mSent;
    }

    ClientSocketDataReceivedIf* mReceiver = nullptr;
    std::atomic<bool> mQuiet{false};

private:
    std::mutex mMutex;
    std::vector<std::vector<unsigned char>> mSent;
};

class StatusRecorder : public PubSubClientResultIf {
public:
    void StatusChanged(EStatus status) override { mStatuses.push_back(status); }
    void MessageReceived(const PubSubClientWireMsgParams&, const std::string&, std::vector<unsigned char>&) override {}
    void PublishResponse(const std::string&, unsigned short) override {}
    void SubscribeResponse(const std::string&, ESubscribeResponse, unsigned short) override {}
    void UnsubscribeResponse(const std::string&, unsigned short) override {}

    std::vector<int> mStatuses;
};

// The front takes the first report after it started an attempt as that
// attempt's answer. The close that follows a refused session must not be
// reported: arriving late, it would be taken for the next attempt's answer.
// Nothing of a refused session reaches the front after the refusal, so its
// reader is marked quiet (joined as it is by the next attempt, which the
// front makes under its lock); a reader that may still deliver is not.
TEST(PubSubClientImplTest, TheEndOfAConnectionIsReportedUnlessItsSessionWasRefused) {
    struct Case {
        const char* name;
        const char* answer;  // the daemon's bytes before the connection ends, hex
        std::vector<int> reported;
        bool quiet;
    };
    const std::vector<Case> cases = {
        {"session open", "20 02 00 00", {PubSubClientResultIf::ePubSubConnected, PubSubClientResultIf::ePubSubSocketClosed},
         false},
        {"no answer yet", "", {PubSubClientResultIf::ePubSubSocketClosed}, false},
        {"not authorized", "20 02 00 05", {PubSubClientResultIf::ePubSubNotAuthorized}, true},
        {"identifier rejected", "20 02 00 02", {PubSubClientResultIf::ePubSubIdentifierRejected}, true},
        {"connect failed", "20 02 00 03", {PubSubClientResultIf::ePubSubConnectFailed}, true},
        // A CONNACK 0 after the refusal is dropped by the session.
        {"not authorized, then accepted", "20 02 00 05 20 02 00 00", {PubSubClientResultIf::ePubSubNotAuthorized},
         true},
    };
    for (const Case& c : cases) {
        LogRecorder log;
        StatusRecorder front;
        auto connection = std::make_shared<FakeConnection>();
        PubSubClientImpl client("", &front, connection, "token");
        // Twice: a refusal on one connection says nothing about the next.
        for (int attempt = 0; attempt < 2; ++attempt) {
            front.mStatuses.clear();
            ASSERT_EQ(client.StartConnecting(), PubSubClientIf::eStartConnecting) << c.name;
            ASSERT_NE(connection->mReceiver, nullptr);
            auto bytes = Hex(c.answer);
            if (!bytes.empty()) {
                connection->mReceiver->DataReceived(bytes);
            }
            connection->mReceiver->SocketError(ClientSocketDataReceivedIf::eSocketClosed, true);
            EXPECT_EQ(front.mStatuses, c.reported) << c.name << ", attempt " << attempt;
            EXPECT_EQ(connection->mQuiet.exchange(false), c.quiet) << c.name << ", attempt " << attempt;
        }
    }
}

// A client whose session is open on a fake connection.
struct OpenClient {
    OpenClient() {
        EXPECT_EQ(client.StartConnecting(), PubSubClientIf::eStartConnecting);
        auto connAck = Hex("20 02 00 00");
        connection->mReceiver->DataReceived(connAck);
    }
    StatusRecorder front;
    std::shared_ptr<FakeConnection> connection = std::make_shared<FakeConnection>();
    PubSubClientImpl client{"", &front, connection, "token"};
};

PubSubClientWireMsgParams Params() {
    PubSubClientWireMsgParams params;
    params.setPayloadFormat(PubSubClientWireMsgParams::ePayloadFormatProtobuf3);
    params.setPayloadSchemaName("schema.v1");
    params.setExpirationTimeStamp(1700000000);
    return params;
}

std::vector<unsigned char> Pattern(std::size_t size, unsigned seed) {
    std::vector<unsigned char> payload(size);
    for (std::size_t i = 0; i < size; ++i) {
        payload[i] = static_cast<unsigned char>(i * 31 + seed);
    }
    return payload;
}

// The client builds each packet in the buffer the previous publish left:
// larger and smaller messages in turn put on the wire exactly what a client
// that never published before does.
TEST(PubSubClientImplTest, APublishPutsTheSameBytesOnTheWireWhateverWasPublishedBefore) {
    LogRecorder log;
    OpenClient used;
    unsigned short id = 1;
    for (const std::size_t size : {70000, 10, 0, 4096, 65536, 200, 1}) {
        const std::vector<unsigned char> payload = Pattern(size, id);
        OpenClient fresh;
        ASSERT_EQ(fresh.client.Publish(Params(), "t/p", payload, true, id), PubSubClientIf::ePubSubOk);
        ASSERT_EQ(used.client.Publish(Params(), "t/p", payload, true, id), PubSubClientIf::ePubSubOk);
        EXPECT_EQ(used.connection->Sent().back(), fresh.connection->Sent().back()) << size;
        ++id;
    }
}

// Publishes on several threads at once each get a buffer of their own: every
// packet carries its own payload whole.
TEST(PubSubClientImplTest, PublishesFromSeveralThreadsEachGoOutWhole) {
    LogRecorder log;
    OpenClient open;
    constexpr unsigned kThreads = 4;
    constexpr unsigned kEach = 50;
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t) {
        threads.emplace_back([&open, t] {
            for (unsigned i = 0; i < kEach; ++i) {
                const unsigned short id = static_cast<unsigned short>(1 + t * kEach + i);
                // Sizes that vary, so that a buffer left by another thread
                // is now larger, now smaller.
                const std::vector<unsigned char> payload = Pattern((i % 5) * 3000 + t, id);
                EXPECT_EQ(open.client.Publish(Params(), "t/p", payload, true, id), PubSubClientIf::ePubSubOk);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const auto sent = open.connection->Sent();
    ASSERT_EQ(sent.size(), 1 + kThreads * kEach);  // the CONNECT first
    const mqtt_protocol::MqttClientProtocol codec;
    std::vector<bool> seen(1 + kThreads * kEach, false);
    for (std::size_t n = 1; n < sent.size(); ++n) {
        long position = 0;
        const auto publish = std::dynamic_pointer_cast<mqtt_protocol::PublishReq>(codec.ParseData(sent[n], position));
        ASSERT_TRUE(publish) << n;
        EXPECT_EQ(static_cast<std::size_t>(position), sent[n].size()) << n;
        const unsigned id = publish->mPacketId;
        ASSERT_TRUE(id >= 1 && id <= kThreads * kEach && !seen[id]) << id;
        seen[id] = true;
        const unsigned t = (id - 1) / kEach;
        const unsigned i = (id - 1) % kEach;
        PubSubClientWireMsgParams params;
        std::vector<unsigned char> payload;
        ASSERT_TRUE(WireMessageHandler().GetPayloadAndParams(publish->mPayload, params, payload)) << id;
        EXPECT_EQ(payload, Pattern((i % 5) * 3000 + t, id)) << id;
        EXPECT_EQ(params.getPayloadSchemaName(), "schema.v1") << id;
    }
}

// A connection whose writes fail once it is cut, each reporting the loss on
// the writing thread before it returns, as the client socket does.
class CuttableConnection : public FakeConnection {
public:
    std::int64_t Send(const std::vector<unsigned char>& data) override {
        if (mCut.exchange(false)) {
            mReceiver->SocketError(ClientSocketDataReceivedIf::eSocketClosed, false);
            return -1;
        }
        return FakeConnection::Send(data);
    }
    std::atomic<bool> mCut{false};
};

// On the report of the loss, waits for a write of another thread.
class WaitingFront : public StatusRecorder {
public:
    explicit WaitingFront(std::function<void()> otherWrite) : mOtherWrite(std::move(otherWrite)) {}
    void StatusChanged(EStatus status) override {
        if (status != ePubSubSocketClosed) {
            return;
        }
        auto written = std::make_shared<std::promise<void>>();
        std::future<void> done = written->get_future();
        std::thread writer([this, written] {
            mOtherWrite();
            written->set_value();
        });
        const bool returned = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        std::lock_guard<std::mutex> lock(mMutex);
        mWriters.push_back(std::move(writer));
        mLossReports.push_back(returned);
        mChanged.notify_all();
    }
    // Whether the other write returned, one entry per report of the loss.
    std::vector<bool> WaitForLossReport() {
        std::vector<std::thread> writers;
        std::vector<bool> reports;
        {
            std::unique_lock<std::mutex> lock(mMutex);
            mChanged.wait_for(lock, std::chrono::seconds(30), [this] { return !mLossReports.empty(); });
            writers.swap(mWriters);
            reports = mLossReports;
        }
        // A write still held returns once the report has.
        for (auto& writer : writers) {
            writer.join();
        }
        return reports;
    }

private:
    const std::function<void()> mOtherWrite;
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<bool> mLossReports;
    std::vector<std::thread> mWriters;
};

// A write that fails reports the loss after it has let go of the send lock:
// the program's callback behind that report may wait for a write of another
// thread, whichever thread found the loss.
TEST(PubSubClientImplTest, TheLossAFailedWriteFindsIsReportedOnceOtherWritesCanGoOn) {
    struct Case {
        const char* name;
        std::chrono::milliseconds keepAliveTick;
        // Makes the client write on the thread the case names.
        std::function<void(PubSubClientImpl&, CuttableConnection&)> write;
    };
    const std::vector<Case> cases = {
        {"a publish on the program's thread", std::chrono::seconds(1),
         [](PubSubClientImpl& client, CuttableConnection&) {
             EXPECT_EQ(client.Publish(Params(), "t/p", Pattern(10, 1), true, 1), PubSubClientIf::ePubSubNotConnected);
         }},
        {"an acknowledgement on the reader thread", std::chrono::seconds(1),
         [](PubSubClientImpl&, CuttableConnection& connection) {
             std::thread([&connection] {
                 auto publish = Hex("32 07 00 03 74 2f 70 00 07");  // QoS 1, id 7, on t/p
                 connection.mReceiver->DataReceived(publish);
             }).join();
         }},
        {"a PINGREQ on the keep-alive thread", std::chrono::milliseconds(1),
         [](PubSubClientImpl&, CuttableConnection&) {}},
    };
    for (const Case& c : cases) {
        LogRecorder log;
        auto connection = std::make_shared<CuttableConnection>();
        PubSubClientImpl* client = nullptr;
        WaitingFront front([&] { (void)client->Send(Hex("c0 00")); });
        PubSubClientImpl owned("", &front, connection, "token", c.keepAliveTick);
        client = &owned;
        ASSERT_EQ(owned.StartConnecting(), PubSubClientIf::eStartConnecting) << c.name;
        auto connAck = Hex("20 02 00 00");
        connection->mReceiver->DataReceived(connAck);
        connection->mCut = true;
        c.write(owned, *connection);
        EXPECT_EQ(front.WaitForLossReport(), std::vector<bool>{true}) << c.name;
        EXPECT_EQ(connection->Sent().back(), Hex("c0 00")) << c.name;
    }
}

}  // namespace
}  // namespace pubsub_client
}  // namespace corvane
