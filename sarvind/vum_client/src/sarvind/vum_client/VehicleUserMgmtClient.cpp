#include "VehicleUserMgmtClient.h"

#include "ClientServiceBase.h"
#include "UsersServiceIf.h"
#include "VehicleUserMgmtJorrin.h"
#include "lumo_logging/LUMOLogging.h"
#include "thread_handler/ThreadHandler.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <system_error>

namespace sarvind {
namespace vum_client {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

namespace {

const std::string kPrefix = "VehicleUserMgmtClient: ";

// Single-sign-on ids identify persons: the log shows only their first
// characters and their length.
std::string Masked(const std::string& ssoid) {
    constexpr std::size_t kShown = 4;
    if (ssoid.size() <= kShown) {
        return "(" + std::to_string(ssoid.size()) + " chars)";
    }
    return ssoid.substr(0, kShown) + "...(" + std::to_string(ssoid.size()) + " chars)";
}

}  // namespace

std::shared_ptr<VumClientIf> VumClientIf::Create(std::shared_ptr<thread_handler::ThreadHandler> threadHandler) {
    return std::make_shared<VehicleUserMgmtClient>(std::move(threadHandler), ClientServiceBase::kRegistryUri);
}

VehicleUserMgmtClient::VehicleUserMgmtClient(std::shared_ptr<thread_handler::ThreadHandler> threadHandler,
                                             const std::string& registryUri)
    : VehicleUserMgmtClient(std::move(threadHandler), std::make_unique<ClientServiceBase>(registryUri)) {}

VehicleUserMgmtClient::VehicleUserMgmtClient(std::shared_ptr<thread_handler::ThreadHandler> threadHandler,
                                             std::unique_ptr<ClientServiceBase> clientServiceBase)
    : VehicleUserMgmtClient(std::move(threadHandler), ServiceFactory(), Bounds()) {
    mClientServiceBase = std::move(clientServiceBase);
    ClientServiceBase* base = mClientServiceBase.get();
    mMakeService = [base]() -> std::shared_ptr<UsersServiceIf> {
        return std::make_shared<VehicleUserMgmtJorrin>(base->GetClientServices());
    };
}

VehicleUserMgmtClient::VehicleUserMgmtClient(std::shared_ptr<thread_handler::ThreadHandler> threadHandler,
                                             ServiceFactory makeService, Bounds bounds)
    : mThreadHandler(std::move(threadHandler)),
      mMakeService(std::move(makeService)),
      mBounds(bounds),
      mResponseQueue(std::make_shared<thread_safe_queue::ThreadSafeQueue<ResponseData>>(kMaxQueuedResponses)),
      mConfirmRetry(bounds.confirmRetryFirst) {}

VehicleUserMgmtClient::~VehicleUserMgmtClient() {
    LUMOLogging::LogVerbose(kPrefix + "DTOR");
    Stop();
}

bool VehicleUserMgmtClient::Start(std::shared_ptr<fsm::EventDispatcher>, VehicleUserMgmtCallbackIf& callback) {
    if (mStarted) {
        return false;
    }
    mCallback = &callback;
    mStarted = true;
    {
        std::lock_guard<std::mutex> lock(mStopMutex);
        mThreadStopped = false;
    }
    // A new access object reports the service anew: the connection known
    // from before a Stop must not keep its first report from subscribing.
    mConnected = false;
    try {
        mJorrin = mMakeService();
        mJorrin->RegisterCallbacks(this);
        mJorrin->start();
        // A reset the receiver carries out from now on is read again.
        callback.FollowResets(this);
        // The handler keeps the job's function while the job runs; a handler
        // that has begun to stop drops it without starting anything.
        auto job = std::make_shared<bool>(true);
        std::weak_ptr<bool> jobKept = job;
        mThreadHandler->StartThread([this, job] { ResponseHandler(); }, std::string());
        job.reset();
        if (jobKept.expired()) {
            LUMOLogging::LogError(kPrefix + "worker thread not started");
            std::lock_guard<std::mutex> lock(mStopMutex);
            mThreadStopped = true;
        }
    } catch (...) {
        LUMOLogging::LogError(kPrefix + "worker thread not started");
        // No worker runs: Stop must not wait for one.
        std::lock_guard<std::mutex> lock(mStopMutex);
        mThreadStopped = true;
        throw;
    }
    return true;
}

void VehicleUserMgmtClient::Stop() {
    if (!mStarted.exchange(false)) {
        return;
    }
    // No reset reaches the client once this returns.
    if (mCallback) {
        mCallback->FollowResets(nullptr);
    }
    // No news is queued after this.
    if (mJorrin) {
        mJorrin->Stop();
    }
    // The worker ends first: a subscription wait it is in ends with the
    // answer or the time-out, and it uses the access object until then.
    mResponseQueue->Clear();
    mResponseQueue->Push(ResponseData{RESPONSE_STOP, nullptr});
    {
        std::unique_lock<std::mutex> lock(mStopMutex);
        mStopCondition.wait(lock, [this] { return mThreadStopped; });
    }
    // Left when no worker took it (its start failed).
    mResponseQueue->Clear();
    // The access object holds shares of the registries: they go before the
    // set-up stops its executors, or their last tasks would be queued on a
    // stopped executor that they keep alive.
    mJorrin.reset();
    LUMOLogging::LogDebug(kPrefix + "shutdown Jorrin");
    if (mClientServiceBase) {
        mClientServiceBase->TearDownJorrin();
    }
    LUMOLogging::LogVerbose(kPrefix + "Jorrin stopped");
    mCallback = nullptr;
    LUMOLogging::LogVerbose(kPrefix + "stopped");
}

void VehicleUserMgmtClient::ConnectionNotification(bool connected) {
    if (!connected) {
        mConnected = false;
        return;
    }
    if (mConnected.exchange(true)) {
        return;
    }
    if (!Queue(ResponseData{RESPONSE_CONNECTED, nullptr})) {
        // Not subscribed: the next report of the connection must try again.
        mConnected = false;
    }
}

void VehicleUserMgmtClient::ActiveUserNotification(const std::string& uuid) {
    // An empty id is an answer too: nobody is active.
    auto data = std::make_shared<std::vector<UserData>>(1, UserData{uuid, std::string()});
    Queue(ResponseData{RESPONSE_ACTIVE_USER, data});
}

void VehicleUserMgmtClient::UsersNotification(std::shared_ptr<std::vector<UserData>> users) {
    Queue(ResponseData{RESPONSE_USERS, std::move(users)});
}

void VehicleUserMgmtClient::UsersAnswerNotification(std::shared_ptr<const UsersAnswer> answer) {
    if (!answer) {
        return;
    }
    ResponseData record{RESPONSE_USERS_ANSWER, nullptr};
    record.answer = std::move(answer);
    Queue(std::move(record));
}

void VehicleUserMgmtClient::SubscriptionEnded(FollowedResource resource) {
    ResponseData record{RESPONSE_SUBSCRIPTION_ENDED, nullptr};
    record.resource = resource;
    Queue(std::move(record));
}

void VehicleUserMgmtClient::UsersForgotten() {
    Queue(ResponseData{RESPONSE_USERS_FORGOTTEN, nullptr});
}

bool VehicleUserMgmtClient::Queue(ResponseData record) {
    const RESPONSE_TYPE type = record.type;
    // Users records are whole lists and active-user records whole answers:
    // a later one of the kind makes the earlier stale, and so does a later
    // read again after a reset (it reads everything anew). Connection and
    // stop records are never dropped.
    ++mRecordsQueued;
    std::size_t dropped = 0;
    const bool queued = mResponseQueue->PushKeepingNewest(std::move(record), [](const ResponseData& queued) {
        // A later list of either kind is the newer word on the users: the
        // users a dropped list added are in it, or were removed since.
        switch (queued.type) {
            case RESPONSE_USERS:
            case RESPONSE_USERS_ANSWER:
                return 0;
            case RESPONSE_ACTIVE_USER:
                return 1;
            case RESPONSE_USERS_FORGOTTEN:
                return 2;
            default:
                return -1;
        }
    }, &dropped);
    mRecordsDone += static_cast<std::int64_t>(dropped) + (queued ? 0 : 1);
    if (!queued) {
        LUMOLogging::LogError(LUMOLogEntry(kPrefix + "queue full, record refused, RESPONSE_TYPE: ")
                              << static_cast<std::int32_t>(type));
    }
    return queued;
}

std::int64_t VehicleUserMgmtClient::Unhandled() const {
    // A subscription still to be made is work given too: without it the
    // client would look idle between a connection's two subscriptions, or
    // while a refused one waits for its retry.
    return mRecordsQueued.load() - mRecordsDone.load() + mSubscriptionsDue.load();
}

void VehicleUserMgmtClient::CountSubscriptionsDue() {
    std::int64_t due = 0;
    for (const Follow& follow : mFollows) {
        due += follow.retryAt ? 1 : 0;
    }
    mSubscriptionsDue = due;
}

bool VehicleUserMgmtClient::GetSsoidForUuid(const std::string& uuid, std::string& ssoid) const {
    if (!mUsers) {
        return false;
    }
    for (const UserData& user : *mUsers) {
        if (user.uuid == uuid) {
            ssoid = user.ssoid;
            return true;
        }
    }
    return false;
}

void VehicleUserMgmtClient::ResponseHandler() {
    // Set by a subscription attempt: the queue's turn comes next, so that
    // attempts that keep failing (each may wait for its first answer) never
    // hold back the records of the other subscription.
    bool queueTurn = false;
    for (;;) {
        // A confirming read that ended is taken before anything else: it
        // may start the next one.
        TakeRead();
        // A retry that is due goes first, however busy the queue, but not
        // twice in a row.
        const auto now = std::chrono::steady_clock::now();
        bool retried = false;
        std::optional<std::chrono::steady_clock::time_point> due = mConfirmAt;
        for (std::size_t i = 0; i < kFollowedResources && !retried; ++i) {
            const auto& retryAt = mFollows[i].retryAt;
            if (!queueTurn && retryAt && now >= *retryAt) {
                HoldSubscription(static_cast<FollowedResource>(i), mFollows[i].newConnection);
                retried = true;
            } else if (retryAt && (!due || *retryAt < *due)) {
                due = retryAt;
            }
        }
        if (retried) {
            queueTurn = true;
            continue;
        }
        if (!queueTurn && mConfirmAt && now >= *mConfirmAt) {
            ConfirmPending();
            continue;
        }
        ResponseData response;
        if (queueTurn) {
            queueTurn = false;
            if (!mResponseQueue->PopUntil(now, response)) {
                continue;
            }
        } else if (due) {
            if (!mResponseQueue->PopUntil(*due, response)) {
                continue;
            }
        } else {
            response = mResponseQueue->Pop();
        }
        LUMOLogging::LogInfo(LUMOLogEntry(kPrefix + "Response RESPONSE_TYPE: ")
                             << static_cast<std::int32_t>(response.type));
        switch (response.type) {
            case RESPONSE_STOP: {
                // The access object was stopped first: a read under way ends.
                JoinReader();
                LUMOLogging::LogDebug(kPrefix + "thread stopped");
                // Notified under the lock: Stop may return, and the client
                // be destroyed, as soon as the lock is free, and the worker
                // touches nothing of it after.
                std::lock_guard<std::mutex> lock(mStopMutex);
                mThreadStopped = true;
                mStopCondition.notify_one();
                return;
            }
            case RESPONSE_CONNECTED:
            case RESPONSE_USERS_FORGOTTEN: {
                // After a reset the receiver knows nobody: it learns the
                // users and the active user again from the first answers of
                // new subscriptions, as on a new connection (an answer
                // handed on meanwhile was applied after the reset).
                // One subscription, then the queue's turn, then the other:
                // each may wait up to 5 s for its first answer.
                HoldSubscription(FollowedResource::kUsers, true);
                Follow& next = mFollows[static_cast<std::size_t>(FollowedResource::kActiveUsers)];
                next.retryAt = std::chrono::steady_clock::now();
                next.newConnection = true;
                // Counted before this record is: the client is not idle
                // until the second subscription is made too.
                CountSubscriptionsDue();
                queueTurn = true;
                // A confirmation that waited for the service.
                if (mPending && !mConfirmAt) {
                    mConfirmAt = std::chrono::steady_clock::now();
                }
                break;
            }
            case RESPONSE_READ_ENDED:
                // Taken at the loop's top.
                break;
            case RESPONSE_SUBSCRIPTION_ENDED:
                HoldSubscription(response.resource, false);
                break;
            case RESPONSE_USERS_ANSWER:
                if (response.answer) {
                    HandleUsersAnswer(*response.answer);
                }
                break;
            case RESPONSE_ACTIVE_USER:
                PushActiveUserUpdate(response.data);
                break;
            case RESPONSE_USERS:
                PushUsersUpdate(response.data);
                break;
            default:
                break;
        }
        ++mRecordsDone;
    }
}

void VehicleUserMgmtClient::PushUsersUpdate(std::shared_ptr<std::vector<UserData>> users) {
    if (!users) {
        return;
    }
    // A whole list is the newest word: what waited for a confirmation is
    // settled by it.
    mPending.reset();
    mConfirmAt.reset();
    mHeldBackLogged = 0;
    mWholeHanded = true;
    mUsers = users;
    auto ssoids = std::make_shared<std::vector<std::string>>();
    for (const UserData& user : *users) {
        LUMOLogging::LogDebug(kPrefix + "UsersNotification UUID: " + user.uuid + " SSOID: " + Masked(user.ssoid));
        ssoids->push_back(user.ssoid);
    }
    if (mCallback) {
        mCallback->UserObjectUpdated(ssoids);
    }
    ResolveActiveUser();
}

void VehicleUserMgmtClient::HoldSubscription(FollowedResource resource, bool newConnection) {
    TrySubscription(resource, newConnection);
    // Counted once the attempt is over, so that a retry taken off the count
    // never leaves the client looking idle before its first answer is queued.
    CountSubscriptionsDue();
}

void VehicleUserMgmtClient::TrySubscription(FollowedResource resource, bool newConnection) {
    Follow& follow = mFollows[static_cast<std::size_t>(resource)];
    follow.retryAt.reset();
    follow.newConnection = false;
    if (!mStarted || !mConnected || (!newConnection && mJorrin->Holds(resource))) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!newConnection && follow.lastAttempt && now < *follow.lastAttempt + mBounds.resubscribeInterval) {
        follow.retryAt = *follow.lastAttempt + mBounds.resubscribeInterval;
        return;
    }
    const bool made = mJorrin->Subscribe(resource);
    // The gap is counted from the attempt's end: an attempt may wait for its
    // first answer for longer than the gap.
    follow.lastAttempt = std::chrono::steady_clock::now();
    if (!made && mStarted && mConnected) {
        LUMOLogging::LogInfo(kPrefix + (resource == FollowedResource::kUsers ? "no users" : "no activeUsers") +
                             " subscription, trying again");
        follow.retryAt = *follow.lastAttempt + mBounds.resubscribeInterval;
        // A read again (or a new connection's) is tried again as such: the
        // subscription held from before gives no first answer.
        follow.newConnection = newConnection;
    }
}

std::size_t VehicleUserMgmtClient::FillUnreadSsoIds(std::vector<UserData>& users,
                                                    const std::vector<std::string>& unread) const {
    std::size_t unknown = 0;
    for (const std::string& uuid : unread) {
        auto user = std::find_if(users.begin(), users.end(), [&uuid](const UserData& one) { return one.uuid == uuid; });
        if (user == users.end()) {
            continue;
        }
        std::string ssoid;
        if (GetSsoidForUuid(uuid, ssoid) && !ssoid.empty()) {
            user->ssoid = ssoid;
        } else {
            ++unknown;
        }
    }
    return unknown;
}

bool VehicleUserMgmtClient::RemovesAny(const std::vector<UserData>& users) const {
    if (!mUsers) {
        return false;
    }
    return std::any_of(mUsers->begin(), mUsers->end(), [&users](const UserData& earlier) {
        return !earlier.ssoid.empty() && std::none_of(users.begin(), users.end(), [&earlier](const UserData& user) {
            return user.ssoid == earlier.ssoid;
        });
    });
}

void VehicleUserMgmtClient::LogHeldBack(std::size_t unnamed) {
    if (unnamed == mHeldBackLogged) {
        return;
    }
    mHeldBackLogged = unnamed;
    LUMOLogging::LogWarning(LUMOLogEntry(kPrefix + "users list with ")
                            << static_cast<std::uint32_t>(unnamed)
                            << " elements that name no known user: nobody removed until a list without them");
}

void VehicleUserMgmtClient::HandleUsersAnswer(const UsersAnswer& answer) {
    auto users = std::make_shared<std::vector<UserData>>(answer.users);
    const std::size_t unnamed = answer.withoutId + FillUnreadSsoIds(*users, answer.ssoIdUnread);
    if (unnamed == 0 && (answer.oneAnswer || (mWholeHanded && !RemovesAny(*users)))) {
        PushUsersUpdate(users);
        return;
    }
    // Its users are taken now; who is gone it cannot show on its own. (At
    // a start the cache also holds users from the storage that nobody here
    // has seen: a first list removes them only once confirmed.)
    if (unnamed > 0) {
        mPending.reset();
        mConfirmAt.reset();
        // (A first list may hold back the removal of stored users.)
        if (!mWholeHanded || RemovesAny(*users)) {
            LogHeldBack(unnamed);
        }
        PushAddedUsers(*users);
        return;
    }
    PushAddedUsers(*users);
    mHeldBackLogged = 0;
    mPending = users;
    ++mPendingCount;
    mConfirmRetry = mBounds.confirmRetryFirst;
    // A read under way goes on; when it ends, this list is read.
    mConfirmAt = std::chrono::steady_clock::now();
}

void VehicleUserMgmtClient::PushAddedUsers(const std::vector<UserData>& users) {
    auto merged = std::make_shared<std::vector<UserData>>(users);
    auto ssoids = std::make_shared<std::vector<std::string>>();
    for (const UserData& user : users) {
        LUMOLogging::LogDebug(kPrefix + "user listed UUID: " + user.uuid + " SSOID: " + Masked(user.ssoid));
        ssoids->push_back(user.ssoid);
    }
    std::uint32_t kept = 0;
    if (mUsers) {
        for (const UserData& earlier : *mUsers) {
            const bool named = std::any_of(users.begin(), users.end(),
                                           [&earlier](const UserData& user) { return user.uuid == earlier.uuid; });
            if (!named) {
                merged->push_back(earlier);
                ++kept;
            }
        }
    }
    LUMOLogging::LogInfo(LUMOLogEntry(kPrefix + "users list not known to be whole: users added, nobody removed yet, kept ")
                         << kept);
    mUsers = merged;
    if (mCallback) {
        mCallback->UserObjectsAdded(ssoids);
    }
    ResolveActiveUser();
}

void VehicleUserMgmtClient::ConfirmPending() {
    mConfirmAt.reset();
    if (!mPending || !mStarted || mReading) {
        return;
    }
    // Asked again once the service is back.
    if (!mConnected) {
        return;
    }
    JoinReader();
    mReading = true;
    mReadFor = mPendingCount;
    {
        std::lock_guard<std::mutex> lock(mReadMutex);
        mReadEnded = false;
        mReadAnswer.reset();
    }
    std::shared_ptr<UsersServiceIf> service = mJorrin;
    try {
        mReader = std::thread([this, service] {
            std::shared_ptr<UsersAnswer> read = service->ReadUsers();
            {
                std::lock_guard<std::mutex> lock(mReadMutex);
                mReadAnswer = std::move(read);
                mReadEnded = true;
            }
            // Only wakes the worker: a full queue is being worked off, and
            // the worker takes the read at its next turn anyway.
            ++mRecordsQueued;
            if (!mResponseQueue->Push(ResponseData{RESPONSE_READ_ENDED, nullptr})) {
                ++mRecordsDone;
            }
        });
    } catch (const std::system_error& e) {
        LUMOLogging::LogError(kPrefix + "users not read, no thread: " + e.what());
        mReading = false;
        ConfirmLater();
    }
}

void VehicleUserMgmtClient::JoinReader() {
    if (mReader.joinable()) {
        mReader.join();
    }
}

void VehicleUserMgmtClient::ConfirmLater() {
    mConfirmAt = std::chrono::steady_clock::now() + mConfirmRetry;
    mConfirmRetry = std::min(2 * mConfirmRetry, mBounds.confirmRetryLongest);
}

void VehicleUserMgmtClient::TakeRead() {
    if (!mReading) {
        return;
    }
    std::shared_ptr<UsersAnswer> read;
    {
        std::lock_guard<std::mutex> lock(mReadMutex);
        if (!mReadEnded) {
            return;
        }
        read = std::move(mReadAnswer);
    }
    JoinReader();
    mReading = false;
    if (!mPending) {
        // A whole list, or one holding removals back, settled it meanwhile.
        return;
    }
    if (mReadFor != mPendingCount) {
        LUMOLogging::LogInfo(kPrefix + "users read for a list that a newer one replaced, the newest read now");
        mConfirmAt = std::chrono::steady_clock::now();
        return;
    }
    ConfirmWith(std::move(read));
}

void VehicleUserMgmtClient::ConfirmWith(std::shared_ptr<UsersAnswer> read) {
    if (!read) {
        LUMOLogging::LogInfo(LUMOLogEntry(kPrefix + "removal not confirmed, users read again in ")
                             << static_cast<std::int64_t>(mConfirmRetry.count()) << " ms");
        ConfirmLater();
        return;
    }
    // An empty read confirms nothing: a service not ready yet answers so. (A
    // service without users says so on the subscription in one answer,
    // which is handed on whole without a read.)
    if (read->users.empty() && read->withoutId == 0) {
        LUMOLogging::LogInfo(LUMOLogEntry(kPrefix + "removal not confirmed by an empty read, users read again in ")
                             << static_cast<std::int64_t>(mConfirmRetry.count()) << " ms");
        ConfirmLater();
        return;
    }
    std::vector<UserData>& users = read->users;
    const std::size_t unnamed = read->withoutId + FillUnreadSsoIds(users, read->ssoIdUnread);
    if (unnamed > 0) {
        // Nobody can be told gone while an element names nobody; read again,
        // so that a fault that clears up ends the hold without a new list.
        LogHeldBack(unnamed);
        ConfirmLater();
        return;
    }
    // The read is one answer: who is in neither list is gone. Who is in
    // only one of them is listed (the subscription's list may be older or
    // newer than the read).
    auto whole = mPending;
    for (const UserData& user : users) {
        const bool named = std::any_of(whole->begin(), whole->end(),
                                       [&user](const UserData& one) { return one.uuid == user.uuid; });
        if (!named) {
            whole->push_back(user);
        }
    }
    LUMOLogging::LogInfo(kPrefix + "users list confirmed by a read of the users");
    PushUsersUpdate(whole);
}

void VehicleUserMgmtClient::PushActiveUserUpdate(std::shared_ptr<std::vector<UserData>> users) {
    if (!users || users->empty()) {
        return;
    }
    mActiveUserUuid = users->front().uuid;
    LUMOLogging::LogInfo(kPrefix + "ActiveUserNotification UUID: " +
                         (mActiveUserUuid.empty() ? std::string("(nobody)") : mActiveUserUuid));
    ResolveActiveUser();
}

void VehicleUserMgmtClient::ResolveActiveUser() {
    std::string ssoid;
    if (!mActiveUserUuid.empty() && !GetSsoidForUuid(mActiveUserUuid, ssoid)) {
        ssoid.clear();
    }
    if (ssoid.empty()) {
        // Named nobody, or nobody the lists show with a readable id yet: the
        // user told active before is no longer named, and is not served.
        if (!mActiveTold) {
            return;
        }
        mActiveTold = false;
        LUMOLogging::LogInfo(kPrefix + "no active user");
    } else {
        mActiveTold = true;
    }
    if (mCallback) {
        mCallback->ActiveUserObjectUpdated(ssoid);
    }
}

}  // namespace vum_client
}  // namespace sarvind
