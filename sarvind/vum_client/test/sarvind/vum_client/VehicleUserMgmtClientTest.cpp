// The vehicle user management client's worker, fed through the access
// object's callbacks directly (the registry it is given is not reachable):
// what reaches the token cache, in which order and on which thread, and how
// Start and Stop behave at their edges.

#include "ClientServiceBase.h"
#include "SyncTolmCallback.h"
#include "UsersServiceIf.h"
#include "VehicleUserMgmtClient.h"
#include "VumTestSupport.h"
#include "thread_handler/ThreadHandler.h"
#include "tolmutil/SingleThreadAsyncTaskExecutor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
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
    // A marker list after what was fed: once it is handled, everything
    // before it was; the events before it (what the marker itself brings is
    // not compared).
    static std::vector<std::string> EventsBeforeAMarker(VehicleUserMgmtClient& one, TokenCacheRecorder& recorder) {
        one.UsersNotification(Users({{"m", "marker"}}));
        EXPECT_TRUE(recorder.WaitForEvent("users marker")) << "the marker list was not handled";
        std::vector<std::string> events = recorder.Events();
        events.erase(std::find(events.begin(), events.end(), "users marker"), events.end());
        return events;
    }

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
        {"nobody active before anybody was", {"users", "active "}, {"users s1 s2"}},
        // An answer that names nobody, or a user no list shows, ends the
        // active user: the one named before is no longer named.
        {"nobody after a user", {"users", "active u1", "active "}, {"users s1 s2", "active s1", "active "}},
        {"a user no list shows after a user", {"users", "active u1", "active u9"}, {"users s1 s2", "active s1", "active "}},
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
        EXPECT_EQ(EventsBeforeAMarker(one, recorder), c.expected);
        one.Stop();
    }
}

// A list that cannot show a removal on its own (joined from pages, or with
// an element that names no known user) hands its users on as added and
// removes nobody; with no service to read the users from, its removals are
// never confirmed here. Feed: "whole|joined|one|unread <uuid:ssoid>..." (a
// ssoid "?" could not be read; "unread" adds an element without an id) or
// "active <uuid>".
TEST_F(VehicleUserMgmtClientTest, AListThatCannotShowARemovalAddsItsUsersAndRemovesNobody) {
    struct Case {
        const char* name;
        std::vector<std::string> feed;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"joined, before any whole list", {"joined u1:s1"}, {"added s1"}},
        {"joined, a user missing", {"whole u1:s1 u2:s2", "joined u1:s1 u3:s3"}, {"users s1 s2", "added s1 s3"}},
        {"joined, nobody missing: whole", {"whole u1:s1", "joined u1:s1 u3:s3"}, {"users s1", "users s1 s3"}},
        {"an element without an id", {"whole u1:s1 u2:s2", "unread u1:s1"}, {"users s1 s2", "added s1"}},
        // Its name or uri does not matter: a readable id names the user.
        {"an unreadable ssoId of a listed user", {"whole u1:s1 u2:s2", "one u1:s1 u2:?"},
         {"users s1 s2", "users s1 s2"}},
        {"an unreadable ssoId of a new user", {"whole u1:s1 u2:s2", "one u1:s1 u3:?"},
         {"users s1 s2", "added s1 ''"}},
        {"the next whole list removes", {"whole u1:s1 u2:s2", "unread u1:s1", "whole u1:s1"},
         {"users s1 s2", "added s1", "users s1"}},
        // The active user needs no confirmation, in a first list too.
        {"the active user of a first list with an element without an id", {"active u1", "unread u1:s1 u2:?"},
         {"added s1 ''", "active s1"}},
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
            if (kind == "active") {
                std::string uuid;
                words >> uuid;
                one.ActiveUserNotification(uuid);
                continue;
            }
            auto answer = std::make_shared<UsersAnswer>();
            for (std::string user; words >> user;) {
                const std::size_t colon = user.find(':');
                UserData data{user.substr(0, colon), user.substr(colon + 1)};
                if (data.ssoid == "?") {
                    data.ssoid.clear();
                    answer->ssoIdUnread.push_back(data.uuid);
                }
                answer->users.push_back(data);
            }
            answer->oneAnswer = kind != "joined";
            answer->withoutId = kind == "unread" ? 1 : 0;
            if (kind == "whole") {
                one.UsersNotification(std::make_shared<std::vector<UserData>>(answer->users));
            } else {
                one.UsersAnswerNotification(answer);
            }
        }
        EXPECT_EQ(EventsBeforeAMarker(one, recorder), c.expected);
        one.Stop();
    }
}

// A users service in the test's process: it reports itself connected at
// the start and reads no list.
class StandInService : public UsersServiceIf {
public:
    void RegisterCallbacks(VehicleUserMgmtTolmCallbacksIf* callbacks) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mCallbacks = callbacks;
    }
    void start() override {
        std::lock_guard<std::mutex> lock(mMutex);
        mCallbacks->ConnectionNotification(true);
    }
    std::shared_ptr<UsersAnswer> ReadUsers() override { return nullptr; }

protected:
    std::mutex mMutex;
    VehicleUserMgmtTolmCallbacksIf* mCallbacks = nullptr;
};

// A users service whose users subscription answers at once and whose
// active-user subscription waits for its first answer until the stop.
class SlowActiveUsersService : public StandInService {
public:
    void Stop() override {
        std::lock_guard<std::mutex> lock(mMutex);
        mCallbacks = nullptr;
        mStopped = true;
        mChanged.notify_all();
    }
    bool Subscribe(FollowedResource resource) override {
        std::unique_lock<std::mutex> lock(mMutex);
        if (resource == FollowedResource::kUsers) {
            if (mCallbacks) {
                mCallbacks->UsersNotification(Users({{"u1", "s1"}}));
            }
            mUsersHeld = true;
            return true;
        }
        mChanged.wait(lock, [this] { return mStopped; });
        return false;
    }
    bool Holds(FollowedResource resource) override {
        std::lock_guard<std::mutex> lock(mMutex);
        return resource == FollowedResource::kUsers && mUsersHeld;
    }

private:
    std::condition_variable mChanged;
    bool mStopped = false;
    bool mUsersHeld = false;
};

// Each subscription may wait for its first answer: on a new connection the
// queue has its turn between the two, so the users list does not wait for
// the active user's subscription.
TEST_F(VehicleUserMgmtClientTest, OnANewConnectionTheQueueHasItsTurnBetweenTheTwoSubscriptions) {
    auto service = std::make_shared<SlowActiveUsersService>();
    VehicleUserMgmtClient one(
        handler, [service]() -> std::shared_ptr<UsersServiceIf> { return service; }, VehicleUserMgmtClient::Bounds());
    ASSERT_TRUE(one.Start(nullptr, cache));
    EXPECT_TRUE(cache.WaitForEvent("users s1")) << "the users list waited for the other subscription";
    one.Stop();
}

// Lists that keep an element without an id: one warning with their count,
// not one for each list.
TEST_F(VehicleUserMgmtClientTest, ARemovalHeldBackByElementsWithoutAnIdIsLoggedOnceWithTheirCount) {
    ASSERT_TRUE(client->Start(nullptr, cache));
    client->UsersNotification(Users({{"u1", "s1"}, {"u2", "s2"}}));
    for (int i = 0; i < 3; ++i) {
        auto answer = std::make_shared<UsersAnswer>();
        answer->users = {{"u1", "s1"}};
        answer->withoutId = 2;
        client->UsersAnswerNotification(answer);
    }
    client->UsersNotification(Users({{"m", "marker"}}));
    ASSERT_TRUE(cache.WaitForEvent("users marker"));
    client->Stop();
    EXPECT_EQ(CountContaining("VehicleUserMgmtClient: users list with 2 elements that name no known user"), 1);
    EXPECT_TRUE(Logged(ara::log::LogLevel::kWarn,
                       "VehicleUserMgmtClient: users list with 2 elements that name no known user: nobody removed "
                       "until a list without them"));
}

// Reported connected while no service handle is there: neither the users
// nor the active user's subscription can be made, and the worker tries each
// again, once a second at most, until the connection is reported lost.
TEST_F(VehicleUserMgmtClientTest, AUsersSubscriptionThatCannotBeMadeIsTriedAgainAtMostOnceASecond) {
    ASSERT_TRUE(client->Start(nullptr, cache));
    const auto start = std::chrono::steady_clock::now();
    client->ConnectionNotification(true);
    const std::string notReady = "VehicleUserMgmtJorrin: VehicleUserManagement not ready";
    ASSERT_TRUE(lumo_test::WaitFor([&] { return CountContaining(notReady) >= 6; }, std::chrono::seconds(30)));
    // Six attempts (three of each resource) take at least two intervals.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(took.count(), (2 * VehicleUserMgmtClient::kUsersResubscribeInterval).count()) << "ms";
    client->ConnectionNotification(false);
    const int tried = CountContaining(notReady);
    std::this_thread::sleep_for(3 * VehicleUserMgmtClient::kUsersResubscribeInterval);
    // At most the attempt that was under way.
    EXPECT_LE(CountContaining(notReady), tried + 1);
}

// A service that answers every subscription at once and counts them; told
// to, it refuses the next one of a resource.
class AnsweringService : public StandInService {
public:
    void Stop() override {
        std::lock_guard<std::mutex> lock(mMutex);
        mCallbacks = nullptr;
    }
    bool Subscribe(FollowedResource resource) override {
        std::lock_guard<std::mutex> lock(mMutex);
        const std::size_t i = static_cast<std::size_t>(resource);
        ++mMade[i];
        if (mFailNext[i]) {
            // Not made: the one held before stays held (as the access object does).
            mFailNext[i] = false;
            return false;
        }
        mHeld[i] = true;
        if (mCallbacks && resource == FollowedResource::kUsers) {
            mCallbacks->UsersNotification(Users({{"u1", "s1"}}));
        } else if (mCallbacks) {
            mCallbacks->ActiveUserNotification("u1");
        }
        return true;
    }
    bool Holds(FollowedResource resource) override {
        std::lock_guard<std::mutex> lock(mMutex);
        return mHeld[static_cast<std::size_t>(resource)];
    }
    void FailNext(FollowedResource resource) {
        std::lock_guard<std::mutex> lock(mMutex);
        mFailNext[static_cast<std::size_t>(resource)] = true;
    }
    unsigned Made(FollowedResource resource) {
        std::lock_guard<std::mutex> lock(mMutex);
        return mMade[static_cast<std::size_t>(resource)];
    }

private:
    unsigned mMade[kFollowedResources] = {0, 0};
    bool mFailNext[kFollowedResources] = {false, false};
    bool mHeld[kFollowedResources] = {false, false};
};

// The token cache forgot the users (a factory reset): the service pushes
// only on change, so both subscriptions are made anew although they are
// held, and their first answers hand the users and the active user on again.
TEST_F(VehicleUserMgmtClientTest, AfterTheCacheForgotTheUsersBothAreSubscribedAnewAndHandedOnAgain) {
    auto service = std::make_shared<AnsweringService>();
    VehicleUserMgmtClient one(
        handler, [service]() -> std::shared_ptr<UsersServiceIf> { return service; }, VehicleUserMgmtClient::Bounds());
    ASSERT_TRUE(one.Start(nullptr, cache));
    ASSERT_TRUE(cache.WaitForEvent("active s1"));
    const std::size_t before = cache.Events().size();
    one.UsersForgotten();
    ASSERT_TRUE(lumo_test::WaitFor(
        [&] {
            return service->Made(FollowedResource::kUsers) == 2 && service->Made(FollowedResource::kActiveUsers) == 2 &&
                   cache.Events().size() >= before + 2;
        },
        std::chrono::seconds(30)));
    one.Stop();
    const std::vector<std::string> events = cache.Events();
    EXPECT_EQ(std::count(events.begin() + static_cast<std::ptrdiff_t>(before), events.end(), "users s1"), 1);
    EXPECT_EQ(events.back(), "active s1");
}

// A read again after a reset whose subscription cannot be made
// once (the service refuses it, or its first answer comes too late) is tried
// again: the named active user is handed on again within a few seconds.
TEST_F(VehicleUserMgmtClientTest, AReadAgainWhoseSubscriptionFailsOnceIsTriedAgain) {
    for (const FollowedResource failing : {FollowedResource::kUsers, FollowedResource::kActiveUsers}) {
        SCOPED_TRACE(failing == FollowedResource::kUsers ? "users fails once" : "activeUsers fails once");
        auto service = std::make_shared<AnsweringService>();
        TokenCacheRecorder recorder;
        VehicleUserMgmtClient one(
            handler, [service]() -> std::shared_ptr<UsersServiceIf> { return service; }, VehicleUserMgmtClient::Bounds());
        ASSERT_TRUE(one.Start(nullptr, recorder));
        ASSERT_TRUE(recorder.WaitForEvent("active s1"));
        const std::size_t before = recorder.Events().size();
        service->FailNext(failing);
        one.UsersForgotten();  // the cache forgot the users (a reset)
        // Tried again at most once a second; the deadline only allows for a busy machine.
        const bool again = lumo_test::WaitFor(
            [&] {
                const std::vector<std::string> events = recorder.Events();
                return events.size() >= before + 2 && events.back() == "active s1" &&
                       std::count(events.begin() + static_cast<std::ptrdiff_t>(before), events.end(), "users s1") >= 1;
            },
            std::chrono::seconds(30));
        EXPECT_TRUE(again) << "made: users " << service->Made(FollowedResource::kUsers) << ", activeUsers "
                           << service->Made(FollowedResource::kActiveUsers) << "; events after the reset: "
                           << recorder.Events().size() - before;
        one.Stop();
    }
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

// The tear-down lets the callback executor run what it holds before it
// stops it, with a task of its own it waits for (5 s at most). An executor
// that drops that task unrun (as a stopped and cleared one does) ends the
// wait at once.
TEST(ClientServiceBaseTest, ATearDownWhoseDrainTaskIsDroppedDoesNotWaitForIt) {
    auto dropped = std::make_shared<std::atomic<int>>(0);
    ClientServiceBase base(kNowhere, [dropped](const std::string& name, std::unique_ptr<tolmutil::ILogger> logger)
                                         -> std::shared_ptr<tolmutil::ITaskExecutor> {
        auto executor = std::make_shared<tolmutil::SingleThreadAsyncTaskExecutor>(name, std::move(logger));
        executor->setPostAddHandler([dropped](std::deque<tolmutil::Task>& tasks, bool) {
            const auto& added = tasks.back().getName();
            if (added && *added == "VUM set-up drain") {
                tasks.pop_back();
                dropped->fetch_add(1);
            }
        });
        return executor;
    });
    base.SetupJorrin();
    const auto start = std::chrono::steady_clock::now();
    base.TearDownJorrin();
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(dropped->load(), 1);
    // Waiting for the dropped task would take the drain's whole 5 s.
    EXPECT_LT(tookMs, 5000);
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
