#ifndef SARVIND_VUM_CLIENT_VEHICLEUSERMGMTCLIENT_H
#define SARVIND_VUM_CLIENT_VEHICLEUSERMGMTCLIENT_H

// The token service's vehicle user management client: follows the users and
// the active user of the Tolm service "VehicleUserManagement" and hands the
// token cache the users' single-sign-on ids and the active user's.
//
// Owns one worker thread (started through the thread handler by Start,
// ended by Stop and the destructor): it subscribes on each connection of
// the service, keeps the users list and calls the token cache. The worker
// owns a reader thread that lives only while a confirming read of the users
// runs (at most one at a time), so that no read holds back an active-user
// answer; the worker joins it when the read ends and before it ends. The Tolm
// access object's callbacks, and the receiver's word that it forgot the
// users (a factory reset), only queue records for it (bounded queue of
// 10000). A full queue makes room by dropping the users and active-user
// records that later ones of their kind make stale, so the newest of each
// is always queued. Start and Stop on the owner's thread.
//
// The token cache takes every whole list it is handed as the whole set of
// users and lets the refresh tokens of the others go; users it is told of
// as added only add. A list that is one answer of the service and whose
// every element names its user's token is handed on whole (the access
// object leaves out the empty answers that may only mean the service is
// not ready yet). Any other list hands its users on at once as added, and
// a removal it shows waits: while an element of the list does not name its
// user's token, until a list without one; else until a REST read of the
// whole users resource, known to be one answer, confirms it (tried again
// at a growing interval, up to a minute, while it fails). The users in
// neither list stay. The active user is the one the service's newest
// active-user answer names, once a list has shown them; an answer that
// names nobody ends the active user. While the service is connected the worker holds a
// subscription of "users" and one of "activeUsers": one that ends on the
// server's side, times out or cannot be made is made again, at most once a
// second for each resource. When the receiver has forgotten the users, both
// are made anew at once, as on a new connection, so that their first
// answers hand the users and the active user on again.

#include "sarvind/vum_client/UserData.h"
#include "sarvind/vum_client/VehicleUserMgmtCallbackIf.h"
#include "sarvind/vum_client/VehicleUserMgmtTolmCallbacksIf.h"
#include "sarvind/vum_client/VumClientIf.h"
#include "thread_safe_queue/ThreadSafeQueue.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sarvind {
namespace vum_client {

class ClientServiceBase;
class UsersServiceIf;

class VehicleUserMgmtClient : public VumClientIf, public VehicleUserMgmtTolmCallbacksIf, public UsersForgottenIf {
public:
    enum RESPONSE_TYPE : std::int32_t {
        RESPONSE_STOP = 0,
        RESPONSE_CONNECTED = 1,
        RESPONSE_ACTIVE_USER = 2,
        RESPONSE_USERS = 3,
        RESPONSE_USERS_ANSWER = 4,
        RESPONSE_SUBSCRIPTION_ENDED = 5,
        // Wakes the worker: the confirming read has ended.
        RESPONSE_READ_ENDED = 6,
        // The receiver forgot the users and the active user: both are read
        // again, as on a new connection.
        RESPONSE_USERS_FORGOTTEN = 7,
    };
    struct ResponseData {
        ResponseData() = default;
        ResponseData(RESPONSE_TYPE recordType, std::shared_ptr<std::vector<UserData>> users)
            : type(recordType), data(std::move(users)) {}
        RESPONSE_TYPE type = RESPONSE_STOP;
        std::shared_ptr<std::vector<UserData>> data;
        // Kind 4.
        std::shared_ptr<const UsersAnswer> answer;
        // Kind 5.
        FollowedResource resource = FollowedResource::kUsers;
    };

    static constexpr std::uint64_t kMaxQueuedResponses = 10000;
    // The least time between the starts of two subscriptions of one
    // resource made again on one connection.
    static constexpr std::chrono::milliseconds kUsersResubscribeInterval{1000};
    // The first and the longest wait before a failed confirmation of a
    // removal is tried again.
    static constexpr std::chrono::milliseconds kConfirmRetryFirst{2000};
    static constexpr std::chrono::milliseconds kConfirmRetryLongest{60000};
    // The waits above; tests shorten them.
    struct Bounds {
        std::chrono::milliseconds resubscribeInterval = kUsersResubscribeInterval;
        std::chrono::milliseconds confirmRetryFirst = kConfirmRetryFirst;
        std::chrono::milliseconds confirmRetryLongest = kConfirmRetryLongest;
    };
    // Makes the access to the users service at each Start.
    using ServiceFactory = std::function<std::shared_ptr<UsersServiceIf>()>;

    // registryUri: where the Tolm registry service is found.
    VehicleUserMgmtClient(std::shared_ptr<thread_handler::ThreadHandler> threadHandler, const std::string& registryUri);
    // Over a Tolm set-up made by the caller (tests give one whose executors
    // fail).
    VehicleUserMgmtClient(std::shared_ptr<thread_handler::ThreadHandler> threadHandler,
                          std::unique_ptr<ClientServiceBase> clientServiceBase);
    // Over an access to the users service made by the caller (a test's users
    // service in its own process), with the given waits.
    VehicleUserMgmtClient(std::shared_ptr<thread_handler::ThreadHandler> threadHandler, ServiceFactory makeService,
                          Bounds bounds);
    ~VehicleUserMgmtClient() override;

    bool Start(std::shared_ptr<fsm::EventDispatcher> dispatcher, VehicleUserMgmtCallbackIf& callback) override;
    void Stop() override;

    void ConnectionNotification(bool connected) override;
    void ActiveUserNotification(const std::string& uuid) override;
    void UsersNotification(std::shared_ptr<std::vector<UserData>> users) override;
    void UsersAnswerNotification(std::shared_ptr<const UsersAnswer> answer) override;
    void SubscriptionEnded(FollowedResource resource) override;
    void UsersForgotten() override;

    // The single-sign-on id of the user with this element id in the last
    // users list; false (ssoid unchanged) when there is none.
    bool GetSsoidForUuid(const std::string& uuid, std::string& ssoid) const;
    // Records queued that the worker has not finished with (handled, or
    // dropped as stale), and subscriptions it has still to make (the second
    // one of a new connection, a refused one tried again): none once it has
    // handed on all it was given so far.
    std::int64_t Unhandled() const;

private:
    void ResponseHandler();
    // Hands the list on whole: the cache lets the others go.
    void PushUsersUpdate(std::shared_ptr<std::vector<UserData>> users);
    void HandleUsersAnswer(const UsersAnswer& answer);
    // Hands the list's users on as added; mUsers keeps those it does not
    // name.
    void PushAddedUsers(const std::vector<UserData>& users);
    // Starts the read of the users over REST that confirms mPending's
    // removals, on the reader thread, unless a read runs (its end reads the
    // newest list again) or the service is not connected.
    void ConfirmPending();
    // Takes the read that ended, if one did: hands on the union of both
    // lists whole, or tries again later; a read made for a list that a
    // newer one superseded is dropped and the newest list read at once.
    void TakeRead();
    void ConfirmWith(std::shared_ptr<UsersAnswer> read);
    // Joins the reader thread, if one was started.
    void JoinReader();
    // The ssoids of the users whose "ssoId" could not be read, from the
    // last list; the number of those it does not know.
    std::size_t FillUnreadSsoIds(std::vector<UserData>& users, const std::vector<std::string>& unread) const;
    // A user of the last list handed on is not in this one.
    bool RemovesAny(const std::vector<UserData>& users) const;
    // Logs the hold once for each new number of such elements.
    void LogHeldBack(std::size_t unnamed);
    // The one place where the followed resources are subscribed: makes the
    // resource's subscription unless one is held, the service is not
    // connected or the client stops; when it cannot be made now (too soon
    // after the last one, or it failed), sets the resource's retryAt. A new
    // connection, and a read again after the receiver forgot the users
    // (newConnection), subscribe at once, also when a subscription is held:
    // its first answer is what is needed.
    void HoldSubscription(FollowedResource resource, bool newConnection);
    // HoldSubscription's attempt itself.
    void TrySubscription(FollowedResource resource, bool newConnection);
    // Counts the subscriptions due (a retryAt set) for Unhandled().
    void CountSubscriptionsDue();
    // Tries the confirming read again later, at a growing interval.
    void ConfirmLater();
    void PushActiveUserUpdate(std::shared_ptr<std::vector<UserData>> users);
    bool Queue(ResponseData record);
    // The one place that tells the token cache who is active: the user the
    // newest active-user answer names, once the users list has them; else
    // nobody (an empty id), once anybody was told active.
    void ResolveActiveUser();

    VehicleUserMgmtCallbackIf* mCallback = nullptr;
    std::shared_ptr<thread_handler::ThreadHandler> mThreadHandler;
    std::unique_ptr<ClientServiceBase> mClientServiceBase;
    ServiceFactory mMakeService;
    const Bounds mBounds;
    // Shared so that the functions it hands the Tolm library can hold it
    // weakly.
    std::shared_ptr<UsersServiceIf> mJorrin;
    std::shared_ptr<thread_safe_queue::ThreadSafeQueue<ResponseData>> mResponseQueue;
    // Worker thread only.
    std::shared_ptr<std::vector<UserData>> mUsers;
    // The latest active user's element id (empty: nobody), resolved again
    // after each users list (it may come before the list that holds it);
    // whether the cache was last told of an active user. Worker thread only.
    std::string mActiveUserUuid;
    bool mActiveTold = false;
    // For each followed resource: when the worker tries its subscription
    // again, and when it last began one. Worker thread only.
    struct Follow {
        std::optional<std::chrono::steady_clock::time_point> retryAt;
        std::optional<std::chrono::steady_clock::time_point> lastAttempt;
        // The retry is the first subscription on a new connection.
        bool newConnection = false;
    };
    std::array<Follow, kFollowedResources> mFollows;
    // The cache has taken a whole list: its users are those of mUsers.
    // Worker thread only.
    bool mWholeHanded = false;
    // The latest list whose removals wait for a confirmation, when and how
    // soon after a failed one it is tried again, and the number of elements
    // last logged as holding removals back. Worker thread only.
    std::shared_ptr<std::vector<UserData>> mPending;
    std::optional<std::chrono::steady_clock::time_point> mConfirmAt;
    std::chrono::milliseconds mConfirmRetry = kConfirmRetryFirst;
    std::size_t mHeldBackLogged = 0;
    // Counts the lists put in mPending; the one a running read is for.
    // Worker thread only.
    std::uint64_t mPendingCount = 0;
    std::uint64_t mReadFor = 0;
    bool mReading = false;
    // Started and joined by the worker only.
    std::thread mReader;
    // The read's outcome, handed from the reader thread to the worker.
    std::mutex mReadMutex;
    bool mReadEnded = false;                  // guarded by mReadMutex
    std::shared_ptr<UsersAnswer> mReadAnswer;  // guarded by mReadMutex
    std::condition_variable mStopCondition;
    std::mutex mStopMutex;
    std::atomic<bool> mStarted{false};
    std::atomic<bool> mConnected{false};
    // Counted before a record is queued, and once the worker is done with it.
    std::atomic<std::int64_t> mRecordsQueued{0};
    std::atomic<std::int64_t> mRecordsDone{0};
    // The resources whose retryAt is set, counted by the worker once the
    // attempt that changed it is over (its first answer is queued by then).
    std::atomic<std::int64_t> mSubscriptionsDue{0};
    // Guarded by mStopMutex.
    bool mThreadStopped = true;
};

}  // namespace vum_client
}  // namespace sarvind

#endif
