#ifndef KELVARD_KELVARDFSM_H
#define KELVARD_KELVARDFSM_H

#include "kelvard/BackendRequestHandlerFsmIf.h"
#include "kelvard/ClampControlIf.h"
#include "kelvard/CorvaneFsmIf.h"
#include "kelvard/EcuCapabilitiesIf.h"
#include "kelvard/FsmFactory.h"
#include "kelvard/GalderGeneratorIf.h"
#include "kelvard/HsmIf.h"
#include "kelvard/ImmobilizerIf.h"
#include "kelvard/KelvardFsmIf.h"
#include "kelvard/RegistrationMessages.h"
#include "kelvard/SystemTimeIf.h"
#include "kelvard/TlsAlertsIf.h"
#include "kelvard/UrlData.h"
#include "process_lifecycle_adapter/ProcessLifecycleAdapter.h"
#include "process_lifecycle_adapter/ProcessLifecycleAdapterCallbackIf.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace kelvard {

class KelvardCbIf : public ImmobilizerCbIf, public ClampControlCbIf {};

// Waits for clamp 15 or a TLS alert of the token-request use case, then
// obtains session and invocation URL, compares the immobilizer's VIN with
// the base certificate's and renews the vehicle certificate when the
// decision tables say so. Owns every component of the program. States and
// members: dispatcher thread only; the callbacks (other threads) only log
// and raise asynchronous events.
class KelvardFsm : public KelvardFsmIf,
                   public KelvardCbIf,
                   public process_lifecycle_adapter::ProcessLifecycleAdapterCallbackIf,
                   public TlsAlertsCbIf {
public:
    class StringEventData : public fsm::FsmEventData {
    public:
        explicit StringEventData(std::string value) : mValue(std::move(value)) {}
        std::string mValue;
    };
    class TlsAlertData : public fsm::FsmEventData {
    public:
        TlsAlertData(std::string oid, tls_alert_if::ETlsAlertCode code) : mOid(std::move(oid)), mCode(code) {}
        std::string mOid;
        tls_alert_if::ETlsAlertCode mCode;
    };
    class FalkCertEventData : public fsm::FsmEventData {
    public:
        std::string mCertificate;
        std::string mSignedVehicleTransactionTypeList;
        std::string mSignedVehicleTransactionActivationTypeList;
    };

    // How long a VIN answer is waited for: the immobilizer client keeps
    // no time-out of its own.
    static constexpr int kVinAnswerLimitMs = 30000;

    KelvardFsm(const FsmFactory& factory, bool factoryReset);
    ~KelvardFsm() override;

    void OnTerminate() override;
    bool StartFsm(std::shared_ptr<fsm::EventDispatcher> dispatcher) override;
    void ImmobilizerVinReceivedCb(std::string vin) override;
    void ImmobilizerConnectionStateChangeCb(bool connected) override;
    void ClampStateChangeCb(bool isOn) override;
    void ProcessLifecycleAdapterTerminate() override;
    int ProcessLifecycleAdapterGetHealthStatus() override;
    void TlsAlertNotifyCb(std::string oid, tls_alert_if::ETlsAlertCode code) override;

    // Decision helpers (also used by the tests).
    int FalkCheckStatusToActivationReason(StatusCode status);
    bool PreCheck() const;

private:
    // States.
    void FsmStateWaitTrigger(int eventId, int eventInfo);
    void FsmStateWaitCorvane(int eventId, int eventInfo);
    void FsmStateCheckServices(int eventId, int eventInfo);
    void FsmStateWaitVin(int eventId, int eventInfo);
    void StartCertificateUpdate(int eventId, int eventInfo);
    void FsmStateDownloadCertificate(int eventId, int eventInfo);
    void FsmStateCheckAndStoreFalk(int eventId, int eventInfo);
    void FsmRetryProcedure(int eventId, int eventInfo);

    // Common handling.
    bool AsyncEventHandler(int eventId, int eventInfo);
    void DefaultEventHandler(int eventId, int eventInfo);
    void HandleCorvaneEvent(int eventInfo);
    void HandleCorvaneSessionStatus(std::int32_t status);
    void HandleClampControlEvent(int eventId, int eventInfo);
    void HandleImmobilizerConnectionEvent(int eventInfo);
    void HandleTlsAlert();
    void HandleShutdownEvent();

    bool InitializePLA();
    bool DeleteFalkCertificateFromTrustStore() const;
    bool SetFalkCertificateAside() const;
    void StartWaitingForTriggers();
    bool CheckCorvaneStatus() const;
    std::string HandleInvocationUrlEvent();
    bool ServiceStatusCheck();
    void StartImmobilizerVinQuery();

    // The certificate update.
    void TruststoreFalkValidityCheck();
    void StartCertificateUpdate();
    bool RequestEcuCapabilities();
    void StartCertificateDownload();
    void DownloadCertificate();
    void HandleBackendResponse();
    void EndCertificateUpdate(bool success);
    void StartRetryProcedure();

    std::unique_ptr<fsm::FsmEventData> TakeEventData();
    void StartTimer(int eventId, int milliseconds, std::unique_ptr<fsm::FsmEventData> data = nullptr);
    void StopTimer(int eventId);
    void Enter(void (KelvardFsm::*state)(int, int), const char* name) { SetFsmState(state, name); }

    std::int32_t mSessionStatus = 0;
    std::uint8_t mConnectionState = 0;
    bool mImmobilizerConnected = false;
    bool mTlsAlertHandled = false;
    bool mClamp15On = false;
    int mUpdateType = 0;
    bool mRetryOngoing = false;
    std::shared_ptr<BackendRequestHandlerFsmIf> mBackendRequestHandlerFsm;
    std::shared_ptr<ImmobilizerIf> mImmobilizer;
    std::shared_ptr<ClampControlIf> mClampControl;
    std::shared_ptr<EcuCapabilitiesIf> mEcuCapabilities;
    std::shared_ptr<HsmIf> mHsm;
    std::shared_ptr<GalderGeneratorIf> mGalderGenerator;
    std::shared_ptr<CorvaneFsmIf> mCorvaneFsm;
    std::shared_ptr<process_lifecycle_adapter::ProcessLifecycleAdapter> mLifecycleAdapter;
    std::shared_ptr<TlsAlertsIf> mTlsAlerts;
    std::shared_ptr<SystemTimeIf> mSystemTime;
    bool mFactoryReset;
    std::string mInvocationUrl;
    std::string mImmobilizerVin;
    std::string mQuarnVin;
    std::string mRequestPayload;
    UrlData mUrlData;
    int mRetryCount = 0;
    const FsmFactory& mFactory;
    protobuf::CertificateRequestParams mRequestParams;
    std::string mEcuHardwareVersion;
    std::string mEcuSoftwareVersion;
    std::string mEcuPartNumber;

    // A VIN query is out and its answer not yet in.
    bool mVinAwaited = false;
    bool mStarted = false;
    bool mTerminationRequested = false;
    bool mStopped = false;
    // Read by the keep-alive thread: false once the machine stopped itself.
    std::atomic<bool> mHealthy{true};
};

}  // namespace kelvard

#endif
