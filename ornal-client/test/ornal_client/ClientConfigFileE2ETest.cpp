// The system's client configuration file at its fixed path, read by a
// process in its own mount namespace (the sandbox), so the test owns it.

#include "HollenTestSupport.h"
#include "ornal_client/ConfigurationManager.h"

#include <gtest/gtest.h>

namespace ornal_client_test {
namespace {

using ara::log::LogLevel;
using ornal_client::ConfigurationManager;

class ClientConfigFileE2ETest : public LoggedTest {};

TEST_F(ClientConfigFileE2ETest, TheSystemsFileIsReadFromItsFixedPath) {
    ASSERT_TRUE(lumo_test::InSandbox());
    EXPECT_EQ(ConfigurationManager::CLIENT_CONFIG_FILE, "/var/run/lumo/config/ornal-client/ClientConfig.json");
    WriteFile(ConfigurationManager::CLIENT_CONFIG_FILE,
              R"({"serviceRegistrySettings": {"mode": "static"},
                  "services": {"ClampControl": {"serverBaseUri": "http://127.0.0.1:8100"}}})");
    ConfigurationManager config(ConfigurationManager::CLIENT_CONFIG_FILE);
    config.load();
    EXPECT_TRUE(Logged(LogLevel::kInfo, "Found config file: /var/run/lumo/config/ornal-client/ClientConfig.json - try to load it"));
    EXPECT_EQ(config.getServerBaseUri("ClampControl"), "http://127.0.0.1:8100");
}

}  // namespace
}  // namespace ornal_client_test
