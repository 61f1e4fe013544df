#include "corvane/pubsub_client/PubSubClientImpl.h"

#include "PubSubTestSupport.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace corvane {
namespace pubsub_client {
namespace {

using pubsub_testing::Hex;
using pubsub_testing::LogRecorder;

// A connection that always opens and takes every block; the test plays the
// reader thread through the receiver it is handed.
class FakeConnection : public ClientSocketIf {
public:
    EConnectionStatus Connect(const std::string&, int) override { return eOk; }
    EConnectionStatus Connect(const std::string&) override { return eOk; }
    void StartReceiver(ClientSocketDataReceivedIf* receiver) override { mReceiver = receiver; }
    std::int64_t Send(const std::vector<unsigned char>& data) override {
        return static_cast<std::int64_t>(data.size());
    }
    void CloseConnection() override {}

    ClientSocketDataReceivedIf* mReceiver = nullptr;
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
TEST(PubSubClientImplTest, TheEndOfAConnectionIsReportedUnlessItsSessionWasRefused) {
    struct Case {
        const char* name;
        const char* answer;  // the daemon's bytes before the connection ends, hex
        std::vector<int> reported;
    };
    const std::vector<Case> cases = {
        {"session open", "20 02 00 00", {PubSubClientResultIf::ePubSubConnected, PubSubClientResultIf::ePubSubSocketClosed}},
        {"no answer yet", "", {PubSubClientResultIf::ePubSubSocketClosed}},
        {"not authorized", "20 02 00 05", {PubSubClientResultIf::ePubSubNotAuthorized}},
        {"identifier rejected", "20 02 00 02", {PubSubClientResultIf::ePubSubIdentifierRejected}},
        {"connect failed", "20 02 00 03", {PubSubClientResultIf::ePubSubConnectFailed}},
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
        }
    }
}

}  // namespace
}  // namespace pubsub_client
}  // namespace corvane
