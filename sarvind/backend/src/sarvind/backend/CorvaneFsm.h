#ifndef SARVIND_BACKEND_CORVANEFSM_H
#define SARVIND_BACKEND_CORVANEFSM_H

#include "sarvind/backend/CorvaneFsmIf.h"

#include "corvane/CorvCallbacks.h"
#include "corvane/Corvane.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sarvind {
namespace backend {

// Makes the connector objects; one process-wide instance serves every
// connector machine.
class CorvaneFactory {
public:
    virtual ~CorvaneFactory() = default;
    virtual std::shared_ptr<corvane::Corvane> CreateCorvane(corvane::CorvSessionCallbackIf* session,
                                                            corvane::CorvPubSubCallbackIf* pubSub) const;
};

// Payloads of the connector's callbacks, made on the connector's threads.
class ActivationStateEventData : public fsm::FsmEventData {
public:
    std::string mTransactionTypeId;
    std::vector<corvane::CorvServiceControllerCallbackIf::SCDisabledReasonInfo> mDisabledReasons;
};

class ConnectionStateEventData : public fsm::FsmEventData {
public:
    std::string mTransactionTypeId;
    std::uint8_t mConnectionState = 0;
};

class UrlResultEventData : public fsm::FsmEventData {
public:
    std::uint8_t mStatus = 0;
    std::string mOid;
    std::string mUrl;
};

class SocketResultEventData : public fsm::FsmEventData {
public:
    std::int32_t mStatus = 0;
    std::string mOid;
    std::shared_ptr<fsm::FsmStreamCommunicatorIf> mStreamCommunicator;  // empty without a descriptor
};

// Owns the token service's connector object. The connector calls back on its
// own threads; each callback only turns its record into an asynchronous
// event, and everything else runs on the dispatcher thread, which is also the
// only thread that calls the connector.
class CorvaneFsm : public CorvaneFsmIf,
                   public corvane::CorvSessionCallbackIf,
                   public corvane::CorvServiceControllerCallbackIf,
                   public corvane::CorvSocketCallbackIf {
public:
    // Events raised by the connector callbacks.
    enum Event {
        kSessionStatusEvent = 0,
        kActivationStateEvent = 1,
        kConnectionStateEvent = 2,
        kInvocationUrlEvent = 3,
        kSocketResultEvent = 4,
    };

    explicit CorvaneFsm(const CorvaneFactory& factory);

    void OnTerminate() override;
    bool StartFsm(std::shared_ptr<fsm::EventDispatcher> dispatcher, std::shared_ptr<fsm::Fsm> target,
                  int targetEvent, std::string oid, std::string tid) override;
    bool Connect() override;
    bool Cancel() override;

    void CorvaneStatus(corvane::SessionStatus status) override;
    void CorvSCActivationState(SCActivationStateUpdate update) override;
    void CorvSCConnectionState(SCConnectionStateUpdate update) override;
    void CorvSCInvocationURL(corvane::SCUrlResult result) override;
    void CorvSCSessionStatus(corvane::SCSessionStatus status) override;
    void CorvSocketResult(corvane::SocketResult result) override;

    void FsmStateStarting(int eventId, int eventInfo);
    void FsmStateStarted(int eventId, int eventInfo);
    void FsmStateWaitUrl(int eventId, int eventInfo);
    void FsmStateWaitConnected(int eventId, int eventInfo);

    // Takes host, path and port from an invocation URL; false when it lacks
    // an explicit port (or a second ':').
    bool ParseUrl(const std::string& url);

private:
    corvane::SessionStatus StartConnector();
    void StopConnector();
    void HandleCorvaneStatus(int status);
    // The connector lost its session and is establishing it again.
    void HandleSessionRestart();
    // The session status and the state updates, alike in Started, WaitUrl
    // and WaitConnected; false for any other event.
    bool HandleSessionAndStateEvents(int eventId, int eventInfo);
    void HandleCorvSCInvocationURL();
    void HandleCorvSocketResult();
    void HandleCorvSCActivationState();
    void HandleCorvSCConnectionState();
    void ReportConnectFail(bool isFinal);
    void ReportStateUpdate();
    void DefaultEventHandler(int eventId, int eventInfo);
    bool InState(void (CorvaneFsm::*state)(int, int)) const;

    const CorvaneFactory& mFactory;
    std::shared_ptr<corvane::Corvane> mConnector;
    std::string mConnectionStateTid;
    std::string mBackendSocksOid;
    std::string mHost;
    std::string mPath;
    std::uint16_t mPort;
    bool mIsActivated;
    bool mIsConnected;
};

// A new connector machine bound to the process-wide connector factory.
std::shared_ptr<CorvaneFsm> MakeCorvaneFsm();

}  // namespace backend
}  // namespace sarvind

#endif
