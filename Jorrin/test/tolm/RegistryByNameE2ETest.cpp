// The registry client with a registry reached by a name: a name that only
// the test's own sandbox resolves (to the loopback simulator), neither
// loopback text, nor an address, nor an origin of a static configuration.
// The registry's own host is one the registry may send the client to.

#include "tolm/ServiceRegistryClient.h"

#include "RegistryTestSupport.h"
#include "SandboxHosts.h"

namespace tolm {
namespace test {
namespace {

using L = tolmutil::ILogger::LogLevel;

const std::string kRegistryName = "tolm-registry.test";

class RegistryByNameE2ETest : public RegistryClientTest {
protected:
    void SetUp() override {
        RegistryClientTest::SetUp();
        ASSERT_TRUE(AddSandboxHostName(kRegistryName));
    }
    std::string byName(int port) const { return "http://" + kRegistryName + ":" + std::to_string(port); }
};

TEST_F(RegistryByNameE2ETest, AnEntryUriAndARedirectToTheRegistrysOwnHostNameAreTaken) {
    const std::string there = byName(service.port());
    services(R"([{"id": "1", "name": "byuri", "uri": ")" + there + R"(/base/byuri/", "port": 1},
                {"id": "2", "name": "byredirect", "uri": "/byredirect/", "port": 2},
                {"id": "3", "name": "elsewhere", "uri": "/elsewhere/", "port": 3}])");
    registry.ok(R"({"cmd": "resolve", "name": "byredirect", "status": 307, "location": ")" + there +
                R"(/moved/byredirect/"})");
    registry.ok(R"({"cmd": "resolve", "name": "elsewhere", "status": 307, "location": "http://other.test:80/e/"})");
    start(byName(registry.port()));
    ASSERT_TRUE(updates.waitFor(1));
    // Every entry carries the registry's host as its name.
    EXPECT_EQ(list(0)->findService("byredirect")->getHost().getValue(), kRegistryName);
    registry.clearLogs();

    auto viaUri = list(0)->findService("byuri");
    onExecutor([&] { client->resolveService(*viaUri, false, true); });
    EXPECT_TRUE(viaUri->isResolved());
    EXPECT_EQ(viaUri->getHost().getValue(), kRegistryName);
    EXPECT_EQ(viaUri->getPort().getValue(), service.port());
    EXPECT_EQ(viaUri->getPath().getValue(), "/base/");
    // Taken from the entry itself: the registry was not asked.
    EXPECT_TRUE(registry.requests().empty());

    auto redirected = list(0)->findService("byredirect");
    onExecutor([&] { client->resolveService(*redirected, false, false); });
    EXPECT_TRUE(redirected->isResolved());
    EXPECT_EQ(redirected->getHost().getValue(), kRegistryName);
    EXPECT_EQ(redirected->getPort().getValue(), service.port());
    EXPECT_EQ(redirected->getPath().getValue(), "/moved/");

    // Another name is still foreign.
    auto elsewhere = list(0)->findService("elsewhere");
    onExecutor([&] { client->resolveService(*elsewhere, false, false); });
    EXPECT_FALSE(elsewhere->isResolved());
    EXPECT_TRUE(logs->has(L::Warning, "refusing redirect to foreign host=other.test"));
    EXPECT_FALSE(logs->has(L::Warning, "foreign host=" + kRegistryName));
}

}  // namespace
}  // namespace test
}  // namespace tolm
