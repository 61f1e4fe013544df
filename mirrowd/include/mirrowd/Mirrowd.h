#ifndef MIRROWD_MIRROWD_H
#define MIRROWD_MIRROWD_H

#include "corvane/CorvCallbacks.h"
#include "mirrowd/BackendConnectionIf.h"
#include "mirrowd/ClampControlIf.h"
#include "mirrowd/RequestParams.h"
#include "process_lifecycle_adapter/ProcessLifecycleAdapterCallbackIf.h"
#include "process_lifecycle_adapter/ProcessLifecycleAdapterIf.h"
#include "trelk/tee/QUARNOnlineUpdateAPI.h"
#include "yelvo_common/MqttConnectionCbIf.h"
#include "yelvo_common/MqttConnectionIf.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace corvane {
class Corvane;
}

namespace mirrowd {

// The program's entry: runs the program, returns its exit code (0 after an
// orderly stop, 1 when a component could not be created).
int ClientMain(int argc, char** argv);

// The 16 bytes of a challenge of 32 hexadecimal digits (either case), first
// pair first; empty, with the reason logged, for anything else.
std::vector<std::uint8_t> ChallengeToByteBufferVector(const std::string& challenge);

// The bytes of a key container sent in standard Base64, also when it comes
// broken into lines: tab, line feed, carriage return and space are skipped.
// false, with bytes empty, for any other character outside the alphabet,
// for padding anywhere but at the end and for a character left over.
bool DecodeContainer(const std::string& text, std::vector<std::uint8_t>& bytes);

// How the components are made; the program uses the real ones, tests put
// fakes in their place.
struct MirrowdComponents {
    std::function<std::shared_ptr<process_lifecycle_adapter::ProcessLifecycleAdapterIf>()> lifecycleAdapter;
    std::function<std::shared_ptr<trelk::tee::QUARNOnlineUpdateAPI>()> keyManager;
    std::function<std::shared_ptr<yelvo_common::MqttConnectionIf>(std::shared_ptr<corvane::Corvane>,
                                                                  yelvo_common::MqttConnectionCbIf*)>
        mqttConnection;
    std::function<std::shared_ptr<BackendConnectionIf>(std::shared_ptr<corvane::Corvane>)> backendConnection;
    std::function<std::shared_ptr<ClampControlIf>(ClampControlCbIf&)> clampControl;

    static MirrowdComponents Real();
};

// The DLC download program: one main thread constructs the components, then
// loops on flags that the callbacks (connector, MQTT, clamp 15, lifecycle:
// each on its caller's thread) set before waking it through SendTrigger.
// Updates, key-manager calls and every retry run on the main thread.
class Mirrowd : public yelvo_common::MqttConnectionCbIf,
                public process_lifecycle_adapter::ProcessLifecycleAdapterCallbackIf,
                public corvane::CorvSessionCallbackIf,
                public corvane::CorvServiceControllerCallbackIf,
                public ClampControlCbIf {
public:
    enum UpdateState : std::uint8_t { kIdle = 0, kPending = 1, kStarted = 2 };

    // How long a running update and its feedback may go on after SIGTERM.
    static constexpr std::chrono::seconds kStopGrace{10};

    Mirrowd();
    explicit Mirrowd(const MirrowdComponents& components);
    ~Mirrowd() override;
    Mirrowd(const Mirrowd&) = delete;
    Mirrowd& operator=(const Mirrowd&) = delete;

    // Whether construction made every component; Init and Main need them all.
    bool Created() const;
    int Init();
    void Main();

    void MQTTMessageReceivedCb() override;
    void MQTTResubscribeCb() override;
    void MQTTSubscribeFailedCb() override;
    void ProcessLifecycleAdapterTerminate() override;
    int ProcessLifecycleAdapterGetHealthStatus() override;
    void CorvaneStatus(corvane::SessionStatus status) override;
    void CorvSCSessionStatus(corvane::SCSessionStatus status) override;
    void CorvSCInvocationURL(corvane::SCUrlResult result) override;
    void CorvSCActivationState(SCActivationStateUpdate update) override;
    void CorvSCConnectionState(SCConnectionStateUpdate update) override;
    void Clamp15StateChangeCb(bool on) override;
    void ClampControlConnectionStateChangeCb(bool connected) override;

    // The update flow (main thread).
    std::string HandleDlcUpdate();
    void SendStatusFeedBack(std::string challenge);
    bool GetTokenAndUrl(const std::string& oid, std::string& token, std::string& url);
    bool GetToken(const std::string& oid, std::string& token);
    void GetEcuCapabilities(RequestParams& params);
    std::vector<std::uint8_t> ChallengeToByteBufferVector(const std::string& challenge) const;
    bool SetRequestParameters(RequestParams& params);
    void SetFeedbackParameters(RequestParams& params);

    // 0 valid for a year, 1 no certificate, 2 an update is due.
    int Clamp15Check(std::chrono::system_clock::time_point now) const;
    UpdateState CurrentUpdateState() const { return static_cast<UpdateState>(mUpdateState.load()); }

private:
    using SystemClock = std::chrono::system_clock;

    void CorvaneInit();
    void SendTrigger();
    void WaitForTrigger(int seconds);
    int CalculateTimeout() const;
    int MqttInit() const;
    int MqttSubscribe() const;
    void MqttFlushMessage() const;
    void SubscribeToConnectionState();
    void HandleClampStateChange();
    bool CheckActivationState() const;
    bool CheckConnectionState() const;
    std::string StatesText() const;
    void Shutdown();

    std::shared_ptr<trelk::tee::QUARNOnlineUpdateAPI> mKeyManager;
    std::shared_ptr<yelvo_common::MqttConnectionIf> mMqttConnection;
    std::shared_ptr<BackendConnectionIf> mBackendConnection;
    std::shared_ptr<corvane::Corvane> mCorvane;
    std::shared_ptr<ClampControlIf> mClampControl;
    std::shared_ptr<process_lifecycle_adapter::ProcessLifecycleAdapterIf> mLifecycleAdapter;
    // Written by the connector's callback, read by the loop.
    std::atomic<int> mSessionStatus{0};
    bool mRunning = true;
    std::atomic<std::uint8_t> mIgnoredJobCount{0};
    // Retry time points as nanoseconds since the clock's epoch: written by
    // callbacks, read by the loop.
    std::atomic<std::int64_t> mClampRetryTime{0};
    std::atomic<bool> mTerminateRequested{false};
    std::atomic<bool> mCorvaneRejected{false};
    std::atomic<bool> mMqttSubscribePending{true};
    std::atomic<bool> mMqttUpdateRequested{false};
    std::atomic<bool> mClampServiceConnected{false};
    std::atomic<bool> mClampSubscribePending{false};
    std::atomic<bool> mClampStateChanged{false};
    std::atomic<bool> mActivated{false};
    bool mTriggered = false;  // guarded by mMutex
    std::atomic<std::uint8_t> mUpdateState{kIdle};
    std::atomic<std::uint8_t> mConnectionState{0};
    std::atomic<bool> mMqttSubscribed{false};
    std::atomic<bool> mClampSubscribed{false};
    std::atomic<bool> mReadyLogged{false};
    std::mutex mMutex;  // guards mTriggered; the condition variable's mutex
    std::condition_variable mTriggerCondition;
    std::atomic<std::int64_t> mMqttRetryTime{0};
    bool mCreated = false;
};

}  // namespace mirrowd

#endif
