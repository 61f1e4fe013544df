// The cache controller with the service's own parts on the real message
// worker and data cache: from the OID/scope list and the user lists to the
// served elements, token results, and a factory reset. The backend fetcher
// and the secure storage are recording stand-ins.

#include "sarvind/CacheController.h"

#include "sarvind/OrnalTaskQueue.h"
#include "sarvind/SVNDServiceNames.h"

#include "DataCacheTestSupport.h"

#include "Global/ServiceLocator.h"
#include "OEMInterface/OEMDispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sarvind {
namespace {

using sarvind_test::Notification;

const std::string kUserA = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
const std::string kToken = "eyJhbGciOiJSUzI1NiJ9.c2VjcmV0.sig";
const std::string kRefreshToken = "rt-0123456789abcdef";

// Records what the controller asks of the backend; every request is taken.
class RecordingFetcher : public TokenFetcherIf {
public:
    RequestResult HandleBackendRequestList(const std::vector<std::string>& scopes) override {
        std::lock_guard<std::mutex> lock(mMutex);
        vehicleRequests.push_back(scopes);
        return RequestResult();
    }
    RequestResult HandleBackendRequestList(const std::vector<std::string>& scopes, const std::string&,
                                           const std::string&) override {
        std::lock_guard<std::mutex> lock(mMutex);
        userRequests.push_back(scopes);
        return RequestResult();
    }
    RequestResult HandleBackendRequest(const std::string&, const std::string&) override { return RequestResult(); }
    void DisconnectForFactoryReset() override { ++disconnects; }
    void ReconnectAfterFactoryReset() override { ++reconnects; }
    void PrepareForShutdown() override {}
    void ReturnToRunning() override {}

    std::mutex mMutex;
    std::vector<std::vector<std::string>> vehicleRequests;
    std::vector<std::vector<std::string>> userRequests;
    int disconnects = 0;
    int reconnects = 0;
};

class CacheControllerServiceTest : public sarvind_test::DataCacheTest {
protected:
    void SetUp() override {
        DataCacheTest::SetUp();
        ServiceLocator* locator = ApplicationServices::getLocator();
        ASSERT_TRUE(locator->insert(&typeid(OEMInterface::OEMDispatcher), Poco::Any(mDispatcher)));
        ASSERT_TRUE(locator->insert(&typeid(ketral::SVNDServiceDataHandler), Poco::Any(mWorkerOwner)));
        mWorkerOwner->notifyStartup();
        CacheControllerConfig config;
        mController = std::make_shared<CacheController>(mNotifier, mFetcher, mStorage, config);
        mController->Start();
    }

    void TearDown() override {
        mController->Stop();
        mWorkerOwner->notifyShutDown();
        mController.reset();
        ServiceLocator* locator = ApplicationServices::getLocator();
        while (locator->erase(&typeid(ketral::SVNDServiceDataHandler))) {
        }
        while (locator->erase(&typeid(OEMInterface::OEMDispatcher))) {
        }
        EXPECT_EQ(CountContaining(kToken), 0);
        EXPECT_EQ(CountContaining(kRefreshToken), 0);
        DataCacheTest::TearDown();
    }

    // Runs on the worker after everything queued before it.
    void OnWorker(const std::function<void()>& work) {
        std::promise<void> done;
        ASSERT_TRUE(mTasks.Push([&] {
            work();
            done.set_value();
        }));
        ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }

    void OidList(std::vector<oid_scope::OidScope> list) { mController->UpdateOidAndScopeList(std::move(list)); }
    void Users(std::vector<std::string> users) {
        mController->UserObjectUpdated(std::make_shared<std::vector<std::string>>(std::move(users)));
    }

    Poco::SharedPtr<OEMInterface::OEMDispatcher> mDispatcher = new OEMInterface::OEMDispatcher();
    // The worker's owner, as the service bootstrap registers it.
    Poco::SharedPtr<ketral::SVNDServiceDataHandler> mWorkerOwner = new ketral::SVNDServiceDataHandler();
    std::shared_ptr<sarvind_test::RecordingNotifier> mNotifier = std::make_shared<sarvind_test::RecordingNotifier>();
    RecordingFetcher mFetcher;
    sarvind_test::RecordingStorage mStorage;
    OrnalTaskQueue mTasks;
    std::shared_ptr<CacheController> mController;
};

TEST_F(CacheControllerServiceTest, ListedOidsBecomeElementsOnceAndCarryTheirTokens) {
    OidList({{"oid.v", "scope.v", oid_scope::kVehicle},
             {"oid.v", "scope.v", oid_scope::kVehicle},
             {"oid.p", "scope.p", oid_scope::kPersonalized}});
    mController->SetToken("scope.v", kToken, 3600);
    OnWorker([&] {
        EXPECT_EQ(Count(SERVICE_TOKENMANAGEMENT, RESOURCE_ACCESS_TOKENS), 1U);
        // No active user: a personalised OID has no element yet.
        EXPECT_EQ(Count(SERVICE_TOKENMANAGEMENT, RESOURCE_USER_TOKENS), 0U);
        const Poco::JSON::Object::Ptr data = mController->GetTokenData(RESOURCE_ACCESS_TOKENS, "oid.v");
        ASSERT_FALSE(data.isNull());
        EXPECT_EQ(data->getValue<std::string>("token"), kToken);
    });
    // A request clears the element quietly and goes to the backend.
    OnWorker([&] { EXPECT_EQ(mController->RequestToken("oid.v", "").mCode, 0); });
    EXPECT_EQ(mFetcher.vehicleRequests, (std::vector<std::vector<std::string>>{{"scope.v"}}));
    OnWorker([&] { EXPECT_EQ(Text(Element(SERVICE_TOKENMANAGEMENT, RESOURCE_ACCESS_TOKENS, "name", "oid.v"), "token"), ""); });
}

TEST_F(CacheControllerServiceTest, AnActiveUserGetsTokenElementsOnlyOnceTheVehicleKnowsIt) {
    OidList({{"oid.p", "scope.p", oid_scope::kPersonalized}});
    mController->ActiveUserObjectUpdated(kUserA);
    OnWorker([&] {
        EXPECT_EQ(Count(SERVICE_TOKENMANAGEMENT, RESOURCE_USER_TOKENS), 0U);
        EXPECT_EQ(mController->GetActiveUser(), "");
    });

    Users({kUserA});
    mController->ActiveUserObjectUpdated(kUserA);
    OnWorker([&] {
        const Poco::JSON::Object::Ptr element = Element(SERVICE_TOKENMANAGEMENT, RESOURCE_USER_TOKENS, "name", "oid.p");
        ASSERT_FALSE(element.isNull());
        EXPECT_EQ(Text(element, "ssoid"), kUserA);
        EXPECT_EQ(Text(Element(SERVICE_REFRESH_TOKEN_MANAGEMENT, RESOURCE_REFRESH_TOKEN_METADATA, "ssoid", kUserA),
                       "userStatus"),
                  "activeUser");
        EXPECT_EQ(mController->HasUser(kUserA), kSuccess);
    });
}

TEST_F(CacheControllerServiceTest, ARefreshTokenOfAnUnknownUserNeverReachesTheStorage) {
    Users({kUserA});
    ASSERT_TRUE(mController->SetRefreshToken("22222222-2222-3333-4444-555555555555", kRefreshToken, 3600));
    ASSERT_TRUE(mController->SetRefreshToken(kUserA, kRefreshToken, 3600));
    OnWorker([] {});
    ASSERT_EQ(mStorage.added.size(), 1U);
    EXPECT_EQ(mStorage.added[0].ssoId, kUserA);
}

TEST_F(CacheControllerServiceTest, AFactoryResetClearsUsersRefreshTokensAndTokensAndSaysSo) {
    mController->InitFactoryResetData();
    OidList({{"oid.v", "scope.v", oid_scope::kVehicle}});
    Users({kUserA});
    mController->SetRefreshToken(kUserA, kRefreshToken, 3600);
    mController->SetToken("scope.v", kToken, 3600);
    OnWorker([&] { EXPECT_TRUE(mController->HandleFactoryReset()); });
    OnWorker([&] {
        Poco::JSON::Object::Ptr reset = new Poco::JSON::Object();
        ASSERT_TRUE(mController->GetFactoryResetData(reset));
        EXPECT_TRUE(reset->getValue<bool>("isFactoryDefault"));
        EXPECT_FALSE(reset->isNull("lastReset"));
        EXPECT_EQ(Count(SERVICE_REFRESH_TOKEN_MANAGEMENT, RESOURCE_REFRESH_TOKEN_METADATA), 0U);
        EXPECT_EQ(Text(Element(SERVICE_TOKENMANAGEMENT, RESOURCE_ACCESS_TOKENS, "name", "oid.v"), "token"), "");
    });
    EXPECT_EQ(mStorage.removedAll, 1);
    EXPECT_EQ(mFetcher.disconnects, 1);
    EXPECT_EQ(mFetcher.reconnects, 1);

    // The first new token ends the factory default state.
    mController->SetToken("scope.v", kToken, 3600);
    OnWorker([&] {
        Poco::JSON::Object::Ptr reset = new Poco::JSON::Object();
        ASSERT_TRUE(mController->GetFactoryResetData(reset));
        EXPECT_FALSE(reset->getValue<bool>("isFactoryDefault"));
    });
}

}  // namespace
}  // namespace sarvind
