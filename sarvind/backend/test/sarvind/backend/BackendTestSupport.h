#ifndef SARVIND_BACKEND_TEST_BACKENDTESTSUPPORT_H
#define SARVIND_BACKEND_TEST_BACKENDTESTSUPPORT_H

// What the backend fetcher's tests share: a dispatcher running on a thread of
// its own with a way to run code on it, a machine that records the events it
// receives, and a cache that records what the fetcher reports.

#include "sarvind/CacheUpdateIf.h"

#include "lumo_test/SimProcess.h"

#include "fsm/EventDispatcher.h"
#include "fsm/Fsm.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sarvind_test {

// Lower-case hexadecimal of the bytes.
std::string Hex(const std::string& bytes);

// The connector's daemons and the backend as the token service meets them:
// the identity-token, service-controller and SOCKS daemon simulators on the
// daemons' fixed paths (so inside sim/sandbox only), and the HTTP backend's
// token endpoint on 127.0.0.1:8080, which the service controller names as
// the invocation URL of kBackendOid.
class SimulatedBackendRoad {
public:
    static constexpr char kSessionToken[] = "SESSION-0123456789abcdef";  // 24 bytes
    static constexpr char kBackendOid[] = "oid.backend";
    static constexpr char kBackendUrl[] = "http://127.0.0.1:8080/oauth2/token";

    SimulatedBackendRoad();
    bool Started() const { return mWenra && mServiceController && mSocks && mBackend; }

    std::unique_ptr<lumo_test::SimProcess> mWenra;
    std::unique_ptr<lumo_test::SimProcess> mServiceController;
    std::unique_ptr<lumo_test::SimProcess> mSocks;
    std::unique_ptr<lumo_test::SimProcess> mBackend;
};

// The program's dispatcher on a thread of its own. Run executes a function
// on that thread and waits for it (after Stop, on the caller's thread);
// machines are started and inspected there.
class DispatcherThread {
public:
    DispatcherThread();
    ~DispatcherThread();
    DispatcherThread(const DispatcherThread&) = delete;
    DispatcherThread& operator=(const DispatcherThread&) = delete;

    const std::shared_ptr<fsm::EventDispatcher>& Dispatcher() const { return mDispatcher; }
    void Run(std::function<void()> work);
    template <typename Result>
    Result Get(std::function<Result()> work) {
        Result result{};
        Run([&] { result = work(); });
        return result;
    }
    // Ends the dispatch loop (the machines stay as they are) and joins.
    void Stop();

private:
    std::shared_ptr<fsm::EventDispatcher> mDispatcher;
    std::shared_ptr<fsm::Fsm> mInvoker;
    std::thread mThread;
};

// A target machine that records every event (with its payload) it receives.
class RecordingTarget : public fsm::Fsm {
public:
    struct Event {
        int id;
        int info;
        std::shared_ptr<fsm::FsmEventData> data;
    };

    RecordingTarget() : fsm::Fsm("RecordingTarget") {}
    void Start(const std::shared_ptr<fsm::EventDispatcher>& dispatcher);
    void FsmStateRecording(int eventId, int eventInfo);
    void OnTerminate() override {}

    std::vector<Event> Events();
    bool WaitEvents(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<Event> mEvents;
};

// The cache side of the fetcher: records every call in order as one text
// ("SetToken scope token 3600", "SetTokenError scope 503 HTTP503 - ...",
// ...), and beside it the epoch the call reported. UpdateExpiredTokens
// answers with what the test installs.
class RecordingCache : public sarvind::CacheUpdateIf {
public:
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
    bool SetRefreshTokenError(const std::string& ssoId, sarvind::BackendStatusCode code, const std::string& errorText,
                              RequestEpoch epoch = std::nullopt) override;
    sarvind::ExpiringScopes UpdateExpiredTokens() override;

    void SetExpiryAnswer(std::function<sarvind::ExpiringScopes()> answer);
    std::vector<std::string> Calls();
    // The epoch of each call, in the order of Calls().
    std::vector<RequestEpoch> Epochs();
    int ExpiryChecks();
    // Calls that begin with the prefix.
    std::vector<std::string> CallsStartingWith(const std::string& prefix);
    bool WaitCalls(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    bool WaitCall(const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    void Add(std::string call, RequestEpoch epoch);

    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::string> mCalls;
    std::vector<RequestEpoch> mEpochs;
    int mExpiryChecks = 0;
    std::function<sarvind::ExpiringScopes()> mExpiryAnswer;
};

}  // namespace sarvind_test

#endif
