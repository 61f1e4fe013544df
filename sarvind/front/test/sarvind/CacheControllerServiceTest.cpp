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
#include "Ornal/Util/MessageSync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

// The served GET of a token reads beside the worker, on connection threads
// that hold a view of it. Whatever the worker's tasks change (a token for a
// scope that several OIDs share, an OID that comes and goes with its
// element) such a reader sees whole; the write-back of a handed-out token
// still happens on the worker.
TEST_F(CacheControllerServiceTest, ReadersBesideTheWorkerNeverSeeAHalfMadeChange) {
    using View = Ornal::Util::MessageSync::SharedView;
    OidList({{"oid.a", "scope.s", oid_scope::kVehicle}, {"oid.b", "scope.s", oid_scope::kVehicle}});
    mController->SetToken("scope.s", "tok-0", 3600);
    OnWorker([] {});

    constexpr int kReaders = 4;
    constexpr int kChanges = 150;
    std::atomic<bool> changing{true};
    std::atomic<int> reads{0};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            while (changing.load()) {
                View view(mWorkerOwner->getMessageSync());
                // One task sets the token of both OIDs' elements.
                const std::string a = Text(Element(SERVICE_TOKENMANAGEMENT, RESOURCE_ACCESS_TOKENS, "name", "oid.a"),
                                           "token");
                const std::string b = Text(Element(SERVICE_TOKENMANAGEMENT, RESOURCE_ACCESS_TOKENS, "name", "oid.b"),
                                           "token");
                const Poco::JSON::Object::Ptr answer = mController->GetTokenData(RESOURCE_ACCESS_TOKENS, "oid.a");
                // One task adds "oid.c" to the token cache and gives it its element.
                const bool listed = mController->HasOid("oid.c", "") == kSuccess;
                const bool element = !Element(SERVICE_TOKENMANAGEMENT, RESOURCE_ACCESS_TOKENS, "name", "oid.c").isNull();
                if (a != b || answer.isNull() || answer->getValue<std::string>("token") != a || listed != element) {
                    ++torn;
                }
                ++reads;
            }
        });
    }
    for (int i = 1; i <= kChanges; ++i) {
        mController->SetToken("scope.s", "tok-" + std::to_string(i), 3600);
        if (i % 2 == 1) {
            OidList({{"oid.a", "scope.s", oid_scope::kVehicle},
                     {"oid.b", "scope.s", oid_scope::kVehicle},
                     {"oid.c", "scope.c", oid_scope::kVehicle}});
        } else {
            OidList({{"oid.a", "scope.s", oid_scope::kVehicle}, {"oid.b", "scope.s", oid_scope::kVehicle}});
        }
    }
    OnWorker([] {});
    changing = false;
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    // Every element carried the token it was read with: no GET wrote.
    EXPECT_EQ(CountContaining("OrnalCache sync status code: "), reads.load());
    EXPECT_EQ(CountContaining("OrnalCache sync status code: 4"), reads.load());
}

TEST_F(CacheControllerServiceTest, AReaderHandsTheWriteBackOfAHandedOutTokenAndATokenRequestToTheWorker) {
    using View = Ornal::Util::MessageSync::SharedView;
    OidList({{"oid.a", "scope.s", oid_scope::kVehicle}});
    mController->SetToken("scope.s", kToken, 3600);
    // A new OID of a scope with a token: its element starts without it.
    OidList({{"oid.a", "scope.s", oid_scope::kVehicle}, {"oid.b", "scope.s", oid_scope::kVehicle}});
    OnWorker([&] { EXPECT_EQ(Text(Element(SERVICE_TOKENMANAGEMENT, RESOURCE_ACCESS_TOKENS, "name", "oid.b"), "token"), ""); });

    std::thread reader([&] {
        View view(mWorkerOwner->getMessageSync());
        const Poco::JSON::Object::Ptr first = mController->GetTokenData(RESOURCE_ACCESS_TOKENS, "oid.b");
        ASSERT_FALSE(first.isNull());
        EXPECT_EQ(first->getValue<std::string>("token"), kToken);
        EXPECT_EQ(Text(Element(SERVICE_TOKENMANAGEMENT, RESOURCE_ACCESS_TOKENS, "name", "oid.b"), "token"), kToken);
        // Now carried: read again without a write.
        EXPECT_EQ(mController->GetTokenData(RESOURCE_ACCESS_TOKENS, "oid.b")->getValue<std::string>("token"), kToken);
        // A token request runs on the worker and clears the element there.
        EXPECT_EQ(mController->RequestToken("oid.b", "").mCode, kSuccess);
        EXPECT_TRUE(View::held());
        EXPECT_EQ(Text(Element(SERVICE_TOKENMANAGEMENT, RESOURCE_ACCESS_TOKENS, "name", "oid.b"), "token"), "");
    });
    reader.join();
    const std::vector<std::string> sync = {"SVNDTokenHandler: OrnalCache sync status code: 2",
                                           "SVNDTokenHandler: OrnalCache sync status code: 4"};
    std::vector<std::string> seen;
    for (const std::string& text : Texts(ara::log::LogLevel::kInfo)) {
        if (text.find("OrnalCache sync status code") != std::string::npos) {
            seen.push_back(text);
        }
    }
    // The quiet clear of the request writes its own line last.
    ASSERT_GE(seen.size(), 2U);
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 2), sync);
    EXPECT_EQ(mFetcher.vehicleRequests, (std::vector<std::vector<std::string>>{{"scope.s"}}));
}

}  // namespace
}  // namespace sarvind
