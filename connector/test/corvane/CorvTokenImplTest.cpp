/*
 * Checks the parts of the token client that need no daemon: the mapping of daemon statuses to
 * result codes, and the requests CorvTokenImpl refuses before anything is sent. The refusals are
 * made through the blocking, the callback and the rejection calls, with a callback object that
 * fails the test if it is ever called.
 */
#include "corvane/CorvTokenImpl.h"

#include "corvane/CorvTokenStatusMapper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

class NeverCalled : public CorvTokenCallbackIf, public CorvPersonalizedTokenCallbackIf {
public:
    void CorvToken(CorvTokenResult&) override { ADD_FAILURE() << "token callback"; }
    void CorvPersonalizedToken(PersonalizedTokenResult&) override { ADD_FAILURE() << "personalized callback"; }
};

TEST(CorvTokenStatusMapperTest, DaemonStatusesMapToTheResultCodesOfBothRecords) {
    // Daemon status 1 to 14; every other value is a failure (6).
    const std::vector<std::uint32_t> token = {1, 6, 8, 8, 9, 8, 6, 6, 8, 6, 2, 3, 4, 5};
    const std::vector<std::uint32_t> personalized = {1, 6, 7, 7, 8, 7, 6, 9, 7, 6, 2, 3, 4, 5};
    // The counter is wider than the status, because an 8-bit one would wrap from 255 to 0 and the
    // loop would not end.
    for (unsigned int status = 0; status <= 255; ++status) {
        const bool known = status >= 1 && status <= 14;
        const auto daemon = static_cast<std::uint8_t>(status);
        // The tables start at status 1, hence the minus one: status 5 reads element 4, which is 9
        // for a token and 8 for a personalized one. Status 0 and 15 to 255 skip the tables and
        // expect 6.
        EXPECT_EQ(CorvTokenStatusMapper::MapTokenStatus(daemon), known ? token[status - 1] : 6U) << status;
        EXPECT_EQ(CorvTokenStatusMapper::MapPersonalizedTokenStatus(daemon), known ? personalized[status - 1] : 6U)
            << status;
    }
}

TEST(CorvTokenImplTest, ClientWithoutSessionIdentityTokenRefusesEverything) {
    NeverCalled callback;
    CorvTokenImpl client("");
    std::string token = "t";
    const CorvTokenResult result = client.GetToken("x");
    EXPECT_EQ(result.status, token_status::kFailed);
    // A request refused locally does not echo its oid, so the result holds a status and empty
    // texts.
    EXPECT_EQ(result.operationTypeId, "");
    EXPECT_EQ(result.token, "");
    const PersonalizedTokenResult personalized = client.GetPersonalizedToken("x", "user");
    EXPECT_EQ(personalized.status, personalized_token_status::kFailed);
    EXPECT_EQ(personalized.operationTypeId, "");
    EXPECT_EQ(personalized.ssoId, "");
    EXPECT_FALSE(client.GetToken("x", &callback));
    EXPECT_FALSE(client.GetPersonalizedToken("x", "user", &callback));
    EXPECT_FALSE(client.RejectToken("x", token));
    EXPECT_FALSE(client.RejectPersonalizedToken("x", "user", token));
    client.UpdateWenk("0123456789abcdefghijklmn");  // does not enable it
    EXPECT_FALSE(client.GetToken("x", &callback));
    EXPECT_FALSE(client.IsAuthenticated());
}

TEST(CorvTokenImplTest, OidOfMoreThan255BytesIsRefusedBeforeAnythingStarts) {
    NeverCalled callback;
    CorvTokenImpl client("0123456789abcdefghijklmn");
    // One byte more than the one-byte length field of the protocol can express.
    const std::string oid(256, 'o');
    std::string token = "t";
    const CorvTokenResult result = client.GetToken(oid);
    EXPECT_EQ(result.status, token_status::kFailed);
    EXPECT_EQ(result.operationTypeId, "");
    EXPECT_EQ(client.GetPersonalizedToken(oid, "user").status, personalized_token_status::kFailed);
    EXPECT_FALSE(client.GetToken(oid, &callback));
    EXPECT_FALSE(client.GetPersonalizedToken(oid, "user", &callback));
    // The token itself is short enough here, so the oid alone causes the refusal.
    EXPECT_FALSE(client.RejectToken(oid, token));
    EXPECT_FALSE(client.RejectPersonalizedToken(oid, "user", token));
    EXPECT_FALSE(client.IsAuthenticated());  // no thread was started
}

}  // namespace
}  // namespace corvane
