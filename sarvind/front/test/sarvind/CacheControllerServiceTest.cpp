// The cache controller with the service's own parts on the real message
// worker and data cache: from the OID/scope list and the user lists to the
// served elements, token results, and a factory reset. The backend fetcher
// and the secure storage are recording stand-ins, except where the real
// storage's answer is what is shown.

#include "sarvind/CacheController.h"

#include "sarvind/FactoryResetOrnalCache.h"
#include "sarvind/OrnalTaskQueue.h"
#include "sarvind/RefreshTokenMgmtOrnalCache.h"
#include "sarvind/SVNDServiceNames.h"
#include "sarvind/SVNDTokenHandler.h"
#include "sarvind/storage/SVNDSecureStorageIf.h"

#include "DataCacheTestSupport.h"

#include "Global/ServiceLocator.h"
#include "OEMInterface/OEMDispatcher.h"
#include "Ornal/Util/MessageSync.h"
#include "lumo_test/TestSupport.h"
#include "thread_handler/ThreadHandler.h"
#include "trelk/sec/crypto/testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace sarvind {
namespace {

using sarvind_test::Notification;

const std::string kUserA = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
const std::string kToken = "eyJhbGciOiJSUzI1NiJ9.c2VjcmV0.sig";
const std::string kRefreshToken = "rt-0123456789abcdef";

// Records what the controller asks of the backend, and the epoch it was
// told the requests are of; every request is taken.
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
    RequestResult HandleBackendRequest(const std::string&, const std::string&) override {
        if (onRefreshRequest) {
            onRefreshRequest();
        }
        return RequestResult();
    }
    void BeginRequestEpoch(std::uint64_t next) override { epoch = next; }
    void DisconnectForFactoryReset() override { ++disconnects; }
    void ReconnectAfterFactoryReset() override { ++reconnects; }
    void PrepareForShutdown() override {}
    void ReturnToRunning() override {}

    std::mutex mMutex;
    std::vector<std::vector<std::string>> vehicleRequests;
    std::vector<std::vector<std::string>> userRequests;
    int disconnects = 0;
    int reconnects = 0;
    std::atomic<std::uint64_t> epoch{0};
    // Run while a refresh token request is being handed over.
    std::function<void()> onRefreshRequest;
};

// Queues onto the worker as the service's own queue does, and counts what
// was queued, for a test that waits until a caller has handed work over.
class CountingTaskQueue : public TaskQueueIf {
public:
    bool Push(std::function<void()> task) override {
        const bool queued = mQueue.Push(std::move(task));
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++pushed;
        }
        changed.notify_all();
        return queued;
    }

    std::mutex mutex;
    std::condition_variable changed;
    int pushed = 0;

private:
    OrnalTaskQueue mQueue;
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

    // A controller of its own, started, whose queue counts what is handed
    // to the worker.
    std::shared_ptr<CacheController> CountedController(std::unique_ptr<CountingTaskQueue> queue) {
        CacheControllerConfig config;
        CacheController::Parts parts;
        parts.tokenCache = TokenCacheIf::Create(config.tokenExpiryHorizon);
        parts.tokenHandler = std::make_shared<SVNDTokenHandler>(parts.tokenCache, mNotifier);
        parts.refreshTokenMgmtCache =
            std::make_shared<RefreshTokenMgmtOrnalCache>(parts.tokenCache, mNotifier, mStorage);
        parts.factoryResetCache = std::make_shared<FactoryResetOrnalCache>(mNotifier);
        parts.taskQueue = std::move(queue);
        auto controller = std::make_shared<CacheController>(mFetcher, mStorage, config, std::move(parts));
        controller->Start();
        return controller;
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
    // The storage says the stored tokens cannot come back.
    mController->RefreshTokensRemoved(true);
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

// A factory reset ends every token of before it, whatever order the
// backend's dispatcher hands the answers over in: an answer to a request
// made before the reset, handed over once the reset's task ran (it waited
// on the dispatcher's queue ahead of the reset's orders), is dropped, also
// when the user is listed and active again by then, by an answer held while
// the reset was pending or by the read again after it; and so is one handed
// over between two queued resets. Each answer carries the epoch of its
// request, as the fetcher reports it: an answer is judged by it, also when
// the user logged in again after the reset before it came, and the refresh
// token that comes with a user token by the user-token request. A request
// made after the reset is answered as ever.
enum class TokenKind { kRefresh, kUser, kVehicle, kRefreshWithAUserToken };
enum class ListedAgain { kHeldAnswer, kReadAgain, kHeldAnswerAndLoggedIn };
struct BeforeResetRow {
    const char* name;
    TokenKind kind;
    ListedAgain listed;
    int resets;
};
void PrintTo(const BeforeResetRow& row, std::ostream* os) { *os << row.name; }

class TokenFromBeforeAResetTest : public CacheControllerServiceTest,
                                  public ::testing::WithParamInterface<BeforeResetRow> {
protected:
    // The client reading the users again after a reset: it hears user A
    // listed and active.
    struct ReadAgain : vum_client::UsersForgottenIf {
        CacheController* controller = nullptr;
        void UsersForgotten() override {
            controller->UserObjectUpdated(std::make_shared<std::vector<std::string>>(std::vector<std::string>{kUserA}));
            controller->ActiveUserObjectUpdated(kUserA);
        }
    };

    // A request of the row's kind for user A (or the vehicle), handed to
    // the backend.
    void Request() {
        int code = -1;
        OnWorker([&] {
            mRequestEpoch = mFetcher.epoch;
            switch (GetParam().kind) {
                case TokenKind::kRefresh:
                    code = mController->RequestRefreshToken(kUserA, "id-token").mCode;
                    break;
                case TokenKind::kUser:
                case TokenKind::kRefreshWithAUserToken:
                    code = mController->RequestToken("oid.p", kUserA).mCode;
                    break;
                case TokenKind::kVehicle:
                    code = mController->RequestToken("oid.v", "").mCode;
                    break;
            }
        });
        ASSERT_EQ(code, 0);
    }
    // The backend's answer to it, as the dispatcher hands it over with the
    // request's epoch.
    void Answer(const std::string& token) {
        switch (GetParam().kind) {
            case TokenKind::kRefresh:
                mController->SetRefreshToken(kUserA, token, 3600, mRequestEpoch);
                break;
            case TokenKind::kUser:
                mController->SetUserToken("scope.p", kUserA, token, 3600, mRequestEpoch);
                break;
            case TokenKind::kVehicle:
                mController->SetToken("scope.v", token, 3600, mRequestEpoch);
                break;
            case TokenKind::kRefreshWithAUserToken:
                mController->SetUserToken("scope.p", kUserA, "user-token", 3600, mRequestEpoch);
                mController->SetRefreshToken(kUserA, token, 3600, mRequestEpoch);
                break;
        }
    }
    // What is stored or served of that kind.
    std::string Held() {
        std::string held;
        OnWorker([&] {
            switch (GetParam().kind) {
                case TokenKind::kRefresh:
                case TokenKind::kRefreshWithAUserToken:
                    // The last one the storage was given.
                    held = mStorage.added.empty() ? "" : mStorage.added.back().refreshToken;
                    break;
                case TokenKind::kUser:
                    held = Text(Element(SERVICE_TOKENMANAGEMENT, RESOURCE_USER_TOKENS, "name", "oid.p"), "token");
                    break;
                case TokenKind::kVehicle:
                    held = Text(Element(SERVICE_TOKENMANAGEMENT, RESOURCE_ACCESS_TOKENS, "name", "oid.v"), "token");
                    break;
            }
        });
        return held;
    }
    // User A with a refresh token, active.
    void Known(const std::string& refreshToken) {
        if (GetParam().kind != TokenKind::kVehicle) {
            int code = -1;
            OnWorker([&] { code = mController->RequestRefreshToken(kUserA, "id-token").mCode; });
            ASSERT_EQ(code, 0);
            mController->SetRefreshToken(kUserA, refreshToken, 3600, mFetcher.epoch.load());
        }
        mController->ActiveUserObjectUpdated(kUserA);
        OnWorker([] {});
    }

    std::uint64_t mRequestEpoch = 0;
};

TEST_P(TokenFromBeforeAResetTest, IsNeitherStoredNorServedAfterTheReset) {
    const BeforeResetRow& row = GetParam();
    mController->InitFactoryResetData();
    OidList({{"oid.v", "scope.v", oid_scope::kVehicle}, {"oid.p", "scope.p", oid_scope::kPersonalized}});
    Users({kUserA});
    Known("rt-first");
    Request();
    ReadAgain readAgain;
    readAgain.controller = mController.get();
    if (row.listed == ListedAgain::kReadAgain) {
        mController->FollowResets(&readAgain);
    }
    OnWorker([&] {
        mController->HandleFactoryReset();
        if (row.resets > 1) {
            // Handed over once the first reset's task ran, while the second
            // is still queued.
            ASSERT_TRUE(mTasks.Push([&] { Answer("before-reset"); }));
            mController->HandleFactoryReset();
        }
        if (row.listed != ListedAgain::kReadAgain) {
            Users({kUserA});
            mController->ActiveUserObjectUpdated(kUserA);
        }
    });
    OnWorker([] {});
    if (row.listed == ListedAgain::kHeldAnswerAndLoggedIn) {
        // A login after the reset, taken by the fetcher before the answer.
        OnWorker([&] { ASSERT_EQ(mController->RequestRefreshToken(kUserA, "id-token-2").mCode, 0); });
    }
    if (row.resets == 1) {
        Answer("before-reset");
    }
    for (int reset = 0; reset < row.resets; ++reset) {
        mController->RefreshTokensRemoved(true);
    }
    OnWorker([&] {
        EXPECT_EQ(mController->GetActiveUser(), kUserA) << "user A is not listed and active again";
        Poco::JSON::Object::Ptr reset = new Poco::JSON::Object();
        ASSERT_TRUE(mController->GetFactoryResetData(reset));
        EXPECT_TRUE(reset->getValue<bool>("isFactoryDefault")) << "a token from before the reset ended the default";
    });
    EXPECT_NE(Held(), "before-reset");

    // Asked again after the reset: answered as ever.
    Known("rt-after");
    Request();
    Answer("after-reset");
    EXPECT_EQ(Held(), "after-reset");
    mController->FollowResets(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TokenFromBeforeAResetTest,
    ::testing::Values(
        BeforeResetRow{"RefreshTokenUserListedByAHeldAnswer", TokenKind::kRefresh, ListedAgain::kHeldAnswer, 1},
        BeforeResetRow{"RefreshTokenUserListedByTheReadAgain", TokenKind::kRefresh, ListedAgain::kReadAgain, 1},
        BeforeResetRow{"UserTokenUserListedByAHeldAnswer", TokenKind::kUser, ListedAgain::kHeldAnswer, 1},
        BeforeResetRow{"UserTokenUserListedByTheReadAgain", TokenKind::kUser, ListedAgain::kReadAgain, 1},
        BeforeResetRow{"VehicleTokenBetweenTwoQueuedResets", TokenKind::kVehicle, ListedAgain::kHeldAnswer, 2},
        BeforeResetRow{"RefreshTokenBetweenTwoQueuedResets", TokenKind::kRefresh, ListedAgain::kHeldAnswer, 2},
        BeforeResetRow{"RefreshTokenAnsweredAfterTheLoginAfterTheReset", TokenKind::kRefresh,
                       ListedAgain::kHeldAnswerAndLoggedIn, 1},
        BeforeResetRow{"RefreshTokenWithAUserTokenAnsweredAfterTheLoginAfterTheReset",
                       TokenKind::kRefreshWithAUserToken, ListedAgain::kHeldAnswerAndLoggedIn, 1}),
    [](const ::testing::TestParamInfo<BeforeResetRow>& info) { return std::string(info.param.name); });

// A user logging in right after a reset, whose answer the fetcher hands over
// while the request is still being handed to it (a refusal while it is
// suspended, or a quick answer): the answer is of the request's own epoch
// and taken, so the login gets its token without being asked again.
TEST_F(CacheControllerServiceTest, ALoginRightAfterAResetAnsweredDuringItsHandOverGetsItsToken) {
    mController->InitFactoryResetData();
    Users({kUserA});
    OnWorker([&] { ASSERT_EQ(mController->RequestRefreshToken(kUserA, "id-token").mCode, 0); });
    mController->SetRefreshToken(kUserA, "rt-first", 3600, mFetcher.epoch.load());
    OnWorker([&] { ASSERT_TRUE(mController->HandleFactoryReset()); });
    OnWorker([] {});
    mController->RefreshTokensRemoved(true);
    Users({kUserA});
    OnWorker([] {});
    bool posted = false;
    mFetcher.onRefreshRequest = [&] {
        // On another thread, as the fetcher's dispatcher answers.
        std::thread dispatcher(
            [&] { posted = mController->SetRefreshToken(kUserA, "rt-after-reset", 3600, mFetcher.epoch.load()); });
        dispatcher.join();
    };
    OnWorker([&] { ASSERT_EQ(mController->RequestRefreshToken(kUserA, "id-token-2").mCode, 0); });
    mFetcher.onRefreshRequest = nullptr;
    OnWorker([] {});
    EXPECT_TRUE(posted) << "the answer was dropped during the hand-over";
    ASSERT_FALSE(mStorage.added.empty());
    EXPECT_EQ(mStorage.added.back().refreshToken, "rt-after-reset") << "the login after the reset has no token";
}

// A request made once the first of two queued resets was carried out is
// still of before the second: its answer is dropped, and a request made
// after both is answered.
TEST_F(CacheControllerServiceTest, ARequestBetweenTwoQueuedResetsIsEndedByTheSecond) {
    mController->InitFactoryResetData();
    Users({kUserA});
    std::uint64_t between = 0;
    std::promise<void> asked;
    OnWorker([&] {
        ASSERT_TRUE(mController->HandleFactoryReset());
        // After the first reset's task: the user listed again, then a
        // request and the second reset.
        ASSERT_TRUE(mTasks.Push([&] {
            Users({kUserA});
            ASSERT_TRUE(mTasks.Push([&] {
                between = mFetcher.epoch;
                EXPECT_EQ(mController->RequestRefreshToken(kUserA, "id-token-1").mCode, 0);
                EXPECT_TRUE(mController->HandleFactoryReset());
                asked.set_value();
            }));
        }));
    });
    ASSERT_EQ(asked.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The second reset's task ran.
    OnWorker([] {});
    mController->SetRefreshToken(kUserA, "rt-between", 3600, between);
    OnWorker([] {});
    mController->RefreshTokensRemoved(true);
    mController->RefreshTokensRemoved(true);
    Users({kUserA});
    OnWorker([] {});
    for (const auto& added : mStorage.added) {
        EXPECT_NE(added.refreshToken, "rt-between") << "a refresh token of before the second reset was stored";
    }
    OnWorker([&] { ASSERT_EQ(mController->RequestRefreshToken(kUserA, "id-token-2").mCode, 0); });
    mController->SetRefreshToken(kUserA, "rt-after", 3600, mFetcher.epoch.load());
    OnWorker([] {});
    ASSERT_FALSE(mStorage.added.empty());
    EXPECT_EQ(mStorage.added.back().refreshToken, "rt-after");
}

// The service and the cache run before the storage has started: a reset
// asked then is carried out once the storage starts, and the resource
// shows it done.
TEST_F(CacheControllerServiceTest, AFactoryResetAskedBeforeTheStorageStartedIsShownDoneOnceItStarts) {
    lumo_test::TempDirectory directory("sarvind-reset-before-start");
    trelk::sec::crypto::testing::SetStorageDirectory(directory.Path());
    trelk::sec::crypto::testing::Reset();
    auto threadHandler = std::make_shared<thread_handler::ThreadHandler>();
    const std::shared_ptr<storage::SVNDSecureStorageIf> secureStorage =
        storage::SVNDSecureStorageIf::Create(threadHandler);
    auto controller = std::make_shared<CacheController>(mNotifier, mFetcher,
                                                        *secureStorage->GetSecureStorageUpdateIf(),
                                                        CacheControllerConfig());
    controller->Start();
    controller->InitFactoryResetData();
    OnWorker([&] { EXPECT_TRUE(controller->HandleFactoryReset()); });
    // Hands the storage's calls on to the controller, telling the test of
    // the reset's outcome once the controller has queued its handling.
    struct Forward : storage::SecureStorageCallbackIf {
        CacheController& target;
        std::promise<bool> outcome;
        explicit Forward(CacheController& controllerToCall) : target(controllerToCall) {}
        void SetRefreshTokens(const std::vector<RefreshTokenObject>& tokens) override {
            target.SetRefreshTokens(tokens);
        }
        void RefreshTokensRemoved(bool removed) override {
            target.RefreshTokensRemoved(removed);
            outcome.set_value(removed);
        }
    } forward(*controller);
    std::future<bool> outcome = forward.outcome.get_future();
    secureStorage->Start(64, 3, 1, forward);
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the storage never answered the reset";
    EXPECT_TRUE(outcome.get());
    // The controller's handling of the outcome was queued before this.
    OnWorker([&] {
        Poco::JSON::Object::Ptr reset = new Poco::JSON::Object();
        ASSERT_TRUE(controller->GetFactoryResetData(reset));
        EXPECT_FALSE(reset->isNull("lastReset")) << "the reset is not shown done";
        EXPECT_TRUE(reset->getValue<bool>("isFactoryDefault"));
    });
    secureStorage->Stop();
    threadHandler->Stop();
    controller->Stop();
    trelk::sec::crypto::testing::Reset();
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

// The worker is the data cache's only writer: while it runs a message (a
// request, the load of a subscription's data), nothing changes what it
// reads. A subscription whose element has no valid token clears the element;
// made while the worker runs a message, it hands the clear over and waits,
// and the message ends with the element as it began.
TEST_F(CacheControllerServiceTest, ASubscriptionChangesNoElementWhileTheWorkerRunsAMessage) {
    auto queue = std::make_unique<CountingTaskQueue>();
    CountingTaskQueue& counted = *queue;
    const std::shared_ptr<CacheController> controller = CountedController(std::move(queue));
    controller->UpdateOidAndScopeList({{"oid.w", "scope.w", oid_scope::kVehicle}});
    controller->SetTokenError("scope.w", 500, "down");
    std::string id;
    OnWorker([&] { id = Text(Element(SERVICE_TOKENMANAGEMENT, RESOURCE_ACCESS_TOKENS, "name", "oid.w"), "id"); });
    ASSERT_FALSE(id.empty());

    std::promise<void> running;
    std::promise<std::vector<std::string>> seen;
    bool returned = false;
    int pushedBefore = 0;
    {
        std::lock_guard<std::mutex> lock(counted.mutex);
        pushedBefore = counted.pushed;
    }
    // A message that reads the element, lets the subscription come, and
    // reads it again once the subscription has returned or handed work to
    // the worker.
    ASSERT_TRUE(mTasks.Push([&] {
        const auto status = [&] {
            return Text(Element(SERVICE_TOKENMANAGEMENT, RESOURCE_ACCESS_TOKENS, "name", "oid.w"), "statusCode");
        };
        std::vector<std::string> statuses{status()};
        running.set_value();
        {
            std::unique_lock<std::mutex> lock(counted.mutex);
            counted.changed.wait_for(lock, std::chrono::seconds(30),
                                     [&] { return returned || counted.pushed > pushedBefore; });
        }
        statuses.push_back(status());
        seen.set_value(statuses);
    }));
    ASSERT_EQ(running.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

    // From a thread of its own, as the WebSocket worker calls.
    std::future<bool> allowed = std::async(std::launch::async, [&] {
        const bool result = controller->EnableSubscription(RESOURCE_ACCESS_TOKENS, id);
        {
            std::lock_guard<std::mutex> lock(counted.mutex);
            returned = true;
        }
        counted.changed.notify_all();
        return result;
    });
    std::future<std::vector<std::string>> statuses = seen.get_future();
    ASSERT_EQ(statuses.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(statuses.get(), (std::vector<std::string>{"errorBackend", "errorBackend"}));
    ASSERT_EQ(allowed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(allowed.get());
    // The clear came after the message.
    OnWorker([&] {
        EXPECT_EQ(Text(Element(SERVICE_TOKENMANAGEMENT, RESOURCE_ACCESS_TOKENS, "name", "oid.w"), "statusCode"), "ok");
    });
    EXPECT_TRUE(mFetcher.vehicleRequests.empty());
    controller->SubscriptionAccepted(RESOURCE_ACCESS_TOKENS, id);
    OnWorker([] {});
    EXPECT_EQ(mFetcher.vehicleRequests, (std::vector<std::vector<std::string>>{{"scope.w"}}));
    controller->Stop();
}

// The stop closes the worker's queue, and what is still queued is dropped
// unrun. A caller that waits on the worker for its task (a token request of
// a reader beside the worker, a subscription) is answered at once: the
// token as unavailable, the subscription refused. The callers run detached:
// one that never returns must not hold the test.
TEST_F(CacheControllerServiceTest, ACallerWaitingForATaskTheStopDropsIsAnsweredAtOnce) {
    auto queue = std::make_unique<CountingTaskQueue>();
    CountingTaskQueue& counted = *queue;
    const std::shared_ptr<CacheController> controller = CountedController(std::move(queue));
    controller->UpdateOidAndScopeList({{"oid.d", "scope.d", oid_scope::kVehicle}});
    std::string id;
    OnWorker([&] { id = Text(Element(SERVICE_TOKENMANAGEMENT, RESOURCE_ACCESS_TOKENS, "name", "oid.d"), "id"); });
    ASSERT_FALSE(id.empty());

    // The reader has its view of the worker first: the worker's message
    // below waits for it, so the reader's task is queued behind the message,
    // which keeps the worker until the queue is closed.
    auto token = std::make_shared<std::promise<RequestResult>>();
    auto subscription = std::make_shared<std::promise<bool>>();
    auto viewed = std::make_shared<std::promise<void>>();
    auto go = std::make_shared<std::promise<void>>();
    std::future<RequestResult> tokenAnswer = token->get_future();
    std::future<bool> subscriptionAnswer = subscription->get_future();
    std::future<void> reading = viewed->get_future();
    Poco::SharedPtr<ketral::SVNDServiceDataHandler> owner = mWorkerOwner;
    std::thread([controller, owner, token, viewed, go]() mutable {
        Ornal::Util::MessageSync::SharedView view(owner->getMessageSync());
        viewed->set_value();
        go->get_future().wait();
        token->set_value(controller->RequestToken("oid.d", ""));
    }).detach();
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto running = std::make_shared<std::promise<void>>();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::future<void> started = running->get_future();
    ASSERT_TRUE(mTasks.Push([running, released] {
        running->set_value();
        released.wait();
    }));
    int pushedBefore = 0;
    {
        std::lock_guard<std::mutex> lock(counted.mutex);
        pushedBefore = counted.pushed;
    }
    go->set_value();
    // Runs once the reader waits for its task without its view.
    ASSERT_EQ(started.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    std::thread([controller, subscription, id] {
        subscription->set_value(controller->EnableSubscription(RESOURCE_ACCESS_TOKENS, id));
    }).detach();
    {
        std::unique_lock<std::mutex> lock(counted.mutex);
        ASSERT_TRUE(counted.changed.wait_for(lock, std::chrono::seconds(30),
                                             [&] { return counted.pushed >= pushedBefore + 2; }));
    }
    // As the stop's "stop message queue" does, then the worker goes on.
    mWorkerOwner->getMessageSync().stop();
    release.set_value();
    ASSERT_EQ(tokenAnswer.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the token request waits on";
    EXPECT_EQ(tokenAnswer.get().mCode, kListNotReceived);
    ASSERT_EQ(subscriptionAnswer.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the subscription waits on";
    EXPECT_FALSE(subscriptionAnswer.get());
    EXPECT_TRUE(mFetcher.vehicleRequests.empty());
    controller->Stop();
}

// Subscriptions of elements without a valid token, one after the other from
// a thread of their own as the WebSocket worker makes them, while the worker
// keeps loading the elements (as it loads the data of subscriptions) and a
// connection thread reads them with a view of the worker: each subscription
// waits its turn on the worker and is let in, every element ends cleared
// with one token request, and no reader ever misses an element.
TEST_F(CacheControllerServiceTest, SubscriptionsOfMissingTokensAreLetInWhileTheWorkerAndAViewReaderReadTheElements) {
    using View = Ornal::Util::MessageSync::SharedView;
    constexpr int kOids = 30;
    std::vector<oid_scope::OidScope> list;
    for (int i = 0; i < kOids; ++i) {
        list.push_back({"oid." + std::to_string(i), "scope." + std::to_string(i), oid_scope::kVehicle});
    }
    OidList(list);
    std::vector<std::string> ids;
    OnWorker([&] {
        for (const oid_scope::OidScope& entry : list) {
            const Poco::JSON::Object::Ptr element =
                Element(SERVICE_TOKENMANAGEMENT, RESOURCE_ACCESS_TOKENS, "name", entry.oid);
            ASSERT_FALSE(element.isNull());
            ids.push_back(Text(element, "id"));
        }
    });
    ASSERT_EQ(ids.size(), list.size());

    std::atomic<bool> subscribing{true};
    std::atomic<int> workerReads{0};
    std::atomic<int> viewReads{0};
    std::atomic<int> lost{0};
    std::vector<std::thread> readers;
    readers.emplace_back([&] {
        OrnalTaskQueue loads;
        while (subscribing.load()) {
            std::promise<void> done;
            // One load keeps the worker a while: the elements by name, and
            // those without error by the index of their status.
            const bool queued = loads.Push([&] {
                for (int pass = 0; pass < 5; ++pass) {
                    for (const oid_scope::OidScope& entry : list) {
                        if (Element(SERVICE_TOKENMANAGEMENT, RESOURCE_ACCESS_TOKENS, "name", entry.oid).isNull()) {
                            ++lost;
                        }
                        mCache->GetXobjectId(SERVICE_TOKENMANAGEMENT, RESOURCE_ACCESS_TOKENS, {"statusCode", "ok"});
                    }
                }
                ++workerReads;
                done.set_value();
            });
            if (!queued || done.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
                ++lost;
                return;
            }
        }
    });
    readers.emplace_back([&] {
        while (subscribing.load()) {
            View view(mWorkerOwner->getMessageSync());
            for (const oid_scope::OidScope& entry : list) {
                if (mController->GetTokenData(RESOURCE_ACCESS_TOKENS, entry.oid).isNull()) {
                    ++lost;
                }
            }
            ++viewReads;
        }
    });

    std::atomic<int> refused{0};
    std::thread subscriptions([&] {
        for (const std::string& id : ids) {
            if (!mController->EnableSubscription(RESOURCE_ACCESS_TOKENS, id)) {
                ++refused;
            } else {
                mController->SubscriptionAccepted(RESOURCE_ACCESS_TOKENS, id);
            }
        }
    });
    subscriptions.join();
    subscribing = false;
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(lost.load(), 0);
    EXPECT_GT(workerReads.load(), 0);
    EXPECT_GT(viewReads.load(), 0);

    OnWorker([&] {
        for (const oid_scope::OidScope& entry : list) {
            const Poco::JSON::Object::Ptr element =
                Element(SERVICE_TOKENMANAGEMENT, RESOURCE_ACCESS_TOKENS, "name", entry.oid);
            EXPECT_EQ(Text(element, "token"), "") << entry.oid;
            EXPECT_EQ(Text(element, "statusCode"), "ok") << entry.oid;
        }
    });
    std::lock_guard<std::mutex> lock(mFetcher.mMutex);
    EXPECT_EQ(mFetcher.vehicleRequests.size(), list.size());
}

// What a subscriber's client and the log see of a subscription: refused for
// an element that is not there, allowed for one with a valid token without a
// request, and for one without a token allowed once the element was cleared
// quietly, its token requested once it was accepted, with the log lines in
// this order.
TEST_F(CacheControllerServiceTest, ASubscriptionIsAnsweredOnceItsElementIsReadyAndLogsItsStepsInOrder) {
    OidList({{"oid.v", "scope.v", oid_scope::kVehicle}, {"oid.t", "scope.t", oid_scope::kVehicle}});
    mController->SetToken("scope.t", kToken, 3600);
    std::string missing;
    std::string served;
    OnWorker([&] {
        missing = Text(Element(SERVICE_TOKENMANAGEMENT, RESOURCE_ACCESS_TOKENS, "name", "oid.v"), "id");
        served = Text(Element(SERVICE_TOKENMANAGEMENT, RESOURCE_ACCESS_TOKENS, "name", "oid.t"), "id");
    });
    ClearLog();

    // From a thread of its own, as the WebSocket worker calls.
    std::vector<bool> results;
    std::thread subscriber([&] {
        const std::string unknown = "00000000-0000-4000-8000-000000000000";
        results.push_back(mController->EnableSubscription(RESOURCE_ACCESS_TOKENS, unknown));
        results.push_back(mController->EnableSubscription(RESOURCE_ACCESS_TOKENS, served));
        results.push_back(mController->EnableSubscription(RESOURCE_ACCESS_TOKENS, missing));
        // Answered once the element is cleared: what the subscriber loads
        // next is the cleared element.
        Ornal::Util::MessageSync::SharedView view(mWorkerOwner->getMessageSync());
        results.push_back(Text(Element(SERVICE_TOKENMANAGEMENT, RESOURCE_ACCESS_TOKENS, "name", "oid.v"),
                               "statusCode") == "ok");
    });
    subscriber.join();
    EXPECT_EQ(results, (std::vector<bool>{false, true, true, true}));
    EXPECT_TRUE(mFetcher.vehicleRequests.empty());
    mController->SubscriptionAccepted(RESOURCE_ACCESS_TOKENS, served);
    mController->SubscriptionAccepted(RESOURCE_ACCESS_TOKENS, missing);
    OnWorker([] {});
    EXPECT_EQ(mFetcher.vehicleRequests, (std::vector<std::vector<std::string>>{{"scope.v"}}));

    std::vector<std::string> steps;
    for (const sarvind_test::LogLine& line : Lines()) {
        if (line.text.find("EnableSubscription") != std::string::npos ||
            line.text.find("SVNDTokenHandler: Clear token") != std::string::npos ||
            line.text.find("OrnalCache sync status code") != std::string::npos) {
            steps.push_back(line.text);
        }
    }
    EXPECT_EQ(steps, (std::vector<std::string>{
                         "EnableSubscription: found OID: oid.t for UUID: " + served,
                         "EnableSubscription: found OID: oid.v for UUID: " + missing,
                         "SVNDTokenHandler: Clear token for OID: oid.v",
                         "SVNDTokenHandler: OrnalCache sync status code: 2",
                         "EnableSubscription: No valid token for OID: oid.v, requesting new from backend with "
                         "scope: scope.v",
                     }));
}

}  // namespace
}  // namespace sarvind
