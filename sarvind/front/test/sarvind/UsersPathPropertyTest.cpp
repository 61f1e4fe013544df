// The users path as one stateful property: the vehicle user management
// client and the cache controller (with the served services' data cache and
// a stand-in of the refresh-token storage) driven through a users service in
// the test's own process. The commands are that service's answers and
// faults; the model is what the service names (its users, the active one)
// and what the program has heard of it. After every command:
// - no user is served that the newest active-user answer the program heard
//   does not name;
// - no stored token is deleted of a user the service has listed all along;
// - the named active user, listed while the service is connected, is served
//   (within the path's bound: the first answers of two subscriptions);
// - no stored refresh token is of a request made before the last factory
//   reset carried out (nor read from the storage before it).
// A factory reset is one more command: carried out, or refused because a
// shutdown came first (the program then on again), with the service's
// answers arriving while it is pending, a subscription of the read again
// refused once, and the backend's answers to refresh-token requests made
// before it handed over only after its task ran. Pushed pages may leave
// listed users out; a subscription made again may be refused once while
// the service is connected. Each check waits until the client has handed
// on every record it was given and made every subscription due.
// scripts/test draws a fixed set of cases; LUMO_PROPERTY_CASES draws more.

#include "sarvind/CacheController.h"

#include "sarvind/CacheAccessIf.h"
#include "sarvind/OrnalTaskQueue.h"
#include "sarvind/utils/SVNDUtils.h"

#include "DataCacheTestSupport.h"
#include "PropertyTestSupport.h"
#include "UsersServiceIf.h"
#include "VehicleUserMgmtClient.h"

#include "Global/ServiceLocator.h"
#include "OEMInterface/OEMDispatcher.h"
#include "thread_handler/ThreadHandler.h"

#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>
#include <rapidcheck/state.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace sarvind {
namespace {

using vum_client::FollowedResource;
using vum_client::UserData;
using vum_client::UsersAnswer;
using vum_client::VehicleUserMgmtClient;

constexpr int kUsers = 5;
constexpr int kNobody = -1;

std::string UuidOf(int user) { return "u" + std::to_string(user); }
std::string SsoidOf(int user) { return "00000000-0000-4000-8000-00000000000" + std::to_string(user); }

// How long a settled state may take to show: the path's bound, whatever the
// machine's speed. After a reset, as on a new connection, the named active
// user is served once two subscriptions gave their first answers, each
// waited for up to 5 s. Only a failing case waits it out (RC_PARAMS's
// shrinking then takes one wait per try: USERS_PATH_SETTLE_MS shortens it
// when a fault is put back by hand).
constexpr std::chrono::milliseconds kFirstAnswerWait{5000};
std::chrono::milliseconds SettleDeadline() {
    const char* text = std::getenv("USERS_PATH_SETTLE_MS");
    return text ? std::chrono::milliseconds(std::atoi(text)) : 2 * kFirstAnswerWait;
}
// How long the client's worker may take to get to what it was given: not
// the path's bound but the machine's. On two cores shared with spinners and
// other tests, a thread just started was seen to get no turn for over 10 s
// (the worker of a new run then has its connection still queued when the
// path's bound has run out). Only a worker that takes nothing for this long
// is stuck.
std::chrono::milliseconds ClientTakesDeadline() { return 12 * SettleDeadline(); }

// What the service names and what the program has heard of it.
struct Model {
    std::set<int> users;
    int active = kNobody;
    bool connected = true;
    // The list holds an element without a readable id.
    bool unreadable = false;
    // Element changes come as pushed pages.
    bool paged = false;
    // The active user of the newest active-user answer the program heard.
    int heard = kNobody;
    // Users listed at every step so far: their stored tokens must stay.
    std::set<int> listedAllAlong;
    // A restart costs most: a few in a case are enough.
    int restarts = 0;
    // Factory resets carried out: no stored token of a request made before
    // the last one may be left.
    int resets = 0;
};

std::string Names(const std::set<int>& users);
std::string UserName(int user);

std::ostream& operator<<(std::ostream& os, const Model& model) {
    return os << "service: users " << Names(model.users) << (model.paged ? " (paged)" : "")
              << (model.unreadable ? " with an unreadable element" : "") << ", active " << UserName(model.active)
              << (model.connected ? ", connected" : ", unreachable") << "; heard active " << UserName(model.heard)
              << "; listed all along " << Names(model.listedAllAlong) << "; resets done " << model.resets;
}

enum class ReadMode { kAnswers, kFails, kStalls };

// The users service as the client's access to it sees it: its state is the
// test's, its answers go to the client registered on the current access.
class World {
public:
    std::mutex mutex;
    std::condition_variable released;
    std::set<int> users;
    int active = kNobody;
    bool connected = true;
    bool unreadable = false;
    ReadMode readMode = ReadMode::kAnswers;
    // The next subscription of each resource is refused, the service
    // connected.
    std::array<bool, vum_client::kFollowedResources> refuseNext{{false, false}};
    // Counts the releases of stalled reads.
    unsigned releases = 0;

    std::vector<UserData> List(const std::set<int>& leftOut = {}) const {
        std::vector<UserData> list;
        for (const int user : users) {
            if (leftOut.count(user) == 0) {
                list.push_back(UserData{UuidOf(user), SsoidOf(user)});
            }
        }
        return list;
    }
};

class FakeUsersService : public vum_client::UsersServiceIf {
public:
    explicit FakeUsersService(std::shared_ptr<World> world) : mWorld(std::move(world)) {}

    void RegisterCallbacks(vum_client::VehicleUserMgmtTolmCallbacksIf* callbacks) override {
        std::lock_guard<std::mutex> lock(mWorld->mutex);
        mCallbacks = callbacks;
    }
    void start() override {
        std::lock_guard<std::mutex> lock(mWorld->mutex);
        if (mWorld->connected && mCallbacks) {
            mCallbacks->ConnectionNotification(true);
        }
    }
    void Stop() override {
        std::lock_guard<std::mutex> lock(mWorld->mutex);
        mCallbacks = nullptr;
        mStopped = true;
        mWorld->released.notify_all();
    }
    // The first answer comes while the subscription is made, as the library
    // delivers it; an empty first users answer is left out, as the access
    // object leaves it out.
    bool Subscribe(FollowedResource resource) override {
        std::lock_guard<std::mutex> lock(mWorld->mutex);
        if (!mWorld->connected || mStopped) {
            return false;
        }
        if (mWorld->refuseNext[static_cast<std::size_t>(resource)]) {
            mWorld->refuseNext[static_cast<std::size_t>(resource)] = false;
            return false;
        }
        mHeld[static_cast<std::size_t>(resource)] = true;
        if (resource == FollowedResource::kUsers) {
            mListed = false;
            DeliverUsersLocked(!mWorld->unreadable);
        } else {
            DeliverActiveLocked();
        }
        return true;
    }
    bool Holds(FollowedResource resource) override {
        std::lock_guard<std::mutex> lock(mWorld->mutex);
        return mWorld->connected && mHeld[static_cast<std::size_t>(resource)];
    }
    // A stalled read ends when the test releases it, failed (as at its
    // deadline), or at the stop.
    std::shared_ptr<UsersAnswer> ReadUsers() override {
        std::unique_lock<std::mutex> lock(mWorld->mutex);
        if (mWorld->readMode == ReadMode::kStalls) {
            const unsigned releases = mWorld->releases;
            mWorld->released.wait(lock, [&] { return mStopped || mWorld->releases != releases; });
            return nullptr;
        }
        if (mWorld->readMode == ReadMode::kFails || !mWorld->connected) {
            return nullptr;
        }
        auto answer = std::make_shared<UsersAnswer>();
        answer->users = mWorld->List();
        answer->withoutId = mWorld->unreadable ? 1 : 0;
        answer->oneAnswer = true;
        return answer;
    }

    // A users answer on the subscription, if one is held; whether one went.
    // Pages joined may leave users out (a page the service did not push
    // again): such an answer is never one answer.
    bool Users(bool oneAnswer, const std::set<int>& leftOut = {}) {
        std::lock_guard<std::mutex> lock(mWorld->mutex);
        return mWorld->connected && mHeld[0] && DeliverUsersLocked(oneAnswer && leftOut.empty(), leftOut);
    }
    // An active-user answer, if the subscription is held; whether it went
    // and names a user the client has seen listed (it then hands them on).
    bool Active() {
        std::lock_guard<std::mutex> lock(mWorld->mutex);
        if (!mWorld->connected || !mHeld[1]) {
            return false;
        }
        DeliverActiveLocked();
        return mWorld->active != kNobody && mHeld[0] && mWorld->users.count(mWorld->active) > 0;
    }
    void EndSubscription(FollowedResource resource) {
        std::lock_guard<std::mutex> lock(mWorld->mutex);
        if (!mWorld->connected || !mHeld[static_cast<std::size_t>(resource)]) {
            return;
        }
        mHeld[static_cast<std::size_t>(resource)] = false;
        if (mCallbacks) {
            mCallbacks->SubscriptionEnded(resource);
        }
    }
    // The world's connection has changed.
    void Connection() {
        std::lock_guard<std::mutex> lock(mWorld->mutex);
        if (!mWorld->connected) {
            mHeld = {false, false};
        }
        if (mCallbacks) {
            mCallbacks->ConnectionNotification(mWorld->connected);
        }
    }

private:
    bool DeliverUsersLocked(bool oneAnswer, const std::set<int>& leftOut = {}) {
        if (!mCallbacks) {
            return false;
        }
        std::vector<UserData> list = mWorld->List(leftOut);
        const std::size_t withoutId = mWorld->unreadable ? 1 : 0;
        if (list.empty() && withoutId == 0 && !mListed) {
            return false;
        }
        mListed = mListed || !list.empty() || withoutId > 0;
        if (oneAnswer && withoutId == 0) {
            mCallbacks->UsersNotification(std::make_shared<std::vector<UserData>>(std::move(list)));
            return true;
        }
        auto answer = std::make_shared<UsersAnswer>();
        answer->users = std::move(list);
        answer->withoutId = withoutId;
        answer->oneAnswer = oneAnswer;
        mCallbacks->UsersAnswerNotification(answer);
        return true;
    }
    void DeliverActiveLocked() {
        if (mCallbacks) {
            mCallbacks->ActiveUserNotification(mWorld->active == kNobody ? std::string() : UuidOf(mWorld->active));
        }
    }

    std::shared_ptr<World> mWorld;
    vum_client::VehicleUserMgmtTolmCallbacksIf* mCallbacks = nullptr;
    std::array<bool, vum_client::kFollowedResources> mHeld{{false, false}};
    bool mListed = false;
    bool mStopped = false;
};

// The refresh-token storage: what it holds, and every removal it was asked.
class StoredTokens : public storage::SecureStorageUpdateIf {
public:
    void AddRefreshToken(const RefreshTokenObject& token) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mTokens[token.ssoId] = token;
    }
    void RemoveRefreshTokens(const std::vector<std::string>& ssoIds) override {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const std::string& ssoId : ssoIds) {
            mTokens.erase(ssoId);
            mRemoved.insert(ssoId);
        }
    }
    void RemoveAllRefreshTokens() override {
        std::lock_guard<std::mutex> lock(mMutex);
        mTokens.clear();
    }
    std::vector<RefreshTokenObject> Tokens() {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<RefreshTokenObject> tokens;
        for (const auto& entry : mTokens) {
            tokens.push_back(entry.second);
        }
        return tokens;
    }
    std::set<std::string> Removed() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRemoved;
    }

private:
    std::mutex mMutex;
    std::map<std::string, RefreshTokenObject> mTokens;
    std::set<std::string> mRemoved;
};

// The backend: holds the refresh-token requests it takes until the test
// hands their answers over, as its dispatcher thread would. Each answer's
// token carries the number of resets carried out when it was asked for.
class HeldBackend : public TokenFetcherIf {
public:
    RequestResult HandleBackendRequestList(const std::vector<std::string>&) override { return RequestResult(); }
    RequestResult HandleBackendRequestList(const std::vector<std::string>&, const std::string&,
                                           const std::string&) override {
        return RequestResult();
    }
    RequestResult HandleBackendRequest(const std::string& ssoId, const std::string&) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mHeld.push_back("rt-e" + std::to_string(mResets) + "-" + std::to_string(++mCount) + " " + ssoId);
        return RequestResult();
    }
    void DisconnectForFactoryReset() override {}
    void ReconnectAfterFactoryReset() override {}
    void PrepareForShutdown() override {}
    void ReturnToRunning() override {}

    // Requests taken from now on are of a program that carried out this
    // many resets.
    void Resets(int resets) {
        std::lock_guard<std::mutex> lock(mMutex);
        mResets = resets;
    }
    // Hands every held answer over; whether there was one.
    bool Answer(CacheUpdateIf& cache) {
        std::vector<std::string> held;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            held.swap(mHeld);
        }
        for (const std::string& entry : held) {
            const std::size_t space = entry.find(' ');
            cache.SetRefreshToken(entry.substr(space + 1), entry.substr(0, space), 86400);
        }
        return !held.empty();
    }
    // The program stopped: its requests died with it.
    void Forget() {
        std::lock_guard<std::mutex> lock(mMutex);
        mHeld.clear();
    }
    bool Holds() {
        std::lock_guard<std::mutex> lock(mMutex);
        return !mHeld.empty();
    }

private:
    std::mutex mMutex;
    std::vector<std::string> mHeld;
    int mResets = 0;
    unsigned mCount = 0;
};

// The resets carried out before the request of a stored token: 0 for one
// stored at the start.
int ResetsBefore(const std::string& token) {
    return token.rfind("rt-e", 0) == 0 ? std::atoi(token.c_str() + 4) : 0;
}

// What the client hands the cache controller, passed on as it is; counts the
// users lists and the named active users handed on, so that the test knows
// when the answers it sent have reached the controller (the client hands on
// every users answer it takes, and every active user it has seen listed).
class Handover : public vum_client::VehicleUserMgmtCallbackIf {
public:
    explicit Handover(CacheController& controller) : mController(controller) {}

    void ActiveUserObjectUpdated(const std::string& ssoId) override {
        mController.ActiveUserObjectUpdated(ssoId);
        if (!ssoId.empty()) {
            Counted(mNamed);
        }
    }
    void UserObjectUpdated(std::shared_ptr<std::vector<std::string>> ssoIds) override {
        mController.UserObjectUpdated(std::move(ssoIds));
        Counted(mLists);
    }
    void UserObjectsAdded(std::shared_ptr<std::vector<std::string>> ssoIds) override {
        mController.UserObjectsAdded(std::move(ssoIds));
        Counted(mLists);
    }
    void FollowResets(vum_client::UsersForgottenIf* client) override { mController.FollowResets(client); }

    struct Count {
        unsigned lists = 0;
        unsigned named = 0;
    };
    Count Handed() {
        std::lock_guard<std::mutex> lock(mMutex);
        return Count{mLists, mNamed};
    }
    // Until as many were handed on in all: as long as the client's worker
    // may take to get to them (the checks after judge what it did).
    void WaitFor(Count count) {
        std::unique_lock<std::mutex> lock(mMutex);
        mHanded.wait_for(lock, ClientTakesDeadline(),
                         [&] { return mLists >= count.lists && mNamed >= count.named; });
    }

private:
    void Counted(unsigned& count) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            ++count;
        }
        mHanded.notify_all();
    }

    CacheController& mController;
    std::mutex mMutex;
    std::condition_variable mHanded;
    unsigned mLists = 0;
    unsigned mNamed = 0;
};

// One run of the program's users path: the served services' data cache,
// the cache controller over the stored tokens, and the client over the
// world's users service. (The served services' worker outlives the runs:
// its stop alone takes 200 ms. A stopped controller's tasks left on it do
// nothing.)
class Run {
public:
    Run(const std::shared_ptr<World>& world, StoredTokens& storage, HeldBackend& backend) {
        mCollection.initialise();
        mCache = new ketral::SVNDOrnalCache(&mDataHandler, mCollection.getServices());
        ApplicationServices::getLocator()->insert(&typeid(ketral::SVNDOrnalCache), Poco::Any(mCache));
        mController = std::make_shared<CacheController>(mNotifier, backend, storage, CacheControllerConfig());
        mController->Start();
        // What the storage read at the start.
        const std::vector<RefreshTokenObject> stored = storage.Tokens();
        if (!stored.empty()) {
            mController->SetRefreshTokens(stored);
        }
        VehicleUserMgmtClient::Bounds bounds;
        bounds.resubscribeInterval = std::chrono::milliseconds(5);
        bounds.confirmRetryFirst = std::chrono::milliseconds(5);
        bounds.confirmRetryLongest = std::chrono::milliseconds(20);
        mClient = std::make_unique<VehicleUserMgmtClient>(
            mThreads,
            [this, world]() -> std::shared_ptr<vum_client::UsersServiceIf> {
                std::lock_guard<std::mutex> lock(mServiceMutex);
                mService = std::make_shared<FakeUsersService>(world);
                return mService;
            },
            bounds);
        mHandover = std::make_unique<Handover>(*mController);
        mClient->Start(nullptr, *mHandover);
    }
    ~Run() {
        mClient->Stop();
        mClient.reset();
        mThreads->Stop();
        mController->Stop();
        // What the controller left queued on the worker runs before the
        // data cache goes.
        OnWorker([] {});
        mController.reset();
        while (ApplicationServices::getLocator()->erase(&typeid(ketral::SVNDOrnalCache))) {
        }
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    Handover& HandedOn() { return *mHandover; }
    CacheController& Controller() { return *mController; }
    // The client has handed on every record it was given so far.
    bool ClientIdle() { return mClient->Unhandled() == 0; }
    void PlaState(PlaProcessState state) { mController->PlaStateChanged(state); }
    // Runs `asked` on the served services' worker and holds the worker there
    // until `meanwhile` has run on this thread, so that what the program
    // posts meanwhile runs after what `asked` posted; returns once all of it
    // ran.
    void WhilePending(const std::function<void(CacheController&)>& asked, const std::function<void()>& meanwhile) {
        auto holding = std::make_shared<std::promise<void>>();
        auto release = std::make_shared<std::promise<void>>();
        std::future<void> held = holding->get_future();
        std::shared_future<void> go = release->get_future().share();
        std::shared_ptr<CacheController> controller = mController;
        const bool pushed = mTasks.Push([controller, asked, holding, go] {
            asked(*controller);
            holding->set_value();
            go.wait();
        });
        if (pushed) {
            held.wait();
        }
        meanwhile();
        release->set_value();
        OnWorker([] {});
    }

    FakeUsersService& Service() {
        std::lock_guard<std::mutex> lock(mServiceMutex);
        return *mService;
    }
    // Runs on the served services' worker, after what was queued before.
    template <typename F>
    bool OnWorker(F work) {
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> ran = done->get_future();
        if (!mTasks.Push([work, done] {
                work();
                done->set_value();
            })) {
            return false;
        }
        return ran.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    }
    // The user a user-token request of this id is served for: the user is
    // known and active (what the request handler checks before it hands out
    // a token).
    bool Served(const std::string& ssoId) {
        bool served = false;
        OnWorker([&] {
            served = mController->HasUser(ssoId) == kSuccess && mController->GetActiveUser() == ssoId;
        });
        return served;
    }
    std::string ActiveUser() {
        std::string active;
        OnWorker([&] { active = mController->GetActiveUser(); });
        return active;
    }

private:
    Ornal::DBData::SarvindCollection mCollection;
    ketral::SVNDServiceDataHandler mDataHandler;
    Poco::SharedPtr<ketral::SVNDOrnalCache> mCache;
    std::shared_ptr<sarvind_test::RecordingNotifier> mNotifier = std::make_shared<sarvind_test::RecordingNotifier>();
    OrnalTaskQueue mTasks;
    std::shared_ptr<CacheController> mController;
    std::shared_ptr<thread_handler::ThreadHandler> mThreads = std::make_shared<thread_handler::ThreadHandler>();
    std::mutex mServiceMutex;
    std::shared_ptr<FakeUsersService> mService;
    std::unique_ptr<Handover> mHandover;
    std::unique_ptr<VehicleUserMgmtClient> mClient;
};

// The report of the last broken invariant: what the test prints of a failed
// property, whatever RapidCheck's own report keeps of it.
std::string& LastBroken() {
    static std::string report;
    return report;
}

[[noreturn]] void Broken(const std::string& invariant, const Model& model, const std::string& shown) {
    std::ostringstream report;
    report << "broken: " << invariant << "\n  model: " << model << "\n  program: " << shown;
    LastBroken() = report.str();
    RC_FAIL(report.str());
}

struct Sut {
    std::shared_ptr<World> world = std::make_shared<World>();
    StoredTokens storage;
    HeldBackend backend;
    std::unique_ptr<Run> run;

    // Waits until the program shows what the model allows, then checks the
    // three properties.
    void Check(const Model& model) {
        const std::string allowed = model.heard == kNobody ? std::string() : SsoidOf(model.heard);
        // The named active user is served: listed, and the service connected
        // (the program then hears both answers).
        const bool due = model.connected && model.heard != kNobody && model.users.count(model.heard) > 0;
        std::string active;
        // Served: active, and known to a request (not "list not received").
        bool served = false;
        const auto start = std::chrono::steady_clock::now();
        const auto deadline = start + SettleDeadline();
        const auto stuck = start + ClientTakesDeadline();
        for (;;) {
            // Judged only once the client has nothing left to hand on (no
            // record queued, no subscription still to make): an older answer
            // still queued may change what is shown, and one the worker has
            // not got to yet is not a miss of the path's bound, which counts
            // the program's own waits, not the machine's.
            const bool idle = run->ClientIdle();
            active = run->ActiveUser();
            served = active == allowed && run->Served(allowed);
            const auto now = std::chrono::steady_clock::now();
            if (idle && ((due ? served : (active.empty() || active == allowed)) || now >= deadline)) {
                break;
            }
            if (!idle && now >= stuck) {
                Broken("the client's worker takes what it was given", model,
                       "active " + (active.empty() ? std::string("nobody") : active) +
                           ", records or subscriptions still due");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const std::string shown = "active " + (active.empty() ? std::string("nobody") : active) +
                                  (served ? ", served" : ", not served");
        if (!active.empty() && active != allowed) {
            Broken("only the user the newest active-user answer names is served", model, shown);
        }
        if (due && !served) {
            Broken("the named active user is served within the path's bound", model, shown);
        }
        const std::set<std::string> removed = storage.Removed();
        for (const int user : model.listedAllAlong) {
            if (removed.count(SsoidOf(user)) > 0) {
                Broken("no stored token of a user listed all along is deleted", model,
                       shown + ", stored token deleted of " + UuidOf(user));
            }
        }
        for (const RefreshTokenObject& token : storage.Tokens()) {
            if (ResetsBefore(token.refreshToken) < model.resets) {
                Broken("no token of a request made before a factory reset is stored after it", model,
                       shown + ", stored token " + token.refreshToken + " of " + token.ssoId);
            }
        }
    }
};

using Command = rc::state::Command<Model, Sut>;

void Listed(Model& model) {
    for (auto it = model.listedAllAlong.begin(); it != model.listedAllAlong.end();) {
        it = model.users.count(*it) ? std::next(it) : model.listedAllAlong.erase(it);
    }
}

std::string Names(const std::set<int>& users) {
    std::string text = "{";
    for (const int user : users) {
        text += " " + UuidOf(user);
    }
    return text + " }";
}

std::string UserName(int user) { return user == kNobody ? std::string("nobody") : UuidOf(user); }

// Users a pushed page may leave out: some of those listed all along that
// the new list still holds (the client has seen them listed, so the answer
// would remove them were it taken as the whole list).
std::set<int> LeftOut(const Model& model, const std::set<int>& users) {
    std::vector<int> candidates;
    for (const int user : model.listedAllAlong) {
        if (users.count(user) > 0) {
            candidates.push_back(user);
        }
    }
    std::set<int> leftOut;
    if (candidates.empty()) {
        return leftOut;
    }
    for (const int user : *rc::gen::container<std::vector<int>>(rc::gen::elementOf(candidates))) {
        leftOut.insert(user);
    }
    return leftOut;
}

// An answer of the service: sent on its own, or while a reset is pending.
struct Answer : Command {
    // Changes the service and sends the answer; whether the client hands
    // something on for it: a users list, or an active user it has seen
    // listed.
    enum Handed { kNothing, kList, kNamed };
    virtual Handed Deliver(const Model& model, Sut& sut) const = 0;
    void run(const Model& model, Sut& sut) const override {
        Model next = model;
        apply(next);
        Deliver(model, sut);
        sut.Check(next);
    }
};

// A new list of the users: whole (one answer), joined from pages, or with
// an element without a readable id.
struct NewList : Answer {
    enum Form { kWhole, kPaged, kUnreadable };
    std::set<int> users = *rc::gen::container<std::set<int>>(rc::gen::inRange(0, kUsers));
    Form form = *rc::gen::element(kWhole, kPaged, kUnreadable);
    // Pages only: users the joined pages leave out.
    std::set<int> leftOut;

    NewList() = default;
    explicit NewList(const Model& model) : leftOut(form == kPaged ? LeftOut(model, users) : std::set<int>()) {}
    NewList(std::set<int> listed, Form shape, std::set<int> left = {})
        : users(std::move(listed)), form(shape), leftOut(std::move(left)) {}

    void apply(Model& model) const override {
        model.users = users;
        model.unreadable = form == kUnreadable;
        model.paged = form == kPaged;
        Listed(model);
    }
    Handed Deliver(const Model&, Sut& sut) const override {
        {
            std::lock_guard<std::mutex> lock(sut.world->mutex);
            sut.world->users = users;
            sut.world->unreadable = form == kUnreadable;
        }
        return sut.run->Service().Users(form == kWhole, leftOut) ? kList : kNothing;
    }
    void show(std::ostream& os) const override {
        os << (form == kWhole ? "whole" : form == kPaged ? "paged" : "unreadable-element") << " list "
           << Names(users);
        if (!leftOut.empty()) {
            os << ", its pages leaving out " << Names(leftOut);
        }
    }
};

// One user added or removed, pushed as the list's form has it.
struct ElementChange : Answer {
    int user = *rc::gen::inRange(0, kUsers);
    // Pushed as pages: users the joined pages leave out.
    std::set<int> leftOut;

    ElementChange() = default;
    explicit ElementChange(int changed) : user(changed) {}
    explicit ElementChange(const Model& model) {
        if (model.paged) {
            Model next = model;
            apply(next);
            leftOut = LeftOut(model, next.users);
        }
    }

    void apply(Model& model) const override {
        if (!model.users.erase(user)) {
            model.users.insert(user);
        }
        Listed(model);
    }
    Handed Deliver(const Model& model, Sut& sut) const override {
        Model next = model;
        apply(next);
        {
            std::lock_guard<std::mutex> lock(sut.world->mutex);
            sut.world->users = next.users;
        }
        return sut.run->Service().Users(!model.paged, model.paged ? leftOut : std::set<int>()) ? kList : kNothing;
    }
    void show(std::ostream& os) const override {
        os << "element change " << UuidOf(user);
        if (!leftOut.empty()) {
            os << ", its pages leaving out " << Names(leftOut);
        }
    }
};

struct ActiveAnswer : Answer {
    int user = *rc::gen::inRange(kNobody, kUsers);

    ActiveAnswer() = default;
    explicit ActiveAnswer(int named) : user(named) {}

    void apply(Model& model) const override {
        model.active = user;
        if (model.connected) {
            model.heard = user;
        }
    }
    Handed Deliver(const Model&, Sut& sut) const override {
        {
            std::lock_guard<std::mutex> lock(sut.world->mutex);
            sut.world->active = user;
        }
        return sut.run->Service().Active() ? kNamed : kNothing;
    }
    void show(std::ostream& os) const override {
        os << "active " << (user == kNobody ? std::string("nobody") : UuidOf(user));
    }
};

// The service ends a subscription; the client makes it again and hears its
// first answer.
// The first try may be refused, the service still connected.
struct SubscriptionEnds : Command {
    bool users = *rc::gen::arbitrary<bool>();
    bool refusedOnce = *rc::gen::arbitrary<bool>();

    void checkPreconditions(const Model& model) const override { RC_PRE(model.connected); }
    void apply(Model&) const override {}
    void run(const Model& model, Sut& sut) const override {
        const FollowedResource resource = users ? FollowedResource::kUsers : FollowedResource::kActiveUsers;
        {
            std::lock_guard<std::mutex> lock(sut.world->mutex);
            sut.world->refuseNext[static_cast<std::size_t>(resource)] = refusedOnce;
        }
        sut.run->Service().EndSubscription(resource);
        sut.Check(model);
    }
    void show(std::ostream& os) const override {
        os << (users ? "users" : "activeUsers") << " subscription ends"
           << (refusedOnce ? ", made again only at the second try" : "");
    }
};

// The connection lost, or back: the client subscribes again on it and hears
// both first answers.
struct ConnectionChange : Command {
    bool up = *rc::gen::arbitrary<bool>();

    ConnectionChange() = default;
    explicit ConnectionChange(bool back) : up(back) {}

    void checkPreconditions(const Model& model) const override { RC_PRE(model.connected != up); }
    void apply(Model& model) const override {
        model.connected = up;
        if (up) {
            model.heard = model.active;
        }
    }
    void run(const Model& model, Sut& sut) const override {
        Model next = model;
        apply(next);
        {
            std::lock_guard<std::mutex> lock(sut.world->mutex);
            sut.world->connected = up;
        }
        sut.run->Service().Connection();
        sut.Check(next);
    }
    void show(std::ostream& os) const override { os << (up ? "connection back" : "connection lost"); }
};

// How the confirming reads answer from now on; a stalled read is released
// (it fails, as at its deadline).
struct ReadsNow : Command {
    ReadMode mode = *rc::gen::element(ReadMode::kAnswers, ReadMode::kFails, ReadMode::kStalls);

    ReadsNow() = default;
    explicit ReadsNow(ReadMode reads) : mode(reads) {}

    void apply(Model&) const override {}
    void run(const Model& model, Sut& sut) const override {
        {
            std::lock_guard<std::mutex> lock(sut.world->mutex);
            sut.world->readMode = mode;
            ++sut.world->releases;
            sut.world->released.notify_all();
        }
        sut.Check(model);
    }
    void show(std::ostream& os) const override {
        os << "reads " << (mode == ReadMode::kAnswers ? "answer" : mode == ReadMode::kFails ? "fail" : "stall");
    }
};

struct TokenRequest : Command {
    int user = *rc::gen::inRange(0, kUsers);

    TokenRequest() = default;
    explicit TokenRequest(int asking) : user(asking) {}

    void apply(Model&) const override {}
    void run(const Model& model, Sut& sut) const override {
        sut.Check(model);
        if (model.heard != user && sut.run->Served(SsoidOf(user))) {
            Broken("only the user the newest active-user answer names is served", model,
                   "a token request of " + UuidOf(user) + " served");
        }
    }
    void show(std::ostream& os) const override { os << "token request " << UuidOf(user); }
};

// The application asks for a refresh token of a user (refused for a user
// the program does not know); the backend holds the request.
struct RefreshTokenAsked : Command {
    int user = *rc::gen::inRange(0, kUsers);

    void apply(Model&) const override {}
    void run(const Model& model, Sut& sut) const override {
        sut.backend.Resets(model.resets);
        CacheController& controller = sut.run->Controller();
        const std::string ssoId = SsoidOf(user);
        sut.run->OnWorker([&controller, ssoId] { controller.RequestRefreshToken(ssoId, "id-token"); });
        sut.Check(model);
    }
    void show(std::ostream& os) const override { os << "refresh token asked for " << UuidOf(user); }
};

// The backend answers every request it holds.
struct BackendAnswers : Command {
    void apply(Model&) const override {}
    void run(const Model& model, Sut& sut) const override {
        sut.backend.Answer(sut.run->Controller());
        sut.Check(model);
    }
    void show(std::ostream& os) const override { os << "backend answers"; }
};

// The program stops and starts again; the service and the storage stay.
struct Restart : Command {
    void checkPreconditions(const Model& model) const override { RC_PRE(model.restarts < 2); }
    void apply(Model& model) const override {
        model.heard = model.connected ? model.active : kNobody;
        ++model.restarts;
    }
    void run(const Model& model, Sut& sut) const override {
        Model next = model;
        apply(next);
        sut.run.reset();
        sut.backend.Forget();
        sut.run = std::make_unique<Run>(sut.world, sut.storage, sut.backend);
        sut.Check(next);
    }
    void show(std::ostream& os) const override { os << "restart"; }
};

// A factory reset asked on the served services' worker, with answers of the
// service arriving while it is pending (the worker is held until the client
// has handed them on); refused: a shutdown comes before the reset's task
// runs, and the program is on again after it.
struct FactoryReset : Command {
    bool refused = *rc::gen::arbitrary<bool>();
    std::vector<std::shared_ptr<const Answer>> meanwhile = Meanwhile();
    // The backend hands its answers to requests made before over only once
    // the reset's task ran (they were queued ahead of its orders), after
    // the read again listed the users.
    bool answersAfter = *rc::gen::arbitrary<bool>();
    // The read again's first subscription of this resource is refused once.
    int refusedOnce = *rc::gen::inRange(-1, static_cast<int>(vum_client::kFollowedResources));

    FactoryReset() = default;
    // The answers that show a lost one most: half of them name another
    // active user, one the service lists (or nobody) where it can.
    explicit FactoryReset(const Model& model) : meanwhile(Meanwhile(&model, refused)) {}
    FactoryReset(bool shutdownFirst, std::vector<std::shared_ptr<const Answer>> answers, bool after = false,
                 int refuse = -1)
        : refused(shutdownFirst), meanwhile(std::move(answers)), answersAfter(after), refusedOnce(refuse) {}

    // None (the service says nothing until its next change), or a few; at
    // least one for a reset refused (which has nothing else to show).
    static std::vector<std::shared_ptr<const Answer>> Meanwhile(const Model* model = nullptr, bool some = false) {
        std::vector<int> others;
        if (model) {
            for (const int user : model->users) {
                if (user != model->heard) {
                    others.push_back(user);
                }
            }
            if (model->heard != kNobody) {
                others.push_back(kNobody);
            }
        }
        std::vector<std::shared_ptr<const Answer>> answers(*rc::gen::inRange<std::size_t>(some ? 1 : 0, 4));
        for (auto& answer : answers) {
            switch (*rc::gen::inRange(0, 4)) {
                case 0:
                    answer = std::make_shared<NewList>();
                    break;
                case 1:
                    answer = std::make_shared<ElementChange>();
                    break;
                default:
                    answer = others.empty() ? std::make_shared<ActiveAnswer>()
                                            : std::make_shared<ActiveAnswer>(*rc::gen::elementOf(others));
                    break;
            }
        }
        return answers;
    }

    void apply(Model& model) const override {
        for (const auto& answer : meanwhile) {
            answer->apply(model);
        }
        if (!refused) {
            // The program reads both resources again, as on a new connection.
            ++model.resets;
            if (model.connected) {
                model.heard = model.active;
            }
        }
    }
    void run(const Model& model, Sut& sut) const override {
        Model next = model;
        apply(next);
        Handover& handedOn = sut.run->HandedOn();
        if (refusedOnce >= 0) {
            std::lock_guard<std::mutex> lock(sut.world->mutex);
            sut.world->refuseNext[static_cast<std::size_t>(refusedOnce)] = true;
        }
        Handover::Count readAgain;
        sut.run->WhilePending([](CacheController& controller) { controller.HandleFactoryReset(); },
                              [&] {
                                  // Held until the client has handed on what
                                  // it hands on for these answers (the reset
                                  // then runs before them). Nothing more is
                                  // sent to make sure: any list would hand
                                  // the users on again by itself.
                                  Handover::Count handed = handedOn.Handed();
                                  Model now = model;
                                  for (const auto& answer : meanwhile) {
                                      const Answer::Handed went = answer->Deliver(now, sut);
                                      handed.lists += went == Answer::kList ? 1 : 0;
                                      handed.named += went == Answer::kNamed ? 1 : 0;
                                      answer->apply(now);
                                  }
                                  handedOn.WaitFor(handed);
                                  readAgain = handed;
                                  ++readAgain.lists;
                                  if (refused) {
                                      sut.run->PlaState(PREP_SHUTDOWN);
                                  }
                              });
        if (refused) {
            sut.run->PlaState(ON);
        }
        if (answersAfter && sut.backend.Holds()) {
            if (!refused && next.connected && !next.users.empty()) {
                handedOn.WaitFor(readAgain);
            }
            sut.backend.Answer(sut.run->Controller());
        }
        sut.Check(next);
    }
    void show(std::ostream& os) const override {
        os << "factory reset" << (refused ? " refused (shutdown first, then on again)" : "");
        if (refusedOnce >= 0) {
            os << ", " << (refusedOnce == 0 ? "users" : "activeUsers") << " subscription refused once";
        }
        if (answersAfter) {
            os << ", the backend's held answers handed over after it";
        }
        if (!meanwhile.empty()) {
            os << ", meanwhile:";
            for (const auto& answer : meanwhile) {
                os << " [";
                answer->show(os);
                os << "]";
            }
        }
    }
};

// The service at the start: its users, each with a stored token (logged in
// during an earlier run), its active user, how it pushes element changes
// and how its confirming reads answer; the program starts.
Model Begin(Sut& sut, const std::set<int>& users, int active, bool paged = false,
            ReadMode reads = ReadMode::kAnswers) {
    Model model;
    model.users = users;
    model.listedAllAlong = users;
    model.active = active;
    model.heard = active;
    model.paged = paged;
    sut.world->users = users;
    sut.world->active = active;
    sut.world->readMode = reads;
    for (const int user : users) {
        RefreshTokenObject token;
        token.ssoId = SsoidOf(user);
        token.refreshToken = "rt-" + std::to_string(user);
        token.refreshTokenLifetime = 86400;
        token.expiryDate = utils::CreateExpiryDate(token.refreshTokenLifetime);
        sut.storage.AddRefreshToken(token);
    }
    sut.run = std::make_unique<Run>(sut.world, sut.storage, sut.backend);
    sut.Check(model);
    return model;
}

// The served services' worker, as the service bootstrap registers it, for
// the whole test.
class UsersPathPropertyTest : public sarvind_test::LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        ServiceLocator* locator = ApplicationServices::getLocator();
        ASSERT_TRUE(locator->insert(&typeid(OEMInterface::OEMDispatcher), Poco::Any(mDispatcher)));
        ASSERT_TRUE(locator->insert(&typeid(ketral::SVNDServiceDataHandler), Poco::Any(mWorkerOwner)));
        mWorkerOwner->notifyStartup();
    }
    void TearDown() override {
        mWorkerOwner->notifyShutDown();
        ServiceLocator* locator = ApplicationServices::getLocator();
        while (locator->erase(&typeid(ketral::SVNDServiceDataHandler))) {
        }
        while (locator->erase(&typeid(OEMInterface::OEMDispatcher))) {
        }
        LoggedTest::TearDown();
    }

    Poco::SharedPtr<OEMInterface::OEMDispatcher> mDispatcher = new OEMInterface::OEMDispatcher();
    Poco::SharedPtr<ketral::SVNDServiceDataHandler> mWorkerOwner = new ketral::SVNDServiceDataHandler();
};

// The scenes the property first found, each as it was shrunk.
TEST_F(UsersPathPropertyTest, ScenesOnceFoundHoldTheInvariants) {
    using Commands = std::vector<std::shared_ptr<const Command>>;
    struct Case {
        const char* name;
        std::set<int> users;
        int active;
        Commands commands;
    };
    const std::vector<Case> cases = {
        {"a removed active user is no longer served while the removal waits for a failing read",
         {0, 1},
         0,
         {std::make_shared<ReadsNow>(ReadMode::kFails), std::make_shared<NewList>(std::set<int>{1}, NewList::kPaged),
          std::make_shared<ActiveAnswer>(kNobody), std::make_shared<TokenRequest>(0)}},
        {"a user removed while the service was unreachable is not served after the reconnection",
         {0},
         0,
         {std::make_shared<ConnectionChange>(false), std::make_shared<NewList>(std::set<int>{}, NewList::kWhole),
          std::make_shared<ActiveAnswer>(kNobody), std::make_shared<ConnectionChange>(true),
          std::make_shared<TokenRequest>(0)}},
        {"an active-user change is taken while a confirming read stalls",
         {0, 1, 2},
         0,
         {std::make_shared<ReadsNow>(ReadMode::kStalls), std::make_shared<NewList>(std::set<int>{0, 1}, NewList::kPaged),
          std::make_shared<ElementChange>(3), std::make_shared<ElementChange>(4), std::make_shared<ActiveAnswer>(1),
          std::make_shared<TokenRequest>(1), std::make_shared<TokenRequest>(0)}},
        {"the named active user is served again after a factory reset",
         {0, 1},
         0,
         {std::make_shared<FactoryReset>(false, std::vector<std::shared_ptr<const Answer>>{}),
          std::make_shared<TokenRequest>(0)}},
        {"a user named while a reset is pending is served after the reset",
         {0, 1},
         0,
         {std::make_shared<FactoryReset>(false, std::vector<std::shared_ptr<const Answer>>{
                                                    std::make_shared<ActiveAnswer>(1)}),
          std::make_shared<TokenRequest>(1)}},
        {"a user named while a reset is pending is served once the reset is refused and the program on again",
         {0, 1},
         0,
         {std::make_shared<FactoryReset>(true, std::vector<std::shared_ptr<const Answer>>{
                                                   std::make_shared<ActiveAnswer>(1)}),
          std::make_shared<TokenRequest>(1), std::make_shared<TokenRequest>(0)}},
        {"the served user removed in a whole list while a reset is pending is not served once the reset is refused",
         {0, 1},
         0,
         {std::make_shared<FactoryReset>(
              true, std::vector<std::shared_ptr<const Answer>>{
                        std::make_shared<NewList>(std::set<int>{1}, NewList::kWhole), std::make_shared<ActiveAnswer>(kNobody)}),
          std::make_shared<TokenRequest>(0)}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        Sut sut;
        try {
            Model model = Begin(sut, row.users, row.active);
            for (const auto& command : row.commands) {
                std::ostringstream shown;
                command->show(shown);
                SCOPED_TRACE(shown.str());
                command->run(model, sut);
                command->apply(model);
            }
        } catch (const rc::detail::CaseResult& result) {
            ADD_FAILURE() << result.description;
        }
        sut.run.reset();
    }
}

// The fewest cases each draw of the property makes, whatever RC_PARAMS
// asks: its cases are cheap (both draws' 100 each take under 10 s under
// either sanitizer on a quiet machine; only a failing case waits out the
// settle deadline), so the ThreadSanitizer run, which draws 25 cases of the
// other property tests, draws the same 100 here as the AddressSanitizer
// run, and reaches what that run reaches.
constexpr sarvind_test::AtLeast kCases{100};

// The service's users at the start, each drawn in or out (at least one if
// `atLeastOne`). Not a set container of RapidCheck: that draws its count from
// the size, up to 100, and gives up when the count passes the kUsers
// distinct ids there are.
std::set<int> StartUsers(bool atLeastOne) {
    std::set<int> users;
    for (int user = 0; user < kUsers; ++user) {
        if (*rc::gen::arbitrary<bool>()) {
            users.insert(user);
        }
    }
    if (atLeastOne && users.empty()) {
        users.insert(*rc::gen::inRange(0, kUsers));
    }
    return users;
}

// One case of the property: the service's start drawn (any start, or
// reads that stall over a paged list), then the commands. Each part of the
// start is drawn in a statement of its own: drawn as the arguments of one
// call, their order was the compiler's, and a GCC build drew other cases
// from a seed than a clang build.
void OneCase(bool stallsOverPages) {
    Sut sut;
    const std::set<int> users = StartUsers(stallsOverPages);
    const int active = *rc::gen::inRange(kNobody, kUsers);
    const bool paged = stallsOverPages || *rc::gen::arbitrary<bool>();
    const ReadMode reads = stallsOverPages
                               ? ReadMode::kStalls
                               : *rc::gen::element(ReadMode::kAnswers, ReadMode::kFails, ReadMode::kStalls);
    const Model model = Begin(sut, users, active, paged, reads);
    if (stallsOverPages) {
        // Nothing releases the stalled reads: the service's changes and the
        // connection only.
        rc::state::runAll(
            *rc::gen::resize(20, rc::state::gen::commands(
                                     model, rc::state::gen::execOneOfWithArgs<ElementChange, ElementChange, ActiveAnswer,
                                                                              ActiveAnswer, NewList, ConnectionChange,
                                                                              TokenRequest>())),
            model, sut);
    } else {
        rc::state::runAll(
            *rc::gen::scale(0.5, rc::state::gen::commands(
                                     model, rc::state::gen::execOneOfWithArgs<
                                                NewList, ElementChange, ActiveAnswer, ActiveAnswer, SubscriptionEnds,
                                                ConnectionChange, ReadsNow, TokenRequest, Restart, FactoryReset,
                                                FactoryReset, FactoryReset, RefreshTokenAsked, RefreshTokenAsked,
                                                BackendAnswers>())),
            model, sut);
    }
    sut.run.reset();
}

// One fixture for all cases (the check inside the test): the worker starts
// and stops once. A case of any start runs about half of RapidCheck's size
// in commands. The rare scenes weigh more (resets, a refused one always
// with answers while it is pending, and those answers naming another active
// user), so that the draw reaches the faults the scenes above were found
// by. A second draw starts every case with reads that stall over a paged
// list and runs up to 20 of the service's changes and answers: the scene in
// which an active-user answer would wait behind a confirming read made on
// the client's worker. Whether a case shows that depends on where the
// worker is when the answer comes: in the first draw the first scene of it
// comes at case 11 and does not always show it (nor do the next ones, under
// ThreadSanitizer, before case 33); in the second, about every other case
// shows it.
TEST_F(UsersPathPropertyTest, OnlyTheNamedActiveUserIsServedAndNoListedUsersTokenGoes) {
    LastBroken().clear();
    for (const bool stallsOverPages : {false, true}) {
        const std::string name = stallsOverPages ? "reads that stall over a paged list: " : "any start: ";
        const bool held =
            sarvind_test::CheckCases(name + "only the named active user is served, no listed user's token goes",
                                     kCases, [stallsOverPages] { OneCase(stallsOverPages); });
        EXPECT_TRUE(held) << name << "users path, last invariant broken:\n" << LastBroken();
        if (!held) {
            break;
        }
    }
}

}  // namespace
}  // namespace sarvind
