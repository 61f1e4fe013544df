// The process's Tolm client infrastructure built from the system's client
// configuration file (in the sandbox's own mount namespace): the modes it
// reads, one instance per process, the shared objects of each client's
// bundle, a service found in static and in dynamic mode through the Tolm
// server simulator, and the tear-down at the last user's Stop followed by a
// rebuild.

#include "HollenTestSupport.h"
#include "TolmDataObjects_TOLM/Clampcontrol.h"
#include "ornal_client/ClientServiceUtils.h"
#include "ornal_client/ConfigurationManager.h"
#include "tolm/IServiceRegistry.h"
#include "tolm/SandboxHosts.h"
#include "tolm/TolmSim.h"
#include "tolmutil/KeyedTaskExecutor.h"

#include <Poco/String.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace ornal_client_test {
namespace {

using ara::log::LogLevel;
using ornal_client::ClientServiceBase;
using ornal_client::ClientServiceUtils;
using ornal_client::ConfigurationManager;
using tolmobjects_TOLM::ClampcontrolService;

const std::string kConfig = ConfigurationManager::CLIENT_CONFIG_FILE;

// Records the service handles a listener receives.
class ServiceWaiter {
public:
    tolm::ServiceListener<ClampcontrolService> Listener() {
        tolm::ServiceListener<ClampcontrolService> listener;
        listener.serviceAvailable = [this](std::shared_ptr<ClampcontrolService> service) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_service = std::move(service);
            m_changed.notify_all();
        };
        listener.serviceUnavailable = [] {};
        listener.error = [](std::exception) {};
        return listener;
    }
    std::shared_ptr<ClampcontrolService> Wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return m_service != nullptr; });
        return m_service;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::shared_ptr<ClampcontrolService> m_service;
};

class ClientBootstrapE2ETest : public LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        ASSERT_TRUE(lumo_test::InSandbox());
    }
    // Builds the base from kConfig, holding text, and takes it down again
    // (the only user) when the test ends.
    std::shared_ptr<ClientServiceBase> Build(const std::string& text) {
        WriteFile(kConfig, text);
        auto base = ClientServiceUtils::CreateClientServiceBase(kConfig);
        m_bases.push_back(base);
        return base;
    }
    void TearDown() override {
        for (auto& base : m_bases) {
            base->Stop();
        }
        LoggedTest::TearDown();
    }

    std::vector<std::shared_ptr<ClientServiceBase>> m_bases;
};

TEST_F(ClientBootstrapE2ETest, RegistryModeFollowsTheModeTextExactly) {
    struct Case {
        const char* config;
        int mode;
        const char* httpUri;
    };
    const std::vector<Case> cases = {
        {"{}", 0, "http://[::1]:80"},
        {R"({"serviceRegistrySettings": {"mode": "static", "httpUri": "http://127.0.0.1:1"}})", 0, "http://127.0.0.1:1"},
        {R"({"serviceRegistrySettings": {"mode": "staticBeforeDynamic", "httpUri": "http://127.0.0.1:1"}})", 2, ""},
        {R"({"serviceRegistrySettings": {"mode": "Dynamic", "httpUri": "http://127.0.0.1:1"}})", 1, ""},
        {R"({"serviceRegistrySettings": {"mode": "", "httpUri": "http://127.0.0.1:1"}})", 1, ""},
        {R"({"serviceRegistrySettings": {"mode": "dynamic", "httpUri": "http://127.0.0.1:1"}})", 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        WriteFile(kConfig, c.config);
        auto base = ClientServiceUtils::CreateClientServiceBase(kConfig);
        EXPECT_TRUE(base->isInitialised());
        EXPECT_EQ(base->getRegistryMode(), c.mode);
        if (*c.httpUri != 0) {
            EXPECT_EQ(base->getConfiguration()->getRegistrySettings().httpUri, c.httpUri);
        }
        base->Stop();
        EXPECT_FALSE(base->isInitialised());
    }
    // Without a file: static mode, the default registry URI.
    ::unlink(kConfig.c_str());
    auto base = ClientServiceUtils::CreateClientServiceBase(kConfig);
    m_bases.push_back(base);
    EXPECT_EQ(base->getRegistryMode(), 0);
    EXPECT_TRUE(Logged(LogLevel::kError, "Config file does not exist: " + kConfig));
}

TEST_F(ClientBootstrapE2ETest, OneInstancePerProcessWhateverPathLaterCallsName) {
    auto first = Build("{}");
    ClearLog();
    auto second = ClientServiceUtils::CreateClientServiceBase("/var/run/lumo/config/ornal-client/Other.json");
    m_bases.push_back(second);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, ClientServiceBase::getInstance());
    EXPECT_EQ(CountContaining("Other.json"), 0);
    EXPECT_EQ(first->getUsers(), 2);
    EXPECT_EQ(lumo_test::ThreadsNamed("tolmExecutor"), 1);
    // One request executor: its few workers, one per server at a time.
    EXPECT_EQ(lumo_test::ThreadsNamed("httpExecutor"), static_cast<int>(tolmutil::KeyedTaskExecutor::DEFAULT_WORKERS));
}

TEST_F(ClientBootstrapE2ETest, ClientBundlesShareTheBasesObjects) {
    auto base = Build("{}");
    auto a = ClientServiceUtils::CreateClientServices(*base, "ClampControl", "ClampControl client");
    auto b = ClientServiceUtils::CreateClientServices(*base, "Immobilizer", "Immobilizer client started");
    EXPECT_NE(a, b);
    EXPECT_EQ(a->getServiceRegistry(), base->getServiceRegistry());
    EXPECT_EQ(a->getServiceRegistry(), b->getServiceRegistry());
    EXPECT_EQ(a->getElementRegistry(), b->getElementRegistry());
    EXPECT_TRUE(a->getClientSettings()->empty());
    EXPECT_EQ(a->getValueDictionary(), nullptr);
}

TEST_F(ClientBootstrapE2ETest, StaticModeFindsTheConfiguredService) {
    tolm::test::TolmSim sim;
    auto base = Build(R"({"serviceRegistrySettings": {"mode": "static"},
        "services": {"ClampControl": {"serverBaseUri": ")" + sim.baseUri() + R"(", "serverBasePathHTTP": "/"}}})");
    ServiceWaiter waiter;
    base->getServiceRegistry()->registerServiceListener<ClampcontrolService>(waiter.Listener());
    auto service = waiter.Wait();
    ASSERT_NE(service, nullptr);
    EXPECT_TRUE(Logged(LogLevel::kInfo, "Found config file: " + kConfig + " - try to load it"));
    // The Tolm libraries log through the facade, facility first.
    EXPECT_GT(CountContaining("Jorrin: "), 0);
    EXPECT_GT(CountContaining("***TolmExecutor: "), 0);
}

TEST_F(ClientBootstrapE2ETest, DynamicModeFindsTheServiceThroughTheRegistry) {
    tolm::test::TolmSim sim;
    sim.ok(R"({"cmd": "services", "entries": [{"id": "cc", "name": "ClampControl", "uri": "/ClampControl", "port": )" +
           std::to_string(sim.port()) + "}]}");
    auto base = Build(R"({"serviceRegistrySettings": {"mode": "dynamic", "httpUri": ")" + sim.baseUri() + R"("}})");
    EXPECT_EQ(base->getRegistryMode(), 1);
    ServiceWaiter waiter;
    base->getServiceRegistry()->registerServiceListener<ClampcontrolService>(waiter.Listener());
    EXPECT_NE(waiter.Wait(), nullptr);
}

// The configuration file's origins are hosts the registry may send the
// client to, names included: in static-before-dynamic mode a service found
// through the registry and redirected to a host that only the file names
// (here a name of the sandbox's own) is followed there.
TEST_F(ClientBootstrapE2ETest, ARedirectToAHostOfTheConfigurationFileIsFollowed) {
    ASSERT_TRUE(tolm::test::AddSandboxHostName("head-unit.test"));
    tolm::test::TolmSim registry;
    tolm::test::TolmSim service;
    const std::string origin = "http://head-unit.test:" + std::to_string(service.port());
    registry.ok(R"({"cmd": "services", "entries": [{"id": "cc", "name": "ClampControl", "uri": "/ClampControl/", )"
                R"("port": )" + std::to_string(registry.port()) + "}]}");
    registry.ok(R"({"cmd": "resolve", "name": "ClampControl", "status": 307, "location": ")" + origin +
                R"(/ClampControl/"})");
    auto base = Build(R"({"serviceRegistrySettings": {"mode": "staticBeforeDynamic", "httpUri": ")" +
                      registry.baseUri() + R"("}, "services": {"Immobilizer": {"serverBaseUri": ")" + origin +
                      R"("}}})");
    ServiceWaiter waiter;
    base->getServiceRegistry()->registerServiceListener<ClampcontrolService>(waiter.Listener());
    EXPECT_NE(waiter.Wait(), nullptr);
    EXPECT_EQ(CountContaining("refusing redirect"), 0);
    // The service's connection went to the service's own server, by name.
    auto upgrade = tolm::test::TolmSim::parse(service.ok(
        R"({"cmd": "wait", "log": "requests", "match": {"upgrade": true}, "count": 1, "timeout_ms": 20000})"));
    ASSERT_EQ(upgrade->getArray("records")->size(), 1u);
    bool byName = false;
    auto headers = upgrade->getArray("records")->getObject(0)->getArray("headers");
    for (size_t i = 0; i < headers->size(); ++i) {
        auto header = headers->getArray(static_cast<unsigned>(i));
        byName = byName || (Poco::icompare(header->getElement<std::string>(0), "Host") == 0 &&
                            header->getElement<std::string>(1) == "head-unit.test:" + std::to_string(service.port()));
    }
    EXPECT_TRUE(byName);
}

TEST_F(ClientBootstrapE2ETest, TheLastUsersStopTearsDownAndTheNextUseRebuilds) {
    tolm::test::TolmSim sim;
    const std::string config = R"({"services": {"ClampControl": {"serverBaseUri": ")" + sim.baseUri() + R"("}}})";
    WriteFile(kConfig, config);
    auto first = ClientServiceUtils::CreateClientServiceBase(kConfig);
    auto second = ClientServiceUtils::CreateClientServiceBase(kConfig);
    const auto executor = first->getTolmExecutor();
    first->Stop();
    // One user left: everything still runs.
    EXPECT_TRUE(first->isInitialised());
    EXPECT_EQ(lumo_test::ThreadsNamed("tolmExecutor"), 1);
    second->Stop();
    EXPECT_FALSE(first->isInitialised());
    EXPECT_TRUE(lumo_test::WaitFor([] { return lumo_test::ThreadsNamed("tolmExecutor") == 0; }, std::chrono::seconds(20)));
    // A later client gets working objects again.
    auto third = Build(config);
    EXPECT_TRUE(third->isInitialised());
    EXPECT_NE(third->getTolmExecutor(), executor);
    ServiceWaiter waiter;
    third->getServiceRegistry()->registerServiceListener<ClampcontrolService>(waiter.Listener());
    EXPECT_NE(waiter.Wait(), nullptr);
}

}  // namespace
}  // namespace ornal_client_test
