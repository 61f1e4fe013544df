#ifndef KELVARD_CORVANEFSM_H
#define KELVARD_CORVANEFSM_H

#include "corvane/Corvane.h"
#include "corvane/CorvCallbacks.h"
#include "kelvard/CorvaneFsmIf.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace kelvard {

class FsmFactory;
class CorvaneFsm;

// The callback of one socket request. Holds the descriptor the connector
// delivers until a stream communicator takes it, and closes it otherwise.
class SocketConnectCb : public corvane::CorvSocketCallbackIf {
public:
    SocketConnectCb(CorvaneFsm* owner, int eventId, int callbackId);
    ~SocketConnectCb() override;
    SocketConnectCb(const SocketConnectCb&) = delete;
    SocketConnectCb& operator=(const SocketConnectCb&) = delete;

    // On a connector thread: stores the result, then raises the owner's
    // event 4 with the callback id.
    void CorvSocketResult(corvane::SocketResult result) override;
    std::string GetTraceName() const { return mTraceName; }
    std::int32_t GetSocketStatus() const { return mSocketStatus; }
    std::int32_t GetSocketFileDescriptor() const { return mSocketFd; }
    void SetSocketFileDescriptor(std::int32_t fd) { mSocketFd = fd; }

private:
    CorvaneFsm* mOwner;
    std::string mTraceName;
    int mEventId;
    int mCallbackId;
    // Written on the connector thread before the event is queued, read on
    // the dispatcher thread after it was taken: the queue's lock orders them.
    std::int32_t mSocketFd = -1;
    std::int32_t mSocketStatus = 1;
};

// Owns the program's connector; turns its callbacks (connector threads)
// into events on the dispatcher thread and reports to one target.
class CorvaneFsm : public CorvaneFsmIf,
                   public corvane::CorvSessionCallbackIf,
                   public corvane::CorvServiceControllerCallbackIf {
public:
    CorvaneFsm(const FsmFactory& factory, std::string transactionType);
    ~CorvaneFsm() override;

    void OnTerminate() override;
    bool StartFsm(std::shared_ptr<fsm::EventDispatcher> dispatcher, std::shared_ptr<fsm::Fsm> target,
                  int targetEventId) override;
    void GetUrl() override;
    bool Connect(const std::string& host, std::uint16_t port, std::shared_ptr<fsm::Fsm> target,
                 int eventId) override;

    void CorvaneStatus(corvane::SessionStatus status) override;
    void CorvSCSessionStatus(corvane::SCSessionStatus status) override;
    void CorvSCInvocationURL(corvane::SCUrlResult result) override;
    void CorvSCActivationState(SCActivationStateUpdate update) override;
    void CorvSCConnectionState(SCConnectionStateUpdate update) override;

    static std::string to_string(std::int32_t sessionStatus);
    static std::string to_string(std::uint8_t connectionState);

private:
    friend class SocketConnectCb;

    struct SocketConnectCbData {
        SocketConnectCbData(std::shared_ptr<fsm::Fsm> target, int eventId, CorvaneFsm* owner, int callbackId)
            : mTarget(std::move(target)), mEventId(eventId), mCallback(owner, 4, callbackId) {}
        std::shared_ptr<fsm::Fsm> mTarget;
        int mEventId;
        SocketConnectCb mCallback;
    };

    void FsmStateConnectorStarting(int eventId, int eventInfo);
    void FsmStateConnectorStarted(int eventId, int eventInfo);
    void DefaultEventHandler(int eventId, int eventInfo);
    void CorvaneStatusChange(std::int32_t status);
    void UrlQueryResultEventHandler();
    void ActivationStateChange();
    void ConnectionStateChange();
    void SocketConnectCbEndEventHandler(int callbackId);
    std::unique_ptr<StateUpdateEventData> CreateStateUpdateEventData() const;
    std::unique_ptr<fsm::FsmEventData> TakeEventData();
    void RaiseCallbackEvent(int eventId, int eventInfo, std::unique_ptr<fsm::FsmEventData> data = nullptr);

    const FsmFactory* mFactory;
    std::shared_ptr<corvane::Corvane> mCorvane;
    std::int32_t mSessionStatus = 0;
    bool mUrlQueryPending = false;
    std::unordered_map<int, std::unique_ptr<SocketConnectCbData>> mSocketRequests;
    std::string mTransactionType;
    std::uint8_t mConnectionState = 0;
    bool mActivated = false;
    int mNextCallbackId = 0;
};

}  // namespace kelvard

#endif
