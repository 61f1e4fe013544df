/*
 * Checks the parts of the token client that need no daemon: the bytes of a request, the
 * translation of a status into a result, and the limit on the name's length. The connector used
 * here counts the attempts and fails each one, so a refusal before connecting can be told from a
 * failure to connect.
 */
#include "wenra/WenraClientImpl.h"

#include "wenra/WenraClientImplCommon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace wenra {
namespace {

using Bytes = std::vector<unsigned char>;

// Counts how often a connection was asked for and never gives one.
class CountingConnector : public zoltry_socket::StreamClientConnectorIf {
public:
    std::shared_ptr<zoltry_socket::StreamCommunicatorIf> EstablishConnection() override {
        ++calls;
        return nullptr;
    }
    std::atomic<int> calls{0};
};

TEST(WenraRequestTest, RequestIsTypeNameLengthNameAndThreeBigEndianValues) {
    // Composing a message uses neither the connector nor the callback, so both may be null.
    const WenraClientImpl client(nullptr, nullptr);
    EXPECT_EQ(client.ComposeMessage(2, "", -1, -1, -1),
              Bytes({0x02, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    // Each value takes four bytes, high byte first, and -2 in two's complement is FF FF FF FE.
    EXPECT_EQ(client.ComposeMessage(2, "app", 1, -2, 0x01020304),
              Bytes({0x02, 0x03, 'a', 'p', 'p', 0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFE, 0x01, 0x02, 0x03,
                     0x04}));
    const Bytes longest = client.ComposeMessage(2, std::string(255, 'n'), 0, 0, 0);
    ASSERT_EQ(longest.size(), 269U);
    EXPECT_EQ(longest[1], 0xFF);
}

TEST(WenraStatusTest, DaemonStatusesMapToResults) {
    const WenraClientImplCommon common;
    // The position in the table is the daemon's status, so the order matters: the entries cover 0
    // to 7, and 8 to 255 must give kWenraInvalidResponse.
    const std::vector<WenraClientStatus> table = {kWenraTokenIssued,    kWenraRefusedStatus1,
                                                  kWenraRefusedStatus2, kWenraRefusedStatus3,
                                                  kWenraRefusedStatus4, kWenraAlreadyHeld,
                                                  kWenraCommunicationFailure, kWenraCommunicationFailure};
    for (unsigned int status = 0; status <= 255; ++status) {
        const WenraClientStatus expected = status < table.size() ? table[status] : kWenraInvalidResponse;
        EXPECT_EQ(common.MapStatusResp(static_cast<WenraRespStatus>(status)), expected) << "status " << status;
    }
}

TEST(WenraIssueTest, NameOfMoreThan255BytesIsRefusedWithoutConnecting) {
    const auto connector = std::make_shared<CountingConnector>();
    WenraClientImpl client(connector, nullptr);
    std::string token = "unchanged";
    EXPECT_EQ(client.IssueToken(std::string(256, 'n'), ZoltryIdAlias{}, token), kWenraNameTooLong);
    EXPECT_EQ(connector->calls.load(), 0);
    // 255 is the largest length that fits the one length byte, so this name passes the check and
    // the call fails at the connector instead.
    EXPECT_EQ(client.IssueToken(std::string(255, 'n'), ZoltryIdAlias{}, token), kWenraCommunicationFailure);
    EXPECT_EQ(connector->calls.load(), 1);
    EXPECT_EQ(token, "unchanged");
}

}  // namespace
}  // namespace wenra
