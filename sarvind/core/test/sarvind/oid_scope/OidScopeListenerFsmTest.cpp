#include "sarvind/oid_scope/OidScopeListenerFsm.h"

#include "lumo_test/SimProcess.h"
#include "lumo_test/TestSupport.h"
#include "support/CoreTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace sarvind {
namespace oid_scope {
namespace {

using ara::log::LogLevel;
using namespace std::chrono_literals;
using ClientList = std::vector<sc_zeph::OidScopeClientIf::OidScope>;

// Stands for the client: keeps the subscriber callback so that the test can
// deliver lists from a thread of its own, and tells when it is destroyed.
class FakeClient : public sc_zeph::OidScopeClientIf {
public:
    explicit FakeClient(std::atomic<bool>& destroyed) : mDestroyed(destroyed) {}
    ~FakeClient() override { mDestroyed = true; }
    bool SubscribeOperationTypesAndScopes(Callback callback) override {
        ++mSubscriptions;
        mCallback = std::move(callback);
        return true;
    }
    // Delivers on another thread, as the listening thread does.
    void Deliver(ClientList list) {
        std::thread([callback = mCallback, list = std::move(list)] { callback(list); }).join();
    }
    Callback mCallback;
    int mSubscriptions = 0;
    std::atomic<bool>& mDestroyed;
};

class Cache : public OidScopeCallbackIf {
public:
    void UpdateOidAndScopeList(std::vector<OidScope> list) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mLists.push_back(std::move(list));
        mThreads.push_back(std::this_thread::get_id());
    }
    std::size_t Count() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLists.size();
    }
    std::mutex mMutex;
    std::vector<std::vector<OidScope>> mLists;
    std::vector<std::thread::id> mThreads;
};

class OidScopeListenerFsmTest : public sarvind_test::LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        auto client = std::make_shared<FakeClient>(mClientDestroyed);
        mClient = client.get();
        mFsm = std::make_shared<OidScopeListenerFsm>(client);
        mDispatcher = std::make_shared<fsm::EventDispatcher>("EventDispatcher", true);
    }
    void TearDown() override {
        StopLoop();
        LoggedTest::TearDown();
    }
    // The machine that ends the loop is added before the loop runs: the
    // dispatcher's lists belong to its thread once it dispatches.
    void RunLoop() {
        mExit = std::make_shared<Exit>();
        mExit->SetupFsm(mDispatcher, nullptr, 0);
        mExit->SetFsmState(&Exit::Run, "Run");
        mLoop = std::thread([this] {
            mLoopId = std::this_thread::get_id();
            mDispatcher->DispatchEvents();
        });
    }
    // Ends the loop with an event of a machine of the test.
    void StopLoop() {
        if (mLoop.joinable()) {
            mExit->RaiseAsyncEvent(0, 0);
            mLoop.join();
        }
    }

    struct Exit : fsm::Fsm {
        Exit() : fsm::Fsm("Exit") {}
        void OnTerminate() override {}
        void Run(int, int) { GetDispatcher()->ExitDispatching(true); }
    };

    std::atomic<bool> mClientDestroyed{false};
    FakeClient* mClient = nullptr;
    std::shared_ptr<OidScopeListenerFsm> mFsm;
    std::shared_ptr<fsm::EventDispatcher> mDispatcher;
    std::shared_ptr<Exit> mExit;
    Cache mCache;
    std::thread mLoop;
    std::thread::id mLoopId;
};

TEST_F(OidScopeListenerFsmTest, ListsReachTheCacheWholeAndInOrderOnTheDispatcherThread) {
    ASSERT_TRUE(mFsm->StartFsm(mDispatcher, mCache));
    EXPECT_EQ(mClient->mSubscriptions, 1);
    EXPECT_TRUE(Logged(LogLevel::kDebug, "OidScopeListenerFsm: Requesting oid-scope list from sc-zeph"));
    EXPECT_FALSE(mFsm->StartFsm(mDispatcher, mCache));
    mClient->Deliver({{"A", "a", 0}, {"B", "b", 1}});
    mClient->Deliver({{"C", "c", 1}});
    RunLoop();
    ASSERT_TRUE(lumo_test::WaitFor([&] { return mCache.Count() == 2; }, 30s));
    StopLoop();
    EXPECT_EQ(mCache.mLists[0], (std::vector<OidScope>{{"A", "a", kVehicle}, {"B", "b", kPersonalized}}));
    EXPECT_EQ(mCache.mLists[1], (std::vector<OidScope>{{"C", "c", kPersonalized}}));
    EXPECT_EQ(mCache.mThreads[0], mLoopId);
    EXPECT_EQ(mCache.mThreads[1], mLoopId);
}

TEST_F(OidScopeListenerFsmTest, StartWithoutADispatcherSubscribesNothing) {
    EXPECT_FALSE(mFsm->StartFsm(nullptr, mCache));
    EXPECT_EQ(mClient->mSubscriptions, 0);
}

// A start whose cross-thread queue cannot start (no descriptor left for its
// pipe) fails as a whole: nothing is subscribed, so no client thread could
// deliver to a machine without a queue; once descriptors are free the same
// machine starts and delivers. No other thread runs meanwhile.
TEST_F(OidScopeListenerFsmTest, AStartWithoutADescriptorForTheCrossThreadQueueSubscribesNothingAndCanBeRepeated) {
    {
        // The same start with descriptors to spare lets the sanitizers meet
        // every type of it while they can still open one.
        std::atomic<bool> destroyed{false};
        auto spare = std::make_shared<fsm::EventDispatcher>("Spare", true);
        auto machine = std::make_shared<OidScopeListenerFsm>(std::make_shared<FakeClient>(destroyed));
        ASSERT_TRUE(machine->StartFsm(spare, mCache));
        machine->StopFsm();
        spare->TerminateDispatching();
    }
    bool started = true;
    {
        lumo_test::DescriptorsUsedUp usedUp;
        started = mFsm->StartFsm(mDispatcher, mCache);
    }
    EXPECT_FALSE(started);
    EXPECT_EQ(mClient->mSubscriptions, 0);
    EXPECT_FALSE(mDispatcher->IsFsmRegistered(mFsm));
    EXPECT_TRUE(Logged(LogLevel::kError, std::string("EventDispatcher AddFsm: OidScopeListenerFsm not added, the "
                                                     "cross-thread queue cannot start: ") +
                                             std::strerror(EMFILE)));

    ASSERT_TRUE(mFsm->StartFsm(mDispatcher, mCache));
    EXPECT_EQ(mClient->mSubscriptions, 1);
    mClient->Deliver({{"A", "a", 0}});
    RunLoop();
    ASSERT_TRUE(lumo_test::WaitFor([&] { return mCache.Count() == 1; }, 30s));
}

TEST_F(OidScopeListenerFsmTest, AfterStopTheClientIsGoneAndNoQueuedListReachesTheCache) {
    ASSERT_TRUE(mFsm->StartFsm(mDispatcher, mCache));
    auto callback = mClient->mCallback;
    callback({{"A", "a", 0}});  // queued, not yet dispatched
    mFsm->StopFsm();
    EXPECT_TRUE(mClientDestroyed);
    callback({{"B", "b", 0}});
    RunLoop();
    StopLoop();
    EXPECT_EQ(mCache.Count(), 0U);
    EXPECT_TRUE(Logged(LogLevel::kDebug, "OidScopeListenerFsm: OnTerminate"));
}

TEST_F(OidScopeListenerFsmTest, ListDeliveredWhileTheMachineIsDestroyedIsDropped) {
    ASSERT_TRUE(mFsm->StartFsm(mDispatcher, mCache));
    auto callback = mClient->mCallback;
    mFsm->StopFsm();
    mFsm.reset();
    callback({{"A", "a", 0}});  // must neither crash nor queue anything
    EXPECT_EQ(mCache.Count(), 0U);
}

TEST_F(OidScopeListenerFsmTest, UnknownEventsAreLogged) {
    ASSERT_TRUE(mFsm->StartFsm(mDispatcher, mCache));
    mFsm->RaiseAsyncEvent(3, 9);
    RunLoop();
    ASSERT_TRUE(lumo_test::WaitFor(
        [&] { return Logged(LogLevel::kError, "OidScopeListenerFsm: Unknown event: 3, eventInfo: 9"); }, 30s));
}

}  // namespace
}  // namespace oid_scope
}  // namespace sarvind
