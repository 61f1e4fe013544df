// A client's access object made over its services bundle: it keeps the
// bundle and is not started.

#include "ornal_client/ClientServiceUtils.h"
#include "tolm/TolmClient.h"

#include <gtest/gtest.h>

namespace ornal_client_test {
namespace {

class Access : public tolm::TolmClient {
public:
    explicit Access(std::shared_ptr<tolm::TolmClientServices> services) : tolm::TolmClient(std::move(services)) {}
    void start() override { started = true; }
    bool started = false;
};

TEST(CreateClientTest, TheAccessObjectKeepsItsBundleAndIsNotStarted) {
    auto services = std::make_shared<tolm::TolmClientServices>(
        "Test client", nullptr, nullptr, nullptr, std::make_shared<const tolm::TolmClientServices::ClientSettings>(),
        nullptr);
    auto access = ornal_client::CreateClient<Access>(services);
    ASSERT_NE(access, nullptr);
    EXPECT_EQ(access->getClientServices(), services);
    EXPECT_FALSE(access->started);
    EXPECT_EQ(services.use_count(), 2);
}

}  // namespace
}  // namespace ornal_client_test
