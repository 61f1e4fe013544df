// The vehicle user management client's worker, fed through the access
// object's callbacks directly (the registry it is given is not reachable):
// what reaches the token cache, in which order and on which thread, and how
// Start and Stop behave at their edges.

#include "ClientServiceBase.h"
#include "SyncTolmCallback.h"
#include "VehicleUserMgmtClient.h"
#include "VumTestSupport.h"
#include "thread_handler/ThreadHandler.h"
#include "tolmutil/SingleThreadAsyncTaskExecutor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace sarvind {
namespace vum_client {
namespace {

using test::TokenCacheRecorder;

const std::string kNowhere = "http://127.0.0.1:1";

std::shared_ptr<std::vector<UserData>> Users(std::vector<UserData> users) {
    return std::make_shared<std::vector<UserData>>(std::move(users));
}

class VehicleUserMgmtClientTest : public test::VumLoggedTest {
protected:
    void TearDown() override {
        client.reset();
        handler->Stop();
        VumLoggedTest::TearDown();
    }

    std::shared_ptr<thread_handler::ThreadHandler> handler = std::make_shared<thread_handler::ThreadHandler>();
    std::unique_ptr<VehicleUserMgmtClient> client = std::make_unique<VehicleUserMgmtClient>(handler, kNowhere);
    TokenCacheRecorder cache;
};

TEST_F(VehicleUserMgmtClientTest, UsersListReachesTheCacheWithEmptyIdsKeptInOrderOnTheWorker) {
    ASSERT_TRUE(client->Start(nullptr, cache));
    EXPECT_FALSE(client->Start(nullptr, cache));
    client->UsersNotification(Users({{"u1", "s1"}, {"u2", ""}}));
    EXPECT_EQ(cache.WaitFor(1), (std::vector<std::string>{"users s1 ''"}));
    client->Stop();
    ASSERT_EQ(cache.Threads().size(), 1u);
    EXPECT_NE(cache.Threads()[0], std::this_thread::get_id());
}

TEST_F(VehicleUserMgmtClientTest, ActiveUserIsResolvedAgainstTheUsersList) {
    struct Case {
        const char* name;
        std::vector<std::string> feed;  // "users" or "active <uuid>"
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"active after the list", {"users", "active u2"}, {"users s1 s2", "active s2"}},
        // It may come first: the list that brings its user resolves it.
        {"active before any list", {"active u2", "users"}, {"users s1 s2", "active s2"}},
        {"active user not in the list", {"users", "active u9"}, {"users s1 s2"}},
        {"empty id ignored", {"users", "active "}, {"users s1 s2"}},
        // Each later list confirms the active user again.
        {"two lists", {"active u1", "users", "users"}, {"users s1 s2", "active s1", "users s1 s2", "active s1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TokenCacheRecorder recorder;
        VehicleUserMgmtClient one(handler, kNowhere);
        ASSERT_TRUE(one.Start(nullptr, recorder));
        for (const std::string& step : c.feed) {
            if (step == "users") {
                one.UsersNotification(Users({{"u1", "s1"}, {"u2", "s2"}}));
            } else {
                one.ActiveUserNotification(step.substr(7));
            }
        }
        // A marker list after the feed: everything before it was handled.
        one.UsersNotification(Users({{"m", "marker"}}));
        ASSERT_TRUE(recorder.WaitForEvent("users marker"));
        std::vector<std::string> events = recorder.Events();
        events.pop_back();
        EXPECT_EQ(events, c.expected);
        one.Stop();
    }
}

// A partial list (elements left out that could not be read) only adds to
// the last list the cache heard; the cache takes every list as the whole.
TEST_F(VehicleUserMgmtClientTest, APartialUsersListRemovesNobody) {
    struct Case {
        const char* name;
        std::vector<std::string> feed;  // "whole <uuid:ssoid>..." or "partial <uuid:ssoid>..."
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"partial before any whole list", {"partial u1:s1"}, {}},
        {"a user left out of a partial list stays", {"whole u1:s1 u2:s2", "partial u1:s1"},
         {"users s1 s2", "users s1 s2"}},
        {"a partial list adds", {"whole u1:s1", "partial u3:s3"}, {"users s1", "users s3 s1"}},
        {"the next whole list removes", {"whole u1:s1 u2:s2", "partial u1:s1", "whole u1:s1"},
         {"users s1 s2", "users s1 s2", "users s1"}},
        {"partial lists one after another", {"whole u1:s1 u2:s2", "partial u1:s1", "partial u2:s2"},
         {"users s1 s2", "users s1 s2", "users s2 s1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TokenCacheRecorder recorder;
        VehicleUserMgmtClient one(handler, kNowhere);
        ASSERT_TRUE(one.Start(nullptr, recorder));
        for (const std::string& step : c.feed) {
            std::istringstream words(step);
            std::string kind;
            words >> kind;
            auto users = Users({});
            for (std::string user; words >> user;) {
                const std::size_t colon = user.find(':');
                users->push_back(UserData{user.substr(0, colon), user.substr(colon + 1)});
            }
            if (kind == "whole") {
                one.UsersNotification(users);
            } else {
                one.PartialUsersNotification(users);
            }
        }
        // A marker list after the feed: everything before it was handled.
        one.UsersNotification(Users({{"m", "marker"}}));
        ASSERT_TRUE(recorder.WaitForEvent("users marker"));
        std::vector<std::string> events = recorder.Events();
        events.pop_back();
        EXPECT_EQ(events, c.expected);
        one.Stop();
    }
}

// Reported connected while no service handle is there: the users
// subscription cannot be made, and the worker tries again, once a second at
// most, until the connection is reported lost.
TEST_F(VehicleUserMgmtClientTest, AUsersSubscriptionThatCannotBeMadeIsTriedAgainAtMostOnceASecond) {
    ASSERT_TRUE(client->Start(nullptr, cache));
    const auto start = std::chrono::steady_clock::now();
    client->ConnectionNotification(true);
    const std::string notReady = "VehicleUserMgmtJorrin: VehicleUserManagement not ready";
    ASSERT_TRUE(lumo_test::WaitFor([&] { return CountContaining(notReady) >= 4; }, std::chrono::seconds(30)));
    // Four attempts (one for the subscription of the active user) take at
    // least two intervals.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(took.count(), (2 * VehicleUserMgmtClient::kUsersResubscribeInterval).count()) << "ms";
    client->ConnectionNotification(false);
    const int tried = CountContaining(notReady);
    std::this_thread::sleep_for(3 * VehicleUserMgmtClient::kUsersResubscribeInterval);
    // At most the attempt that was under way.
    EXPECT_LE(CountContaining(notReady), tried + 1);
}

// A token cache whose first users list keeps the worker until released.
class HeldTokenCache : public TokenCacheRecorder {
public:
    void UserObjectUpdated(std::shared_ptr<std::vector<std::string>> ssoIds) override {
        if (!mEntered.exchange(true)) {
            mInside.set_value();
            mRelease.get_future().wait();
        }
        TokenCacheRecorder::UserObjectUpdated(std::move(ssoIds));
    }
    std::atomic<bool> mEntered{false};
    std::promise<void> mInside;
    std::promise<void> mRelease;
};

// While the worker is held, more lists come than the queue holds, and a
// connection report: the newest list is the last word, and the connection
// is subscribed.
TEST_F(VehicleUserMgmtClientTest, AFullQueueKeepsTheNewestListAndTheConnectionRecord) {
    HeldTokenCache held;
    ASSERT_TRUE(client->Start(nullptr, held));
    client->UsersNotification(Users({{"u0", "s0"}}));
    ASSERT_EQ(held.mInside.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    for (std::uint64_t i = 0; i < VehicleUserMgmtClient::kMaxQueuedResponses + 10; ++i) {
        client->UsersNotification(Users({{"u1", "s1"}, {"u2", "s2"}}));
    }
    client->ConnectionNotification(true);
    client->UsersNotification(Users({{"u2", "s2"}}));
    held.mRelease.set_value();
    ASSERT_TRUE(held.WaitForEvent("users s2"));
    ASSERT_TRUE(WaitLogged("VehicleUserMgmtJorrin: SubscribeActiveUser"));
    client->Stop();
    EXPECT_EQ(held.Events().back(), "users s2");
}

TEST_F(VehicleUserMgmtClientTest, SsoIdsAreLoggedOnlyMaskedAndAtDebugLevel) {
    const std::string ssoid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    ASSERT_TRUE(client->Start(nullptr, cache));
    client->UsersNotification(Users({{"u1", ssoid}}));
    client->ActiveUserNotification("u1");
    cache.WaitFor(2);
    client->Stop();
    EXPECT_EQ(CountContaining(ssoid), 0);
    EXPECT_TRUE(Logged(ara::log::LogLevel::kDebug,
                       "VehicleUserMgmtClient: UsersNotification UUID: u1 SSOID: 0f1e...(36 chars)"));
    EXPECT_TRUE(Logged(ara::log::LogLevel::kInfo, "VehicleUserMgmtClient: ActiveUserNotification UUID: u1"));
}

TEST_F(VehicleUserMgmtClientTest, StopWithoutStartAndTwiceDoesNothing) {
    client->Stop();
    ASSERT_TRUE(client->Start(nullptr, cache));
    client->Stop();
    client->Stop();
    EXPECT_TRUE(Logged(ara::log::LogLevel::kDebug, "VehicleUserMgmtClient: thread stopped"));
}

TEST_F(VehicleUserMgmtClientTest, StopReturnsWhenTheThreadHandlerDidNotStartTheWorker) {
    handler->Stop();
    auto stopped = std::async(std::launch::async, [&] {
        client->Start(nullptr, cache);
        client->Stop();
    });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(Logged(ara::log::LogLevel::kError, "VehicleUserMgmtClient: worker thread not started"));
}

TEST(SyncTolmCallbackTest, FirstOutcomeWinsAndStays) {
    SyncTolmCallback answered;
    EXPECT_EQ(answered.SetCallbackReceived(), SyncTolmCallback::CALLBACK_RECEIVED);
    EXPECT_FALSE(answered.WaitFor(std::chrono::milliseconds(0)));
    EXPECT_EQ(answered.SetCallbackReceived(), SyncTolmCallback::CALLBACK_WAITING);

    SyncTolmCallback late;
    EXPECT_TRUE(late.WaitFor(std::chrono::milliseconds(1)));
    EXPECT_EQ(late.SetCallbackReceived(), SyncTolmCallback::CALLBACK_TIMEOUT);
    EXPECT_EQ(late.SetWaitState(SyncTolmCallback::CALLBACK_RECEIVED), SyncTolmCallback::CALLBACK_TIMEOUT);
}

TEST(SyncTolmCallbackTest, AnswerFromAnotherThreadWakesTheWaiter) {
    SyncTolmCallback sync;
    std::thread answer([&] { sync.SetCallbackReceived(); });
    EXPECT_FALSE(sync.WaitFor(std::chrono::seconds(30)));
    answer.join();
}

TEST(ClientServiceBaseTest, SetsUpOnceTearsDownAndSetsUpAgain) {
    ClientServiceBase base(kNowhere);
    base.TearDownJorrin();
    auto first = base.GetClientServices();
    auto second = base.GetClientServices();
    EXPECT_NE(first, second);
    EXPECT_EQ(first->getServiceRegistry(), second->getServiceRegistry());
    EXPECT_EQ(first->getElementRegistry(), second->getElementRegistry());
    // Bundles handed out go before the set-up is torn down, as the client's
    // access object does.
    first.reset();
    second.reset();
    base.TearDownJorrin();
    EXPECT_EQ(base.GetServiceRegistry(), nullptr);
    auto third = base.GetClientServices();
    EXPECT_NE(third->getServiceRegistry(), nullptr);
    EXPECT_EQ(third->getServiceRegistry(), base.GetServiceRegistry());
}

// An executor whose thread cannot start, as when the system has no thread
// left to give.
class UnstartableExecutor : public tolmutil::SingleThreadAsyncTaskExecutor {
public:
    using SingleThreadAsyncTaskExecutor::SingleThreadAsyncTaskExecutor;
    void start() override { throw std::system_error(EAGAIN, std::generic_category(), "thread not started"); }
};

// Set-ups whose executor of the given name fails to start, the first
// `failures` times it is made.
std::unique_ptr<ClientServiceBase> FailingSetUp(const std::string& failing, int failures = 1) {
    auto left = std::make_shared<std::atomic<int>>(failures);
    return std::make_unique<ClientServiceBase>(
        kNowhere, [failing, left](const std::string& name, std::unique_ptr<tolmutil::ILogger> logger)
                      -> std::shared_ptr<tolmutil::ITaskExecutor> {
            if (name == failing && left->fetch_sub(1) > 0) {
                return std::make_shared<UnstartableExecutor>(name, std::move(logger));
            }
            return std::make_shared<tolmutil::SingleThreadAsyncTaskExecutor>(name, std::move(logger));
        });
}

const std::vector<std::string> kFailingExecutors = {"tolmExecutor", "httpExecutor"};

TEST(ClientServiceBaseTest, ASetUpThatFailsPartWayIsUndoneAndCanBeBuiltLater) {
    for (const std::string& failing : kFailingExecutors) {
        SCOPED_TRACE(failing);
        auto base = FailingSetUp(failing);
        EXPECT_THROW(base->GetClientServices(), std::system_error);
        EXPECT_EQ(base->GetServiceRegistry(), nullptr);
        // Nothing is in place to tear down.
        base->TearDownJorrin();
        auto services = base->GetClientServices();
        ASSERT_NE(services->getServiceRegistry(), nullptr);
        EXPECT_NE(services->getElementRegistry(), nullptr);
        services.reset();
        base->TearDownJorrin();
        // The destructor meets a set-up that failed, too.
        auto failed = FailingSetUp(failing);
        EXPECT_THROW(failed->SetupJorrin(), std::system_error);
    }
}

TEST_F(VehicleUserMgmtClientTest, AStartWhoseSetUpFailsPassesTheErrorOnAndStopsCleanly) {
    for (const std::string& failing : kFailingExecutors) {
        SCOPED_TRACE(failing);
        {
            VehicleUserMgmtClient failed(handler, FailingSetUp(failing));
            EXPECT_THROW(failed.Start(nullptr, cache), std::system_error);
            failed.Stop();
        }
        {
            // Left to the destructor.
            VehicleUserMgmtClient failed(handler, FailingSetUp(failing));
            EXPECT_THROW(failed.Start(nullptr, cache), std::system_error);
        }
        // A client whose first set-up failed starts after its Stop.
        VehicleUserMgmtClient again(handler, FailingSetUp(failing));
        EXPECT_THROW(again.Start(nullptr, cache), std::system_error);
        again.Stop();
        ASSERT_TRUE(again.Start(nullptr, cache));
        again.UsersNotification(Users({{"u1", "s1"}}));
        EXPECT_TRUE(cache.WaitForEvent("users s1"));
        again.Stop();
    }
}

}  // namespace
}  // namespace vum_client
}  // namespace sarvind
