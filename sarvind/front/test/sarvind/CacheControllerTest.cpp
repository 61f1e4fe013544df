/*
 * The tests drive a CacheController against gmock mocks of its token handler, refresh token cache,
 * factory reset cache, fetcher and storage, together with a token cache that the tests fill and
 * read directly. Work the controller posts lands in a deque of the fixture and runs when a test
 * calls RunTasks, so a test can look at the state before and after a task. A typical test prepares
 * the token cache, sets expectations, calls the controller, runs the tasks and checks mocks,
 * return values and log lines. Many tests verify and clear a mock between phases, since gmock
 * would otherwise keep the earlier expectations in force.
 */
#include "sarvind/CacheController.h"

#include "CacheControllerMocks.h"
#include "support/CoreTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sarvind {
namespace {

using ara::log::LogLevel;
using ::testing::_;
using ::testing::InSequence;
using ::testing::NiceMock;
using ::testing::Pointee;
using ::testing::Return;
using ::testing::StrictMock;

// The ids must have UUID form and lower case: the user list and active user tests show that other
// text is ignored as a user and that upper case is turned into lower case.
const std::string kUserA = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
const std::string kUserB = "11111111-2222-3333-4444-555555555555";

// The message worker, run by hand: tasks wait until the test runs them.
// Tasks may be queued from another thread (under mutex, announced by queued).
class ManualTaskQueue : public TaskQueueIf {
public:
    // The queue keeps references and owns none of the four objects, so they must outlive it. The
    // fixture holds them as members and can still look into the deque after the queue object has
    // gone to the controller.
    ManualTaskQueue(std::deque<std::function<void()>>& tasks, bool& accept, std::mutex& mutex,
                    std::condition_variable& queued)
        : mTasks(tasks), mAccept(accept), mMutex(mutex), mQueued(queued) {}
    // Returns false and drops the task when accept is false, which is how a test plays a stopped
    // worker. Otherwise the task waits at the back of the deque, so tasks run in the order they
    // were pushed.
    bool Push(std::function<void()> task) override {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (!mAccept) {
                return false;
            }
            mTasks.push_back(std::move(task));
        }
        // Announced after the lock is released, so that a woken waiter can take the mutex at once.
        mQueued.notify_all();
        return true;
    }

private:
    std::deque<std::function<void()>>& mTasks;
    bool& mAccept;
    std::mutex& mMutex;
    std::condition_variable& mQueued;
};

// Builds the kind of element the mocked GetElementData hands back. The OID goes under "name", and
// "ssoid" is set only for a non-empty user id, so an element without a user has no such key at
// all.
Poco::JSON::Object::Ptr Element(const std::string& oid, const std::string& ssoId = std::string()) {
    Poco::JSON::Object::Ptr element = new Poco::JSON::Object();
    element->set("name", oid);
    element->set("id", "e1");
    if (!ssoId.empty()) {
        element->set("ssoid", ssoId);
    }
    return element;
}

class CacheControllerTest : public sarvind_test::LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        // The parts share ownership with the fixture, so a test can set expectations on the same
        // mocks and change the same token cache that the controller works with.
        CacheController::Parts parts;
        parts.tokenCache = mTokenCache;
        parts.tokenHandler = mHandler;
        parts.refreshTokenMgmtCache = mRtm;
        parts.factoryResetCache = mReset;
        parts.taskQueue = std::make_unique<ManualTaskQueue>(mTasks, mAccept, mTasksMutex, mTaskQueued);
        // The controller is built but not started. Tests that need it running call Start
        // themselves, and some check first what is refused or ignored before that.
        mController = std::make_shared<CacheController>(mFetcher, mStorage, CacheControllerConfig{300, 3},
                                                        std::move(parts));
    }

    // Runs what is queued, including tasks that those tasks queue.
    size_t RunTasks() {
        size_t run = 0;
        std::unique_lock<std::mutex> lock(mTasksMutex);
        // The deque is looked at afresh in each round, so a task pushed by a running task is still
        // picked up by this call.
        while (!mTasks.empty()) {
            std::function<void()> task = std::move(mTasks.front());
            mTasks.pop_front();
            // The lock must be dropped while the task runs: a task may push another one, and Push
            // takes the same mutex, which is not recursive.
            lock.unlock();
            task();
            lock.lock();
            ++run;
        }
        // The count lets a test prove how many tasks were posted, and so also that a refused call
        // posted none.
        return run;
    }

    // A subscription waits for its work on the worker: it comes from a
    // thread of its own, as from the WebSocket worker, while this thread
    // plays the worker until the subscription has its answer.
    bool EnableSubscription(const std::string& resource, const std::string& uuid) {
        // Both flags are shared with the subscriber thread. They are written under mTasksMutex and
        // captured by reference, so this function must not return before the thread is joined.
        bool returned = false;
        bool allowed = false;
        std::thread subscriber([&] {
            // Called without holding mTasksMutex, because the controller pushes its work through
            // the queue, which locks that mutex itself.
            const bool result = mController->EnableSubscription(resource, uuid);
            {
                // Setting the flags under the mutex makes sure the waiting thread either sees them
                // in its check or is already waiting when the notification comes.
                std::lock_guard<std::mutex> lock(mTasksMutex);
                allowed = result;
                returned = true;
            }
            mTaskQueued.notify_all();
        });
        {
            std::unique_lock<std::mutex> lock(mTasksMutex);
            while (!returned) {
                // There are two reasons to wake up. Queued work is run and the loop goes round
                // again; a finished subscription ends the loop. A refused subscription may return
                // without queuing anything, so waiting for tasks alone would not be enough.
                const auto ready = [&] { return returned || !mTasks.empty(); };
                // The time limit turns a subscription that does neither into a reported test
                // failure.
                if (!mTaskQueued.wait_for(lock, std::chrono::seconds(30), ready)) {
                    ADD_FAILURE() << "the subscription of " << uuid << " neither queued work nor returned";
                    break;
                }
                lock.unlock();
                RunTasks();
                lock.lock();
            }
        }
        // After the join, allowed can be read without the lock, because the thread has ended and
        // its writes are visible here.
        subscriber.join();
        return allowed;
    }

    // Gives the cache a user whose refresh token is "refresh-" plus the id, so a test can tell
    // from the fetcher's arguments whose token was used. The expiry date lies far ahead to keep
    // the record from running out during a test.
    void AddUserWithRefreshToken(const std::string& ssoId) {
        mTokenCache->AddUser(ssoId);
        RefreshTokenObject record;
        record.ssoId = ssoId;
        record.refreshToken = "refresh-" + ssoId;
        record.expiryDate = "2099-01-01T00:00:00Z";
        record.refreshTokenLifetime = 3600;
        mTokenCache->UpdateRefreshToken(record);
    }

    std::shared_ptr<TokenCacheIf> mTokenCache = TokenCacheIf::Create(300);
    // NiceMock keeps quiet about calls for which a test sets no expectation. Once a test sets one
    // for a method, a call to that method that matches none of its expectations still fails the
    // test.
    std::shared_ptr<NiceMock<MockTokenHandler>> mHandler = std::make_shared<NiceMock<MockTokenHandler>>();
    std::shared_ptr<NiceMock<MockRtmCache>> mRtm = std::make_shared<NiceMock<MockRtmCache>>();
    std::shared_ptr<NiceMock<MockFactoryReset>> mReset = std::make_shared<NiceMock<MockFactoryReset>>();
    NiceMock<MockFetcher> mFetcher;
    NiceMock<MockStorage> mStorage;
    std::deque<std::function<void()>> mTasks;
    // Changed by tests only while no subscriber thread is running, since they write it without the
    // mutex.
    bool mAccept = true;
    std::mutex mTasksMutex;
    std::condition_variable mTaskQueued;
    // Declared last and therefore destroyed first, so the controller is released while the mocks,
    // the deque and the mutex still exist.
    std::shared_ptr<CacheController> mController;
};

// --- results and requests --------------------------------------------------

TEST_F(CacheControllerTest, ResultsArePostedAndRunOnTheWorkerNotOnTheCallersThread) {
    EXPECT_CALL(*mHandler, SetToken(_, _, _)).Times(0);
    // The return value tells that the result was queued, not that it was applied: the handler must
    // not have been called yet.
    EXPECT_TRUE(mController->SetToken("scope.v", "tok", 100));
    ::testing::Mock::VerifyAndClearExpectations(mHandler.get());
    EXPECT_CALL(*mHandler, SetToken("scope.v", "tok", 100));
    EXPECT_EQ(RunTasks(), 1u);
    EXPECT_TRUE(Logged(LogLevel::kDebug, "CacheController::SetToken"));
    EXPECT_TRUE(Logged(LogLevel::kDebug, "SetToken: processing"));

    // With the queue refusing work, the caller learns from false that its result is lost.
    mAccept = false;
    EXPECT_FALSE(mController->SetTokenError("scope.v", 500, "down"));
}

TEST_F(CacheControllerTest, UserResultsForAnotherThanTheActiveUserAreDropped) {
    AddUserWithRefreshToken(kUserA);
    ASSERT_EQ(mTokenCache->SetActiveUser(kUserA), TokenCacheIf::kDone);
    EXPECT_CALL(*mHandler, SetUserToken("scope.p", kUserA, "tok", 60));
    // The caller passes no backend status here, yet the handler must receive
    // kBackendStatusBackendError.
    EXPECT_CALL(*mHandler, SetUserTokenError("scope.p", kUserA, 401, "denied", kBackendStatusBackendError));
    // For each kind of result the foreign user comes first. If one got through, its arguments
    // would match neither expectation and the mock would fail the test.
    mController->SetUserToken("scope.p", kUserB, "tok", 60);
    mController->SetUserToken("scope.p", kUserA, "tok", 60);
    mController->SetUserTokenError("scope.p", kUserB, 401, "denied");
    mController->SetUserTokenError("scope.p", kUserA, 401, "denied");
    RunTasks();
    EXPECT_TRUE(Logged(LogLevel::kInfo, "SetUserToken: SSOID does not match active user"));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "SetUserTokenError: SSOID does not match active user"));
}

TEST_F(CacheControllerTest, RequestTokenNeedsAScopeAndForUserTokensARefreshToken) {
    mTokenCache->AddOid("oid.v", "scope.v", kTokenAuthVehicle);
    mTokenCache->AddOid("oid.p", "scope.p", kTokenAuthPersonalized);
    mTokenCache->AddUser(kUserB);  // no refresh token
    AddUserWithRefreshToken(kUserA);

    // An OID without a scope must be turned away before any token is cleared.
    EXPECT_CALL(*mHandler, ClearTokenWithoutNotification("oid.x", _, _)).Times(0);
    EXPECT_EQ(mController->RequestToken("oid.x", "").mCode, kNoScope);

    EXPECT_CALL(*mHandler, ClearTokenWithoutNotification("oid.v", "scope.v", ""));
    EXPECT_CALL(mFetcher, HandleBackendRequestList(std::vector<std::string>{"scope.v"}))
        .WillOnce(Return(RequestResult{0, ""}));
    EXPECT_EQ(mController->RequestToken("oid.v", "").mCode, kSuccess);

    // The old token is cleared even though the request is then refused for want of a refresh
    // token.
    EXPECT_CALL(*mHandler, ClearTokenWithoutNotification("oid.p", "scope.p", kUserB));
    EXPECT_EQ(mController->RequestToken("oid.p", kUserB).mCode, kNoRefreshToken);
    EXPECT_TRUE(Logged(LogLevel::kInfo, "RequestToken: no refresh token found for SSOID: " + kUserB));

    EXPECT_CALL(*mHandler, ClearTokenWithoutNotification("oid.p", "scope.p", kUserA));
    EXPECT_CALL(mFetcher, HandleBackendRequestList(std::vector<std::string>{"scope.p"}, kUserA, "refresh-" + kUserA))
        .WillOnce(Return(RequestResult{7, "suspended"}));
    // The fetcher's own code and text must reach the caller unchanged: 7 and "suspended" go in and
    // come out.
    const RequestResult passedOn = mController->RequestToken("oid.p", kUserA);
    EXPECT_EQ(passedOn.mCode, 7);
    EXPECT_EQ(passedOn.mMessage, "suspended");
    // Token requests do their work on the caller's thread and leave nothing for the worker.
    EXPECT_TRUE(mTasks.empty());
}

TEST_F(CacheControllerTest, RequestRefreshTokenOnlyForKnownUsers) {
    mTokenCache->AddUser(kUserA);
    EXPECT_CALL(mFetcher, HandleBackendRequest(kUserA, "identity")).WillOnce(Return(RequestResult{0, ""}));
    EXPECT_EQ(mController->RequestRefreshToken(kUserA, "identity").mCode, kSuccess);
    // The fetcher is expected once, for kUserA, so asking it for the unknown user would fail the
    // test as well.
    EXPECT_EQ(mController->RequestRefreshToken(kUserB, "identity").mCode, kUnknownOidOrUser);
    EXPECT_TRUE(Logged(LogLevel::kInfo, "RequestRefreshToken: Unknown user: " + kUserB));
}

TEST_F(CacheControllerTest, HasOidAndHasUserTellWhyARequestCannotBeServed) {
    // While the cache holds no OID at all, the answer is that the list is still awaited. The same
    // kind of question for oid.x further down gives kUnknownOidOrUser, because OIDs are known by
    // then.
    EXPECT_EQ(mController->HasOid("oid.v", ""), kListNotReceived);
    mTokenCache->AddOid("oid.v", "scope.v", kTokenAuthVehicle);
    mTokenCache->AddOid("oid.p", "scope.p", kTokenAuthPersonalized);
    struct Case {
        std::string oid;
        std::string ssoId;
        ResultCode result;
    };
    // A vehicle OID must be asked for without a user and a personalised OID with one; the opposite
    // pairing gives kAuthLevelMismatch. An unlisted OID is unknown whatever its level would be.
    for (const Case& c : std::vector<Case>{{"oid.v", "", kSuccess},
                                          {"oid.v", kUserA, kAuthLevelMismatch},
                                          {"oid.p", kUserA, kSuccess},
                                          {"oid.p", "", kAuthLevelMismatch},
                                          {"oid.x", "", kUnknownOidOrUser}}) {
        EXPECT_EQ(mController->HasOid(c.oid, c.ssoId), c.result) << c.oid << " " << c.ssoId;
    }

    // Before any users list nobody is known, not even a user with a stored
    // token. After a list that was not whole: a user the cache holds (named
    // by that answer, or with a stored token) is known; any other waits.
    mTokenCache->AddUser(kUserA);
    EXPECT_EQ(mController->HasUser(kUserA), kListNotReceived);
    mController->Start();
    // UserObjectsAdded stands for the answer that was not whole, UserObjectUpdated below for the
    // whole list. Both lists are empty, and the mocked refresh token cache does not touch
    // mTokenCache, so kUserA stays in it throughout.
    mController->UserObjectsAdded(std::make_shared<std::vector<std::string>>());
    // A list counts once its task has run: in order with a reset's.
    EXPECT_EQ(mController->HasUser(kUserA), kListNotReceived);
    RunTasks();
    EXPECT_EQ(mController->HasUser(kUserA), kSuccess);
    EXPECT_EQ(mController->HasUser(kUserB), kListNotReceived);
    mController->UserObjectUpdated(std::make_shared<std::vector<std::string>>());
    RunTasks();
    EXPECT_EQ(mController->HasUser(kUserA), kSuccess);
    // The same question for kUserB changes from waiting to unknown, because a whole list has now
    // been handled and did not bring this user.
    EXPECT_EQ(mController->HasUser(kUserB), kUnknownOidOrUser);
    // With a whole list received and no user left in the cache, the answer is kEmptyUserList
    // rather than kUnknownOidOrUser.
    mTokenCache->DeleteAllUsers();
    EXPECT_EQ(mController->HasUser(kUserA), kEmptyUserList);
}

TEST_F(CacheControllerTest, GetTokenStatusWithoutMetadataIsInternalError) {
    const TokenStatus status = mController->GetTokenStatus("oid.x");
    EXPECT_EQ(status.mStatusCode, -1);
    EXPECT_EQ(status.mErrorText, "");
}

// --- deletion and subscriptions ---------------------------------------------

TEST_F(CacheControllerTest, DeleteRequestsAreLimitedPerOidUntilAFactoryReset) {
    // The first three requests for oid.a pass and the fourth is refused, while oid.b still passes
    // because it is counted on its own.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(mController->IsDeleteAllowed("oid.a")) << i;
    }
    EXPECT_FALSE(mController->IsDeleteAllowed("oid.a"));
    EXPECT_TRUE(mController->IsDeleteAllowed("oid.b"));

    // Start is needed here, because a factory reset is refused on a controller that has not been
    // started.
    mController->Start();
    ASSERT_TRUE(mController->HandleFactoryReset());
    RunTasks();
    EXPECT_TRUE(mController->IsDeleteAllowed("oid.a"));
}

TEST_F(CacheControllerTest, DeleteTokenEmptiesTheScopeAndRequestsANewTokenOnlyForSubscribers) {
    mTokenCache->AddOid("oid.v", "scope.v", kTokenAuthVehicle);
    ON_CALL(*mHandler, GetElementData("accessTokens", "u1")).WillByDefault(Return(Element("oid.v")));
    EXPECT_EQ(mController->DeleteToken("accessTokens", "missing"), kNoScope);

    // Both deletions empty the scope, hence two calls, but the backend is asked once: the first
    // deletion finds no subscriber, the second comes after UpdateSubscription. No tasks are run,
    // so both must happen within DeleteToken.
    EXPECT_CALL(*mHandler, SetToken("scope.v", "", 0)).Times(2);
    EXPECT_CALL(mFetcher, HandleBackendRequestList(std::vector<std::string>{"scope.v"})).Times(1);
    EXPECT_EQ(mController->DeleteToken("accessTokens", "u1"), kSuccess);
    mTokenCache->UpdateSubscription("oid.v", true);
    EXPECT_EQ(mController->DeleteToken("accessTokens", "u1"), kSuccess);
}

// The check of a new subscription counts it and clears a missing token
// quietly, and asks the backend for nothing: the subscription may still be
// refused. Once it is accepted, only a missing token without a persistent
// error is requested.
TEST_F(CacheControllerTest, AnAcceptedSubscriptionRequestsOnlyMissingTokensWithoutPersistentError) {
    mTokenCache->AddOid("oid.ok", "scope.ok", kTokenAuthVehicle);
    mTokenCache->AddOid("oid.err", "scope.err", kTokenAuthVehicle);
    mTokenCache->AddOid("oid.none", "scope.none", kTokenAuthVehicle);
    // The three OIDs cover the cases to tell apart: a valid token, a persistent error (301) and no
    // token at all. Only the last one may lead to a backend request.
    mTokenCache->SetValidToken("scope.ok", kTokenAuthVehicle, "tok", 3600);
    mTokenCache->SetTokenError("scope.err", kTokenAuthVehicle, "moved", 301);
    ON_CALL(*mHandler, GetElementData("accessTokens", "ok")).WillByDefault(Return(Element("oid.ok")));
    ON_CALL(*mHandler, GetElementData("accessTokens", "err")).WillByDefault(Return(Element("oid.err")));
    ON_CALL(*mHandler, GetElementData("accessTokens", "none")).WillByDefault(Return(Element("oid.none")));

    EXPECT_CALL(*mHandler, ClearTokenWithoutNotification("oid.none", "scope.none", "")).Times(1);
    EXPECT_CALL(mFetcher, HandleBackendRequestList(_)).Times(0);
    EXPECT_TRUE(EnableSubscription("accessTokens", "ok"));
    EXPECT_TRUE(EnableSubscription("accessTokens", "err"));
    EXPECT_TRUE(EnableSubscription("accessTokens", "none"));
    EXPECT_FALSE(EnableSubscription("accessTokens", "unknown"));
    EXPECT_TRUE(Logged(LogLevel::kDebug, "EnableSubscription: persistent error: HTTP_301 found for UUID: err"));
    // Runs whatever the subscriptions left in the queue, so that a late backend request would
    // still meet the expectation of no call.
    RunTasks();
    ::testing::Mock::VerifyAndClearExpectations(&mFetcher);

    EXPECT_CALL(mFetcher, HandleBackendRequestList(std::vector<std::string>{"scope.none"})).Times(1);
    // "unknown" was refused above but is accepted here on purpose: its task must run without
    // asking the backend for anything.
    for (const char* uuid : {"ok", "err", "none", "unknown"}) {
        mController->SubscriptionAccepted("accessTokens", uuid);
    }
    // Every acceptance posts one task, also those for which there is nothing to request.
    EXPECT_EQ(RunTasks(), 4u);
    EXPECT_TRUE(Logged(LogLevel::kInfo,
                       "EnableSubscription: No valid token for OID: oid.none, requesting new from backend with scope: "
                       "scope.none"));
    ::testing::Mock::VerifyAndClearExpectations(&mFetcher);
    for (const char* oid : {"oid.ok", "oid.err", "oid.none"}) {
        MetadataObj metadata;
        ASSERT_TRUE(mTokenCache->GetMetadata(oid, metadata));
        // A count of 1 shows that the check counted the subscription and that the acceptance did
        // not count it again.
        EXPECT_EQ(metadata.mSubscriptionCount, 1) << oid;
    }

    // DisableSubscription finds its OID through GetOidForUuid and not through the element, so this
    // reply is needed for the count to go down. It does so on the caller's thread, without a task.
    ON_CALL(*mHandler, GetOidForUuid("accessTokens", "ok")).WillByDefault(Return("oid.ok"));
    mController->DisableSubscription("accessTokens", "ok");
    MetadataObj metadata;
    mTokenCache->GetMetadata("oid.ok", metadata);
    EXPECT_EQ(metadata.mSubscriptionCount, 0);
    EXPECT_TRUE(mTasks.empty());

    // Accepted, but gone again before its work ran: nothing is asked for.
    ON_CALL(*mHandler, GetOidForUuid("accessTokens", "none")).WillByDefault(Return("oid.none"));
    mController->DisableSubscription("accessTokens", "none");
    EXPECT_CALL(mFetcher, HandleBackendRequestList(_)).Times(0);
    mController->SubscriptionAccepted("accessTokens", "none");
    EXPECT_EQ(RunTasks(), 1u);
    ::testing::Mock::VerifyAndClearExpectations(&mFetcher);

    // A worker that takes no more work (the service stops): refused.
    mAccept = false;
    // Called directly, without the helper: the worker refuses the task, so there is nothing to
    // wait for. The count must stay at 0 after the refusal.
    EXPECT_FALSE(mController->EnableSubscription("accessTokens", "ok"));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "EnableSubscription: worker not available, refused for UUID: ok"));
    mTokenCache->GetMetadata("oid.ok", metadata);
    EXPECT_EQ(metadata.mSubscriptionCount, 0);
}

TEST_F(CacheControllerTest, RenewalRequestsVehicleScopesOnlyWithoutActiveUserAndNothingInPrepShutdown) {
    mTokenCache->AddOid("oid.v", "scope.v", kTokenAuthVehicle);
    // A subscribed OID that has no token counts as expiring, which is what gives the renewal
    // something to do.
    mTokenCache->UpdateSubscription("oid.v", true);
    EXPECT_CALL(*mHandler, SetToken("scope.v", "", 0));
    EXPECT_CALL(mFetcher, HandleBackendRequestList(std::vector<std::string>{"scope.v"}));
    // The overload with three arguments is the one used for a user's scopes, so it must stay
    // unused without an active user.
    EXPECT_CALL(mFetcher, HandleBackendRequestList(_, _, _)).Times(0);
    const ExpiringScopes none = mController->UpdateExpiredTokens();
    // The returned scopes are empty although a vehicle scope was renewed; the renewal shows in the
    // mocks and the log.
    EXPECT_TRUE(none.mAccessTokenScopes.empty());
    RunTasks();
    EXPECT_TRUE(Logged(LogLevel::kInfo, "UpdateExpiredTokens: 1 expiring vehicle token(s) to be updated"));
    EXPECT_TRUE(Logged(LogLevel::kDebug, "UpdateExpiredTokens: No active user"));

    // The expectations from above still hold, so a second emptying or a second request during the
    // shutdown would fail the test too.
    mController->PlaStateChanged(PREP_SHUTDOWN);
    EXPECT_TRUE(mController->UpdateExpiredTokens().mAccessTokenScopes.empty());
    EXPECT_TRUE(mTasks.empty());
}

// --- OID/scope list, users --------------------------------------------------

TEST_F(CacheControllerTest, OidScopeListCreatesRemovesAndReplacesElements) {
    EXPECT_CALL(*mHandler, CreateXobject(_, _, _)).Times(0);
    // A list handed in before Start is dropped and not kept for later, so no element may come of
    // it.
    mController->UpdateOidAndScopeList({{"oid.v", "scope.v", oid_scope::kVehicle}});
    EXPECT_TRUE(mTasks.empty());  // not started
    mController->Start();
    ::testing::Mock::VerifyAndClearExpectations(mHandler.get());

    {
        // The sequence covers the expectations of this block: the elements must be created in the
        // order of the list.
        InSequence order;
        EXPECT_CALL(*mHandler, CreateXobject("accessTokens", "oid.v", ""));
        EXPECT_CALL(*mHandler, CreateXobject("accessTokens", "oid.w", ""));
    }
    // A personalised OID without active user gets no element; a repeated
    // OID gets one element only.
    mController->UpdateOidAndScopeList({{"oid.v", "scope.v", oid_scope::kVehicle},
                                        {"oid.p", "scope.p", oid_scope::kPersonalized},
                                        {"oid.w", "scope.w", oid_scope::kVehicle},
                                        {"oid.v", "scope.v", oid_scope::kVehicle}});
    RunTasks();
    ::testing::Mock::VerifyAndClearExpectations(mHandler.get());

    // oid.w leaves, oid.v changes its scope, oid.p stays.
    EXPECT_CALL(*mHandler, RemoveOid("oid.v")).WillOnce([this](const std::string& oid) { mTokenCache->DeleteOid(oid); });
    EXPECT_CALL(*mHandler, RemoveOid("oid.w")).WillOnce([this](const std::string& oid) { mTokenCache->DeleteOid(oid); });
    EXPECT_CALL(*mHandler, CreateXobject("accessTokens", "oid.v", ""));
    // The entry with the empty OID is skipped and logged, while the rest of the list is still
    // applied.
    mController->UpdateOidAndScopeList({{"oid.v", "scope.v2", oid_scope::kVehicle},
                                        {"oid.p", "scope.p", oid_scope::kPersonalized},
                                        {"", "scope.x", oid_scope::kVehicle}});
    RunTasks();
    EXPECT_EQ(mTokenCache->GetScope("oid.v"), "scope.v2");
    EXPECT_TRUE(Logged(LogLevel::kInfo, "CacheController: OID and scope not cached due to invalid argument"));
    ::testing::Mock::VerifyAndClearExpectations(mHandler.get());

    EXPECT_CALL(*mHandler, RemoveOid(_)).Times(0);
    // An empty list is ignored. It must not be taken as an order to remove every OID.
    mController->UpdateOidAndScopeList({});
    EXPECT_TRUE(mTasks.empty());
    EXPECT_TRUE(Logged(LogLevel::kInfo, "CacheController: OID-scope list is empty"));
}

TEST_F(CacheControllerTest, ActiveUserGetsTokenElementsOnlyWhenItWasActivated) {
    mController->Start();
    mTokenCache->AddOid("oid.p", "scope.p", kTokenAuthPersonalized);
    // The refresh token cache decides whether the user becomes active; its false must keep the
    // controller from creating elements.
    EXPECT_CALL(*mRtm, SetActiveUser(kUserB)).WillOnce(Return(false));
    EXPECT_CALL(*mHandler, CreateXobject(_, _, _)).Times(0);
    mController->ActiveUserObjectUpdated(kUserB);
    RunTasks();
    ::testing::Mock::VerifyAndClearExpectations(mHandler.get());

    mTokenCache->AddUser(kUserA);
    // The action really sets the user in the token cache, so that the second update finds it
    // active. Both expectations allow one call, so repeating the work on that update would fail.
    EXPECT_CALL(*mRtm, SetActiveUser(kUserA)).WillOnce([this](const std::string& id) {
        return mTokenCache->SetActiveUser(id) == TokenCacheIf::kDone;
    });
    EXPECT_CALL(*mHandler, CreateXobject("userTokens", "oid.p", kUserA));
    mController->ActiveUserObjectUpdated(kUserA);
    RunTasks();
    mController->ActiveUserObjectUpdated(kUserA);
    RunTasks();
    EXPECT_TRUE(Logged(LogLevel::kDebug, "ActiveUserObjectUpdated: already set"));

    // An invalid id ends the active user and sets nobody.
    EXPECT_CALL(*mHandler, DeleteUserTokens(kUserA));
    // Deactivating must also reach the token cache, since GetActiveUser is read from it at the
    // end.
    EXPECT_CALL(*mRtm, DeactivateUser()).WillOnce([this]() { mTokenCache->DeactivateUser(); });
    mController->ActiveUserObjectUpdated("NOT-A-UUID");
    RunTasks();
    EXPECT_TRUE(Logged(LogLevel::kInfo, "ActiveUserObjectUpdated: ignoring user: NOT-A-UUID"));
    EXPECT_EQ(mTokenCache->GetActiveUser(), "");
}

TEST_F(CacheControllerTest, UserListWithoutTheActiveUserDeactivatesAndDeletesIt) {
    mController->Start();
    mTokenCache->AddUser(kUserA);
    mTokenCache->AddUser(kUserB);
    mTokenCache->SetActiveUser(kUserA);
    std::shared_ptr<std::vector<std::string>> handed;
    {
        InSequence order;
        // The user's tokens go first, then the active state, then the user, and only afterwards is
        // the new list set. kUserB is in the new list and must not be deleted.
        EXPECT_CALL(*mHandler, DeleteUserTokens(kUserA));
        EXPECT_CALL(*mRtm, DeactivateUser());
        EXPECT_CALL(*mRtm, DeleteUser(kUserA));
        EXPECT_CALL(*mRtm, SetUsers(_)).WillOnce([&handed](std::shared_ptr<std::vector<std::string>> users) {
            handed = users;
        });
    }
    EXPECT_CALL(*mRtm, DeleteUser(kUserB)).Times(0);
    // Of the three entries "bogus" is dropped, so the list handed on has two, in the order
    // received.
    mController->UserObjectUpdated(std::make_shared<std::vector<std::string>>(
        std::vector<std::string>{"bogus", kUserB, "AAAAAAAA-2222-3333-4444-555555555555"}));
    RunTasks();
    ASSERT_TRUE(handed);
    // A UUID in upper case is a user too, keyed in lower case.
    EXPECT_EQ(*handed, (std::vector<std::string>{kUserB, "aaaaaaaa-2222-3333-4444-555555555555"}));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "UserObjectUpdated: ignoring user: bogus"));
}

TEST_F(CacheControllerTest, StoredRefreshTokensAreHandedOnOnlyWhileRunningAndNotEmpty) {
    RefreshTokenObject record{kUserA, "rt", "2099-01-01T00:00:00Z", 10};
    // One expected call for three attempts: the first comes before Start, the second is empty, the
    // third gets through.
    EXPECT_CALL(*mRtm, SetRefreshTokens(_)).Times(1);
    mController->SetRefreshTokens({record});
    mController->Start();
    mController->SetRefreshTokens({});
    EXPECT_TRUE(Logged(LogLevel::kInfo, "SetRefreshTokens: empty list received"));
    mController->SetRefreshTokens({record});
    RunTasks();
}

// --- factory reset ------------------------------------------------------------

TEST_F(CacheControllerTest, FactoryResetWhoseStoredTokensCouldNotBeRemovedIsReportedFailedNeverDone) {
    mController->Start();
    EXPECT_CALL(mStorage, RemoveAllRefreshTokens());
    // Clearing the tokens succeeds here, so the failure can come only from the storage's outcome.
    EXPECT_CALL(*mHandler, ClearAllTokensInOrnalCache()).WillOnce(Return(true));
    EXPECT_CALL(*mReset, SetFactoryResetData(true, _)).Times(0);
    // In these tests SetFactoryResetData takes (true, false) for a reset that is done, (false,
    // true) for one that failed and (false, false) when the default state ends.
    EXPECT_CALL(*mReset, SetFactoryResetData(false, true));
    ASSERT_TRUE(mController->HandleFactoryReset());
    RunTasks();
    mController->RefreshTokensRemoved(false);
    RunTasks();
    EXPECT_TRUE(Logged(LogLevel::kError, "FactoryReset failed: stored refresh tokens not removed"));
    ::testing::Mock::VerifyAndClearExpectations(mReset.get());
    // An outcome nobody awaits changes nothing.
    EXPECT_CALL(*mReset, SetFactoryResetData(_, _)).Times(0);
    // The failure was already reported and nothing is pending, so a late success must not turn it
    // into done.
    mController->RefreshTokensRemoved(true);
    RunTasks();
}

TEST_F(CacheControllerTest, FactoryResetCarriedOutIsShownDoneWhenATokenComesBeforeOrAfterTheOutcome) {
    struct Row {
        std::string name;
        bool tokenBefore;  // a token comes between the reset and the storage's outcome
        bool tokenAfter;
    };
    const std::vector<Row> rows = {
        {"no token", false, false},
        {"a token before the outcome", true, false},
        {"a token after the outcome", false, true},
    };
    mController->Start();
    // One controller through the rows: each reset starts from what the last left.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_CALL(mStorage, RemoveAllRefreshTokens());
        EXPECT_CALL(*mHandler, ClearAllTokensInOrnalCache()).WillOnce(Return(true));
        {
            // Done with its time, then the default state ended by the token.
            InSequence order;
            EXPECT_CALL(*mReset, SetFactoryResetData(true, false)).Times(1);
            // Without a token the call is not expected at all; with one it comes once and after
            // the done report. The sequence matters for the early token: its end of the default
            // state has to wait for the outcome.
            EXPECT_CALL(*mReset, SetFactoryResetData(false, false)).Times(row.tokenBefore || row.tokenAfter ? 1 : 0);
        }
        // This catches any report of failure. It is the newest expectation and so tried first by
        // gmock, but it does not swallow the two above, whose second argument is false.
        EXPECT_CALL(*mReset, SetFactoryResetData(_, true)).Times(0);
        ASSERT_TRUE(mController->HandleFactoryReset());
        RunTasks();
        if (row.tokenBefore) {
            // Results are taken again once the reset task has run, even though the storage has not
            // yet told its outcome.
            EXPECT_TRUE(mController->SetToken("scope.v", "tok", 10));
            RunTasks();
        }
        mController->RefreshTokensRemoved(true);
        RunTasks();
        if (row.tokenAfter) {
            EXPECT_TRUE(mController->SetToken("scope.v", "tok", 10));
            RunTasks();
        }
        ::testing::Mock::VerifyAndClearExpectations(mReset.get());
        ::testing::Mock::VerifyAndClearExpectations(mHandler.get());
        ::testing::Mock::VerifyAndClearExpectations(&mStorage);
    }
}

TEST_F(CacheControllerTest, FactoryResetOutcomeThatCannotReachTheStoppedWorkerIsLogged) {
    mController->Start();
    ASSERT_TRUE(mController->HandleFactoryReset());
    RunTasks();
    // The reset itself has run; what cannot be posted any more is the storage's outcome, so the
    // log must name it.
    mAccept = false;
    mController->RefreshTokensRemoved(false);
    EXPECT_TRUE(Logged(LogLevel::kError, "FactoryReset outcome lost, worker stopped: failed"));
}

TEST_F(CacheControllerTest, FactoryResetIsRefusedBeforeStartAndInPrepShutdown) {
    EXPECT_FALSE(mController->HandleFactoryReset());
    mController->Start();
    mController->PlaStateChanged(PREP_SHUTDOWN);
    EXPECT_FALSE(mController->HandleFactoryReset());
    EXPECT_TRUE(Logged(LogLevel::kDebug, "FactoryReset not allowed"));
    mController->PlaStateChanged(ON);
    // The state now allows a reset, but its task cannot be queued. The controller must then take
    // back its mark of an ongoing reset, or the SetToken below would be refused.
    mAccept = false;
    EXPECT_FALSE(mController->HandleFactoryReset());
    // Nothing is ongoing, so results are taken again.
    mAccept = true;
    EXPECT_TRUE(mController->SetToken("scope.v", "tok", 1));
}

TEST_F(CacheControllerTest, FactoryResetAcceptedThenOvertakenByShutdownRecordsAFailure) {
    mController->Start();
    ASSERT_TRUE(mController->HandleFactoryReset());
    // The state changes after the reset was accepted but before its task runs, so the task has to
    // check the state again by itself.
    mController->PlaStateChanged(PREP_SHUTDOWN);
    EXPECT_CALL(mFetcher, DisconnectForFactoryReset()).Times(0);
    EXPECT_CALL(mStorage, RemoveAllRefreshTokens()).Times(0);
    EXPECT_CALL(*mReset, SetFactoryResetData(false, true));
    RunTasks();
    EXPECT_TRUE(Logged(LogLevel::kDebug, "FactoryReset rejected in PREP_SHUTDOWN state"));
    // A rejected reset must also end the ongoing mark, so that token results are taken again.
    EXPECT_TRUE(mController->SetToken("scope.v", "tok", 1));
}

TEST_F(CacheControllerTest, FactoryResetClearsEverythingInOrderAndDropsTokenResultsWhileOngoing) {
    mController->Start();
    mTokenCache->AddUser(kUserA);
    mTokenCache->SetActiveUser(kUserA);
    {
        InSequence order;
        // The fetcher is cut off before anything is cleared and reconnected after the last
        // clearing step. The user's tokens are deleted while the user is still active.
        EXPECT_CALL(mFetcher, DisconnectForFactoryReset());
        EXPECT_CALL(mStorage, RemoveAllRefreshTokens());
        EXPECT_CALL(*mHandler, DeleteUserTokens(kUserA));
        EXPECT_CALL(*mRtm, DeactivateUser());
        // (It empties the token cache's users, as the real one does.)
        EXPECT_CALL(*mRtm, DeleteAllUsers()).WillOnce([this] { mTokenCache->DeleteAllUsers(); });
        EXPECT_CALL(*mHandler, ClearAllTokensInOrnalCache()).WillOnce(Return(true));
        EXPECT_CALL(mFetcher, ReconnectAfterFactoryReset());
    }
    // Running the reset task reports nothing yet, because the stored refresh tokens are still to
    // be confirmed.
    EXPECT_CALL(*mReset, SetFactoryResetData(_, _)).Times(0);
    ASSERT_TRUE(mController->HandleFactoryReset());
    // Results are dropped from the moment the reset is accepted, before its task has run. The
    // count of one task below proves that neither was queued.
    EXPECT_FALSE(mController->SetToken("scope.v", "tok", 1));
    EXPECT_FALSE(mController->SetRefreshToken(kUserA, "rt", 1));
    EXPECT_EQ(RunTasks(), 1u);
    EXPECT_TRUE(Logged(LogLevel::kInfo, "FactoryReset done"));
    EXPECT_EQ(mController->HasUser(kUserA), kListNotReceived);
    ::testing::Mock::VerifyAndClearExpectations(mReset.get());
    // Reported done once the storage has made sure of the stored tokens.
    EXPECT_CALL(*mReset, SetFactoryResetData(true, false));
    mController->RefreshTokensRemoved(true);
    RunTasks();
    ::testing::Mock::VerifyAndClearExpectations(mReset.get());

    // The first real token ends the factory default state, once; errors and
    // empty tokens do not.
    EXPECT_CALL(*mReset, SetFactoryResetData(false, false)).Times(1);
    mController->SetTokenError("scope.v", 500, "down");
    mController->SetToken("scope.v", "", 0);
    mController->SetToken("scope.v", "tok", 10);
    mController->SetRefreshToken(kUserA, "rt", 10);
    RunTasks();
}

// Plays the users service's client, which the controller tells when a reset has wiped the users.
class MockUsersClient : public vum_client::UsersForgottenIf {
public:
    MOCK_METHOD(void, UsersForgotten, (), (override));
};

// The users service's answers handed on while a reset is pending are
// applied after the reset, in order; only a reset carried out makes the
// client read the users again.
TEST_F(CacheControllerTest, UsersAnswersWhileAResetIsPendingAreAppliedAfterItInOrder) {
    struct Case {
        const char* name;
        bool shutdownFirst;
    };
    mController->Start();
    MockUsersClient client;
    // The controller is handed a plain pointer to a local object and outlives it, so the test has
    // to withdraw it with nullptr before the client goes out of scope.
    mController->FollowResets(&client);
    for (const Case& row : std::vector<Case>{{"reset carried out", false}, {"reset refused, shutdown first", true}}) {
        SCOPED_TRACE(row.name);
        mTokenCache->AddUser(kUserB);
        {
            InSequence order;
            EXPECT_CALL(*mRtm, DeleteAllUsers()).Times(row.shutdownFirst ? 0 : 1);
            EXPECT_CALL(client, UsersForgotten()).Times(row.shutdownFirst ? 0 : 1);
            // Pointee compares the list itself and not the pointer. The action fills the token
            // cache, which the mock would leave alone and which HasUser reads afterwards.
            EXPECT_CALL(*mRtm, SetUsers(Pointee(std::vector<std::string>{kUserA}))).WillOnce([this](auto users) {
                for (const std::string& user : *users) {
                    mTokenCache->AddUser(user);
                }
            });
            EXPECT_CALL(*mRtm, SetActiveUser(kUserA)).WillOnce(Return(true));
        }
        // In the second row this reset is accepted although no storage outcome was ever given for
        // the first one.
        ASSERT_TRUE(mController->HandleFactoryReset());
        if (row.shutdownFirst) {
            mController->PlaStateChanged(PREP_SHUTDOWN);
        }
        mController->UserObjectUpdated(std::make_shared<std::vector<std::string>>(std::vector<std::string>{kUserA}));
        mController->ActiveUserObjectUpdated(kUserA);
        // The reset, the users list and the active user make three tasks in both rows: a refused
        // reset still uses up its task, and the shutdown state does not hold back the users'
        // answers.
        EXPECT_EQ(RunTasks(), 3u);
        // Back to ON, because the last reset of this test would be refused in PREP_SHUTDOWN.
        mController->PlaStateChanged(ON);
        EXPECT_EQ(mController->HasUser(kUserA), kSuccess);
        ::testing::Mock::VerifyAndClearExpectations(mRtm.get());
        ::testing::Mock::VerifyAndClearExpectations(&client);
        // Takes kUserA out again, so that the next row cannot pass on what this one left.
        mTokenCache->DeleteAllUsers();
    }
    // Told no more once the client has gone.
    EXPECT_CALL(client, UsersForgotten()).Times(0);
    mController->FollowResets(nullptr);
    ASSERT_TRUE(mController->HandleFactoryReset());
    RunTasks();
}

// --- health -------------------------------------------------------------------

TEST_F(CacheControllerTest, TwelfthPendingHealthInquiryIsUnhealthyUntilTheWorkerCatchesUp) {
    for (int i = 0; i < 11; ++i) {
        EXPECT_TRUE(mController->CheckHealthStatus()) << i;
    }
    // Eleven inquiries are waiting, so the twelfth and thirteenth fail and queue nothing more: the
    // log still says 11 and RunTasks finds 11 tasks. Once these have run, an inquiry succeeds
    // again.
    EXPECT_FALSE(mController->CheckHealthStatus());
    EXPECT_FALSE(mController->CheckHealthStatus());
    EXPECT_TRUE(Logged(LogLevel::kInfo, "CacheController::CheckHealthStatus: working thread not responding, count: 11"));
    EXPECT_EQ(RunTasks(), 11u);
    EXPECT_TRUE(mController->CheckHealthStatus());
}

TEST_F(CacheControllerTest, TasksOutlivingTheControllerDoNothing) {
    mController->Start();
    mController->SetToken("scope.v", "tok", 1);
    mController->CheckHealthStatus();
    EXPECT_CALL(*mHandler, SetToken(_, _, _)).Times(0);
    // The two queued tasks stay behind in the fixture's deque. They must neither keep the
    // controller alive nor use it once it has gone, so running them may not reach the handler.
    mController.reset();
    EXPECT_EQ(RunTasks(), 2u);
}

TEST_F(CacheControllerTest, StopStopsTheTokenHandlerOnce) {
    // One call is allowed over all three stops, including the one before Start and the repeated
    // one at the end.
    EXPECT_CALL(*mHandler, Stop()).Times(1);
    mController->Stop();
    mController->Start();
    mController->Stop();
    mController->Stop();
}

}  // namespace
}  // namespace sarvind
