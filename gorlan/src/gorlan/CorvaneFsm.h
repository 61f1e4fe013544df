/*
 * Declares the state machine that stands between a corvane connector and one target state machine,
 * together with the small callback object made for a socket request. The connector reports through
 * the Corv callback overrides on its own threads, and RaiseOwn carries a copy of the result to the
 * dispatcher thread, where the state functions and the private handlers work on it. Sessions,
 * tokens and pub/sub share one machine and one target, while a socket request carries its own
 * requester and event id. Pending socket requests stay in a map, so several can be open at once.
 */
#ifndef GORLAN_CORVANEFSM_H
#define GORLAN_CORVANEFSM_H

#include "corvane/Corvane.h"
#include "corvane/CorvCallbacks.h"
#include "gorlan/CorvaneFsmIf.h"

#include <list>
#include <memory>
#include <unordered_map>

namespace gorlan {

class FsmFactory;
class CorvaneFsm;

// One pending socket request's callback. Owns the descriptor the connector
// delivers until the stream communicator takes it.
class SocketConnectCb : public corvane::CorvSocketCallbackIf {
public:
    // Keeps owner as a raw pointer, so the state machine must outlive the callback. Storing the
    // callback inside the owner's request map gives that order.
    SocketConnectCb(CorvaneFsm* owner, int requestId);
    ~SocketConnectCb() override;
    // A copy would hold the same descriptor number, and two owners could then close or hand on one
    // socket twice.
    SocketConnectCb(const SocketConnectCb&) = delete;
    SocketConnectCb& operator=(const SocketConnectCb&) = delete;

    // On a connector thread: stores the result, then raises event 4.
    void CorvSocketResult(corvane::SocketResult result) override;
    std::string GetTraceName() const { return mTraceName; }
    std::int32_t GetSocketStatus() const { return mSocketStatus; }
    std::int32_t GetSocketFileDescriptor() const { return mSocketFd; }
    // Only replaces the number and closes nothing. Pass on or close a live descriptor before
    // overwriting it, or it leaks.
    void SetSocketFileDescriptor(std::int32_t fd) { mSocketFd = fd; }

private:
    CorvaneFsm* mOwner;
    std::string mTraceName;
    int mEventId = 4;
    int mRequestId;
    // -1 stands for no descriptor, because 0 is a valid one.
    std::int32_t mSocketFd = -1;
    std::int32_t mSocketStatus = 1;
};

// Holds the program's connector and turns its callbacks (connector
// threads) into events on the dispatcher thread; reports to one target.
class CorvaneFsm : public CorvaneFsmIf,
                   public corvane::CorvSessionCallbackIf,
                   public corvane::CorvServiceControllerCallbackIf,
                   public corvane::CorvTokenCallbackIf,
                   public corvane::CorvPubSubCallbackIf {
public:
    // Unscoped, so a value converts without a cast to the int eventInfo that state functions and
    // HandlePubSubEvent take.
    enum PubSubEventInfo {
        kConnectionState = 0,
        kMessageReceived = 1,
        kSubscribeAck = 2,
        kSubscribeFailed = 3,
        kUnsubscribeAck = 4,
        kUnsubscribeFailed = 5,
    };

    // The factory is kept as a reference, not copied, so it must live as long as this object.
    CorvaneFsm(const FsmFactory& factory, std::string transactionType);
    ~CorvaneFsm() override;

    void OnTerminate() override;
    void FsmStateNotStarted(int eventId, int eventInfo) override;
    bool StartFsm(std::shared_ptr<fsm::EventDispatcher> dispatcher, std::shared_ptr<fsm::Fsm> target,
                  int reportEventId) override;
    bool GetInvocationUrl(const std::string& oid) override;
    bool GetToken(const std::string& oid) override;
    // Takes a requester and event id for each call, so the answer can go to a different machine
    // than the target given to StartFsm.
    bool Connect(const std::string& host, unsigned short port, const std::string& oid,
                 std::shared_ptr<fsm::Fsm> requester, int eventId) override;
    bool Subscribe(std::string topic) override;
    void Unsubscribe() override;

    void CorvaneStatus(corvane::SessionStatus status) override;
    void CorvSCSessionStatus(corvane::SCSessionStatus status) override;
    void CorvSCInvocationURL(corvane::SCUrlResult result) override;
    void CorvSCActivationState(SCActivationStateUpdate update) override;
    void CorvSCConnectionState(SCConnectionStateUpdate update) override;
    // The result is the caller's object, passed by reference; whatever is needed on the dispatcher
    // thread must be copied or moved out before returning.
    void CorvToken(corvane::CorvTokenResult& result) override;
    void CorvPubSubConnectionState(PubSubConnectionState state) override;
    void CorvPublishReceived(const std::string& topic, const std::vector<std::uint8_t>& payload,
                             std::uint32_t value) override;
    void CorvSubscribeAcknowledgeReceived(const std::string& topic, SubscriptionStatus status,
                                          std::uint16_t packetId) override;
    void CorvSubscribeFailed(const std::string& topic, std::uint16_t packetId) override;
    void CorvUnsubscribeAcknowledgeReceived(const std::string& topic, std::uint16_t packetId) override;
    void CorvUnsubscribeFailed(const std::string& topic, std::uint16_t packetId) override;
    void CorvPublishAcknowledgeReceived(const std::string& topic, std::uint16_t packetId) override;
    void CorvPublishFailed(const std::string& topic, std::uint16_t packetId) override;

private:
    friend class SocketConnectCb;

    // Neither copyable nor movable, because its callback is not; the map therefore holds it
    // through a unique_ptr, and the callback's address stays fixed while a request is pending.
    struct SocketConnectCbData {
        SocketConnectCbData(std::shared_ptr<fsm::Fsm> requester, int eventId, CorvaneFsm* owner, int requestId)
            : mRequester(std::move(requester)), mEventId(eventId), mCallback(owner, requestId) {}
        // Shared ownership keeps the requester alive until the entry is erased, even if nobody
        // else holds it by then.
        std::shared_ptr<fsm::Fsm> mRequester;
        std::int32_t mEventId;
        SocketConnectCb mCallback;
    };

    void FsmStateConnectorStarting(int eventId, int eventInfo);
    void FsmStateConnectorStarted(int eventId, int eventInfo);
    void DefaultEventHandler(int eventId, int eventInfo);
    void HandleSessionStatus(std::int32_t status);
    void HandleUrlResult();
    void HandleActivationState();
    void HandleConnectionState();
    void HandleSocketEnd(int requestId);
    void HandleTokenResult();
    void HandleResubscribe();
    void HandlePubSubEvent(int info);
    // Takes over the data: the caller's pointer is empty afterwards, so read what is still needed
    // before the call.
    void Report(int info, std::unique_ptr<fsm::FsmEventData> data);
    void ReportState(int info);
    std::unique_ptr<fsm::FsmEventData> TakeEventData();
    // Any thread: hands a callback's copy to the dispatcher thread.
    void RaiseOwn(int eventId, int eventInfo, std::unique_ptr<fsm::FsmEventData> data);

    const FsmFactory& mFactory;
    std::shared_ptr<corvane::Corvane> mCorvane;
    std::int32_t mSessionStatus = 0;
    bool mUrlQueryPending = false;
    bool mTokenQueryPending = false;
    bool mActivated = false;
    std::int32_t mNextSocketRequestId = 0;
    // Erasing an entry destroys its callback too, so do it only once the connector can no longer
    // call that callback.
    std::unordered_map<int, std::unique_ptr<SocketConnectCbData>> mSocketRequests;
    std::string mTransactionType;
    std::uint8_t mConnectionState = 0;
    std::int32_t mPubSubConnectionState = 0;
    std::string mTopic;
    bool mInStarting = false;
    bool mInStarted = false;
};

}  // namespace gorlan

#endif
