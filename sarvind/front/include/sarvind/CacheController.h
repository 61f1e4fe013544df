#ifndef SARVIND_CACHECONTROLLER_H
#define SARVIND_CACHECONTROLLER_H

// The one object through which the token state of the service changes. It
// sits between the served services' handlers (CacheAccessIf, on the message
// worker), the backend fetcher (asked through TokenFetcherIf, answering
// through CacheUpdateIf on the event dispatcher thread), the secure storage,
// the vehicle user management client and the OID/scope listener (callbacks
// on their own threads), and the token cache with the data-cache objects it
// owns.
//
// Threads: calls from foreign threads only read the atomic flags, copy their
// arguments into a task and post it onto the message worker; every change
// of the caches runs there. The data cache's objects are read there without
// mMutex too (the framework loads the data of subscriptions and answers
// requests on the worker), so none of them may change on any other thread.
// EnableSubscription comes from the web subscription thread, which holds no
// lock of the subscription side then: it runs as a task and waits for it
// (it may clear a missing token in the element); never call it on the
// worker. GetOidForUuid and DisableSubscription come from the subscription
// side too, DisableSubscription under locks that the worker needs to notify
// subscribers: they never wait for the worker and act at once under mMutex,
// which every posted task (but the health task) also holds; they only read
// the data cache and change the token cache, which has locks of its own.
// mMutex is not recursive: the private helpers never take it.
// GetTokenData and RequestToken may also come from a connection thread that
// holds a shared view of the worker (Ornal::Util::MessageSync::SharedView):
// GetTokenData then reads under the shared side of mMutex and carries the
// write-back of a handed-out token to the worker, RequestToken runs there
// whole; the caller waits with its view paused. Lock order: the worker's
// view, then mMutex.
//
// Must be owned by a std::shared_ptr: a posted task holds only a weak
// reference and does nothing once the controller is gone.

#include "sarvind/CacheAccessIf.h"
#include "sarvind/CacheUpdateIf.h"
#include "sarvind/FactoryResetOrnalCacheIf.h"
#include "sarvind/OrnalCacheNotifierIf.h"
#include "sarvind/RefreshTokenMgmtOrnalCacheIf.h"
#include "sarvind/SVNDTokenHandlerIf.h"
#include "sarvind/TaskQueueIf.h"
#include "sarvind/TokenCacheIf.h"
#include "sarvind/TokenFetcherIf.h"
#include "sarvind/oid_scope/OidScopeCallbackIf.h"
#include "sarvind/storage/SecureStorageCallbackIf.h"
#include "sarvind/storage/SecureStorageUpdateIf.h"
#include "sarvind/vum_client/VehicleUserMgmtCallbackIf.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace sarvind {

struct CacheControllerConfig {
    std::uint16_t tokenExpiryHorizon = 300;  // seconds
    std::uint8_t deleteRequestLimit = 3;     // granted DELETE requests per OID
};

enum PlaProcessState : int {
    PREP_SHUTDOWN = 0,
    ON = 1,
};

class CacheController : public CacheUpdateIf,
                        public CacheAccessIf,
                        public storage::SecureStorageCallbackIf,
                        public vum_client::VehicleUserMgmtCallbackIf,
                        public oid_scope::OidScopeCallbackIf,
                        public std::enable_shared_from_this<CacheController> {
public:
    // What the controller owns. The data-cache objects share one notifier,
    // which the controller itself does not keep.
    struct Parts {
        std::shared_ptr<TokenCacheIf> tokenCache;
        std::shared_ptr<SVNDTokenHandlerIf> tokenHandler;
        std::shared_ptr<RefreshTokenMgmtOrnalCacheIf> refreshTokenMgmtCache;
        std::shared_ptr<FactoryResetOrnalCacheIf> factoryResetCache;
        std::unique_ptr<TaskQueueIf> taskQueue;
    };

    // More than this many health tasks waiting on the worker: unhealthy.
    static constexpr int kMaxPendingHealthChecks = 10;

    CacheController(TokenFetcherIf& fetcher, storage::SecureStorageUpdateIf& secureStorage,
                    const CacheControllerConfig& config, Parts parts);
    // The service's own parts: a token cache with the configured expiry
    // horizon, the token elements, the refresh-token management data and the
    // factory-reset element in the served services' data cache, all three
    // announcing their changes through the notifier, and the task queue onto
    // the served services' message worker.
    CacheController(std::shared_ptr<OrnalCacheNotifierIf> notifier, TokenFetcherIf& fetcher,
                    storage::SecureStorageUpdateIf& secureStorage, const CacheControllerConfig& config);
    ~CacheController() override;
    CacheController(const CacheController&) = delete;
    CacheController& operator=(const CacheController&) = delete;

    // CacheUpdateIf, from the backend fetcher's thread: post and return
    // whether the result was queued.
    bool SetToken(const std::string& scope, const std::string& accessToken, int lifetime,
                  RequestEpoch epoch = std::nullopt) override;
    bool SetTokenError(const std::string& scope, int errorCode, const std::string& errorText,
                       RequestEpoch epoch = std::nullopt) override;
    bool SetUserToken(const std::string& scope, const std::string& ssoId, const std::string& token, int lifetime,
                      RequestEpoch epoch = std::nullopt) override;
    bool SetUserTokenError(const std::string& scope, const std::string& ssoId, int errorCode,
                           const std::string& errorText, RequestEpoch epoch = std::nullopt) override;
    bool SetRefreshToken(const std::string& ssoId, const std::string& refreshToken, int lifetime,
                         RequestEpoch epoch = std::nullopt) override;
    bool SetRefreshTokenError(const std::string& ssoId, BackendStatusCode code, const std::string& errorText,
                              RequestEpoch epoch = std::nullopt) override;
    // Posts the renewal of expiring tokens; the fetcher gets nothing to do
    // itself.
    ExpiringScopes UpdateExpiredTokens() override;

    virtual void Start();
    virtual void Stop();
    virtual void PlaStateChanged(PlaProcessState state);
    // From the lifecycle adapter's keep-alive thread; never blocks.
    virtual bool CheckHealthStatus();

    // SecureStorageCallbackIf, from the storage worker.
    void SetRefreshTokens(const std::vector<RefreshTokenObject>& tokens) override;
    // The stored tokens' part of a factory reset: the reset is reported
    // done only once the storage has made sure of it.
    void RefreshTokensRemoved(bool removed) override;

    // CacheAccessIf, on the message worker (the subscription calls on the
    // web subscription thread).
    std::string GetOidForUuid(const std::string& resource, const std::string& uuid) override;
    Poco::JSON::Object::Ptr GetTokenData(const std::string& resource, const std::string& oid) override;
    ResultCode DeleteToken(const std::string& resource, const std::string& uuid) override;
    bool GetAllRtmObjects(Poco::JSON::Array::Ptr array) override;
    std::string GetActiveUser() override;
    bool IsDeleteAllowed(const std::string& oid) override;
    TokenStatus GetTokenStatus(const std::string& oid) override;
    ResultCode HasOid(const std::string& oid, const std::string& ssoId) override;
    ResultCode HasUser(const std::string& ssoId) override;
    void InitFactoryResetData() override;
    bool GetFactoryResetData(Poco::JSON::Object::Ptr object) override;
    bool HandleFactoryReset() override;
    RequestResult RequestToken(const std::string& oid, const std::string& ssoId) override;
    RequestResult RequestRefreshToken(const std::string& ssoId, const std::string& idToken) override;
    bool EnableSubscription(const std::string& resource, const std::string& uuid) override;
    void SubscriptionAccepted(const std::string& resource, const std::string& uuid) override;
    void DisableSubscription(const std::string& resource, const std::string& uuid) override;

    // VehicleUserMgmtCallbackIf, from the client's worker.
    void ActiveUserObjectUpdated(const std::string& ssoId) override;
    void UserObjectUpdated(std::shared_ptr<std::vector<std::string>> ssoIds) override;
    void UserObjectsAdded(std::shared_ptr<std::vector<std::string>> ssoIds) override;
    // The client told of every reset carried out, so that it reads the users
    // again; from the client's owner thread.
    void FollowResets(vum_client::UsersForgottenIf* client) override;

    // OidScopeCallbackIf, from the event dispatcher thread.
    void UpdateOidAndScopeList(std::vector<oid_scope::OidScope> list) override;

private:
    // Posts work that runs under mMutex on the worker while the controller
    // lives.
    bool PostLocked(std::function<void(CacheController&)> work);
    // PostLocked, then waits (with the calling thread's view of the worker
    // paused) until the work ran; false when it was dropped unrun.
    bool PostLockedAndWait(std::function<void(CacheController&)> work);
    RequestResult RequestTokenLocked(const std::string& oid, const std::string& ssoId);
    bool EnableSubscriptionLocked(const std::string& resource, const std::string& uuid);
    void RequestSubscribedTokenLocked(const std::string& resource, const std::string& uuid);

    // What a token result answers: its scope and user (an empty scope for a
    // refresh token, an empty user for a vehicle token).
    using RequestKey = std::pair<std::string, std::string>;
    // The epochs of the newest requests of one key: the one the fetcher
    // took, and the one being handed to it.
    struct RequestEpochs {
        std::optional<std::uint64_t> taken;
        std::optional<std::uint64_t> handing;
    };
    // Around a request's hand-over to the fetcher (with mMutex held): what a
    // result that reports no epoch is judged by.
    void RequestHanding(const std::vector<RequestKey>& keys);
    void RequestTaken(const std::vector<RequestKey>& keys);
    // The epoch of the request a result of `key` answers; none when it may
    // answer one older than the newest reset carried out.
    std::optional<std::uint64_t> NewestRequestEpoch(const RequestKey& key);
    // Whether no reset was asked since a request of this epoch.
    bool NoResetSince(const std::optional<std::uint64_t>& epoch) const;
    // The one way a token result reaches the caches: dropped when a reset
    // was asked since its request (of the epoch the fetcher reports), when
    // handed over and again on the worker.
    bool PostResult(const RequestKey& key, const RequestEpoch& reported, const char* name,
                    std::function<void(CacheController&)> work);
    // A reset carried out or refused by its task (with mMutex held): the
    // requests from now on are of the next epoch, and the fetcher is told.
    void CountResetDone();
    RequestResult RequestAccessTokens(const std::vector<std::string>& scopes, const std::string& ssoId);
    void ClearAccessTokens(const std::vector<std::string>& scopes, const std::string& ssoId);
    void CheckFactoryDefault(const std::string& token);
    void DeactivateUser(const std::string& ssoId);
    static std::string GetOidFromJsonObj(const Poco::JSON::Object::Ptr& element);
    static std::string GetSsoidFromJsonObj(const Poco::JSON::Object::Ptr& element);
    void ClearDeleteCounters();
    bool IsFactoryResetOngoing() const;
    void HandleFactoryResetActions();

    // The tasks' bodies, run on the worker with mMutex held.
    void ProcessUpdateExpiredTokens();
    void ProcessOidAndScopeList(const std::vector<oid_scope::OidScope>& list);
    void ProcessUserList(const std::vector<std::string>& listed);
    void ProcessActiveUser(const std::string& announced);
    static std::vector<std::string> UserKeys(const std::vector<std::string>& ssoIds, const char* caller);

    TokenFetcherIf& mFetcher;
    storage::SecureStorageUpdateIf& mSecureStorage;
    std::shared_ptr<TokenCacheIf> mTokenCache;
    std::shared_ptr<SVNDTokenHandlerIf> mTokenHandler;
    std::shared_ptr<RefreshTokenMgmtOrnalCacheIf> mRefreshTokenMgmtCache;
    std::shared_ptr<FactoryResetOrnalCacheIf> mFactoryResetCache;
    std::unique_ptr<TaskQueueIf> mTaskQueue;
    // Exclusive for every change; shared for the reads of connection threads.
    std::shared_mutex mMutex;
    // Touched only on the worker.
    std::map<std::string, std::uint8_t> mDeleteCounters;
    std::atomic<int> mPendingHealthChecks{0};
    std::atomic<bool> mIsRunning{false};
    // Resets asked (counted before their task is queued) and carried out
    // (or refused) by their task: a reset is ongoing while they differ, and
    // a request's epoch is the number carried out when it was made.
    std::atomic<std::uint64_t> mResetsAsked{0};
    std::atomic<std::uint64_t> mResetsDone{0};
    // Written with mMutex held, read by the fetcher's dispatcher thread.
    std::mutex mRequestMutex;
    std::map<RequestKey, RequestEpochs> mRequests;  // guarded by mRequestMutex
    std::atomic<bool> mIsFactoryDefault{false};
    // Worker only: resets whose in-memory part is done and whose stored
    // tokens' outcome has not come back; whether a token arrived since.
    unsigned mResetsAwaitingStorage = 0;
    bool mTokenSinceReset = false;
    // A whole users list came; any users list came (whole or not). Set by
    // the lists' tasks, cleared by a reset's: in the order of the answers.
    std::atomic<bool> mIsUserListReceived{false};
    std::atomic<bool> mIsAnyUserListReceived{false};
    std::atomic<bool> mIsPrepareForShutdown{false};
    const std::uint8_t mDeleteRequestLimit;
    // Told by the reset's task; taken after mMutex.
    std::mutex mResetFollowerMutex;
    vum_client::UsersForgottenIf* mResetFollower = nullptr;  // guarded by mResetFollowerMutex
};

}  // namespace sarvind

#endif
