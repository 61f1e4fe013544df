// The web-interface controller sets the whole web interface up and takes it
// down again, against the registry simulator on its fixed address: handlers
// and authenticator in the service locator, services registered and served
// on the loopback address, and a set-up that fails half-way undone. The
// cache controller's parts are test doubles.

#include "SVNDOrnalController.h"

#include "CacheControllerMocks.h"
#include "support/CoreTestSupport.h"

#include "Global/ServiceLocator.h"
#include "OEMInterface/OEMDispatcher.h"
#include "lumo_test/SimProcess.h"
#include "sarvind/OrnalTaskQueue.h"
#include "sarvind/SVNDSubscribeTrigger.h"

#include <Poco/JSON/Parser.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace sarvind {
namespace {

using namespace std::chrono_literals;
using ::testing::NiceMock;
using ::testing::Return;

// A notifier to satisfy the constructor. It reports each notification as not delivered.
class NoNotifier : public OrnalCacheNotifierIf {
public:
    bool NotifyElementUpdate(const std::string&, const std::string&, const std::string&) override { return false; }
    bool NotifyElementDelete(const std::string&, const std::string&, const std::string&) override { return false; }
    bool NotifyResourceUpdate(const std::string&, const std::string&) override { return false; }
};

class SVNDOrnalControllerE2ETest : public sarvind_test::LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        // Started before any controller exists, because set-up registers the services there.
        mRegistry = lumo_test::SimProcess::StartSim("service_registry.py", {}, "/tmp/registry.ctl");
        ASSERT_TRUE(mRegistry);
        mConfig.svndZephPrefix = "SVND_ZEPH.";
        mConfig.veskarOnlineFqn = "vsk.0042";
        // The port the HTTP request in the first test goes to.
        mConfig.sarvindPort = 29777;
        mConfig.factoryResetPort = 29778;
        mConfig.refreshTokenMgmtPort = 29779;
        mConfig.tokenExpiryHorizon = 300;
        mConfig.deleteRequestLimit = 3;
    }

    // The controller goes first, while the registry is still running, so that whatever its
    // destructor has to take back can still reach it.
    void TearDown() override {
        mController.reset();
        mRegistry.reset();
        LoggedTest::TearDown();
    }

    void Create() {
        // The controller calls this to obtain the cache controller's parts. Both arguments, the
        // notifier and the number, are ignored, since the doubles need neither.
        auto parts = [this](std::shared_ptr<OrnalCacheNotifierIf>, std::uint16_t) {
            CacheController::Parts result;
            result.tokenCache = TokenCacheIf::Create(300);
            result.tokenHandler = std::make_shared<NiceMock<MockTokenHandler>>();
            result.refreshTokenMgmtCache = std::make_shared<NiceMock<MockRtmCache>>();
            auto reset = std::make_shared<NiceMock<MockFactoryReset>>();
            // A plain pointer, so tests can set expectations on a mock that the controller owns
            // from here on. It is valid only as long as the controller lives.
            mFactoryReset = reset.get();
            result.factoryResetCache = reset;
            result.taskQueue = std::make_unique<OrnalTaskQueue>();
            return result;
        };
        // The tests use mFactoryReset right after Create, so they rely on the constructor having
        // called parts before it returns.
        mController = std::make_unique<SVNDOrnalController>(mFetcher, mStorage, mConfig,
                                                            std::make_shared<NoNotifier>(), parts);
    }

    // Asks the simulator afresh on each call. Poco throws if the reply is not JSON or has no
    // "entries", which fails the test instead of passing for a count of zero.
    size_t RegistryEntries() {
        Poco::JSON::Parser parser;
        return parser.parse(mRegistry->Control().Ok(R"({"cmd": "status"})"))
            .extract<Poco::JSON::Object::Ptr>()
            ->getValue<size_t>("entries");
    }

    template <class T>
    static bool Registered() {
        return ApplicationServices::getLocator()->contains(&typeid(T));
    }

    std::unique_ptr<lumo_test::SimProcess> mRegistry;
    NiceMock<MockFetcher> mFetcher;
    NiceMock<MockStorage> mStorage;
    OrnalControllerConfig mConfig;
    MockFactoryReset* mFactoryReset = nullptr;
    std::unique_ptr<SVNDOrnalController> mController;
};

TEST_F(SVNDOrnalControllerE2ETest, SetupServesTheServicesAndStopTakesEverythingDown) {
    Create();
    // These two are registered by the constructor, before SetupService, and go only with the
    // controller itself, as the end of the test shows.
    EXPECT_TRUE(Registered<OEMInterface::OEMDispatcher>());
    EXPECT_TRUE(Registered<ketral::SVNDServiceBootstrap>());
    // Expectations must be in place before the call they watch, and SetupService is what makes it.
    EXPECT_CALL(*mFactoryReset, InitFactoryResetData()).Times(1);
    ASSERT_TRUE(mController->SetupService());
    EXPECT_TRUE(Registered<SVNDAuthenticatorIf>());
    EXPECT_TRUE(Registered<SVNDRequestHandler>());
    EXPECT_TRUE(Registered<SVNDFactoryResetHandler>());
    EXPECT_TRUE(Registered<RefreshTokenMgmtHandler>());
    EXPECT_TRUE(Registered<SVNDSubscribeTrigger>());
    EXPECT_EQ(RegistryEntries(), 3u);

    // A request without "X-SWID" reaches the token handler through the
    // authenticator, which cannot name the client.
    const std::string answer = lumo_test::RunCommand(
        "curl -s -m 20 -w ' %{http_code}' 'http://[::1]:29777/tokenmanagement/accessTokens?name=oid.a'");
    // The -w option makes curl append a space and the status code to the body, so " 400" is looked
    // for and not a bare number that the body might contain.
    EXPECT_NE(answer.find(" 400"), std::string::npos) << answer;

    EXPECT_TRUE(mController->StopService());
    EXPECT_FALSE(Registered<SVNDAuthenticatorIf>());
    EXPECT_FALSE(Registered<SVNDRequestHandler>());
    EXPECT_FALSE(Registered<SVNDSubscribeTrigger>());
    // Stopping has to take the services out of the registry too, not just close them, or clients
    // would still find them there.
    EXPECT_EQ(RegistryEntries(), 0u);
    mController.reset();
    EXPECT_FALSE(Registered<OEMInterface::OEMDispatcher>());
    EXPECT_FALSE(Registered<ketral::SVNDServiceBootstrap>());
}

TEST_F(SVNDOrnalControllerE2ETest, HandlerRegistrationFailureUndoesTheSetup) {
    Create();
    // Takes the place of the factory reset handler beforehand, so the controller's own
    // registration of that type fails after other handlers are already in.
    ASSERT_TRUE(ApplicationServices::getLocator()->insert(
        &typeid(SVNDFactoryResetHandler), Poco::Any(Poco::SharedPtr<SVNDFactoryResetHandler>(new SVNDFactoryResetHandler()))));
    // The reset data must not be initialised by a set-up that does not get past its handlers.
    EXPECT_CALL(*mFactoryReset, InitFactoryResetData()).Times(0);
    EXPECT_FALSE(mController->SetupService());
    EXPECT_TRUE(Logged(ara::log::LogLevel::kError, "Failed to register SVNDFactoryResetHandler"));
    EXPECT_FALSE(Registered<SVNDAuthenticatorIf>());
    EXPECT_FALSE(Registered<SVNDRequestHandler>());
    // The undoing goes by type, so it also removes the handler this test put in.
    EXPECT_FALSE(Registered<SVNDFactoryResetHandler>());
    EXPECT_FALSE(Registered<SVNDSubscribeTrigger>());
    EXPECT_EQ(RegistryEntries(), 0u);
    // Stopping what did not start is harmless.
    EXPECT_TRUE(mController->StopService());
}

}  // namespace
}  // namespace sarvind
