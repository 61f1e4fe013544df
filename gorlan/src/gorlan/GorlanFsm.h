#ifndef GORLAN_GORLANFSM_H
#define GORLAN_GORLANFSM_H

#include "gorlan/BackendRequestHandlerFsmIf.h"
#include "gorlan/ContainerValidatorFsmIf.h"
#include "gorlan/CorvaneFsmIf.h"
#include "gorlan/FsmFactory.h"
#include "gorlan/GorlanFsmIf.h"
#include "gorlan/HsmIf.h"
#include "gorlan/TruststoreMessages.h"
#include "process_lifecycle_adapter/ProcessLifecycleAdapterCallbackIf.h"
#include "process_lifecycle_adapter/ProcessLifecycleAdapterIf.h"
#include "process_lifecycle_adapter/ProcessLifecycleAdapterStateCallbackIf.h"
#include "yelvo_common/TlsAlertsIf.h"

namespace gorlan {

class GorlanFsm : public GorlanFsmIf,
                  public process_lifecycle_adapter::ProcessLifecycleAdapterCallbackIf,
                  public process_lifecycle_adapter::ProcessLifecycleAdapterStateCallbackIf,
                  public yelvo_common::TlsAlertsCbIf {
public:
    class PlaStateEvent : public fsm::FsmEventData {
    public:
        process_lifecycle_adapter::ProcessState state{};
        std::uint32_t sequenceNumber = 0;
    };
    class TlsAlertEvent : public fsm::FsmEventData {
    public:
        std::string operation;
        tls_alert_if::ETlsAlertCode code{};
    };

    explicit GorlanFsm(const FsmFactory& factory);

    void OnTerminate() override;
    bool StartFsm(std::shared_ptr<fsm::EventDispatcher> dispatcher, bool factoryReset,
                  std::string configuration) override;
    void ProcessLifecycleAdapterTerminate() override;
    int ProcessLifecycleAdapterGetHealthStatus() override;
    void ProcessLifecycleAdapterEnterState(process_lifecycle_adapter::ProcessState state, unsigned int seq) override;
    using process_lifecycle_adapter::ProcessLifecycleAdapterStateCallbackIf::ProcessLifecycleAdapterEnterState;
    void TlsAlertNotifyCb(std::string operation, tls_alert_if::ETlsAlertCode code) override;

protected:
    // Whether the system clock has been set; a container is checked only
    // then. Virtual so that tests can hold the clock back.
    virtual bool IsSystemTimeSet() const;

private:
    struct ContainerRequest {
        container_request::RenewalReason renewalReason = container_request::kJob;
        std::string containerId;
        std::string failedOid;
        std::string token;
        UrlData url;
    };
    struct StatusReport {
        status_report::StatusCode statusCode = status_report::kSuccess;
        std::string containerId;
        std::string token;
        UrlData url;
    };
    // What a prepare-shutdown interrupted, to be taken up again on resume.
    enum class Interrupted { kNothing, kWaitingForSession, kContainerUpdate, kStatusReport };

    void FsmStateWaitCorvane(int eventId, int eventInfo);
    void FsmStateIdle(int eventId, int eventInfo);
    void FsmStateStartContainerUpdate(int eventId, int eventInfo);
    void FsmStateDownloadContainer(int eventId, int eventInfo);
    void FsmStateHandleContainer(int eventId, int eventInfo);
    void FsmStateStartStatusReport(int eventId, int eventInfo);
    void FsmStateHandleStatusResponse(int eventId, int eventInfo);
    void FsmStateWaitForRetry(int eventId, int eventInfo);
    void FsmStatePrepShutdown(int eventId, int eventInfo);

    // Leaves FsmStateWaitCorvane for FsmStateIdle once the session runs.
    void ContinueOnceSessionStarted();
    void DefaultEventHandler(int eventId, int eventInfo);
    void HandleCorvaneEvent(int kind);
    void HandlePlaStateChangeEvent();
    void CheckInstalledTruststore();
    void HandleMqttJob();
    // Why a trigger is ignored once an update was triggered in this run.
    std::string AlreadyTriggered() const;
    void HandleTlsAlert();
    void StartContainerUpdate(container_request::RenewalReason reason, std::string containerId,
                              std::string failedOid);
    void StartContainerUpdateRetry();
    void StartStatusUpdate(status_report::StatusCode code, std::string containerId);
    // Success for the installed set; the marker is set first when that
    // set's report is owed.
    void StartSuccessReport(const std::string& installedId);
    // Sets the marker when this container's report is owed and the marker
    // does not say so yet; true when it says so, or nothing of this
    // container is owed. False when it cannot be known or written.
    bool MarkerFollowsOwedReport(const std::string& containerId);
    void StartStatusUpdateRetry();
    // Events 7, 8 and the connector's answers of kinds 3 and 4 for either
    // request; true when the readiness check is due.
    bool HandleUrlAndToken(int eventId, int eventInfo, const std::string& oid, const std::string& what,
                           std::string& token, UrlData& url);
    void ContainerRequestReadiness();
    void StatusReportReadiness();
    void HandleContainerValidationResult(ContainerEventData& data);
    // Ends the dispatch loop with a failure: the process must not idle on
    // without its connector or validator.
    void StopWithFailure();
    std::unique_ptr<fsm::FsmEventData> TakeEventData();
    bool InState(void (GorlanFsm::*state)(int, int)) const;

    std::shared_ptr<HsmIf> mHsm;
    std::shared_ptr<yelvo_common::TlsAlertsIf> mTlsAlerts;
    std::shared_ptr<CorvaneFsmIf> mCorvaneFsm;
    std::shared_ptr<BackendRequestHandlerFsmIf> mBackendRequestHandlerFsm;
    std::shared_ptr<ContainerValidatorFsmIf> mContainerValidatorFsm;
    const FsmFactory& mFsmFactory;
    std::shared_ptr<process_lifecycle_adapter::ProcessLifecycleAdapterIf> mProcessLifecycleAdapter;
    ContainerRequest mContainerRequest;
    StatusReport mStatusReport;
    bool mCorvaneSessionOk = false;
    bool mCorvaneConnectionOk = false;
    bool mUpdateTriggered = false;
    // A container was installed in this run. A trigger ignored because an
    // update was triggered before says "already updated" only then: the
    // update may have ended without one (a storage error) or still run.
    bool mInstalledInRun = false;
    bool mJobTopicSubscribed = false;
    Interrupted mInterrupted = Interrupted::kNothing;
    // The container whose installation the marker was last set to "1" for
    // in this run; empty when it says nothing of one.
    std::string mMarkerSetFor;
    void (GorlanFsm::*mCurrentState)(int, int) = nullptr;
};

}  // namespace gorlan

#endif
