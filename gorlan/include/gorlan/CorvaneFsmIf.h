#ifndef GORLAN_CORVANEFSMIF_H
#define GORLAN_CORVANEFSMIF_H

// The connector state machine's interface: the only holder of the
// connector; the main state machine and the backend exchanges reach the
// connector through it. Its reports reach the target as events. Dispatcher
// thread only.

#include "fsm/Fsm.h"
#include "fsm/FsmStreamCommunicatorIf.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace gorlan {

class CorvaneFsmIf : public fsm::Fsm {
public:
    class StateUpdateEventData : public fsm::FsmEventData {
    public:
        std::int32_t mSessionStatus = 0;
        std::uint8_t mConnectionState = 0;
        bool mActivated = false;
    };
    class InvocationUrlEventData : public fsm::FsmEventData {
    public:
        std::string mUrl;
        std::string mServiceId;
        bool mValid = false;
    };
    class TokenEventData : public fsm::FsmEventData {
    public:
        std::string mToken;
        std::string mServiceId;
        bool mValid = false;
    };
    class SocketConnectEventData : public fsm::FsmEventData {
    public:
        std::shared_ptr<fsm::FsmStreamCommunicatorIf> mStream;
        std::int32_t mSocketStatus = 1;
    };
    class MqttMessageEventData : public fsm::FsmEventData {
    public:
        std::vector<std::uint8_t> mPayload;
    };

    using fsm::Fsm::Fsm;

    virtual bool StartFsm(std::shared_ptr<fsm::EventDispatcher> dispatcher, std::shared_ptr<fsm::Fsm> target,
                          int reportEventId) = 0;
    virtual bool GetInvocationUrl(const std::string& oid) = 0;
    virtual bool GetToken(const std::string& oid) = 0;
    virtual bool Connect(const std::string& host, unsigned short port, const std::string& oid,
                         std::shared_ptr<fsm::Fsm> requester, int eventId) = 0;
    virtual bool Subscribe(std::string topic) = 0;
    virtual void Unsubscribe() = 0;
};

}  // namespace gorlan

#endif
