#ifndef SARVIND_BACKEND_BACKENDREQUESTHANDLERFSM_H
#define SARVIND_BACKEND_BACKENDREQUESTHANDLERFSM_H

#include "sarvind/backend/BackendRequestHandlerFsmIf.h"
#include "sarvind/backend/TokenRequestQueue.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sarvind {
namespace backend {

class BackendProtocolFsm;
class CorvaneFsm;
class FsmFactory;

class BackendRequestHandlerFsm : public BackendRequestHandlerFsmIf {
public:
    enum Event {
        kTokenRequestEvent = 0,
        kSuspendEvent = 1,  // info: kFactoryReset or kShutdownPreparation
        kResumeEvent = 2,   // info: kFactoryReset or kShutdownPreparation
        kConnectorEvent = 3,
        kExchangeEvent = 4,
        kConnectRetryEvent = 5,
        kRequestRetryEvent = 6,
        kExpiryCheckEvent = 7,
        kRequestEpochEvent = 8,
    };
    enum SuspendReason {
        kFactoryReset = 0,
        kShutdownPreparation = 1,
    };

    // Largest response accepted from the backend, head and body together.
    static constexpr std::uint64_t kMaxResponseSize = 3500;
    // How long a request operation waits for the dispatcher thread to take
    // its requests. The dispatcher answers within moments while it runs; the
    // bound only matters when it no longer dispatches (the program stopping)
    // and keeps the caller, a web worker thread, from hanging for ever.
    static constexpr std::chrono::milliseconds kHandOverTimeout{3000};

    explicit BackendRequestHandlerFsm(const FsmFactory& factory);
    ~BackendRequestHandlerFsm() override;

    void OnTerminate() override;
    bool StartFsm(std::shared_ptr<fsm::EventDispatcher> dispatcher, TokenFetcherConfig config,
                  CacheUpdateIf& cache) override;
    void RefuseRequests() override;

    RequestResult HandleBackendRequestList(const std::vector<std::string>& scopes) override;
    RequestResult HandleBackendRequestList(const std::vector<std::string>& scopes, const std::string& ssoId,
                                           const std::string& refreshToken) override;
    RequestResult HandleBackendRequest(const std::string& ssoId, const std::string& idToken) override;
    void BeginRequestEpoch(std::uint64_t epoch) override;
    void DisconnectForFactoryReset() override;
    void ReconnectAfterFactoryReset() override;
    void PrepareForShutdown() override;
    void ReturnToRunning() override;

    void FsmStateSuspended(int eventId, int eventInfo);
    void FsmStateIdle(int eventId, int eventInfo);
    void FsmStateConnecting(int eventId, int eventInfo);
    void FsmStateConnected(int eventId, int eventInfo);

private:
    RequestResult AddBackendRequest(std::vector<std::string> scopes, std::string ssoid, std::string token);
    void AddBackendRequestSync(std::vector<std::string> scopes, std::string ssoid, std::string token);

    void AppendTokenRequestsToQueue();
    void RejectTokenRequests();
    bool IsServiceAvailable() const;
    void ProcessCorvStateUpdate();
    void ProcessSuspendRequest(int info);
    void ProcessResumeRequest(int info);
    std::string GetSuspendReason() const;
    void HandleDisconnect();
    void GoToFsmStateSuspended(int pendingEventId);
    void ClearQueue(int status, const std::string& reason);
    bool TryToConnect();
    void RetryConnection();
    void RetryConnectionWithoutDelay();
    void ResetAttemptCounters();
    void HandleConnectFail();
    void HandleConnectSuccess();
    void StartRequest();
    void ProcessQueue();
    void ProcessQueueWithError();
    // Whether an access token of this lifetime (seconds) can be served at all.
    bool IsUsableLifetime(std::int32_t lifetime) const;
    bool HandleTokenResponse();
    // True when a retry of the front request was scheduled.
    bool HandleErrorResponse();
    void HandleFailedExchange(int info);
    void HandleResponseTooLarge();
    void UpdateTokenAttemptCounter(const std::string& statusText);
    void ReleaseExchange(bool stop);
    void RespondWithError(const TokenRequest& request, int status, const std::string& reason);
    void UpdateCacheWithError(const TokenRequest& request, int status, const std::string& text);
    void CheckExpiredTokens();
    void RestartExpiryCheck();
    void ClearPendingEvent(int eventId);
    void HandleAnyStateEvent(int eventId, int eventInfo);
    void IgnoreEvent(int eventId, int eventInfo) const;
    void UnknownEvent(int eventId, int eventInfo) const;

    const FsmFactory& mFactory;
    std::shared_ptr<CorvaneFsm> mCorvaneFsm;
    std::shared_ptr<BackendProtocolFsm> mBackendProtocolFsm;
    CacheUpdateIf* mCache;
    TokenRequestQueue mQueue;
    std::string mBackendSocksOid;
    std::string mConnectionStateTid;
    std::int32_t mExpiryHorizon;      // seconds
    std::int32_t mCheckPeriod;        // milliseconds
    std::uint16_t mConnectRetryDelay;  // milliseconds
    std::uint16_t mRequestRetryDelay;  // milliseconds
    std::uint8_t mConnectAttemptLimit;
    std::uint8_t mRequestAttemptLimit;
    bool mIsActivated;
    bool mIsConnected;
    bool mIsPrepareForShutdown;
    bool mIsFactoryReset;
    std::uint64_t mRequestEpoch;  // of the requests taken from now on
    std::uint8_t mConnectAttemptCounter;
    std::uint8_t mRequestAttemptCounter;
    // A request is handed over under mHandOverMutex, so that the stop's
    // refusal either sees it queued (and drops it) or refuses it.
    std::mutex mHandOverMutex;
    bool mRefusingRequests = false;
};

}  // namespace backend
}  // namespace sarvind

#endif
